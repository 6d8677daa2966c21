/*
 * Moves video frames between processes through sealed shared memory, in two directions with
 * different rules. The sink queue is a bounded first-in, first-out queue: a full queue refuses new
 * frames, and each side keeps its own counter and publishes it for the other. The frame ring has
 * one writer that never waits; readers copy the newest slot and discard the copy if its sequence
 * number changed meanwhile. Pixels are written before the number that announces them, and a futex
 * word wakes ring readers. Headers read from shared memory are checked before they size a copy.
 */
#include "platform/camera/camera_frames.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

namespace vantorelle::camera {

namespace {

// The acquire here pairs with the release in store(): a process that sees a new counter also sees
// the slot bytes written before it. atomic_ref needs a non-const object, hence the cast, though
// nothing is written. `offset` must keep the 8-byte value aligned.
uint64_t load(const uint8_t* base, size_t offset) {
    return std::atomic_ref(*reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(base + offset)))
        .load(std::memory_order_acquire);
}

void store(uint8_t* base, size_t offset, uint64_t value) {
    std::atomic_ref(*reinterpret_cast<uint64_t*>(base + offset)).store(value, std::memory_order_release);
}

uint32_t* wakeWord(uint8_t* base) {
    return reinterpret_cast<uint32_t*>(base + FrameRingLayout::kWakeOffset);
}

// The result is ignored on purpose: a wait may end by wake, timeout, signal or a changed word, and
// readNext() looks at the counters again in each case.
void futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    // Not a private futex: the waiters are other processes.
    ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

// Equal strides without padding allow one copy of the whole picture. Otherwise rows go one by one
// and padding is left out: 1280 pixels are 5120 bytes, even if the source stride is 5376. The two
// areas must not overlap.
void copyRows(uint8_t* to, size_t toStride, const uint8_t* from, size_t fromStride, size_t rowBytes, int height) {
    if (toStride == fromStride && rowBytes == toStride) {
        std::memcpy(to, from, rowBytes * size_t(height));
        return;
    }
    for (int y = 0; y < height; ++y) std::memcpy(to + y * toStride, from + y * fromStride, rowBytes);
}

// Negative sizes become 0, which gives an empty buffer rather than a huge unsigned size. Rows are
// packed: a width of 1280 gives 5120 bytes per row.
PixelBuffer::PixelBuffer(int width, int height, uint32_t pixelFormat)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      bytesPerRow_(size_t(width_) * kBytesPerPixel),
      pixelFormat_(pixelFormat),
      bytes_(bytesPerRow_ * size_t(height_)) {}

PixelBufferPool::PixelBufferPool(int width, int height, uint32_t pixelFormat, size_t keep)
    : width_(width), height_(height), pixelFormat_(pixelFormat), shelf_(std::make_shared<Shelf>()) {
    shelf_->keep = keep;
}

// Takes a buffer off the shelf or makes a new one, and returns null when memory runs out. A reused
// buffer still holds its old pixels, so the caller must overwrite all of it.
std::shared_ptr<PixelBuffer> PixelBufferPool::makeBuffer() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(shelf_->mutex);
        if (!shelf_->free.empty()) {
            buffer = std::move(shelf_->free.back());
            shelf_->free.pop_back();
        }
    }
    try {
        if (!buffer) buffer = std::make_unique<PixelBuffer>(width_, height_, pixelFormat_);
        // A weak reference lets a frame outlive its pool: if the shelf is gone, the deleter just
        // frees the buffer. A shelf that already holds `keep` buffers takes no more, and the
        // surplus one is freed after the lock is released.
        std::weak_ptr<Shelf> home = shelf_;
        return std::shared_ptr<PixelBuffer>(buffer.release(), [home](PixelBuffer* done) {
            std::unique_ptr<PixelBuffer> owned(done);
            if (auto shelf = home.lock()) {
                std::lock_guard lock(shelf->mutex);
                if (shelf->free.size() < shelf->keep) shelf->free.push_back(std::move(owned));
            }
        });
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The order of steps matters: the size is set before the seals that freeze it, and the writable
// mapping is made before the seal that forbids new ones. Any failed step returns null.
std::unique_ptr<SharedMemory> SharedMemory::create(const char* name, size_t size, Peers peers) {
    // Without MFD_ALLOW_SEALING a memfd refuses further seals, and the F_ADD_SEALS calls below
    // would fail.
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ::ftruncate(fd.get(), off_t(size)) != 0) return nullptr;
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) return nullptr;
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return nullptr;
    auto memory = std::unique_ptr<SharedMemory>(new SharedMemory(std::move(fd), static_cast<uint8_t*>(data), size));
    // A read-only descriptor would not do: a memfd reopened through /proc/self/fd comes back writable. The future-
    // write seal leaves our mapping (made above) as the only way to write, and the last seal keeps it so.
    const int last = peers == Peers::readOnly ? F_SEAL_FUTURE_WRITE | F_SEAL_SEAL : F_SEAL_SEAL;
    if (::fcntl(memory->fd(), F_ADD_SEALS, last) != 0) return nullptr;
    return memory;
}

