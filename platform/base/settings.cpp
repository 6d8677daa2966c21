#include "platform/base/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <filesystem>

#include "engine/private_folder.h"
#include "platform/base/atomic_file.h"
#include "platform/base/set_aside.h"

namespace vantorelle {

namespace {

// A file that does not decode is reported to QSettings as a format error and reads as empty.
bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
    std::optional<QVariantMap> decoded = Settings::decode(device.readAll());
    if (!decoded) return false;
    map = std::move(*decoded);
    return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), QJsonValue::fromVariant(it.value()));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    return device.write(bytes) == bytes.size();
}

QSettings::Format jsonFormat() {
    static const QSettings::Format format = QSettings::registerFormat("json", readJson, writeJson);
    return format;
}

}  // namespace

QString Settings::filePath() {
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Relative values are invalid by the XDG rules and would put the settings wherever the program was started.
    if (configHome.isEmpty() || QDir::isRelativePath(configHome)) configHome = QDir::homePath() + "/.config";
    return configHome + "/Vantorelle/settings.json";
}

std::optional<QVariantMap> Settings::decode(const QByteArray& bytes) {
    QVariantMap map;
    if (bytes.trimmed().isEmpty()) return map;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) map.insert(it.key(), it.value().toVariant());
    return map;
}

Settings::Settings() : store_(std::make_unique<QSettings>(filePath(), jsonFormat())) {}

void Settings::setAsideUndecodableFile() {
    // Fault guarded against: one trailing comma made the file read as defaults, and the next change rewrote it with
    // that one key, every other setting lost.
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = file.readAll();
    file.close();
    if (decode(bytes)) return;
    setAside(QFile::encodeName(filePath()).toStdString());
}

QVariant Settings::value(const QString& key, const QVariant& fallback) const {
    return store_->value(key, fallback);
}

bool Settings::contains(const QString& key) const {
    return store_->contains(key);
}

void Settings::setValue(const QString& key, const QVariant& value) {
    setAsideUndecodableFile();
    store_->setValue(key, value);
    save();
}

void Settings::remove(const QString& key) {
    setAsideUndecodableFile();
    store_->remove(key);
    save();
}

void Settings::save() {
    // The settings name the user's device identifier and input device: for the user alone, in a folder of the
    // user's alone, whatever the umask made of them.
    // The file is made private before it is written: its replacement takes the mode of what it replaces.
    const QByteArray path = QFile::encodeName(filePath());
    makePrivateFolder(std::filesystem::path(path.toStdString()).parent_path());
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        if (const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
            ::close(fd);  // empty reads as no settings at all
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 077)) {
        ::chmod(path.constData(), 0600);
    }
    store_->sync();
}

bool Settings::boolValue(const char* key, bool fallback) const {
    const QVariant v = store_->value(QString::fromLatin1(key));
    return v.isValid() ? v.toBool() : fallback;
}

QString Settings::stringValue(const char* key, const char* fallback) const {
    const QVariant v = store_->value(QString::fromLatin1(key));
    return v.isValid() ? v.toString() : QString::fromUtf8(fallback);
}

bool Settings::skipDemoWarning() const {
    return boolValue(SettingsKey::skipDemoWarning, false);
}
bool Settings::showWatermark() const {
    return boolValue(SettingsKey::showWatermark, true);
}
bool Settings::contributeRecordings() const {
    // Only a stored false says no: a text or a number written by hand is not an answer of the user's, and the model
    // and the queue must never disagree on it (a take queued by one and refused by the other stays for ever).
    const QVariant v = store_->value(QString::fromLatin1(SettingsKey::contributeRecordings));
    return v.typeId() == QMetaType::Bool ? v.toBool() : true;
}
bool Settings::autoActivate() const {
    return boolValue(SettingsKey::autoActivate, true);
}
bool Settings::elGateEnabled() const {
    return boolValue(SettingsKey::elGateEnabled, false);
}
QString Settings::kindRaw() const {
    return stringValue(SettingsKey::engineKind, "native");
}
QString Settings::voice() const {
    return stringValue(SettingsKey::activeVoice, "mavik");
}
QString Settings::inputDevice() const {
    return stringValue(SettingsKey::inputDevice, "");
}

}  // namespace vantorelle
