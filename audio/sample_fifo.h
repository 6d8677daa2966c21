#pragma once

// A first-in first-out queue of float samples between the conversion queue (the one writer) and a sound-server
// render callback (the one reader), guarded by its own short lock. The reader's side neither allocates nor waits on
// anything but that lock; the writer grows the storage outside it.
//
//     SampleFifo fifo(16000 * 4);
//     fifo.appendAfterCushion(converted, 800);   // conversion queue
//     fifo.take(out);                            // render thread: a shortfall plays zeros and marks the FIFO starved

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace vantorelle {

class SampleFifo {
public:
    explicit SampleFifo(size_t capacity);
    SampleFifo(const SampleFifo&) = delete;
    SampleFifo& operator=(const SampleFifo&) = delete;

    // Appends `samples`; when the output has run dry since the last append (or nothing is queued), `cushion` zeros go
    // in first, so the listener hears one gap and then a steady stream with a fresh margin. Never drops: when audio
    // piles up it is played late.
    void appendAfterCushion(std::span<const float> samples, size_t cushion);
    // Appends `samples` and drops the oldest so that at most `limit` remain (a listener that only wants the latest).
    void appendKeepingLast(std::span<const float> samples, size_t limit);
    // Fills `out` from the front of the queue; what the queue cannot give is zeros and marks it starved. Gives how many
    // queued samples were used. Real-time safe.
    size_t take(std::span<float> out) noexcept;
    // Empties the queue and marks it starved, so the next append starts with its cushion.
    void clear() noexcept;

    size_t size() const;
    bool starved() const;

private:
    // Makes room for `more` samples; called by the writer only, so the count can only have shrunk meanwhile.
    void reserveFor(size_t more);
    void pushLocked(std::span<const float> samples) noexcept;
    void pushZerosLocked(size_t n) noexcept;

    mutable std::mutex mutex_;
    std::vector<float> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    bool starved_ = true;
};

}  // namespace vantorelle
