#include "audio/driver_installation.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr char kDropInMark[] = "# Vantorelle's virtual microphone, made by the sound server at every start.";
// The first line of the drop-in that earlier versions gave PipeWire's pulse server. That server runs the start-up
// commands of only one of the files in its folder, so a user file sorting before it kept ours from loading; the file
// now goes wherever it is found, and the sound server's own drop-in takes its place.
constexpr char kPulseDropInMark[] = "# Vantorelle's virtual microphone, loaded by the pulse server at every start.";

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

// What a file at a drop-in's place holds, read only when it is a regular file: never through a link (a link there is
// not ours, wherever it points), and never waiting on a pipe someone put there.
std::optional<std::string> readRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    // Swapped for something else between the two looks: not ours either.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) bytes.clear(), st.st_mode = 0;
            break;
        }
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return bytes;
}

bool startsWith(const std::string& text, const char* mark) {
    return text.compare(0, std::char_traits<char>::length(mark), mark) == 0;
}

// Only a regular file that starts with one of our marks is ours.
bool ourDropIn(const std::filesystem::path& path) {
    const auto text = readRegularFile(path);
    return text && (startsWith(*text, kDropInMark) || startsWith(*text, kPulseDropInMark));
}

bool nothingAt(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Writes the drop-in where there is none or ours is stale; false when it could not, or when the place holds anything
// we did not write (a link included, dangling or not).
bool writeDropIn(const std::filesystem::path& path, const std::string& wanted) {
    if (!nothingAt(path)) {
        const auto text = readRegularFile(path);
        if (!text || !(startsWith(*text, kDropInMark) || startsWith(*text, kPulseDropInMark))) return false;
        if (*text == wanted) return true;
    }
    return writeFileAtomically(path, wanted);
}

void removeDropIn(const std::filesystem::path& path) {
    std::error_code ec;
    if (ourDropIn(path)) std::filesystem::remove(path, ec);
}

// <config>/pipewire/pipewire-pulse.conf.d/vantorelle-microphone.conf, where earlier versions wrote theirs.
std::filesystem::path pulseServerDropInPath() {
    return configHome() / "pipewire" / "pipewire-pulse.conf.d" / kDropInFile;
}

// The drop-in for the shipped PipeWire definition, or nothing when the resources lack it.
std::optional<std::string> wantedDropIn() {
    const auto shipped = bundleResourceURL("vantorelle-microphone", "conf");
    if (!shipped) return std::nullopt;
    const auto definition = readFile(*shipped);
    if (!definition) return std::nullopt;
    return pipewireDropIn(*definition);
}

// Brings the drop-ins in step with the installation: ours written (when the resources have its definition), the pulse
// server's one of earlier versions gone, since both at once would make the microphone twice.
void placeDropIns(const std::filesystem::path& dropIn, const std::filesystem::path& pulseDropIn,
                  const std::optional<std::string>& wanted) {
    removeDropIn(pulseDropIn);
    if (wanted) writeDropIn(dropIn, *wanted);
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

bool anyOfOurs() {
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID) return true;
    return false;
}

// Loads the definition's modules in order. When one is refused, those already loaded are taken out again, so that
// no half-made device (a sink without its microphone) passes for the virtual microphone. Nothing is loaded while a
// device of ours is still listed: that is the one PipeWire made itself from its drop-in (no module of the pulse
// server made it, so nothing here can take it out), or a half that would not go; loading beside it would give call
// apps two "Vantorelle Microphone"s and our sink a twin of the same name.
void loadDefinition(const std::filesystem::path& definition) {
    const auto text = readFile(definition);
    if (!text || anyOfOurs()) return;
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
    return configHome() / "pipewire" / "pipewire.conf.d" / kDropInFile;
}

std::string pipewireDropIn(const std::string& definition) {
    std::string text = std::string(kDropInMark) +
                       "\n# Written and removed with its installation; Vantorelle rewrites it, so edits do not last.\n";
    text += definition;
    if (!definition.empty() && definition.back() != '\n') text += '\n';
    return text;
}

std::optional<std::filesystem::path> shippedDriverPath() {
    return bundleResourceURL("Vantorelle", "driver");
}

std::string definitionNotFound() {
    std::string folders;
    for (const auto& folder : resourceFolders()) folders += (folders.empty() ? "" : ", ") + folder.string();
    return std::string("The microphone's definition, ") + kDriverFile + ", was not found, so nothing was installed. " +
           (folders.empty() ? std::string("No resource folder was found to look in.")
                            : "It was looked for in: " + folders + ".");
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

std::optional<std::string> installDriver() {
    const auto shipped = shippedDriverPath();
    if (!shipped) return definitionNotFound();
    // Paths are fixed now, on the caller's thread: the job must not see a later change of the environment.
    driverQueue().async([source = *shipped, target = installedDriverPath(), dropIn = pipewireDropInPath(),
                         pulseDropIn = pulseServerDropInPath(), wanted = wantedDropIn()] {
        const bool sameDefinition = readFile(target) == readFile(source);
        if (!copyAtomically(source, target)) return;
        // A drop-in that cannot be written leaves the microphone to the program's own loading.
        placeDropIns(dropIn, pulseDropIn, wanted);
        // Installing what is installed already changes nothing: a whole microphone stays as it is, so that a call app
        // recording from it is not cut off.
        if (sameDefinition && wholeDevice()) return;
        unloadOurModules();
        loadDefinition(target);
    });
    return std::nullopt;
}

void restartAudioDaemon() {
    driverQueue().async([target = installedDriverPath()] {
        // Asked for while the microphone was not loaded; by now it may be (the server's own, or a restore before
        // this): taking it down again would cut off a call app that started to record from it.
        if (wholeDevice()) return;
        unloadOurModules();
        loadDefinition(target);
    });
}

namespace {

bool onPipeWire() {
    const auto name = AudioDevices::shared().serverName();
    return name && name->find("PipeWire") != std::string::npos;
}

}  // namespace

void restoreVirtualMicrophone() {
    // Once for each connection: a microphone that then fails to load stays unloaded, so that the row's "not loaded"
    // means just that, and its action tries again.
    static std::atomic<std::uint64_t> restoredFor{0};
    const std::uint64_t connection = AudioDevices::shared().connectionNumber();
    if (connection == 0 || restoredFor.exchange(connection) == connection) return;
    driverQueue().async([target = installedDriverPath(), dropIn = pipewireDropInPath(),
                         pulseDropIn = pulseServerDropInPath(), wanted = wantedDropIn()] {
        const auto definition = readFile(target);
        if (!definition) {
            removeDropIn(dropIn);
            removeDropIn(pulseDropIn);
            return;
        }
        placeDropIns(dropIn, pulseDropIn, wanted);
        if (anyOfOurs()) return;
        // PipeWire makes the microphone itself at its start, and its pulse server may answer a moment before it
        // lists what was made: loading ours in that moment would make a second one.
        if (ourDropIn(dropIn) && onPipeWire())
            for (int i = 0; i < 30 && !anyOfOurs(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Only ever adds: whatever of ours is listed stays (a half is the row's "not loaded", which its action mends
        // when the user asks), since a call app may already be recording from it.
        if (!anyOfOurs()) loadDefinition(target);
    });
}

void finishDriverActions() {
    driverQueue().sync([] {});
}

}  // namespace vantorelle
