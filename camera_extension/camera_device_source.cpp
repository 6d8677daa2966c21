/*
 * Keeps a virtual camera supplied with pictures: a repeating timer sends one sample per period to
 * the source stream, either the application's latest frame or, when that is missing or stale, a
 * drawn placeholder. Application frames come in through setAppFrame() and wait in a single slot
 * under frameLock_, so a newer one replaces one not yet shown. create() builds the device with its
 * two streams, and startStreaming() then arms the timer and sets the sink stream consuming. Timer,
 * frame slot and video device path each have a lock of their own, and none is taken while another
 * is held here.
 */
#include "camera_extension/camera_device_source.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera_extension/camera_sink_stream_source.h"
#include "camera_extension/camera_stream_source.h"

namespace vantorelle::camera {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kFreshForNs = kNanosecondsPerSecond;  // an application frame is shown while younger than this
// Multiplying before dividing keeps the integer result exact to the nanosecond below: a frame
// duration of 1/30 would give 33,333,333 ns.
constexpr auto kTimerPeriod =
    std::chrono::nanoseconds(kNanosecondsPerSecond * kFrameDuration.value / kFrameDuration.timescale);

// The placeholder's colours (red, green, blue, alpha as fractions) and its band, in rows from the bottom.
struct Colour {
    double red, green, blue, alpha;
};
constexpr Colour kPlaceholderFill{0.106, 0.137, 0.129, 1.0};  // a dark green-grey
constexpr Colour kPlaceholderBand{0.184, 0.51, 0.451, 1.0};   // a teal
constexpr int kBandFromBottom = 358;
constexpr int kBandRows = 4;

// Rounds to the nearest step, where a plain cast would cut off: 0.184 * 255 is 46.92 and becomes
// 47, not 46. Fractions outside 0 to 1 are clamped first, so the byte cannot wrap.
uint8_t channel(double fraction) {
    return uint8_t(std::lround(std::clamp(fraction, 0.0, 1.0) * 255.0));
}

// BGRA in memory; alpha is 1, so premultiplying changes nothing.
void fillRows(PixelBuffer& buffer, int firstRow, int rows, const Colour& colour) {
    const uint8_t pixel[4] = {channel(colour.blue), channel(colour.green), channel(colour.red), channel(colour.alpha)};
    for (int y = firstRow; y < firstRow + rows; ++y) {
        // Rows are found by bytesPerRow, which may be larger than width * 4 when rows are padded.
        uint8_t* row = buffer.data() + size_t(y) * buffer.bytesPerRow();
        for (int x = 0; x < buffer.width(); ++x) std::memcpy(row + size_t(x) * 4, pixel, 4);
    }
}

}  // namespace

// The monotonic clock does not jump when the system's date is set, so differences between two
// readings stay usable as ages.
int64_t hostTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

DelayedRunner busWorkQueueRunner() {
    return [](std::chrono::nanoseconds delay, std::function<void()> job) {
        busWorkQueue().asyncAfter(delay, std::move(job));
    };
}

// Answers only what was asked for; a requested property it does not know is left out, without an
// error.
PropertyAnswers devicePropertyAnswers(const PropertySet& requested) {
    PropertyAnswers answers;
    if (requested.count(kPropertyDeviceTransportType))
        answers[std::string(kPropertyDeviceTransportType)] = int64_t(kTransportTypeVirtual);
    if (requested.count(kPropertyDeviceModel)) answers[std::string(kPropertyDeviceModel)] = std::string(kDeviceModel);
    return answers;
}

CameraDeviceSource::CameraDeviceSource(Options options) : options_(std::move(options)) {}

CameraDeviceSource::~CameraDeviceSource() {
    cancelTimer();
}

std::shared_ptr<CameraDeviceSource> CameraDeviceSource::create(const std::string& localizedName, Options options) {
    // Two steps, because weak_from_this() gives an empty pointer until a shared_ptr owns the
    // object; init() hands that pointer to the device and the sink stream.
    std::shared_ptr<CameraDeviceSource> source(new CameraDeviceSource(std::move(options)));
    source->init(localizedName);
    return source;
}

void CameraDeviceSource::init(const std::string& localizedName) {
    // The source owns the device and passes itself weakly, so the two do not keep each other
    // alive.
    device_ = ExtensionDevice::make(localizedName, std::string(kDeviceUID), std::string(kDeviceUID), weak_from_this());
    formatDescription_ = kStreamFormat.format;
    pixelBufferPool_ =
        std::make_unique<PixelBufferPool>(formatDescription_.width, formatDescription_.height, kPixelFormatBGRA);
    sourceStream_ = CameraStreamSource::create(std::string(kSourceStreamName), std::string(kSourceStreamID),
                                               kStreamFormat, device_);
    sinkStream_ = CameraSinkStreamSource::create(std::string(kSinkStreamName), std::string(kSinkStreamID),
                                                 kStreamFormat, device_, weak_from_this(), options_.runLater);
    try {
        // The order is part of the contract: the application takes the second stream as the sink.
        device_->addStream(sourceStream_->stream());
        device_->addStream(sinkStream_->stream());
    } catch (const std::exception& error) {
        // Failing to add either stream is turned into the fatal error type, with the cause kept in
        // its text.
        throw CameraFatalError(std::string("failed to add streams: ") + error.what());
    }
}

