#pragma once

// Pictures, and the two pieces of shared memory through which they cross between the programs:
//
// - the sink queue, made by the extension for each application connection that asks for it: 8 slots of one
//   1280 x 720 BGRA frame each, written by the application (SinkQueueWriter) and taken oldest first by the extension
//   (SinkQueueReader), with a produced and a consumed counter;
// - the frame ring of the source stream, made by the extension once: the newest frames it sent, each slot guarded by
//   a sequence number so that a reader never keeps a frame that was overwritten while it copied it
//   (FrameRingWriter in the extension, FrameRingReader in every call app).
//
// Everything in shared memory was written by another process. Readers check each slot header before they use it
// and clamp the counters; the memory's size and seals are checked before it is mapped (SharedMemory::adopt).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/camera/camera_contract.h"

namespace vantorelle::camera {

// A picture in memory: `height` rows of `bytesPerRow` bytes. Made by a PixelBufferPool or directly.
class PixelBuffer {
public:
    PixelBuffer(int width, int height, uint32_t pixelFormat);  // rows of width x 4 bytes, zero-filled
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    uint32_t pixelFormat() const { return pixelFormat_; }
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    int width_;
    int height_;
    size_t bytesPerRow_;
    uint32_t pixelFormat_;
    std::vector<uint8_t> bytes_;
};

// Copies `height` rows of `rowBytes` between buffers whose rows lie `fromStride` and `toStride` apart.
void copyRows(uint8_t* to, size_t toStride, const uint8_t* from, size_t fromStride, size_t rowBytes, int height);

// Buffers of one size, recycled: a buffer whose last user lets go returns to the pool (up to `keep` of them), so a
// stream of frames does not allocate and fault in 3.7 MB for every frame. Thread-safe; the pool may go first.
class PixelBufferPool {
public:
    PixelBufferPool(int width, int height, uint32_t pixelFormat, size_t keep = 4);
    // A buffer with whatever picture it held before; null when memory runs out.
    std::shared_ptr<PixelBuffer> makeBuffer();

private:
    struct Shelf {
        std::mutex mutex;
        std::vector<std::unique_ptr<PixelBuffer>> free;
        size_t keep;
    };
    int width_;
    int height_;
    uint32_t pixelFormat_;
    std::shared_ptr<Shelf> shelf_;
};

// A memfd mapped into this process. The extension makes it; the other side receives its descriptor over the bus.
class SharedMemory {
public:
    // Who may write through the descriptor that goes to the other side.
    enum class Peers { write, readOnly };
    // A new region of `size` bytes, zero-filled, sealed against shrinking and growing so that no peer can cut it
    // under a reader (a read past the end would raise SIGBUS). With Peers::readOnly it is also sealed against any
    // writing but through this process's own mapping: a peer can neither map it writable nor write() to it, however
    // it reopens the descriptor. Null on failure.
    static std::unique_ptr<SharedMemory> create(const char* name, size_t size, Peers peers = Peers::write);
    // Maps a received descriptor, but only when it is exactly `size` bytes long and sealed against shrinking.
    // Null otherwise; nothing is mapped.
    static std::unique_ptr<SharedMemory> adopt(UniqueFd fd, size_t size, bool writable);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    int fd() const { return fd_.get(); }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    SharedMemory(UniqueFd fd, uint8_t* data, size_t size) : fd_(std::move(fd)), data_(data), size_(size) {}
    UniqueFd fd_;
    uint8_t* data_;
    size_t size_;
};

// The header at the start of every slot, in both pieces of shared memory.
struct SlotHeader {
    uint64_t sequence;  // frame ring: the frame's number, 0 while the slot is being written; sink queue: unused
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerRow;
    uint32_t pixelFormat;
    int64_t presentationValue;
    int32_t presentationTimescale;
    int32_t durationTimescale;
    int64_t durationValue;
    uint64_t hostTimeNs;  // frame ring: the host time the frame was sent with
    uint8_t reserved[8];
};
static_assert(sizeof(SlotHeader) == 64);

// Room for one frame's rows after a slot header.
inline constexpr size_t kSlotDataCapacity = kFrameBytes;
inline constexpr size_t kSlotDataOffset = sizeof(SlotHeader);

// Whether a slot header describes a frame the extension takes: 1280 x 720 BGRA, rows at least 5120 bytes apart, all
// rows inside the slot's `capacity` bytes. Anything else came from a confused or hostile peer.
bool validSlotHeader(const SlotHeader& header, size_t capacity);

// The number of frames waiting, from counters another process may have written anything into: 0 to `capacity`.
int clampedCount(uint64_t produced, uint64_t consumed, int capacity);

// The sink queue's memory: a header page with the two counters, then kSinkQueueSize slots.
struct SinkQueueLayout {
    static constexpr size_t kCountersBytes = 4096;
    static constexpr size_t kProducedOffset = 64;   // written by the application only
    static constexpr size_t kConsumedOffset = 128;  // written by the extension only
    static constexpr size_t kSlotStride = (kSlotDataOffset + kSlotDataCapacity + 4095) / 4096 * 4096;
    static constexpr size_t kBytes = kCountersBytes + kSlotStride * kSinkQueueSize;
    static constexpr size_t slotOffset(uint64_t index) {
        return kCountersBytes + (index % kSinkQueueSize) * kSlotStride;
    }
};

// A frame to enqueue: rows of BGRA, `bytesPerRow` apart, with the camera frame's timing.
struct FrameView {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    size_t bytesPerRow = 0;
    uint32_t pixelFormat = kPixelFormatBGRA;
    MediaTime presentation;
    MediaTime duration;
};

// The application's end of a sink queue. One thread enqueues at a time.
class SinkQueueWriter {
public:
    explicit SinkQueueWriter(std::shared_ptr<SharedMemory> memory);
    int count() const;
    int capacity() const { return kSinkQueueSize; }
    // Copies the frame into the next slot and hands it to the extension. False, and nothing written, when the queue
    // is full or the frame does not fit a slot (its rows must hold width x 4 bytes and fit kSlotDataCapacity).
    bool enqueue(const FrameView& frame);

private:
    std::shared_ptr<SharedMemory> memory_;
    uint64_t produced_ = 0;  // ours; the shared copy is only published
};

// The extension's end of a sink queue.
class SinkQueueReader {
public:
    explicit SinkQueueReader(std::shared_ptr<SharedMemory> memory);
    SharedMemory& memory() const { return *memory_; }
    enum class Take { empty, dropped, taken };
    // Takes the oldest waiting slot: its picture is copied into a buffer from `pool` (`taken`), or the slot's header
    // is not a frame we take and it is skipped (`dropped`). Either way the slot is given back to the application.
    Take takeOldest(PixelBufferPool& pool, std::shared_ptr<PixelBuffer>& frame);

private:
    std::shared_ptr<SharedMemory> memory_;
    uint64_t consumed_ = 0;  // ours; the shared copy is only published
};

// The source stream's frame ring: a header page, then kSlots slots of the newest frames.
struct FrameRingLayout {
    static constexpr int kSlots = 4;
    static constexpr size_t kHeaderBytes = 4096;
    static constexpr size_t kLatestOffset = 64;  // the newest complete frame's number
    static constexpr size_t kWakeOffset = 128;   // a futex word: changes with every frame
    static constexpr size_t kSlotStride = SinkQueueLayout::kSlotStride;
    static constexpr size_t kBytes = kHeaderBytes + kSlotStride * kSlots;
    static constexpr size_t slotOffset(uint64_t sequence) { return kHeaderBytes + (sequence % kSlots) * kSlotStride; }
};

// The extension's end of the frame ring: one thread publishes. It never waits for a reader.
class FrameRingWriter {
public:
    explicit FrameRingWriter(std::shared_ptr<SharedMemory> memory);
    SharedMemory& memory() const { return *memory_; }
    // Publishes a frame and wakes the readers waiting for one. Returns its number (1, 2, ...), or 0 when the
    // buffer does not fit a slot.
    uint64_t publish(const PixelBuffer& buffer, MediaTime presentation, MediaTime duration, uint64_t hostTimeNs);

private:
    std::shared_ptr<SharedMemory> memory_;
    uint64_t published_ = 0;
};

// A frame as a call app receives it.
struct CameraFrame {
    uint64_t sequence = 0;
    int width = 0;
    int height = 0;
    size_t bytesPerRow = 0;
    uint32_t pixelFormat = 0;
    MediaTime presentation;
    MediaTime duration;
    uint64_t hostTimeNs = 0;
    std::vector<uint8_t> pixels;
};

// A call app's end of the frame ring.
class FrameRingReader {
public:
    explicit FrameRingReader(std::shared_ptr<SharedMemory> memory);
    // The number of the newest frame published so far (0 before the first).
    uint64_t latest() const;
    // Copies the newest frame if its number is above `after`. False when there is none, or when every attempt found
    // its slot overwritten while copying or holding something other than a 1280 x 720 BGRA frame.
    bool readNewest(uint64_t after, CameraFrame& frame) const;
    // Sleeps until a frame numbered above `after` is published or `timeoutNs` passes.
    void waitForNewer(uint64_t after, int64_t timeoutNs) const;

    // Following the ring: from now on (frames already there are not ours to show), each call waits up to `timeout`
    // for a frame newer than the last one it returned and copies the newest. Numbers that no writer could have
    // reached are refused rather than remembered: one far beyond what the time since the last frame allows, and a
    // remembered number the ring's newest has fallen behind, would otherwise keep every later frame out for good.
    void follow();
    bool readNext(CameraFrame& frame, std::chrono::nanoseconds timeout);

private:
    // The largest plausible advance over `since`: far above any frame rate a camera runs at.
    static uint64_t plausibleAdvance(std::chrono::steady_clock::duration since);

    std::shared_ptr<SharedMemory> memory_;
    uint64_t lastRead_ = 0;
    std::chrono::steady_clock::time_point lastReadAt_ = std::chrono::steady_clock::now();
};

}  // namespace vantorelle::camera
