/*
 * Counters only grow, and a sample's place is its counter modulo the capacity. The writer measures
 * room against the read counter, which only a take moves. Clearing and limiting just leave a mark
 * that readStart applies, so the places they give up become writable at the next take.
 */
#include "audio/sample_fifo.h"

#include <algorithm>

namespace vantorelle {

// At least one place, so the modulo never divides by zero.
SampleFifo::SampleFifo(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), ring_(std::make_unique<float[]>(capacity_)) {}

uint64_t SampleFifo::readStart(uint64_t read, uint64_t written) const noexcept {
    // A clear may have seen a newer end than this caller's `written`; uncapped, the unsigned
    // difference below would wrap.
    read = std::max(read, std::min(skipTo_.load(std::memory_order_acquire), written));
    // With 1000 written, 200 read and a limit of 300, reading starts at 700.
    if (const uint64_t keep = keepLast_.load(std::memory_order_relaxed); keep > 0 && written - read > keep)
        read = written - keep;
    return read;
}

void SampleFifo::push(std::span<const float> samples, size_t zeros) noexcept {
    const uint64_t written = written_.load(std::memory_order_relaxed);  // only this thread writes it
    // Samples the reader has not passed yet stay untouched, so a take in progress never reads a half-written one.
    const uint64_t room = capacity_ - (written - read_.load(std::memory_order_acquire));
    const size_t total = zeros + samples.size();
    // With room for 3, a cushion of 2 and 4 samples, the two zeros and the first sample go in and
    // 3 overruns count.
    const size_t fits = static_cast<size_t>(std::min<uint64_t>(total, room));
    if (fits < total) overruns_.fetch_add(total - fits, std::memory_order_relaxed);
    for (size_t i = 0; i < fits; ++i) ring_[(written + i) % capacity_] = i < zeros ? 0.0f : samples[i - zeros];
    // Publish the new end only after the samples are in place: the render thread reads up to it.
    written_.store(written + fits, std::memory_order_release);
}

void SampleFifo::appendAfterCushion(std::span<const float> samples, size_t cushion) {
    // The exchange uses up the mark, so one dry spell gets one cushion.
    const bool dry = starved_.exchange(false, std::memory_order_acq_rel) || size() == 0;
    push(samples, dry ? cushion : 0);
}

void SampleFifo::appendKeepingLast(std::span<const float> samples, size_t limit) {
    if (samples.size() > limit) samples = samples.last(limit);
    // Stored before push, whose release makes the limit visible with the new samples.
    keepLast_.store(limit, std::memory_order_relaxed);
    push(samples, 0);
}

size_t SampleFifo::take(std::span<float> out) noexcept {
    const uint64_t written = written_.load(std::memory_order_acquire);
    const uint64_t read = readStart(read_.load(std::memory_order_relaxed), written);
    const size_t m = static_cast<size_t>(std::min<uint64_t>(out.size(), written - read));
    const size_t at = static_cast<size_t>(read % capacity_);
    // The run may wrap: capacity 10, counter 27 and 5 samples copy 3 from place 7, then 2 from the
    // start.
    const size_t first = std::min(m, capacity_ - at);
    std::copy_n(ring_.get() + at, first, out.begin());
    std::copy_n(ring_.get(), m - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    // The samples are copied out: the writer may reuse their places.
    read_.store(read + m, std::memory_order_release);
    if (m < out.size()) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(m), out.end(), 0.0f);
        starved_.store(true, std::memory_order_release);
        underruns_.fetch_add(1, std::memory_order_relaxed);
    }
    return m;
}

void SampleFifo::clear() noexcept {
    const uint64_t written = written_.load(std::memory_order_acquire);
    uint64_t skip = skipTo_.load(std::memory_order_relaxed);
    // A failed exchange reloads `skip`, so the mark never moves back.
    while (skip < written && !skipTo_.compare_exchange_weak(skip, written, std::memory_order_acq_rel)) {
    }
    starved_.store(true, std::memory_order_release);
}

size_t SampleFifo::size() const noexcept {
    const uint64_t written = written_.load(std::memory_order_acquire);
    return static_cast<size_t>(written - readStart(read_.load(std::memory_order_acquire), written));
}

bool SampleFifo::starved() const noexcept {
    return starved_.load(std::memory_order_acquire);
}

}  // namespace vantorelle
