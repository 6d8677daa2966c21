#include "practice/practice_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QMetaObject>
#include <QPointer>
#include <QTime>
#include <QTimeZone>
#include <QUuid>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/private_folder.h"
#include "platform/base/app_folder.h"
#include "platform/base/atomic_file.h"
#include "platform/base/settings.h"
#include "platform/base/unique_fd.h"
#include "platform/http/http.h"
#include "practice/upload_service.h"

namespace vantorelle {

namespace fs = std::filesystem;

namespace {

constexpr char kRoute[] = "create_practice_upload";
// Our own metadata files are a few hundred bytes; anything far larger is not one of them.
constexpr off_t kMaxMetaBytes = 1024 * 1024;

// A take is a few seconds of 16 kHz mono 16-bit audio, 32000 bytes a second; this is over half an hour of it.
constexpr off_t kMaxTakeBytes = 64 * 1024 * 1024;

// The file itself, opened for reading, when it is a regular file of at most `limit` bytes; an empty descriptor
// otherwise. What is checked is what was opened: never a link's target, and a FIFO or a device put in its place
// after a look at the name cannot block the thread (and with it the queue, or the program's exit) in open or read.
UniqueFd openRegular(const fs::path& path, off_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return {};
    return fd;
}

// The whole file (see openRegular); nullopt when it cannot be had.
std::optional<QByteArray> readFile(const fs::path& path, off_t limit) {
    const UniqueFd fd = openRegular(path, limit);
    if (!fd) return std::nullopt;
    QByteArray bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        if (bytes.size() + n > limit) return std::nullopt;  // grew since it was measured
        bytes.append(buffer, n);
    }
}

// Writes the whole of `bytes` to a new file that only the user can read: the queue holds the user's voice. Fails when
// the name is taken; a partial file is removed.
bool writeNewPrivateFile(const fs::path& path, const QByteArray& bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    bool ok = true;
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += n;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

int digits(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// `done` goes to the main thread when the flush was asked for with an application object, and is dropped when that
// object is gone by now (the program is ending); without one it runs here.
void runDone(const std::function<void()>& done, const QPointer<QCoreApplication>& app, bool hadApp) {
    if (!done) return;
    if (!hadApp)
        done();
    else if (app)
        QMetaObject::invokeMethod(app.data(), done, Qt::QueuedConnection);
}

}  // namespace

QString internetDateTime(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> parseInternetDateTime(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ssZ, nothing more and nothing less
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const QDate date(digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2));
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (digits(text, 0, 4) < 0 || !date.isValid() || !QTime::isValid(hour, minute, second)) return std::nullopt;
    return QDateTime(date, QTime(hour, minute, second), QTimeZone::utc());
}

QByteArray PracticeTakeMeta::encode() const {
    nlohmann::json json{{"prompt", prompt.toStdString()}, {"recordedAt", internetDateTime(recordedAt).toStdString()}};
    if (score) json["score"] = *score;
    return QByteArray::fromStdString(json.dump());
}

std::optional<PracticeTakeMeta> PracticeTakeMeta::decode(const QByteArray& bytes) {
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto prompt = json.find("prompt");
    const auto recordedAt = json.find("recordedAt");
    if (prompt == json.end() || !prompt->is_string() || recordedAt == json.end() || !recordedAt->is_string())
        return std::nullopt;
    PracticeTakeMeta meta{.prompt = QString::fromStdString(prompt->get<std::string>())};
    const auto time = parseInternetDateTime(recordedAt->get_ref<const std::string&>());
    if (!time) return std::nullopt;
    meta.recordedAt = *time;
    if (const auto score = json.find("score"); score != json.end() && !score->is_null()) {
        // An integer that fits the field; a fraction, a text or a larger number is not one.
        if (!score->is_number_integer()) return std::nullopt;
        const bool fits = score->is_number_unsigned() ? std::in_range<int>(score->get<std::uint64_t>())
                                                      : std::in_range<int>(score->get<std::int64_t>());
        if (!fits) return std::nullopt;
        meta.score = score->get<int>();
    }
    return meta;
}

PracticeUploader& PracticeUploader::shared() {
    static PracticeUploader uploader;
    return uploader;
}

PracticeUploader::PracticeUploader() {
    httpInitialize();  // so that at exit this queue stops before the transport is cleaned up
}

PracticeUploader::~PracticeUploader() {
    stop_.request_stop();
}

fs::path PracticeUploader::queueDirectory() {
    const fs::path folder = applicationFolder() / "practice-contributions";
    makePrivateFolder(folder);  // a failure shows in what follows
    return folder;
}

void PracticeUploader::enqueue(const fs::path& takeURL, const PracticeTakeMeta& meta) {
    // Read before anything is named, through the checks the flush uses: a take that is no regular file (a link, a
    // FIFO) is never copied, and never blocks the caller.
    const std::optional<QByteArray> recording = readFile(takeURL, kMaxTakeBytes);
    if (!recording) return;
    const fs::path folder = queueDirectory();
    // Whole seconds, truncated toward zero, and six hex digits of a new UUID: two takes of one second differ.
    const QString base = QStringLiteral("take-%1-%2")
                             .arg(meta.recordedAt.toMSecsSinceEpoch() / 1000)
                             .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(6));
    if (!writeNewPrivateFile(folder / (base.toStdString() + ".wav"), *recording)) return;
    // Written aside and renamed, so that a flush never reads half a file and a crash never leaves one.
    writeFileAtomically(folder / (base.toStdString() + ".json"), meta.encode().toStdString(), kPrivateFileMode);
}

void PracticeUploader::flush(std::function<void()> done) {
    if (flushing_.exchange(true)) {
        askedAgain_ = true;
        if (done) done();
        return;
    }
    const QPointer<QCoreApplication> app = QCoreApplication::instance();
    queue_.async([this, done = std::move(done), app, hadApp = !app.isNull()] {
        {
            // Whatever way the work ends, the mark goes: a mark left set would turn every later flush away.
            struct Unmark {
                std::atomic<bool>& flag;
                ~Unmark() { flag = false; }
            } unmark{flushing_};
            // A take queued after this flush listed the queue was turned away with its flush: one more look, and
            // another while flushes are still asked for meanwhile.
            askedAgain_ = false;
            do {
                try {
                    work();
                } catch (...) {
                    // A slot request or an upload failed, or something unforeseen: the take and those after it stay.
                    break;
                }
            } while (askedAgain_.exchange(false) && !stop_.stop_requested());
        }
        runDone(done, app, hadApp);
    });
}

void PracticeUploader::work() {
    const auto consented = [] { return Settings().contributeRecordings(); };
    // Without an address the takes stay as they are until a build or a setting gives one.
    if (!UploadService::canSend() || !consented()) return;

    const fs::path folder = queueDirectory();
    std::vector<fs::path> metas;  // in the order the file system lists them
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") metas.push_back(it->path());

    for (const fs::path& metaPath : metas) {
        // The user may withdraw consent while a flush is under way: nothing more goes out.
        if (stop_.stop_requested() || !consented()) return;
        fs::path wavPath = metaPath;
        wavPath.replace_extension(".wav");
        const std::optional<QByteArray> metaBytes = readFile(metaPath, kMaxMetaBytes);
        if (!metaBytes) continue;
        const std::optional<PracticeTakeMeta> meta = PracticeTakeMeta::decode(*metaBytes);
        if (!meta) continue;
        const std::optional<QByteArray> recording = readFile(wavPath, kMaxTakeBytes);
        if (!recording) continue;

        nlohmann::json fields{{"prompt", meta->prompt.toStdString()},
                              {"recorded_at", internetDateTime(meta->recordedAt).toStdString()}};
        if (meta->score) fields["score"] = *meta->score;
        const UploadService::Slot slot = UploadService::call(kRoute, std::move(fields), stop_.get_token());
        UploadService::put(*recording, slot, stop_.get_token());

        std::error_code ignored;
        fs::remove(wavPath, ignored);  // the recording first: a metadata file without it is only skipped later
        fs::remove(metaPath, ignored);
    }
}

}  // namespace vantorelle
