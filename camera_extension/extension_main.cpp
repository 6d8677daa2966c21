#include "camera_extension/extension_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "camera_extension/camera_provider_source.h"
#include "camera_extension/camera_stream_source.h"
#include "camera_extension/loopback_camera.h"
#include "platform/camera/camera_bus_client.h"
#include "platform/camera/camera_bus_server.h"

namespace vantorelle::camera {

namespace {

constexpr const char* kProgram = "vantorelle-camera";

// A fatal stop: its line goes where someone may look for it, on stderr and in the system log.
int fatalStop(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    ::syslog(LOG_ERR, "%s", line.c_str());
    return 1;
}

// How long the extension waits, with no video device and no program connected, before it leaves: the application
// connects within a second of starting it and stays connected while it runs, so this is only ever reached once the
// application has gone (quit or crashed) and nothing else is left to serve.
constexpr std::chrono::milliseconds kDefaultIdleExit{10000};

// `--idle-seconds S` (tests shorten the wait); nothing else is taken. Nothing when the arguments are not that.
std::optional<std::chrono::milliseconds> idleExitFromArguments(int argc, char** argv) {
    if (argc <= 1) return kDefaultIdleExit;
    if (argc != 3 || std::strcmp(argv[1], "--idle-seconds") != 0) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(seconds > 0) || seconds > 86400) return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Whether the socket file at `path` is still the one this process bound.
bool socketStillOurs(const std::filesystem::path& path, ino_t inode) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_ino == inode;
}

}  // namespace

int extensionMain(int argc, char** argv) {
    ::openlog(kProgram, LOG_PID, LOG_USER);
    const auto idleExit = idleExitFromArguments(argc, argv);
    if (!idleExit) return fatalStop("usage: vantorelle-camera [--idle-seconds S]");
    // Blocked before any thread starts, so every thread inherits the mask and only the wait below takes them.
    sigset_t endings;
    sigemptyset(&endings);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&endings, signal);
    pthread_sigmask(SIG_BLOCK, &endings, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path socket = cameraBusSocketPath();
    if (!ensureCameraBusFolder())
        return fatalStop("the camera bus folder is not private: " + socket.parent_path().string());
    if (!ensurePrivateFolder(extensionHomePath()))
        return fatalStop("the extension's home folder is not private: " + extensionHomePath().string());

    // One extension per user. One that answers is left alone; one that holds the lock is starting up right now.
    if (CameraBusClient(socket).identity()) return 0;
    const std::filesystem::path lockPath = socket.parent_path() / "bus.lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return fatalStop("cannot open " + lockPath.string() + ": " + std::strerror(errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return 0;

    // A marker left by a crash would keep the application capturing for a camera nobody reads.
    setClientActive(false);

    std::atomic<bool> stopRequested{false};
    std::shared_ptr<CameraProviderSource> providerSource;
    std::unique_ptr<ExtensionService> service;
    std::unique_ptr<LoopbackCamera> loopback;
    try {
        providerSource = CameraProviderSource::create();
        // Before the bus serves anyone: until a consumer starts the stream, this thread may draw the placeholder.
        auto deviceSource = providerSource->deviceSource();
        // Looked for all along: a module loaded after we started is used at once, and one that goes is let go.
        std::weak_ptr<CameraDeviceSource> weakSource = deviceSource;
        loopback = std::make_unique<LoopbackCamera>(
            deviceSource->sourceStream()->stream(), deviceSource->placeholderBuffer(),
            LoopbackCamera::Options{.onDeviceChanged = [weakSource](const std::filesystem::path& path) {
                if (auto source = weakSource.lock()) source->setVideoDevice(path.string());
            }});
        service = ExtensionService::start(
            providerSource->provider(),
            {.socketPath = socket,
             .identity = {std::string(kExtensionID), fileSHA256("/proc/self/exe"), int64_t(::getpid())},
             .onStopRequested = [&stopRequested] {
                 stopRequested = true;
                 ::kill(::getpid(), SIGTERM);  // wakes the wait below at once
             }});
    } catch (const CameraFatalError& error) {
        return fatalStop(error.what());
    } catch (const std::exception& error) {
        return fatalStop(std::string("failed to start the camera bus: ") + error.what());
    }

    // The run loop: wait for an ending signal, and once a second (or sooner, for a shorter idle wait) make sure the
    // socket file is still ours and that there is still someone to serve. With a video device the extension stays,
    // showing call apps its placeholder; without one, nobody but a program on the bus could use it.
    const ino_t inode = service->socketInode();
    const auto look = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000),
                                                          *idleExit / 4 + std::chrono::milliseconds(1));
    const timespec period{time_t(look.count() / 1000), long(look.count() % 1000) * 1000000L};
    // When the extension last had a device or a connection.
    auto lastNeeded = std::chrono::steady_clock::now();
    for (;;) {
        if (::sigtimedwait(&endings, nullptr, &period) > 0 || stopRequested) break;
        if (!socketStillOurs(socket, inode)) break;
        const auto now = std::chrono::steady_clock::now();
        if (providerSource->connectedClients() > 0 || !loopback->devicePath().empty()) {
            lastNeeded = now;
        } else if (now - lastNeeded >= *idleExit) {
            std::fprintf(stderr, "%s: no video device and no program connected; leaving\n", kProgram);
            ::syslog(LOG_NOTICE, "no video device and no program connected; leaving");
            break;
        }
    }

    loopback.reset();
    service.reset();  // closes every connection, which stops the streams and removes the marker
    setClientActive(false);
    return 0;
}

}  // namespace vantorelle::camera
