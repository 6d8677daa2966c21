#pragma once

// The extension's one virtual camera: the device with its two streams (source, then sink), the newest frame the
// application delivered through the sink, and the 30 Hz timer that sends call apps that frame while it is younger
// than one second, and otherwise a placeholder picture.
//
//     auto camera = CameraDeviceSource::create("Vantorelle Camera");   // throws CameraFatalError
//     provider->addDevice(camera->device());
//
// Ages and presentation times come from the monotonic clock (host time): a wall clock set back must not make a
// stale frame look fresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/base/serial_queue.h"
#include "platform/camera/camera_bus_server.h"

namespace vantorelle::camera {

class CameraStreamSource;
class CameraSinkStreamSource;

// The extension cannot go on (its message is the whole line it stops with).
struct CameraFatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// CLOCK_MONOTONIC in nanoseconds: the host time clock.
int64_t hostTimeNow();
using HostClock = std::function<int64_t()>;
// Runs a job once a delay has passed.
using DelayedRunner = std::function<void(std::chrono::nanoseconds delay, std::function<void()> job)>;
// busWorkQueue().asyncAfter.
DelayedRunner busWorkQueueRunner();

// The device's answers to a property query: only what was requested.
PropertyAnswers devicePropertyAnswers(const PropertySet& requested);

// What the device source takes from its surroundings; tests give it a fake clock and a hand-run scheduler.
struct CameraDeviceOptions {
    HostClock clock = hostTimeNow;
    DelayedRunner runLater = busWorkQueueRunner();  // the sink's re-arms
};

class CameraDeviceSource : public DeviceSource, public std::enable_shared_from_this<CameraDeviceSource> {
public:
    using Options = CameraDeviceOptions;

    // Makes the device, its format and pool, and its two streams. Throws CameraFatalError ("failed to add streams:
    // ...") when the streams cannot be added.
    static std::shared_ptr<CameraDeviceSource> create(const std::string& localizedName, Options options = {});
    ~CameraDeviceSource() override;

    std::shared_ptr<ExtensionDevice> device() const { return device_; }
    std::shared_ptr<CameraStreamSource> sourceStream() const { return sourceStream_; }
    std::shared_ptr<CameraSinkStreamSource> sinkStream() const { return sinkStream_; }
    const VideoFormat& formatDescription() const { return formatDescription_; }

    PropertySet availableProperties() override;
    PropertyAnswers deviceProperties(const PropertySet& requested) override;
    bool setDeviceProperties(const PropertyAnswers& values) override;

    // The source stream's start: (re)starts the 30 Hz timer (first tick now) and asks the sink for a frame.
    void startStreaming();
    // The source stream's stop: cancels the timer, if any, and forgets it.
    void cancelTimer();
    bool timerRunning() const;

    // The video device the extension writes now (empty: none); answered as kPropertyDeviceVideoDevice.
    void setVideoDevice(const std::string& path);
    std::string videoDevice() const;

    // From the sink: the newest application frame, stamped with its arrival time.
    void setAppFrame(std::shared_ptr<PixelBuffer> frame);
    // The placeholder picture, drawn once and kept. Null when the pool gives no buffer (the next tick tries again).
    std::shared_ptr<PixelBuffer> placeholderBuffer();
    // One frame to call apps: the newest application frame if it is younger than one second, else the
    // placeholder, with the current host time.
    void tick();

private:
    CameraDeviceSource(Options options);
    void init(const std::string& localizedName);

    Options options_;
    std::shared_ptr<ExtensionDevice> device_;
    std::shared_ptr<CameraStreamSource> sourceStream_;
    std::shared_ptr<CameraSinkStreamSource> sinkStream_;
    VideoFormat formatDescription_;
    std::unique_ptr<PixelBufferPool> pixelBufferPool_;

    std::mutex frameLock_;
    std::shared_ptr<PixelBuffer> latestAppFrame_;
    std::optional<int64_t> lastAppFrameAt_;  // none: the distant past

    mutable std::mutex videoDeviceMutex_;
    std::string videoDevice_;

    std::shared_ptr<PixelBuffer> placeholder_;  // touched only by ticks, on the timer queue

    SerialQueue timerQueue_{"durezu.quorvan.vantorelle.camera.timer"};
    mutable std::mutex timerMutex_;
    SerialQueue::Timer timer_;  // after the queue: cancelled before the queue goes
};

}  // namespace vantorelle::camera
