#pragma once

// A camera for timing tests and benchmarks: 1280 x 720 BGRA frames from a thread of its own, 30 a second, each with
// its number and the monotonic time it was captured written into the first 16 pixels of its top row (far from the
// badge, and carried unchanged to a call app). The rest of the frame is grey.
//
//     setCaptureSourceFactory([] { return std::make_unique<SyntheticCamera>(); });
//     ... a call app reads a frame:
//     if (auto stamp = readSyntheticStamp(frame.pixels.data(), frame.pixels.size()))
//         age = monotonicNs() - stamp->capturedNs;

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/camera/camera_capture.h"

namespace vantorelle::testing {

struct SyntheticStamp {
    uint32_t number = 0;
    int64_t capturedNs = 0;  // steady_clock, which every process of the machine shares
};

int64_t monotonicNs();
void writeSyntheticStamp(uint8_t* bgra, const SyntheticStamp& stamp);
// Nothing for a frame that does not carry a stamp.
std::optional<SyntheticStamp> readSyntheticStamp(const uint8_t* bgra, size_t size);

class SyntheticCamera final : public CaptureSource {
public:
    explicit SyntheticCamera(std::chrono::nanoseconds period = std::chrono::nanoseconds(1'000'000'000 / 30));
    ~SyntheticCamera() override;

    bool start(FrameHandler onFrame, EndHandler onEnd) override;
    void stop() override;
    // What an unplugged camera does: the end is reported once and no frame follows.
    void unplug();
    uint32_t framesDelivered() const { return delivered_; }

private:
    void run();

    std::chrono::nanoseconds period_;
    camera::PixelBufferPool pool_;
    FrameHandler onFrame_;
    EndHandler onEnd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::atomic<uint32_t> delivered_{0};
    std::thread thread_;
};

}  // namespace vantorelle::testing
