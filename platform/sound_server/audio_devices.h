#pragma once

// The sound server as the rest of the program sees it: devices with an input and an output side, the default
// devices, the programs recording from a device, and the loading of server modules (the virtual microphone).
//
//     auto& server = vantorelle::AudioDevices::shared();
//     for (const auto& d : server.devices().value_or({})) { ... d.uid, d.name, d.inputChannels ... }
//     auto recording = server.inputProcesses();   // who records, from which devices
//
// Every call may be made from any thread. A call connects on first use (and again after the server went away) and
// waits at most a short, fixed time for the answer, so a stalled sound server never freezes the main thread: an
// unreachable or silent server gives nullopt (or false) instead.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

enum class AudioScope { input, output };

// Names one device while the server runs; 0 never names a device.
using AudioDeviceID = std::uint32_t;

struct AudioDevice {
    AudioDeviceID id = 0;
    // The device's stable identity: the "device.uid" property when the device carries one (a sink and a source that
    // carry the same one are one device with both sides), else the server's name of its only side.
    std::string uid;
    std::string name;  // what the user sees
    int inputChannels = 0;
    int outputChannels = 0;
    std::string sourceName;  // the server's name of the input side, empty without one
    std::string sinkName;    // the server's name of the output side, empty without one
    // The server modules that made the device: unloading them removes it.
    std::vector<std::uint32_t> modules;
};

// A program (other than this one) with at least one running recording stream.
struct InputProcess {
    std::int64_t pid = 0;
    std::string applicationName;         // empty when the program gave none
    std::vector<AudioDeviceID> devices;  // the devices its running recordings read from
};

class AudioDevices {
public:
    // The process-wide connection. Tests and the program share it; it reconnects by itself.
    static AudioDevices& shared();

    explicit AudioDevices(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~AudioDevices();
    AudioDevices(const AudioDevices&) = delete;
    AudioDevices& operator=(const AudioDevices&) = delete;

    // Whether the server answers now.
    bool reachable();
    // Which connection the last calls used: a new number each time a call had to connect anew (the first call, and
    // the first after the server went away and came back, restarted in between or not); 0 while there is no live
    // connection. It never connects, so it never waits.
    std::uint64_t connectionNumber();

    // Outputs first, then inputs, each in the server's order; monitors of outputs are left out.
    std::optional<std::vector<AudioDevice>> devices();
    std::optional<AudioDeviceID> defaultDevice(AudioScope scope);
    // The server's own name: "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)" for PipeWire's pulse server.
    std::optional<std::string> serverName();
    // Recording streams that are not paused, grouped by process; this process is left out.
    std::optional<std::vector<InputProcess>> inputProcesses();

    // Loads a server module with its argument text; gives its index, or nullopt when the server refused it.
    std::optional<std::uint32_t> loadModule(std::string_view name, std::string_view argument);
    bool unloadModule(std::uint32_t index);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
