#pragma once

// Call apps that know only V4L2 cameras: where the user has loaded a v4l2loopback device whose card name holds
// "Vantorelle" (for example `modprobe v4l2loopback card_label="Vantorelle Camera" exclusive_caps=1`), every frame
// the source stream sends also goes to that device as YUYV, and the device's readers count as consumers of the
// source stream (they start it, and so the marker and the frame timer, as a bus consumer would).
//
// Readers are seen through the driver's client-usage event (v4l2loopback 0.13 on), or, on older drivers, by looking
// once a second at which of the user's processes hold the device open; a process counts once two looks in a row
// found it, so a camera list that opens every device for a moment does not start the camera.
//
// No other device is ever written: the device must be a character device whose number sysfs gives for that card
// name, and the driver must call itself "v4l2 loopback" and name the card "Vantorelle".

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/camera_bus_server.h"
#include "platform/unique_fd.h"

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

// Writes 1280 x 720 frames as YUYV to one descriptor.
class LoopbackOutput {
public:
    // Opens `device` for writing and sets its output format. Null when it is not the v4l2loopback device it claims
    // to be or refuses the format.
    static std::unique_ptr<LoopbackOutput> open(const LoopbackDevice& device);
    // Writes to an open descriptor as it is (no format is set).
    explicit LoopbackOutput(UniqueFd fd);

    int fd() const { return fd_.get(); }
    // Converts and writes one frame; a 1280 x 720 BGRA frame only. False when it was not written whole.
    bool write(const PixelBuffer& frame);
    // The same for a frame that may be the one written last (the placeholder, or an application frame held for up to
    // a second, is sent 30 times a second): that one is written again without converting it again. Held here, the
    // buffer cannot go back to its pool to be refilled meanwhile.
    bool write(const std::shared_ptr<PixelBuffer>& frame);

private:
    bool writeConverted();

    UniqueFd fd_;
    std::vector<uint8_t> yuyv_;
    std::shared_ptr<PixelBuffer> converted_;  // the frame yuyv_ holds, when it came through the shared form
};

class LoopbackCamera {
public:
    // Finds a device, writes `firstFrame` to it (readers see the camera once something was written), sends it every
    // frame of `stream` and starts counting its readers. Null when there is no device we may write.
    static std::unique_ptr<LoopbackCamera> start(const std::shared_ptr<ExtensionStream>& stream,
                                                 const std::shared_ptr<PixelBuffer>& firstFrame);
    // Stops watching, stops the stream for its readers, and stops writing.
    ~LoopbackCamera();

private:
    LoopbackCamera() = default;
    void watch();
    void setReading(bool reading);

    LoopbackDevice device_;
    std::shared_ptr<LoopbackOutput> output_;
    std::weak_ptr<ExtensionStream> stream_;
    std::shared_ptr<ExtensionClient> client_ = std::make_shared<ExtensionClient>();
    bool reading_ = false;
    UniqueFd stop_;
    std::thread watcher_;
};

}  // namespace vantorelle::camera