PropertySet CameraDeviceSource::availableProperties() {
    return {std::string(kPropertyDeviceTransportType), std::string(kPropertyDeviceModel),
            std::string(kPropertyDeviceVideoDevice)};
}

PropertyAnswers CameraDeviceSource::deviceProperties(const PropertySet& requested) {
    PropertyAnswers answers = devicePropertyAnswers(requested);
    if (requested.count(kPropertyDeviceVideoDevice)) answers[std::string(kPropertyDeviceVideoDevice)] = videoDevice();
    return answers;
}

void CameraDeviceSource::setVideoDevice(const std::string& path) {
    std::lock_guard lock(videoDeviceMutex_);
    videoDevice_ = path;
}

std::string CameraDeviceSource::videoDevice() const {
    std::lock_guard lock(videoDeviceMutex_);
    // Returns a copy made under the lock, so a later setVideoDevice() cannot change the string a
    // caller holds.
    return videoDevice_;
}

// Reports success for whatever is passed and changes nothing.
bool CameraDeviceSource::setDeviceProperties(const PropertyAnswers&) {
    return true;
}

void CameraDeviceSource::startStreaming() {
    {
        std::lock_guard lock(timerMutex_);
        // A repeated start replaces the running timer; otherwise two would tick and send every
        // picture twice.
        timer_.cancel();
        // The timer's job holds the source weakly: a strong pointer would keep the source alive
        // through its own timer, and the destructor that cancels it would not run.
        std::weak_ptr<CameraDeviceSource> weak = weak_from_this();
        timer_ = timerQueue_.repeat(kTimerPeriod, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
    }
    // Called after timerMutex_ is released, so the sink stream's code does not run under it.
    sinkStream_->consumeNext();
}

void CameraDeviceSource::cancelTimer() {
    std::lock_guard lock(timerMutex_);
    timer_.cancel();
    timer_ = {};
}

bool CameraDeviceSource::timerRunning() const {
    std::lock_guard lock(timerMutex_);
    return timer_.active();
}

void CameraDeviceSource::setAppFrame(std::shared_ptr<PixelBuffer> frame) {
    const int64_t now = options_.clock();
    // Frame and time change together, so tick() cannot judge an old frame by a new time. A null
    // frame is accepted and makes tick() fall back to the placeholder.
    std::lock_guard lock(frameLock_);
    latestAppFrame_ = std::move(frame);
    lastAppFrameAt_ = now;
}

std::shared_ptr<PixelBuffer> CameraDeviceSource::placeholderBuffer() {
    // Drawn once and then sent again and again, so its pixels must not be changed later. A failure
    // is not remembered: the next call tries again.
    if (placeholder_) return placeholder_;
    if (!pixelBufferPool_) return nullptr;
    auto buffer = pixelBufferPool_->makeBuffer();
    if (!buffer) return nullptr;
    // Drawn with the origin at the bottom left: the band's rows from the bottom become rows from the top.
    fillRows(*buffer, 0, buffer->height(), kPlaceholderFill);
    // In a buffer 720 rows high the band starts at row 720 - 358 - 4 = 358 and covers rows 358 to
    // 361, leaving 358 rows above it and 358 below.
    fillRows(*buffer, buffer->height() - kBandFromBottom - kBandRows, kBandRows, kPlaceholderBand);
    placeholder_ = std::move(buffer);
    return placeholder_;
}

void CameraDeviceSource::tick() {
    std::shared_ptr<PixelBuffer> frame;
    {
        // Read before the lock, so a frame stored in between can carry a later time; the age is
        // then negative and still counts as fresh.
        const int64_t now = options_.clock();
        std::lock_guard lock(frameLock_);
        // A frame stored at 5.0 s is shown at 5.99 s, but at 6.0 s the placeholder takes over.
        // Before the first frame there is no time to compare, and the placeholder is used too.
        if (lastAppFrameAt_ && now - *lastAppFrameAt_ < kFreshForNs) frame = latestAppFrame_;
    }
    if (!frame) frame = placeholderBuffer();
    // Without even a placeholder this tick sends nothing; the timer goes on and the next one tries
    // again.
    if (!frame) return;

    // Stamped with the time of sending, not of the frame's arrival, so a picture that is repeated
    // still gets a new presentation time.
    const SampleTiming timing{
        .duration = kFrameDuration, .presentation = {options_.clock(), int32_t(kNanosecondsPerSecond)}, .decode = {}};
    // Made from the frame itself, not taken from formatDescription_, so it describes the buffer
    // that is really sent.
    const auto format = makeFormatDescription(*frame);
    if (!format) return;
    const auto sample = makeSampleBuffer(frame, *format, timing);
    if (!sample) return;
    // The presentation time is counted in nanoseconds already: its seconds times 10^9 is its value, exactly.
    sourceStream_->stream()->send(*sample, uint64_t(timing.presentation.value));
}

}  // namespace vantorelle::camera
