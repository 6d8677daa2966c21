#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace vantorelle {

// Converts blocks between two integer sample rates by band-limited interpolation: a bank of Hann-windowed sinc
// kernels, one per output phase, run as a strided convolution. The FreeVC converter turns its 24 kHz synthesis into
// 16 kHz with one. Immutable after construction and stateless between calls: every block is resampled on its own,
// starting at the same instant as its input (no delay).
class SincResampler {
public:
    // Rates in hertz. Throws std::invalid_argument unless both are positive: a zero rate has no ratio to keep.
    SincResampler(int64_t origRate, int64_t newRate);

    // ceil(newRate * n / origRate) samples for n input samples. Never throws (beyond allocation).
    std::vector<float> resample(std::span<const float> samples) const;

    // The first input sample that outputs from `firstOutput` on read (the kernels reach width() samples back).
    int64_t firstInputFor(int64_t firstOutput) const {
        return firstOutput <= 0 ? 0 : std::max<int64_t>(0, firstOutput / new_ * orig_ - width_);
    }

    // The rates divided by their greatest common divisor (24000 → 16000 gives 3 and 2).
    int64_t orig() const { return orig_; }
    int64_t newRate() const { return new_; }
    // Zeros padded before the input: the kernels' half-width in input samples.
    int64_t width() const { return width_; }
    // Kernel e serves output phase e and has orig() + 2 * width() taps.
    const std::vector<std::vector<float>>& kernels() const { return kernels_; }

private:
    int64_t orig_ = 1;
    int64_t new_ = 1;
    int64_t width_ = 0;
    std::vector<std::vector<float>> kernels_;
};

}  // namespace vantorelle
