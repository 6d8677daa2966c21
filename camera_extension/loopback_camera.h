#pragma once

// Call apps that know only V4L2 cameras: where the user has loaded a v4l2loopback device whose card name holds
// "Vantorelle" (for example `modprobe v4l2loopback card_label="Vantorelle Camera" exclusive_caps=1`), every frame
// the source stream sends also goes to that device as YUYV, and the device's readers count as consumers of the
// source stream (they start it, and so the marker and the frame timer, as a bus consumer would).
//
// Readers are the user's own processes that hold the device open, looked for once a second; a process counts once
// two looks in a row found it, so a camera list that opens every device for a moment does not start the camera.
// Another user's reader never counts, on any driver: the driver's client-usage event (v4l2loopback 0.13 on) counts
// every reader, so it only says when to look, and while it says nobody streams, nobody counts.
//
// No other device is ever written: the device must be a V4L2 character device whose number sysfs gives for that
// card name, and the driver must call itself "v4l2 loopback" and name the card "Vantorelle".
//
// The device is looked for while the extension runs, not once: the user may load the module after it started.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/camera/camera_bus_server.h"

namespace vantorelle::camera {

// BGRA rows to YUYV rows (BT.601, limited range; each pair of pixels shares the average of their chroma).
// `width` must be even.
void convertBGRAToYUYV(const uint8_t* bgra, size_t bgraStride, int width, int height, uint8_t* yuyv, size_t yuyvStride);

struct LoopbackDevice {
    std::filesystem::path path;  // in `devRoot`
    dev_t number = 0;            // the device number sysfs gives
    std::string name;
};

// The video4linux devices in `sysfsRoot` (normally /sys/class/video4linux) whose card name holds "Vantorelle".
std::vector<LoopbackDevice> findLoopbackDevices(const std::filesystem::path& sysfsRoot = "/sys/class/video4linux",
                                                const std::filesystem::path& devRoot = "/dev");

// The processes of this user, other than this one, that hold `file` open (their entries in `procRoot`).
std::set<pid_t> processesHolding(const std::filesystem::path& file, const std::filesystem::path& procRoot = "/proc");

// Readers across looks: a process counts once two looks in a row found it, and stops counting at the first look
// that misses it.
class ReaderScan {
public:
    // Returns whether any reader counts after this look.
    bool look(const std::set<pid_t>& holders);

private:
    std::set<pid_t> seen_;
    std::set<pid_t> counted_;
};

// The system calls through which a device is opened, checked and set up: the real ones, or a test's fake device.
struct VideoDeviceCalls {
    std::function<int(const char* path, int flags)> open = [](const char* path, int flags) {
        return ::open(path, flags);
    };
    std::function<int(int fd, struct stat* st)> fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); };
    std::function<int(int fd, unsigned long request, void* argument)> ioctl =
        [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); };
};

// Writes 1280 x 720 frames as YUYV to one descriptor.
class LoopbackOutput {
public:
    // Opens `device` for writing, sets its output format and starts output streaming. Null when it is not the V4L2
    // character device (major 81) of a v4l2loopback card it claims to be, offers no output, or refuses the format.
    //
    // Streaming on matters on v4l2loopback 0.12 with exclusive_caps=1: the driver hands the output back to the next
    // writer when a writer closes only when that writer had started streaming; one that merely wrote leaves the
    // device announcing capture alone, and no later writer (our next start, a Retry, the next login) can set it up.
    static std::unique_ptr<LoopbackOutput> open(const LoopbackDevice& device, const VideoDeviceCalls& calls = {});
    // Writes to an open descriptor as it is (no format is set).
    explicit LoopbackOutput(UniqueFd fd);

    int fd() const { return fd_.get(); }
    // Converts and writes one frame; a 1280 x 720 BGRA frame only. False when it was not written whole.
    bool write(const PixelBuffer& frame);
    // The same for a frame that may be the one written last (the placeholder, or an application frame held for up to
    // a second, is sent 30 times a second): that one is written again without converting it again. Held here, the
    // buffer cannot go back to its pool to be refilled meanwhile.
    bool write(const std::shared_ptr<PixelBuffer>& frame);
    // The error of the last write that failed (0 after a whole one): ENODEV and the like mean the device is gone.
    int lastError() const { return lastError_; }

private:
    bool writeConverted();

    UniqueFd fd_;
    std::vector<uint8_t> yuyv_;
    std::shared_ptr<PixelBuffer> converted_;  // the frame yuyv_ holds, when it came through the shared form
    int lastError_ = 0;
};

class LoopbackCamera {
public:
    struct Options {
        std::filesystem::path sysfsRoot = "/sys/class/video4linux";
        std::filesystem::path devRoot = "/dev";
        VideoDeviceCalls calls{};
        std::chrono::milliseconds lookPeriod{1000};
        // The user's processes that hold the device open (processesHolding(), or a test's).
        std::function<std::set<pid_t>(const std::filesystem::path&)> readersOf = [](const std::filesystem::path& p) {
            return processesHolding(p);
        };
        // Called on the watching thread whenever the device written changes: its path, or empty when there is none.
        std::function<void(const std::filesystem::path&)> onDeviceChanged{};
    };
    // Sends `stream`'s frames to a device as long as there is one, and counts its readers. Without one it looks
    // again every `lookPeriod` (a module loaded later is used at once); a device that goes away is let go. The first
    // thing written to a device is `firstFrame` (readers see the camera only once something was written).
    LoopbackCamera(const std::shared_ptr<ExtensionStream>& stream, std::shared_ptr<PixelBuffer> firstFrame,
                   Options options);
    // Stops watching, stops the stream for its readers, and stops writing.
    ~LoopbackCamera();
    LoopbackCamera(const LoopbackCamera&) = delete;
    LoopbackCamera& operator=(const LoopbackCamera&) = delete;

    // The device written now; empty when there is none.
    std::filesystem::path devicePath() const;

private:
    // What the sending thread writes to, shared with it.
    struct Target {
        std::mutex mutex;
        LoopbackDevice device;
        std::unique_ptr<LoopbackOutput> output;
        bool gone = false;  // a write found the device gone
    };

    void watch();
    // True when asked to stop within `span`.
    bool waitForStop(std::chrono::milliseconds span);
    // Looks for a device and takes the first that opens. True when one did.
    bool lookForDevice();
    void dropDevice();
    bool deviceStillThere();
    // Watches the device's readers until it goes or we stop. True when we stop.
    bool serveDevice();
    void setReading(bool reading);

    Options options_;
    std::shared_ptr<PixelBuffer> firstFrame_;
    std::weak_ptr<ExtensionStream> stream_;
    std::shared_ptr<ExtensionClient> client_ = std::make_shared<ExtensionClient>();
    bool reading_ = false;
    std::shared_ptr<Target> target_;

    UniqueFd stop_;
    std::thread watcher_;
};

}  // namespace vantorelle::camera
