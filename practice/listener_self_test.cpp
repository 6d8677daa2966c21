#include "practice/listener_self_test.h"

#include <QFile>
#include <QStringConverter>
#include <QStringDecoder>
#include <QStringList>
#include <system_error>

#include "engine/resource_locations.h"
#include "platform/base/atomic_file.h"
#include "practice/practice_listener.h"
#include "practice/practice_pool.h"

namespace vantorelle {

namespace {

const QString kDefaultSentence = QStringLiteral("the birch canoe slid on the smooth planks");
// Launch reads the file on the main thread: a larger one is not read at all, and counts as unreadable.
constexpr qint64 kMaxSentenceBytes = 64 * 1024;

QString fromPath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

QString expectedSentence(const std::filesystem::path& file) {
    // Not a regular file (a pipe would hold the open until someone writes to it): unreadable.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return kDefaultSentence;
    QFile in(fromPath(file));
    if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxSentenceBytes) return kDefaultSentence;
    // A file that grows while it is read, or a device that tells no size, is cut off here all the same.
    const QByteArray bytes = in.read(kMaxSentenceBytes + 1);
    if (bytes.size() > kMaxSentenceBytes) return kDefaultSentence;
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError()) return kDefaultSentence;
    return text.trimmed();
}

// An error's description in the result file: a listener's own error by its case name, any other as its domain, code
// and text.
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SphinxSpeechGrader::GraderError& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        const ErrorParts parts = errorParts(error);
        return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"")
            .arg(parts.domain)
            .arg(parts.code)
            .arg(parts.description);
    }
}

QString heard(const Grading::Result& result) {
    QStringList words;
    for (const Grading::HeardWord& w : result.heard) words << w.text;
    return QString::number(result.score) + QStringLiteral("% | ") + words.join(u' ');
}

}  // namespace

void runSelfTest(const std::filesystem::path& recording, const QString& expected,
                 const std::filesystem::path& resultFile, const SelfTestListeners& listeners) {
    QStringList lines{QStringLiteral("prompt: ") + expected};
    try {
        const auto apple = listeners.apple ? listeners.apple() : std::make_unique<SphinxSpeechGrader>();
        lines << QStringLiteral("apple: ") + heard(apple->grade(recording, expected));
    } catch (...) {
        lines << QStringLiteral("apple FAILED: ") + describe(std::current_exception());
    }

    const auto whisper = listeners.whisper ? listeners.whisper() : std::make_unique<WhisperGrader>();
    bool prepared = false;
    try {
        whisper->load();
        prepared = true;
        lines << QStringLiteral("whisper: model prepared");
    } catch (...) {
        lines << QStringLiteral("whisper FAILED: ") + describe(std::current_exception());
    }
    if (prepared) {
        try {
            lines << QStringLiteral("whisper: ") + heard(whisper->grade(recording, expected));
        } catch (...) {
            lines << QStringLiteral("whisper FAILED: ") + describe(std::current_exception());
        }
    }

    // Replaced whole: a reader never finds half a file. It quotes what the user said, so it is theirs alone. A failure
    // to write is not reported anywhere.
    writeFileAtomically(resultFile, lines.join(u'\n').toUtf8().toStdString(), kPrivateFileMode);
}

void runSelfTestIfPresent() {
    const std::filesystem::path folder = applicationSupportDirectory();
    std::error_code ignored;
    if (!std::filesystem::exists(folder / "selftest.wav", ignored)) return;
    const QString expected = expectedSentence(folder / "selftest.txt");
    practicePool().start([folder, expected] {
        try {
            runSelfTest(folder / "selftest.wav", expected, folder / "selftest_result.txt");
        } catch (...) {
            // Nothing is shown or logged: the result file is all the self-test says, and a pool thread must not end
            // the program.
        }
    });
}

}  // namespace vantorelle
