#pragma once

// The lip-sync camera's capture: the computer's camera into a ring of its last three seconds of frames, each with
// the time it arrived; thirty times a second the frame as old as the voice's latency, with the badge, into the
// virtual camera's sink stream; about ten times a second a 320 x 180 copy of it for the screens.
//
//     CaptureDelayPipeline pipeline(device, sinkStream);       // the virtual camera, found on the camera bus
//     pipeline.setDelayProvider([] { return 0.53; });          // seconds; read on the capture queue at every tick
//     pipeline.setOnFrame([](QImage preview) { ... });         // on the capture queue: hand it to the main thread
//     pipeline.setOnEnd([](QString why) { ... });              // the camera or the extension went away
//     pipeline.start();                                        // throws ProductError 2 or 3
//     pipeline.stop();                                         // the owner then drops it; it never restarts
//
// Threads. start() and stop() belong to the owner's thread (the main thread). The pump, stamping and previews run on
// the serial capture queue; the camera's frames arrive on its own thread and only append to the ring, under the
// ring's lock. The providers and callbacks are called on those two threads, never on the owner's.

#include <QImage>
#include <QString>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "camera/badge_stamper.h"
#include "platform/base/serial_queue.h"
#include "platform/camera/camera_capture.h"
#include "platform/camera/camera_frames.h"

namespace vantorelle {

// The virtual camera's sink stream as the pump uses it.
class VirtualCameraSink {
public:
    virtual ~VirtualCameraSink() = default;
    virtual int count() const = 0;
    virtual int capacity() const = 0;
    // Copies the frame in; false when it was not taken.
    virtual bool enqueue(const camera::FrameView& frame) = 0;
    // False once the extension is gone: the sink stream it ran has stopped, and nothing will read the queue.
    virtual bool connected() const = 0;
    // Stops the stream; whether that worked is not looked at.
    virtual void stopStream() = 0;
};

class CaptureDelayPipeline {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kPumpPeriod = std::chrono::nanoseconds(1'000'000'000 / 30);
    static constexpr Clock::duration kRingSpan = std::chrono::seconds(3);
    static constexpr Clock::duration kPreviewInterval = std::chrono::milliseconds(80);
    static constexpr int kPreviewWidth = 320;
    static constexpr int kPreviewHeight = 180;

    // What the pipeline is made of; tests put fakes in.
    struct Parts {
        // The monotonic clock of the ring's ages and the previews.
        std::function<Clock::time_point()> now = Clock::now;
        // Copies the sink stream's queue and starts the stream; throws ProductError 2 when the queue is not obtained.
        std::function<std::unique_ptr<VirtualCameraSink>(uint32_t device, uint32_t stream)> openSink = openBusSink;
        // The camera; null when there is none.
        std::function<std::unique_ptr<CaptureSource>()> openCamera = openCaptureSource;
        // Zero: no timer, pumpNow() ticks.
        Clock::duration pumpPeriod = kPumpPeriod;
    };
    // The sink over the camera bus, through a connection of its own: when the pipeline goes, the connection closes
    // and the extension stops the sink even if the stop request were lost.
    static std::unique_ptr<VirtualCameraSink> openBusSink(uint32_t device, uint32_t stream);

    CaptureDelayPipeline(uint32_t deviceID, uint32_t sinkStreamID);
    CaptureDelayPipeline(uint32_t deviceID, uint32_t sinkStreamID, Parts parts);
    ~CaptureDelayPipeline();
    CaptureDelayPipeline(const CaptureDelayPipeline&) = delete;
    CaptureDelayPipeline& operator=(const CaptureDelayPipeline&) = delete;

    // Set before start().
    void setDelayProvider(std::function<double()> seconds) { delayProvider_ = std::move(seconds); }
    void setWatermarkText(std::function<std::optional<QString>()> text) { watermarkText_ = std::move(text); }
    void setWatermarkLive(std::function<bool()> live) { watermarkLive_ = std::move(live); }
    void setOnFrame(std::function<void(QImage)> onFrame) { onFrame_ = std::move(onFrame); }
    // Called at most once, on the capture queue or the camera's thread, with the failure text for the screens.
    void setOnEnd(std::function<void(QString)> onEnd) { onEnd_ = std::move(onEnd); }
    // Any thread; the next tick reads it.
    void setDelayEnabled(bool on) { delayEnabled_ = on; }

    // Opens the sink (error 2) and the camera (error 3), then starts the pump. On a failure nothing runs any more: a
    // sink already started is stopped again.
    void start();
    // Stops the pump, the camera and the sink stream and empties the ring. No tick starts after it returns.
    void stop();
    // One tick of the pump on the capture queue, waited for.
    void pumpNow();

    static QString sinkErrorText(int32_t status);
    static QString noCameraText();
    static QString extensionGoneText();

private:
    struct Entry {
        CapturedFrame frame;
        Clock::time_point at;
    };
    void appendToRing(CapturedFrame frame);
    void pump();
    void reportEnd(const QString& text);
    QImage preview(const CapturedFrame& frame) const;

    uint32_t deviceID_;
    uint32_t sinkStreamID_;
    Parts parts_;

    std::function<double()> delayProvider_ = [] { return 0.0; };
    std::function<std::optional<QString>()> watermarkText_ = [] { return std::optional<QString>(); };
    std::function<bool()> watermarkLive_ = [] { return false; };
    std::function<void(QImage)> onFrame_;
    std::function<void(QString)> onEnd_;
    std::atomic<bool> delayEnabled_{true};
    std::atomic<bool> ended_{false};

    std::unique_ptr<VirtualCameraSink> sink_;  // touched on the capture queue, and by the owner once no tick runs
    std::unique_ptr<CaptureSource> camera_;

    std::mutex ringMutex_;
    std::deque<Entry> ring_;  // oldest first

    // The capture queue's own.
    BadgeStamper stamper_;
    std::optional<Clock::time_point> lastPreview_;

    SerialQueue captureQueue_{"durezu.quorvan.vantorelle.camera.capture"};  // after what its jobs use
    SerialQueue::Timer pump_;
};

}  // namespace vantorelle
