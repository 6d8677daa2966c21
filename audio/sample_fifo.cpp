#include "audio/sample_fifo.h"

#include <algorithm>

namespace vantorelle {

SampleFifo::SampleFifo(size_t capacity) : ring_(std::max<size_t>(capacity, 1), 0.0f) {}

void SampleFifo::reserveFor(size_t more) {
    size_t count;
    {
        std::lock_guard lock(mutex_);
        count = count_;
        if (count + more <= ring_.size()) return;
    }
    // Allocated outside the lock: the render thread must never wait for memory.
    std::vector<float> grown(std::max(ring_.size() * 2, count + more));
    {
        std::lock_guard lock(mutex_);
        const size_t first = std::min(count_, ring_.size() - head_);
        std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, grown.begin());
        std::copy_n(ring_.begin(), count_ - first, grown.begin() + static_cast<std::ptrdiff_t>(first));
        ring_.swap(grown);
        head_ = 0;
    }
    // The old storage is freed here, after the lock was given back.
}

void SampleFifo::pushLocked(std::span<const float> samples) noexcept {
    const size_t capacity = ring_.size();
    size_t tail = (head_ + count_) % capacity;
    const size_t first = std::min(samples.size(), capacity - tail);
    std::copy_n(samples.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), ring_.begin());
    count_ += samples.size();
}

void SampleFifo::pushZerosLocked(size_t n) noexcept {
    const size_t capacity = ring_.size();
    const size_t tail = (head_ + count_) % capacity;
    const size_t first = std::min(n, capacity - tail);
    std::fill_n(ring_.begin() + static_cast<std::ptrdiff_t>(tail), first, 0.0f);
    std::fill_n(ring_.begin(), n - first, 0.0f);
    count_ += n;
}

void SampleFifo::appendAfterCushion(std::span<const float> samples, size_t cushion) {
    reserveFor(samples.size() + cushion);
    std::lock_guard lock(mutex_);
    if (starved_ || count_ == 0) {
        pushZerosLocked(cushion);
        starved_ = false;
    }
    pushLocked(samples);
}

void SampleFifo::appendKeepingLast(std::span<const float> samples, size_t limit) {
    if (samples.size() > limit) samples = samples.last(limit);
    reserveFor(samples.size());
    std::lock_guard lock(mutex_);
    pushLocked(samples);
    if (count_ > limit) {
        const size_t drop = count_ - limit;
        head_ = (head_ + drop) % ring_.size();
        count_ = limit;
    }
}

size_t SampleFifo::take(std::span<float> out) noexcept {
    std::lock_guard lock(mutex_);
    const size_t m = std::min(out.size(), count_);
    const size_t first = std::min(m, ring_.size() - head_);
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
    std::copy_n(ring_.begin(), m - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    head_ = (head_ + m) % ring_.size();
    count_ -= m;
    if (m < out.size()) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(m), out.end(), 0.0f);
        starved_ = true;
    }
    return m;
}

void SampleFifo::clear() noexcept {
    std::lock_guard lock(mutex_);
    head_ = 0;
    count_ = 0;
    starved_ = true;
}

size_t SampleFifo::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool SampleFifo::starved() const {
    std::lock_guard lock(mutex_);
    return starved_;
}

}  // namespace vantorelle
