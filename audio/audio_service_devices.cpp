#include <QList>
#include <algorithm>

#include "audio/audio_service.h"

namespace vantorelle {

namespace {

const QString kProductWord = QStringLiteral("Vantorelle");

std::vector<AudioDevice> currentDevices() {
    return AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{});
}

int channels(const AudioDevice& d, AudioScope scope) {
    return scope == AudioScope::input ? d.inputChannels : d.outputChannels;
}

// Order of code points after canonical composition, the same on every machine whatever the user's language.
bool codePointLess(const QString& a, const QString& b) {
    const QList<uint> ua = a.toUcs4(), ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

}  // namespace

std::optional<AudioDeviceID> AudioService::deviceID(const QString& uid) {
    const std::string wanted = uid.toStdString();
    for (const auto& d : currentDevices())
        if (d.uid == wanted) return d.id;
    return std::nullopt;
}

std::vector<AudioDeviceID> AudioService::allDeviceIDs() {
    std::vector<AudioDeviceID> ids;
    for (const auto& d : currentDevices()) ids.push_back(d.id);
    return ids;
}

std::optional<AudioDeviceID> AudioService::deviceID(const QString& name, AudioScope scope) {
    // A plain "contains" would let a chosen "Microphone" bind "USB Microphone" when that one is listed first, so a
    // device named exactly as asked wins, then one named so ignoring case, and only then the first whose name holds
    // the text (which is how the virtual microphone is found by the product word).
    std::optional<AudioDeviceID> caseless, containing;
    for (const auto& d : currentDevices()) {
        if (channels(d, scope) <= 0) continue;
        const QString deviceName = QString::fromStdString(d.name);
        if (deviceName == name) return d.id;
        if (!caseless && deviceName.compare(name, Qt::CaseInsensitive) == 0) caseless = d.id;
        if (!containing && deviceName.contains(name, Qt::CaseInsensitive)) containing = d.id;
    }
    return caseless ? caseless : containing;
}

std::optional<QString> AudioService::deviceName(AudioDeviceID device) {
    if (device == 0) return std::nullopt;
    for (const auto& d : currentDevices())
        if (d.id == device) return QString::fromStdString(d.name);
    return std::nullopt;
}

QStringList AudioService::inputDeviceNames() {
    QStringList names;
    for (const auto& d : currentDevices()) {
        if (d.inputChannels < 1) continue;
        const QString name = QString::fromStdString(d.name);
        if (name.contains(kProductWord, Qt::CaseInsensitive)) continue;
        names.append(name);
    }
    return names;
}

QStringList AudioService::listeningApps(const QString& deviceName) {
    std::optional<AudioDeviceID> device = deviceID(deviceName, AudioScope::input);
    if (!device) device = deviceID(deviceName, AudioScope::output);
    if (!device) return {};
    const auto processes = AudioDevices::shared().inputProcesses();
    if (!processes) return {};

    QStringList names;
    for (const auto& p : *processes) {
        if (std::find(p.devices.begin(), p.devices.end(), *device) == p.devices.end()) continue;
        QString name = QString::fromStdString(p.applicationName);
        if (name.isEmpty()) name = QStringLiteral("App %1").arg(p.pid);
        names.append(name.normalized(QString::NormalizationForm_C));
    }
    std::sort(names.begin(), names.end(), codePointLess);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace vantorelle
