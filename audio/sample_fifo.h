#pragma once

// A ring of float samples between the conversion queue (the one writer) and a sound-server render callback (the one
// reader), without a lock: the render thread runs at a raised priority and must never wait for the conversion thread
// (a lock it shared would hand that thread its wait, a priority inversion). Two 64-bit counters of the samples ever
// written and ever read carry the state, each published with release and read with acquire; the storage is made once
// and never moves. The fill level is their difference: a take that finds fewer samples than it needs is an underrun
// (it plays zeros and marks the ring starved), an append that finds no room is an overrun (what does not fit is
// dropped and counted), and the owner's poll reads both counts.
//
//     SampleFifo fifo(16000 * 10);
//     fifo.appendAfterCushion(converted, 800);   // conversion queue
//     fifo.take(out);                            // render thread: never waits, never allocates

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vantorelle {

class SampleFifo {
public:
    // Room for `capacity` samples, made now.
    explicit SampleFifo(size_t capacity);
    SampleFifo(const SampleFifo&) = delete;
    SampleFifo& operator=(const SampleFifo&) = delete;

    // Writer. Appends `samples`; when the output has run dry since the last append (or nothing is queued), `cushion`
    // zeros go in first, so the listener hears one gap and then a steady stream with a fresh margin.
    void appendAfterCushion(std::span<const float> samples, size_t cushion);
    // Writer. Appends `samples`; the reader then takes only the newest `limit` (a listener that only wants the
    // latest): the excess is dropped on the reader's side, the writer never moves the read counter.
    void appendKeepingLast(std::span<const float> samples, size_t limit);
    // Reader. Fills `out` from the front; what the ring cannot give is zeros and marks it starved. Gives how many
    // queued samples were used. Real-time safe: no lock, no allocation.
    size_t take(std::span<float> out) noexcept;
    // Empties the ring (the reader skips what was written before) and marks it starved, so the next append starts
    // with its cushion. Any thread.
    void clear() noexcept;

    // Samples the reader would find now; any thread.
    size_t size() const noexcept;
    bool starved() const noexcept;
    size_t capacity() const noexcept { return capacity_; }
    // Takes that found fewer samples than they needed, and samples dropped for want of room, since construction.
    uint64_t underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
    uint64_t overruns() const noexcept { return overruns_.load(std::memory_order_relaxed); }

private:
    // Copies into the ring from the written counter on and publishes the new count; what does not fit is dropped.
    void push(std::span<const float> samples, size_t zeros) noexcept;
    // Where the reader starts: its own counter, moved past what was cleared or is beyond the newest `limit`.
    uint64_t readStart(uint64_t read, uint64_t written) const noexcept;

    const size_t capacity_;
    std::unique_ptr<float[]> ring_;
    std::atomic<uint64_t> written_{0};   // published by the writer
    std::atomic<uint64_t> read_{0};      // published by the reader
    std::atomic<uint64_t> skipTo_{0};    // the reader starts no earlier than this (clear)
    std::atomic<uint64_t> keepLast_{0};  // 0, or the newest count the reader keeps
    std::atomic<bool> starved_{true};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> overruns_{0};
};

}  // namespace vantorelle