// Maps a descriptor made elsewhere, and only when its size is exactly `size`, so offsets computed
// from the layout stay inside the file. Asking for `writable` on memory created with
// Peers::readOnly makes mmap fail, and the result is null.
std::unique_ptr<SharedMemory> SharedMemory::adopt(UniqueFd fd, size_t size, bool writable) {
    if (!fd) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || size_t(st.st_size) != size) {
        return nullptr;
    }
    // Without the seal the sender could shrink the file while we read it, and the read would raise SIGBUS.
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
    void* data = ::mmap(nullptr, size, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return nullptr;
    return std::unique_ptr<SharedMemory>(new SharedMemory(std::move(fd), static_cast<uint8_t*>(data), size));
}

SharedMemory::~SharedMemory() {
    ::munmap(data_, size_);
}

// Accepts just the contract's one picture size and pixel format. Rows may carry padding as long as
// the picture fits `capacity`: packed rows need 5120 x 720 = 3686400 bytes.
bool validSlotHeader(const SlotHeader& header, size_t capacity) {
    if (header.width != uint32_t(kFrameWidth) || header.height != uint32_t(kFrameHeight)) return false;
    if (header.pixelFormat != kPixelFormatBGRA) return false;
    if (header.bytesPerRow < uint64_t(header.width) * kBytesPerPixel) return false;
    // 64-bit products of 32-bit values cannot wrap.
    return uint64_t(header.bytesPerRow) * header.height <= capacity;
}

int clampedCount(uint64_t produced, uint64_t consumed, int capacity) {
    // The difference is read as signed: a producer counter behind ours means nothing is waiting, not 2^64 frames.
    const int64_t waiting = int64_t(produced - consumed);
    return int(std::clamp<int64_t>(waiting, 0, capacity));
}

SinkQueueWriter::SinkQueueWriter(std::shared_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}

// Uses this side's own `produced_` rather than the shared copy, so the other process can influence
// the result through the consumed counter alone.
int SinkQueueWriter::count() const {
    return clampedCount(produced_, load(memory_->data(), SinkQueueLayout::kConsumedOffset), kSinkQueueSize);
}

// Returns false without touching the queue when the frame has no data, has a stride shorter than
// its row, does not fit a slot, or finds 8 frames still waiting.
bool SinkQueueWriter::enqueue(const FrameView& frame) {
    if (!frame.data || frame.width <= 0 || frame.height <= 0) return false;
    const size_t rowBytes = size_t(frame.width) * kBytesPerPixel;
    if (frame.bytesPerRow < rowBytes || rowBytes * size_t(frame.height) > kSlotDataCapacity) return false;
    if (count() >= kSinkQueueSize) return false;

    // The slot is picked by the counter before it is raised. As fewer than 8 frames are waiting,
    // the reader is not yet due to take this slot.
    uint8_t* slot = memory_->data() + SinkQueueLayout::slotOffset(produced_);
    SlotHeader header{};
    header.width = uint32_t(frame.width);
    header.height = uint32_t(frame.height);
    header.bytesPerRow = uint32_t(rowBytes);
    header.pixelFormat = frame.pixelFormat;
    header.presentationValue = frame.presentation.value;
    header.presentationTimescale = frame.presentation.timescale;
    header.durationValue = frame.duration.value;
    header.durationTimescale = frame.duration.timescale;
    std::memcpy(slot, &header, sizeof header);
    copyRows(slot + kSlotDataOffset, rowBytes, frame.data, frame.bytesPerRow, rowBytes, frame.height);
    // Publish the slot only once its rows are in place: the extension may take it the moment the counter moves.
    store(memory_->data(), SinkQueueLayout::kProducedOffset, ++produced_);
    return true;
}

SinkQueueReader::SinkQueueReader(std::shared_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}

