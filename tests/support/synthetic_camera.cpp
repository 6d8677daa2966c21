/*
 * Delivers numbered grey frames from a thread of its own. start() stores the handlers before it
 * launches run(), which waits for each frame's due time, fills a pooled buffer, stamps it and
 * hands it on. mutex_ guards running_, and wake_ ends the wait early when stop() or unplug()
 * clears it. unplug() leaves the thread to be joined by a later stop() or the destructor.
 */
#include "tests/support/synthetic_camera.h"

#include <cstring>

namespace vantorelle::testing {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'S', 'Y', 'N'};
constexpr size_t kStampPixels = 16;

}  // namespace

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each byte fills one opaque grey pixel, so the stamp survives as a picture too.
void writeSyntheticStamp(uint8_t* bgra, const SyntheticStamp& stamp) {
    uint8_t bytes[kStampPixels];
    // Bytes 0 to 3 hold the mark, 4 to 7 the number and 8 to 15 the time, in the machine's own
    // byte order; readSyntheticStamp() relies on the same layout.
    std::memcpy(bytes, kMagic, 4);
    std::memcpy(bytes + 4, &stamp.number, 4);
    std::memcpy(bytes + 8, &stamp.capturedNs, 8);
    for (size_t i = 0; i < kStampPixels; ++i) {
        uint8_t* pixel = bgra + 4 * i;
        pixel[0] = pixel[1] = pixel[2] = bytes[i];
        pixel[3] = 255;
    }
}

std::optional<SyntheticStamp> readSyntheticStamp(const uint8_t* bgra, size_t size) {
    if (!bgra || size < 4 * kStampPixels) return std::nullopt;
    uint8_t bytes[kStampPixels];
    for (size_t i = 0; i < kStampPixels; ++i) {
        const uint8_t* pixel = bgra + 4 * i;
        // A pixel that is not opaque grey means the picture was altered or never stamped.
        if (pixel[1] != pixel[0] || pixel[2] != pixel[0] || pixel[3] != 255) return std::nullopt;
        bytes[i] = pixel[0];
    }
    if (std::memcmp(bytes, kMagic, 4) != 0) return std::nullopt;
    SyntheticStamp stamp;
    std::memcpy(&stamp.number, bytes + 4, 4);
    std::memcpy(&stamp.capturedNs, bytes + 8, 8);
    return stamp;
}

SyntheticCamera::SyntheticCamera(std::chrono::nanoseconds period)
    : period_(period), pool_(camera::kFrameWidth, camera::kFrameHeight, camera::kPixelFormatBGRA, 100) {}

SyntheticCamera::~SyntheticCamera() {
    stop();
}

bool SyntheticCamera::start(FrameHandler onFrame, EndHandler onEnd) {
    // Joins an earlier run first: its thread may still be using the handlers, and assigning to a
    // joinable std::thread ends the program.
    stop();
    onFrame_ = std::move(onFrame);
    onEnd_ = std::move(onEnd);
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void SyntheticCamera::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SyntheticCamera::unplug() {
    {
        std::lock_guard lock(mutex_);
        // Keeps the end from being reported twice, or after stop().
        if (!running_) return;
        running_ = false;
    }
    wake_.notify_all();
    // Called without the lock, so that the handler may call stop(), which takes mutex_ itself.
    if (onEnd_) onEnd_("the synthetic camera was unplugged");
}

void SyntheticCamera::run() {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t number = 1;; ++number) {
        {
            std::unique_lock lock(mutex_);
            // Due times count from the start, not from the last frame, so delays don't add up:
            // with a period of 33,333,333 ns, frame 4 is due 99,999,999 ns after the start.
            if (wake_.wait_until(lock, start + period_ * (number - 1), [this] { return !running_; })) return;
        }
        auto image = pool_.makeBuffer();
        // Without a buffer the number is used up all the same, and the receiver sees a gap.
        if (!image) continue;
        std::memset(image->data(), 0x80, image->size());
        writeSyntheticStamp(image->data(), {number, monotonicNs()});
        const int64_t at = int64_t(number - 1) * period_.count();
        onFrame_({std::move(image), {at, 1'000'000'000}, {period_.count(), 1'000'000'000}});
        ++delivered_;
    }
}

}  // namespace vantorelle::testing
