#pragma once

// The audio service's device lookups: finding the virtual microphone and the user's microphones, naming devices,
// and listing the programs that listen to the virtual microphone. They need no service instance and keep no state;
// none reports an error: a sound server that cannot be asked gives "not found", an empty list or no name.
//
//     auto output = MacAudioService::deviceID(QStringLiteral("Vantorelle2ch_2_UID"));
//     if (!output) output = MacAudioService::deviceID(QStringLiteral("Vantorelle"), AudioScope::output);
//     QStringList listeners = MacAudioService::listeningApps(QStringLiteral("Vantorelle"));

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "platform/audio_devices.h"

namespace vantorelle {

class MacAudioService {
public:
    // The device with this UID.
    static std::optional<AudioDeviceID> deviceID(const QString& uid);
    // Every device, in the sound server's order.
    static std::vector<AudioDeviceID> allDeviceIDs();
    // The device with channels in `scope` that `name` names: the one whose name is exactly `name`, else the first
    // whose name equals it ignoring case, else the first whose name contains it ignoring case.
    static std::optional<AudioDeviceID> deviceID(const QString& name, AudioScope scope);
    static std::optional<QString> deviceName(AudioDeviceID device);
    // The names of every device with input channels, in the server's order, the virtual microphone left out.
    static QStringList inputDeviceNames();
    // The names of the other programs whose recording runs on the device that `deviceName` names (looked up for its
    // input side, else its output side): unique and sorted; a program without a name is "App " and its process id.
    static QStringList listeningApps(const QString& deviceName);
};

}  // namespace vantorelle
