#include "engine/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace vantorelle {

namespace {
// The pass band ends just below the lower Nyquist frequency, and each kernel spans 6 zero crossings either side.
constexpr double kRollOff = 0.99;
constexpr double kZeroCrossings = 6.0;
}  // namespace

SincResampler::SincResampler(int64_t origRate, int64_t newRate) {
    // A zero output rate would reduce to a ratio of 1 : 0 and every later step divides by it.
    if (origRate <= 0 || newRate <= 0) throw std::invalid_argument("sample rates must be positive");
    const int64_t g = std::gcd(origRate, newRate);
    orig_ = origRate / g;
    new_ = newRate / g;

    const double cutoff = static_cast<double>(std::min(new_, orig_)) * kRollOff;
    width_ = static_cast<int64_t>(std::ceil(kZeroCrossings * static_cast<double>(orig_) / cutoff));
    const int64_t taps = orig_ + 2 * width_;
    const double scale = cutoff / static_cast<double>(orig_);

    kernels_.assign(static_cast<size_t>(new_), std::vector<float>(static_cast<size_t>(taps)));
    for (int64_t i = 0; i < new_; ++i) {
        for (int64_t j = 0; j < taps; ++j) {
            double t = (static_cast<double>(j - width_) / static_cast<double>(orig_) -
                        static_cast<double>(i) / static_cast<double>(new_)) *
                       cutoff;
            t = std::clamp(t, -kZeroCrossings, kZeroCrossings);
            const double c = std::cos(t * std::numbers::pi / kZeroCrossings * 0.5);
            const double window = c * c;
            const double x = t * std::numbers::pi;
            const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
            kernels_[static_cast<size_t>(i)][static_cast<size_t>(j)] = static_cast<float>(window * sinc * scale);
        }
    }
}

std::vector<float> SincResampler::resample(std::span<const float> samples) const {
    const int64_t n = static_cast<int64_t>(samples.size());
    if (n == 0) return {};
    const int64_t taps = orig_ + 2 * width_;

    // width zeros ahead so the first kernel centres on sample 0; width + orig behind so the last stride is whole.
    std::vector<float> padded(static_cast<size_t>(n + 2 * width_ + orig_), 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin() + width_);

    const int64_t strides = n / orig_ + 1;
    const auto keep = static_cast<int64_t>(
        std::ceil(static_cast<double>(new_) * static_cast<double>(n) / static_cast<double>(orig_)));
    std::vector<float> out(static_cast<size_t>(keep));
    for (int64_t m = 0; m < strides; ++m) {
        const float* x = padded.data() + m * orig_;
        for (int64_t e = 0; e < new_; ++e) {
            const int64_t at = m * new_ + e;
            if (at >= keep) return out;
            const float* k = kernels_[static_cast<size_t>(e)].data();
            float acc = 0.0f;
            for (int64_t j = 0; j < taps; ++j) acc += x[j] * k[j];
            out[static_cast<size_t>(at)] = acc;
        }
    }
    return out;
}

}  // namespace vantorelle
