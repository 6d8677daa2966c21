/*
 * Two threads meet in the ring: the camera's thread appends timed frames under ringMutex_, and the
 * capture queue's pump() picks one by age, stamps it, offers it to the sink and now and then
 * scales a preview. start() opens the sink before the camera and hands the sink to the capture
 * queue before the timer is armed; stop() cancels the timer, then takes camera and sink down.
 * Whichever side first notices that the camera or the extension is gone calls reportEnd(), and
 * from then on ticks do nothing.
 */
#include "camera/capture_delay_pipeline.h"

#include <algorithm>
#include <cmath>

#include "platform/base/product_error.h"
#include "platform/camera/camera_bus_client.h"

namespace vantorelle {

namespace {

class BusSink final : public VirtualCameraSink {
public:
    BusSink(uint32_t device, uint32_t stream) : device_(device), stream_(stream) {
        // A throw from this constructor still destroys bus_, so a failed opening leaves no
        // connection behind.
        auto copied = bus_.copySinkQueue(stream);
        if (!copied.queue) throw ProductError(2, CaptureDelayPipeline::sinkErrorText(copied.status));
        queue_ = std::move(copied.queue);
        // Refused (another program holds the sink): frames put in this queue would never be taken.
        if (!bus_.startStream(device, stream))
            throw ProductError(2, CaptureDelayPipeline::sinkErrorText(camera::kBusNotAuthorized));
    }
    int count() const override { return queue_->count(); }
    int capacity() const override { return queue_->capacity(); }
    bool enqueue(const camera::FrameView& frame) override { return queue_->enqueue(frame); }
    bool connected() const override { return queue_->connected(); }
    void stopStream() override { bus_.stopStream(device_, stream_); }

private:
    // Declared before queue_, so it is destroyed after it: the queue goes while its connection
    // still exists.
    camera::CameraBusClient bus_;
    uint32_t device_;
    uint32_t stream_;
    std::unique_ptr<camera::CameraSinkQueue> queue_;
};

}  // namespace

std::unique_ptr<VirtualCameraSink> CaptureDelayPipeline::openBusSink(uint32_t device, uint32_t stream) {
    return std::make_unique<BusSink>(device, stream);
}

QString CaptureDelayPipeline::sinkErrorText(int32_t status) {
    return QStringLiteral("could not open the camera sink stream (%1)").arg(status);
}

QString CaptureDelayPipeline::noCameraText() {
    return QStringLiteral("no camera available (check camera permission)");
}

QString CaptureDelayPipeline::extensionGoneText() {
    return QStringLiteral("camera extension not reachable — is it installed and approved?");
}

CaptureDelayPipeline::CaptureDelayPipeline(uint32_t deviceID, uint32_t sinkStreamID)
    : CaptureDelayPipeline(deviceID, sinkStreamID, Parts{}) {}

CaptureDelayPipeline::CaptureDelayPipeline(uint32_t deviceID, uint32_t sinkStreamID, Parts parts)
    : deviceID_(deviceID), sinkStreamID_(sinkStreamID), parts_(std::move(parts)) {}

CaptureDelayPipeline::~CaptureDelayPipeline() {
    stop();
}

void CaptureDelayPipeline::start() {
    auto sink = parts_.openSink(deviceID_, sinkStreamID_);
    auto camera = parts_.openCamera();
    // Frames may arrive before start() returns. That is harmless because appendToRing() touches
    // the ring alone, not sink_ or camera_.
    const bool started = camera && camera->start([this](CapturedFrame frame) { appendToRing(std::move(frame)); },
                                                 [this](const std::string&) { reportEnd(noCameraText()); });
    if (!started) {
        // Nothing is captured, so nothing may keep the virtual camera's sink running either.
        sink->stopStream();
        throw ProductError(3, noCameraText());
    }
    // pump() reads sink_ on the capture queue, so it is set there, and before the timer exists, so
    // that the first tick finds it.
    captureQueue_.sync([&] { sink_ = std::move(sink); });
    camera_ = std::move(camera);
    if (parts_.pumpPeriod > Clock::duration::zero())
        pump_ = captureQueue_.repeat(parts_.pumpPeriod, [this] { pump(); });
}

void CaptureDelayPipeline::stop() {
    // The destructor calls this again after an owner's stop(); the null checks on camera and sink
    // make the second run do nothing more to them.
    pump_.cancel();
    if (camera_) camera_->stop();
    camera_.reset();
    // Waits for a tick that has already begun; later ones find no sink and send nothing.
    std::unique_ptr<VirtualCameraSink> sink;
    captureQueue_.sync([&] { sink = std::move(sink_); });
    if (sink) sink->stopStream();
    sink.reset();
    std::lock_guard lock(ringMutex_);
    ring_.clear();
}

// Going through the queue keeps this tick from overlapping one of the timer's.
void CaptureDelayPipeline::pumpNow() {
    captureQueue_.sync([this] { pump(); });
}

void CaptureDelayPipeline::appendToRing(CapturedFrame frame) {
    // Read before waiting for the lock, so a busy pump does not make the frame look younger than
    // it is.
    const auto at = parts_.now();
    std::lock_guard lock(ringMutex_);
    ring_.push_back({std::move(frame), at});
    // The newest entry is never older than the cut-off, so the trim never empties the ring.
    while (ring_.front().at < at - kRingSpan) ring_.pop_front();
}

void CaptureDelayPipeline::reportEnd(const QString& text) {
    // The camera's thread and the capture queue can both get here; the atomic exchange lets the
    // first one report and silences the other.
    if (!ended_.exchange(true) && onEnd_) onEnd_(text);
}

void CaptureDelayPipeline::pump() {
    if (!sink_ || ended_) return;
    if (!sink_->connected()) return reportEnd(extensionGoneText());
    const auto now = parts_.now();
    // With the delay off the provider is not asked, and a delay of 0 selects the newest frame.
    double delay = delayEnabled_ ? delayProvider_() : 0.0;
    // Whatever the provider says, the hold-back stays a sane number of seconds.
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    // The cap keeps the conversion to clock ticks from overflowing. It is far above the ring's
    // span: with frames still arriving, a delay of 5 s finds no entry old enough and nothing is
    // sent.
    delay = std::min(delay, 3600.0);
    const auto target = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));

    std::optional<CapturedFrame> chosen;
    {
        std::lock_guard lock(ringMutex_);
        // The newest frame that is at least the delay old; the ring is left as it is.
        for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
            // With now at 10.00 s and a delay of 0.53 s the target is 9.47 s: of entries at 9.43,
            // 9.46 and 9.50 the search skips 9.50 and takes 9.46. If no newer entry qualifies by
            // the next tick, the same frame is sent again.
            if (it->at <= target) {
                chosen = it->frame;
                break;
            }
        }
    }
    if (!chosen) return;

    // Stays empty when there is no badge text or an empty one; the chosen frame then goes out as
    // it is.
    std::optional<CapturedFrame> stamped;
    if (const auto text = watermarkText_(); text && !text->isEmpty())
        stamped = stamper_.stamp(*chosen, *text, watermarkLive_());
    const CapturedFrame& send = stamped ? *stamped : *chosen;

    // A full queue costs this tick's frame instead of blocking the capture queue; the preview
    // below is still made.
    if (sink_->count() < sink_->capacity()) {
        const camera::PixelBuffer& image = *send.image;
        sink_->enqueue({.data = image.data(),
                        .width = image.width(),
                        .height = image.height(),
                        .bytesPerRow = image.bytesPerRow(),
                        .pixelFormat = image.pixelFormat(),
                        .presentation = send.presentation,
                        .duration = send.duration});
    }

    // Ticks come about 33 ms apart, so 33 and 67 ms are too soon and the third tick, at 100 ms,
    // passes the 80 ms limit.
    if (onFrame_ && (!lastPreview_ || now - *lastPreview_ > kPreviewInterval)) {
        lastPreview_ = now;
        QImage small = preview(send);
        if (!small.isNull()) onFrame_(std::move(small));
    }
}

QImage CaptureDelayPipeline::preview(const CapturedFrame& frame) const {
    const camera::PixelBuffer& image = *frame.image;
    if (image.pixelFormat() != camera::kPixelFormatBGRA) return {};
    // Wraps the frame's pixels without copying them, so the frame must outlive it. BGRA bytes read
    // as a little-endian 32-bit word are Qt's ARGB32. Scaling ignores the aspect ratio: a 640 x
    // 480 frame is stretched to 16:9.
    const QImage whole(image.data(), image.width(), image.height(), qsizetype(image.bytesPerRow()),
                       QImage::Format_ARGB32_Premultiplied);
    return whole.scaled(kPreviewWidth, kPreviewHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace vantorelle
