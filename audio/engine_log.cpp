#include "audio/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>
#include <cerrno>

#include "platform/base/app_folder.h"
#include "platform/base/unique_fd.h"

namespace vantorelle {

QString EngineLog::lastCharacters(const QString& text, qsizetype count) {
    // A UTF-16 text never holds more characters than code units: short texts need no walk.
    if (text.size() <= count) return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    for (qsizetype i = 0; i < count; ++i) {
        if (finder.toPreviousBoundary() <= 0) return text;
    }
    return text.mid(finder.position());
}

void EngineLog::append(const QString& message) {
    text_ = lastCharacters(text_ + message, kTextLimit);
    writeEntry(message);
}

void EngineLog::writeEntry(const QString& message) {
    if (!file_) file_ = applicationFolder() / "engine.log";

    QString entry = QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + QLatin1Char(' ') + message;
    if (!message.endsWith(QLatin1Char('\n'))) entry += QLatin1Char('\n');
    const QByteArray bytes = entry.toUtf8();

    const QString path = QString::fromStdString(file_->string());
    const QFileInfo info(path);
    if (info.exists() && info.size() > kFileLimit) QFile::remove(path);

    // The log names the user's devices and voices: for the user alone, and a log an earlier version wrote with the
    // umask is closed to others at its next entry.
    const UniqueFd fd(::open(file_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::fchmod(fd.get(), st.st_mode & 07700);
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += n;
    }
}

}  // namespace vantorelle
