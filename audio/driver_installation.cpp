#include "audio/driver_installation.h"

#include <openssl/evp.h>

#include <QString>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/audio_service.h"
#include "engine/resource_locations.h"
#include "platform/atomic_file.h"
#include "platform/audio_devices.h"
#include "platform/serial_queue.h"

namespace vantorelle {

namespace {

constexpr char kDriverFile[] = "Vantorelle.driver";

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Two quick taps must not interleave one action's unloading with the other's loading.
SerialQueue& driverQueue() {
    // Made first, so it is destroyed after the queue, whose destructor still runs the jobs that use it.
    AudioDevices::shared();
    static SerialQueue queue("driver");
    return queue;
}

struct ModuleLine {
    std::string name, argument;
};

// The definition is sound-server script: "load-module NAME ARGUMENTS" lines; comments ('#' or ';') and blank lines
// are skipped, and so is anything else, since loading modules is all the virtual microphone needs.
std::vector<ModuleLine> moduleLines(const std::string& text) {
    std::vector<ModuleLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string command, name;
        if (!(words >> command) || command != "load-module" || !(words >> name)) continue;
        std::string argument;
        std::getline(words, argument);
        const auto first = argument.find_first_not_of(" \t");
        const auto last = argument.find_last_not_of(" \t\r");
        argument = first == std::string::npos ? std::string() : argument.substr(first, last - first + 1);
        lines.push_back({name, argument});
    }
    return lines;
}

std::vector<uint32_t> ourModules() {
    std::vector<uint32_t> modules;
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID) modules.insert(modules.end(), d.modules.begin(), d.modules.end());
    return modules;
}

// Unloads every module that made our device and waits (briefly) until the device is gone, so that loading the
// definition again does not collide with the names of a device still being taken down.
void unloadOurModules() {
    auto modules = ourModules();
    // The source reads the sink's monitor: remove it first.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) AudioDevices::shared().unloadModule(*it);
    for (int i = 0; i < 40 && !ourModules().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Loads the definition's modules in order. When one is refused, those already loaded are taken out again, so that
// no half-made device (a sink without its microphone) passes for the virtual microphone.
void loadDefinition(const std::filesystem::path& definition) {
    const auto text = readFile(definition);
    if (!text) return;
    std::vector<uint32_t> loaded;
    for (const auto& m : moduleLines(*text)) {
        const auto index = AudioDevices::shared().loadModule(m.name, m.argument);
        if (!index) {
            for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) AudioDevices::shared().unloadModule(*it);
            return;
        }
        loaded.push_back(*index);
    }
}

// Fault guarded against: the installed definition was renamed into place without being flushed to the disk and
// without a checked close, so a crash could leave an empty definition under the installed name.
bool copyAtomically(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto bytes = readFile(from);
    return bytes && writeFileAtomically(to, *bytes);
}

}  // namespace

std::filesystem::path installedDriverPath() {
    std::filesystem::path config;
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) config = v;
    // Relative values are invalid by the XDG rules.
    if (config.empty() || config.is_relative()) {
        const char* home = std::getenv("HOME");
        config = std::filesystem::path(home && *home ? home : "/") / ".config";
    }
    return config / "pulse" / kDriverFile;
}

std::optional<std::filesystem::path> shippedDriverPath() {
    return bundleResourceURL("Vantorelle", "driver");
}

bool driverInstalled() {
    std::error_code ec;
    return std::filesystem::exists(installedDriverPath(), ec);
}

bool driverLoaded() {
    // Our device counts only with both sides: nothing could play into a microphone without its sink, and no call app
    // would hear a sink without its microphone. PipeWire keeps the microphone when the sink it is made from goes away
    // (PulseAudio takes it down too); such a half is not loaded, so the microphone row offers to load it again.
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID) return d.inputChannels > 0 && d.outputChannels > 0;
    return AudioService::deviceID(QStringLiteral("Vantorelle"), AudioScope::output).has_value();
}

std::optional<std::array<uint8_t, 32>> driverExecutableDigest(const std::filesystem::path& bundlePath) {
    const auto bytes = readFile(bundlePath);
    if (!bytes) return std::nullopt;
    std::array<uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes->data(), bytes->size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        return std::nullopt;
    return digest;
}

bool driverNeedsUpdate() {
    const auto shipped = shippedDriverPath();
    if (!shipped) return false;
    const auto a = driverExecutableDigest(*shipped);
    const auto b = driverExecutableDigest(installedDriverPath());
    return a && b && *a != *b;
}

void installDriver() {
    const auto shipped = shippedDriverPath();
    if (!shipped) return;
    // Paths are fixed now, on the caller's thread: the job must not see a later change of the environment.
    driverQueue().async([source = *shipped, target = installedDriverPath()] {
        if (!copyAtomically(source, target)) return;
        unloadOurModules();
        loadDefinition(target);
    });
}

void restartAudioDaemon() {
    driverQueue().async([target = installedDriverPath()] {
        unloadOurModules();
        loadDefinition(target);
    });
}

void finishDriverActions() {
    driverQueue().sync([] {});
}

}  // namespace vantorelle
