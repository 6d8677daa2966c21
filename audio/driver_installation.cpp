#include "audio/driver_installation.h"

#include <openssl/evp.h>

#include <QString>
#include <atomic>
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
#include "platform/base/atomic_file.h"
#include "platform/base/serial_queue.h"
#include "platform/sound_server/audio_devices.h"

namespace vantorelle {

namespace {

constexpr char kDriverFile[] = "Vantorelle.driver";
constexpr char kDropInFile[] = "vantorelle-microphone.conf";
// The drop-in's first line: a file at its place without it is the user's own, and stays as it is.
constexpr char kDropInMark[] = "# Vantorelle's virtual microphone, loaded by the pulse server at every start.";

std::filesystem::path configHome() {
    std::filesystem::path config;
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) config = v;
    // Relative values are invalid by the XDG rules.
    if (config.empty() || config.is_relative()) {
        const char* home = std::getenv("HOME");
        config = std::filesystem::path(home && *home ? home : "/") / ".config";
    }
    return config;
}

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

// A JSON string of the pulse server's configuration. The definition holds double quotes of its own (descriptions
// with blanks); control characters have no place in a command line and are dropped.
std::string configString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool ourDropIn(const std::filesystem::path& path) {
    const auto text = readFile(path);
    return text && text->compare(0, sizeof(kDropInMark) - 1, kDropInMark) == 0;
}

// Writes the drop-in for the installed definition where there is none or ours is stale; false when it could not.
bool writeDropIn(const std::filesystem::path& path, const std::string& definition) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !ourDropIn(path)) return false;
    const std::string wanted = pipewireDropIn(definition);
    if (readFile(path) == wanted) return true;
    return writeFileAtomically(path, wanted);
}

void removeDropIn(const std::filesystem::path& path) {
    std::error_code ec;
    if (ourDropIn(path)) std::filesystem::remove(path, ec);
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
    return configHome() / "pulse" / kDriverFile;
}

std::filesystem::path pipewireDropInPath() {
    return configHome() / "pipewire" / "pipewire-pulse.conf.d" / kDropInFile;
}

std::string pipewireDropIn(const std::string& definition) {
    std::string text = std::string(kDropInMark) +
                       "\n# Written and removed with its installation; Vantorelle rewrites it, so edits do not "
                       "last.\npulse.cmd = [\n";
    for (const auto& m : moduleLines(definition))
        text += "    { cmd = \"load-module\" args = " +
                configString(m.argument.empty() ? m.name : m.name + " " + m.argument) + " flags = [ \"nofail\" ] }\n";
    return text + "]\n";
}

std::optional<std::filesystem::path> shippedDriverPath() {
    return bundleResourceURL("Vantorelle", "driver");
}

bool driverInstalled() {
    std::error_code ec;
    return std::filesystem::exists(installedDriverPath(), ec);
}

namespace {

// Both sides of our device are there.
bool wholeDevice() {
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID && d.inputChannels > 0 && d.outputChannels > 0) return true;
    return false;
}

}  // namespace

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
    driverQueue().async([source = *shipped, target = installedDriverPath(), dropIn = pipewireDropInPath()] {
        if (!copyAtomically(source, target)) return;
        // A drop-in that cannot be written leaves the microphone to the program's own loading.
        if (const auto definition = readFile(target)) writeDropIn(dropIn, *definition);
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

void restoreVirtualMicrophone() {
    // Once for each connection: a microphone that then fails to load stays unloaded, so that the row's "not loaded"
    // means just that, and its action tries again.
    static std::atomic<std::uint64_t> restoredFor{0};
    const std::uint64_t connection = AudioDevices::shared().connectionNumber();
    if (connection == 0 || restoredFor.exchange(connection) == connection) return;
    driverQueue().async([target = installedDriverPath(), dropIn = pipewireDropInPath()] {
        const auto definition = readFile(target);
        if (!definition) {
            removeDropIn(dropIn);
            return;
        }
        writeDropIn(dropIn, *definition);
        if (wholeDevice()) return;
        unloadOurModules();
        loadDefinition(target);
    });
}

void finishDriverActions() {
    driverQueue().sync([] {});
}

}  // namespace vantorelle
