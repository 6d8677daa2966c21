#include "audio/engine_log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include "platform/base/app_folder.h"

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

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write(bytes);
}

}  // namespace vantorelle
