#include "practice/practice_history.h"

#include <QFile>
#include <QSaveFile>
#include <QString>

#include "platform/app_folder.h"

namespace vantorelle {
namespace {

// The history grows by one short entry per exercise; a file far beyond any real history is not read into memory.
constexpr qint64 kLargestReadable = 64 * 1024 * 1024;

QString qPath(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// practice_sessions.unreadable.json, then .unreadable-2.json and on: a name nothing holds yet. The rename refuses
// to replace a file, so an earlier set-aside history survives as well.
bool moveAside(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    const std::string stem = file.stem().string(), ext = file.extension().string();
    for (int n = 1; n <= 1000; ++n) {
        const std::string suffix = n == 1 ? ".unreadable" : ".unreadable-" + std::to_string(n);
        const QString aside = qPath(folder / (stem + suffix + ext));
        if (QFile::exists(aside)) continue;
        return QFile::rename(qPath(file), aside) || !QFile::exists(qPath(file));  // gone meanwhile: nothing to keep
    }
    return false;
}

}  // namespace

std::filesystem::path PracticeHistory::sessionsFileURL() {
    return applicationFolder() / "practice_sessions.json";
}

PracticeHistory::PracticeHistory() {
    QFile file(qPath(sessionsFileURL()));
    if (!file.exists()) return;
    std::optional<std::vector<PracticeSession>> loaded;
    if (file.open(QIODevice::ReadOnly) && file.size() <= kLargestReadable) loaded = decodeSessions(file.readAll());
    if (loaded) {
        sessions_ = std::move(*loaded);
    } else {
        setAside_ = true;
    }
}

void PracticeHistory::append(const PracticeSession& session) {
    sessions_.push_back(session);
    save();
}

void PracticeHistory::save() {
    const std::optional<QByteArray> bytes = encodeSessions(sessions_);
    if (!bytes) return;
    const std::filesystem::path path = sessionsFileURL();
    if (setAside_) {
        if (!moveAside(path)) return;  // never write over a history that may still be mended by hand
        setAside_ = false;
    }
    QSaveFile out(qPath(path));
    if (out.open(QIODevice::WriteOnly) && out.write(*bytes) == bytes->size()) out.commit();
}

std::optional<int64_t> PracticeHistory::weekAverage(int weeksAgo, const WeekCalendar& calendar, double now) const {
    const std::optional<double> day = calendar.addingWeeks(now, -weeksAgo);
    const std::optional<WeekCalendar::Interval> week = day ? calendar.weekInterval(*day) : std::nullopt;
    if (!week) return std::nullopt;
    std::vector<int64_t> scores;
    for (const PracticeSession& s : sessions_)
        if (s.date >= week->start && s.date <= week->end) scores.push_back(s.score);
    return integerMean(scores);
}

std::array<std::optional<int64_t>, 8> PracticeHistory::weeklyAverages(const WeekCalendar& calendar, double now) const {
    std::array<std::optional<int64_t>, 8> series;
    for (int i = 0; i < 8; ++i) series[static_cast<size_t>(i)] = weekAverage(7 - i, calendar, now);
    return series;
}

}  // namespace vantorelle