// Takes one frame in order. `frame` is set only for Take::taken. The pool must hand out buffers of
// the contract's size, because the copy writes 1280 x 720 pixels without asking the buffer.
SinkQueueReader::Take SinkQueueReader::takeOldest(PixelBufferPool& pool, std::shared_ptr<PixelBuffer>& frame) {
    const uint64_t produced = load(memory_->data(), SinkQueueLayout::kProducedOffset);
    if (clampedCount(produced, consumed_, kSinkQueueSize) == 0) return Take::empty;

    const uint8_t* slot = memory_->data() + SinkQueueLayout::slotOffset(consumed_);
    SlotHeader header;
    std::memcpy(&header, slot, sizeof header);  // one copy: the checks and the copy below see the same values
    Take result = Take::dropped;
    if (validSlotHeader(header, kSlotDataCapacity)) {
        if (auto buffer = pool.makeBuffer()) {
            copyRows(buffer->data(), buffer->bytesPerRow(), slot + kSlotDataOffset, header.bytesPerRow,
                     size_t(kFrameWidth) * kBytesPerPixel, kFrameHeight);
            frame = std::move(buffer);
            result = Take::taken;
        }
    }
    // The counter moves on for a dropped frame too, whether its header was refused or no buffer
    // could be had. Otherwise one bad slot would stay the oldest and block the queue. It moves
    // after the copy, since the writer may reuse the slot from then on.
    store(memory_->data(), SinkQueueLayout::kConsumedOffset, ++consumed_);
    return result;
}

FrameRingWriter::FrameRingWriter(std::shared_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}

// Returns the frame's sequence number, or 0 when the buffer does not fit a slot; readers likewise
// take 0 to mean no frame. The oldest slot is overwritten without asking whether someone is
// reading it.
uint64_t FrameRingWriter::publish(const PixelBuffer& buffer, MediaTime presentation, MediaTime duration,
                                  uint64_t hostTimeNs) {
    const size_t rowBytes = size_t(buffer.width()) * kBytesPerPixel;
    if (buffer.bytesPerRow() < rowBytes || buffer.size() < buffer.bytesPerRow() * size_t(buffer.height()) ||
        rowBytes * size_t(buffer.height()) > kSlotDataCapacity) {
        return 0;
    }
    const uint64_t sequence = ++published_;
    uint8_t* slot = memory_->data() + FrameRingLayout::slotOffset(sequence);
    auto state = std::atomic_ref(reinterpret_cast<SlotHeader*>(slot)->sequence);
    // A reader that copies while we write sees the 0 before or a changed number after, and throws its copy away.
    state.store(0, std::memory_order_relaxed);
    // Keeps the 0 ahead of the writes below. Without the fence, new pixels could become visible
    // while the slot still shows its old number, and a reader would accept a mixed picture.
    std::atomic_thread_fence(std::memory_order_release);
    SlotHeader header{};
    header.width = uint32_t(buffer.width());
    header.height = uint32_t(buffer.height());
    header.bytesPerRow = uint32_t(rowBytes);
    header.pixelFormat = buffer.pixelFormat();
    header.presentationValue = presentation.value;
    header.presentationTimescale = presentation.timescale;
    header.durationValue = duration.value;
    header.durationTimescale = duration.timescale;
    header.hostTimeNs = hostTimeNs;
    // Skips the first 8 bytes, the slot's sequence number, which must stay 0 until the pixels are
    // complete.
    std::memcpy(slot + sizeof(uint64_t), reinterpret_cast<const uint8_t*>(&header) + sizeof(uint64_t),
                sizeof header - sizeof(uint64_t));
    copyRows(slot + kSlotDataOffset, rowBytes, buffer.data(), buffer.bytesPerRow(), rowBytes, buffer.height());
    state.store(sequence, std::memory_order_release);
    // Slot number, latest number, wake word: the order matters. If the word changed first, a
    // reader could see the new word with the old latest number and go to sleep although a frame
    // had just come.
    store(memory_->data(), FrameRingLayout::kLatestOffset, sequence);
    uint32_t* word = wakeWord(memory_->data());
    std::atomic_ref(*word).store(uint32_t(sequence), std::memory_order_release);
    futex(word, FUTEX_WAKE, uint32_t(std::numeric_limits<int>::max()), nullptr);
    return sequence;
}

FrameRingReader::FrameRingReader(std::shared_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}

uint64_t FrameRingReader::latest() const {
    return load(memory_->data(), FrameRingLayout::kLatestOffset);
}

