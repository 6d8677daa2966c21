#include "camera_extension/extension_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Whether the socket file at `path` is still the one this process bound.
bool socketStillOurs(const std::filesystem::path& path, ino_t inode) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_ino == inode;
}

}  // namespace

int extensionMain(int, char**) {
    ::openlog(kProgram, LOG_PID, LOG_USER);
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

    // The run loop: wait for an ending signal, and once a second make sure the socket file is still ours.
    const ino_t inode = service->socketInode();
    for (;;) {
        const timespec second{1, 0};
        if (::sigtimedwait(&endings, nullptr, &second) > 0 || stopRequested) break;
        if (!socketStillOurs(socket, inode)) break;
    }

    loopback.reset();
    service.reset();  // closes every connection, which stops the streams and removes the marker
    setClientActive(false);
    return 0;
}

}  // namespace vantorelle::camera
