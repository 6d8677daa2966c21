// Shared memory as another process could leave it: a sink-queue slot header and counters written by the application,
// and a frame-ring slot written by the extension, read by the other side. A header that passes the checks must never
// lead a reader outside its slot (AddressSanitizer would see it in the libFuzzer build).

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/camera/camera_frames.h"

using namespace vantorelle::camera;

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    template <class T>
    T take() {
        T value{};
        const size_t n = std::min(sizeof(T), size - std::min(at, size));
        std::memcpy(&value, data + at, n);
        at += sizeof(T);
        return value;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<SharedMemory> sink = SharedMemory::create("fuzz-sink", SinkQueueLayout::kBytes);
    static std::shared_ptr<SharedMemory> ring = SharedMemory::create("fuzz-ring", FrameRingLayout::kBytes);
    static PixelBufferPool pool(kFrameWidth, kFrameHeight, kPixelFormatBGRA, 1);
    if (!sink || !ring) return 0;
    Input input{data, size};

    // The sink queue: a fresh reader, the oldest slot's header and the producer's counter from the input.
    const auto header = input.take<SlotHeader>();
    const auto produced = input.take<uint64_t>();
    std::memcpy(sink->data() + SinkQueueLayout::slotOffset(0), &header, sizeof header);
    std::memcpy(sink->data() + SinkQueueLayout::kProducedOffset, &produced, sizeof produced);
    SinkQueueReader reader(sink);
    std::shared_ptr<PixelBuffer> frame;
    for (int i = 0; i < 2; ++i)
        if (reader.takeOldest(pool, frame) == SinkQueueReader::Take::empty) break;
    const int count = clampedCount(produced, input.take<uint64_t>(), kSinkQueueSize);
    if (count < 0 || count > kSinkQueueSize) __builtin_trap();

    // The frame ring: the newest frame's number and its slot's header from the input.
    const auto latest = input.take<uint64_t>();
    const auto ringHeader = input.take<SlotHeader>();
    std::memcpy(ring->data() + FrameRingLayout::kLatestOffset, &latest, sizeof latest);
    std::memcpy(ring->data() + FrameRingLayout::slotOffset(latest), &ringHeader, sizeof ringHeader);
    CameraFrame received;
    FrameRingReader(ring).readNewest(input.take<uint64_t>(), received);
    return 0;
}