// Copies the newest frame if its number is above `after`; frames in between are skipped. On false,
// `frame.pixels` may already hold a discarded copy, so use `frame` only after true.
bool FrameRingReader::readNewest(uint64_t after, CameraFrame& frame) const {
    // A few tries: a slot is only overwritten after kSlots newer frames, so one retry nearly always succeeds.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t sequence = latest();
        if (sequence == 0 || sequence <= after) return false;
        const uint8_t* slot = memory_->data() + FrameRingLayout::slotOffset(sequence);
        auto state = std::atomic_ref(const_cast<SlotHeader*>(reinterpret_cast<const SlotHeader*>(slot))->sequence);
        if (state.load(std::memory_order_acquire) != sequence) continue;
        SlotHeader header;
        std::memcpy(&header, slot, sizeof header);
        // The header may be half overwritten at this point, so it is checked before its sizes are
        // used. That keeps the copy inside the slot; the second look at the number then decides
        // whether the copy counts.
        if (!validSlotHeader(header, kSlotDataCapacity)) continue;
        frame.pixels.resize(size_t(header.bytesPerRow) * header.height);
        std::memcpy(frame.pixels.data(), slot + kSlotDataOffset, frame.pixels.size());
        // Keeps the copy's reads ahead of the second look at the number; it pairs with the release
        // fence in publish().
        std::atomic_thread_fence(std::memory_order_acquire);
        if (state.load(std::memory_order_relaxed) != sequence) continue;  // overwritten while we copied
        frame.sequence = sequence;
        frame.width = int(header.width);
        frame.height = int(header.height);
        frame.bytesPerRow = header.bytesPerRow;
        frame.pixelFormat = header.pixelFormat;
        frame.presentation = {header.presentationValue, header.presentationTimescale};
        frame.duration = {header.durationValue, header.durationTimescale};
        frame.hostTimeNs = header.hostTimeNs;
        return true;
    }
    return false;
}

// The largest step in sequence numbers believed after `since`: 500 ms allows 64 + 500 = 564. A
// larger jump is not taken as a frame yet.
uint64_t FrameRingReader::plausibleAdvance(std::chrono::steady_clock::duration since) {
    // 1000 frames a second, and a start-up allowance: a writer publishes at 30.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return 64 + uint64_t(std::max<int64_t>(ms, 0));
}

// Starts from the present: readNext() will then return frames published after this call, not the
// one already in the ring.
void FrameRingReader::follow() {
    lastRead_ = latest();
    lastReadAt_ = std::chrono::steady_clock::now();
}

bool FrameRingReader::readNext(CameraFrame& frame, std::chrono::nanoseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const uint64_t newest = latest();
        // The ring's newest is behind what we remember: the remembered number was never a real frame's.
        if (newest < lastRead_) {
            // Stepping to one below the newest lets that frame be read in this same pass: with 900
            // remembered and 12 in the ring, 11 is kept and 12 is taken.
            lastRead_ = newest == 0 ? 0 : newest - 1;
            lastReadAt_ = now;
        }
        // The inner minimum stops the sum from wrapping past the largest 64-bit value, which would
        // turn the limit into a small number.
        const uint64_t limit = lastRead_ + std::min(plausibleAdvance(now - lastReadAt_), ~uint64_t(0) - lastRead_);
        if (newest <= limit && readNewest(lastRead_, frame)) {
            // readNewest() loads the latest number again, so the frame it returns can be newer
            // than `newest` and must meet the limit itself.
            if (frame.sequence <= limit) {
                lastRead_ = frame.sequence;
                lastReadAt_ = now;
                return true;
            }
        }
        // The time is checked after a try, so a zero timeout still reads a frame that is already
        // there.
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        if (latest() > lastRead_) {
            // A newer frame is there but could not be taken (overwritten as we copied, not a frame we take, or a
            // number no writer reached): look again shortly rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        waitForNewer(lastRead_, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
}

// The word is read before the latest number so that a frame published in between is noticed. It
// may return early without a new frame; the caller loops.
void FrameRingReader::waitForNewer(uint64_t after, int64_t timeoutNs) const {
    uint32_t* word = wakeWord(memory_->data());
    const uint32_t seen = std::atomic_ref(*word).load(std::memory_order_acquire);
    if (latest() > after || timeoutNs <= 0) return;
    // Splits nanoseconds as the kernel wants them: 1500000000 becomes 1 s and 500000000 ns.
    const timespec timeout{time_t(timeoutNs / 1'000'000'000), long(timeoutNs % 1'000'000'000)};
    // Returns at once when a frame came between the two reads above: the word no longer holds `seen`.
    futex(word, FUTEX_WAIT, seen, &timeout);
}

}  // namespace vantorelle::camera
