#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "tests/support/test_threads.h"
#include "tests/support/weight_generator.h"

namespace vantorelle::testing {

// An output buffer with sentinel values before and after it (and in any gaps the caller leaves), so a kernel
// that writes one value too far is caught.
class Guarded {
public:
    static constexpr float kSentinel = -12345.5f;
    static constexpr size_t kPad = 67;

    explicit Guarded(size_t n, float fill = kSentinel) : buf_(n + 2 * kPad, kSentinel) {
        std::fill(buf_.begin() + kPad, buf_.end() - kPad, fill);
    }
    float* data() { return buf_.data() + kPad; }
    std::span<float> values() { return {data(), buf_.size() - 2 * kPad}; }
    bool guardsIntact() const {
        for (size_t i = 0; i < kPad; ++i)
            if (buf_[i] != kSentinel || buf_[buf_.size() - 1 - i] != kSentinel) return false;
        return true;
    }

private:
    std::vector<float> buf_;
};

inline std::vector<float> randomValues(size_t n, uint64_t seed, float scale = 1.0f) {
    WeightGenerator gen(seed);
    return gen.uniform(n, scale);
}

// Relative error against a reference computed in double: |got − want| ≤ tol · (1 + |want|), never NaN.
inline void expectClose(std::span<const float> got, std::span<const double> want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const bool ok = !std::isnan(got[i]) && std::abs(got[i] - want[i]) <= tol * (1.0 + std::abs(want[i]));
        if (!ok && bad++ < 5) ADD_FAILURE() << "at " << i << ": got " << got[i] << ", want " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

// The same, for sums of many terms whose order the kernel picks: each value may also be off by a few float32 rounding
// steps of the terms' summed magnitude (`magnitudes`, Σ|term| per value), as any order of float32 additions may be.
inline void expectClose(std::span<const float> got, std::span<const double> want, double tol,
                        std::span<const double> magnitudes) {
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(magnitudes.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double bound = tol * (1.0 + std::abs(want[i])) + 0x1p-22 * magnitudes[i];
        const bool ok = !std::isnan(got[i]) && std::abs(got[i] - want[i]) <= bound;
        if (!ok && bad++ < 5) ADD_FAILURE() << "at " << i << ": got " << got[i] << ", want " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

}  // namespace vantorelle::testing
