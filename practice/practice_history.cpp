/*
 * Holds all sessions in memory, loads them once at construction and rewrites the whole file after
 * each append. A file that failed to load sets a flag which the next save must settle before it
 * writes. The averages are computed from the list in memory on each call, so they include sessions
 * whose save failed.
 */
#include "practice/practice_history.h"

#include <QFile>
#include <QString>
#include <string_view>

#include "platform/base/app_folder.h"
#include "platform/base/atomic_file.h"
#include "platform/base/set_aside.h"

namespace vantorelle {
namespace {

// The history grows by one short entry per exercise; a file far beyond any real history is not read into memory.
constexpr qint64 kLargestReadable = 64 * 1024 * 1024;

QString qPath(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

}  // namespace

std::filesystem::path PracticeHistory::sessionsFileURL() {
    return applicationFolder() / "practice_sessions.json";
}

PracticeHistory::PracticeHistory() {
    QFile file(qPath(sessionsFileURL()));
    if (!file.exists()) return;
    std::optional<std::vector<PracticeSession>> loaded;
    // Failing to open, being too large and failing to decode all leave `loaded` empty and are
    // treated alike.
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
    // Encoding comes before any file is touched, so a failure here leaves the existing file in its
    // place.
    if (!bytes) return;
    const std::filesystem::path path = sessionsFileURL();
    if (setAside_) {
        // Never write over a history that may still be mended by hand; one gone meanwhile has nothing to keep.
        if (!setAside(path) && std::filesystem::exists(path)) return;
        // Cleared only once the path is free. The early return above leaves it set, so the next
        // append tries again.
        setAside_ = false;
    }
    writeFileAtomically(path, std::string_view(bytes->constData(), static_cast<size_t>(bytes->size())),
                        kPrivateFileMode);
}

std::optional<int64_t> PracticeHistory::weekAverage(int weeksAgo, const WeekCalendar& calendar, double now) const {
    const std::optional<double> day = calendar.addingWeeks(now, -weeksAgo);
    const std::optional<WeekCalendar::Interval> week = day ? calendar.weekInterval(*day) : std::nullopt;
    if (!week) return std::nullopt;
    std::vector<int64_t> scores;
    // The whole list is scanned, so sessions need not be in date order.
    for (const PracticeSession& s : sessions_)
        if (s.date >= week->start && s.date <= week->end) scores.push_back(s.score);
    return integerMean(scores);
}

std::array<std::optional<int64_t>, 8> PracticeHistory::weeklyAverages(const WeekCalendar& calendar, double now) const {
    std::array<std::optional<int64_t>, 8> series;
    // Slot 0 is seven weeks back and slot 7 the current week. A week without sessions stays an
    // empty slot, not a zero, so the others keep their positions.
    for (int i = 0; i < 8; ++i) series[static_cast<size_t>(i)] = weekAverage(7 - i, calendar, now);
    return series;
}

}  // namespace vantorelle
