#include "engine/sinc_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vantorelle {
namespace {

TEST(SincResampler, ReducesRatesAndSizesItsKernels) {
    struct Case {
        int64_t from, to, orig, next, width, taps;
    };
    for (const auto c : {Case{24000, 16000, 3, 2, 10, 23}, Case{16000, 16000, 1, 1, 7, 15},
                         Case{16000, 24000, 2, 3, 7, 16}, Case{44100, 16000, 441, 160, 17, 475}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const SincResampler r(c.from, c.to);
        EXPECT_EQ(r.orig(), c.orig);
        EXPECT_EQ(r.newRate(), c.next);
        EXPECT_EQ(r.width(), c.width);
        ASSERT_EQ(r.kernels().size(), static_cast<size_t>(c.next));
        for (const auto& k : r.kernels()) EXPECT_EQ(k.size(), static_cast<size_t>(c.taps));
    }
}

TEST(SincResampler, OutputLengthIsTheRatioRoundedUp) {
    struct Case {
        int64_t from, to;
        size_t in, out;
    };
    for (const auto c : {Case{24000, 16000, 0, 0}, Case{24000, 16000, 1, 1}, Case{24000, 16000, 3, 2},
                         Case{24000, 16000, 4, 3}, Case{24000, 16000, 18720, 12480}, Case{16000, 16000, 5, 5},
                         Case{16000, 24000, 3, 5}, Case{44100, 16000, 1000, 363}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", " + std::to_string(c.in));
        EXPECT_EQ(SincResampler(c.from, c.to).resample(std::vector<float>(c.in, 0.5f)).size(), c.out);
    }
}

TEST(SincResampler, CentreTapIsCutoffOverOrig) {
    const SincResampler r(24000, 16000);
    EXPECT_EQ(r.kernels()[0][10], static_cast<float>(2 * 0.99 / 3));
    EXPECT_FLOAT_EQ(r.kernels()[0][10], 0.66f);
    // Phase 1 sits half-way between input samples: its largest taps flank the centre and nothing reaches 0.66.
    for (float tap : r.kernels()[1]) EXPECT_LT(tap, 0.66f);
    // The window closes the kernel: the outermost tap (t clamped to -6) is zero.
    EXPECT_FLOAT_EQ(r.kernels()[0][0], 0.0f);
}

// A 1 kHz tone sits well inside the pass band: away from the zero-padded ends the 16 kHz result must be the same
// tone sampled at 16 kHz, in phase (the resampler adds no delay).
TEST(SincResampler, SineFrom24kMatchesAnalytic16kSine) {
    const double f = 1000.0;
    std::vector<float> in(24000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / 24000.0));
    const auto out = SincResampler(24000, 16000).resample(in);
    ASSERT_EQ(out.size(), 16000u);
    double worst = 0;
    for (size_t m = 100; m < out.size() - 100; ++m) {
        const double expected = 0.5 * std::sin(2 * std::numbers::pi * f * m / 16000.0);
        worst = std::max(worst, std::fabs(out[m] - expected));
    }
    EXPECT_LT(worst, 2e-3);
    // The ends are pulled toward zero by the padding, not garbage.
    EXPECT_LT(std::fabs(out.back()), 0.5f);
}

TEST(SincResampler, ConstantStaysNearOneAwayFromTheEnds) {
    for (const auto& [from, to] : {std::pair{24000, 16000}, std::pair{16000, 16000}, std::pair{16000, 24000}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        const auto out = SincResampler(from, to).resample(std::vector<float>(3000, 1.0f));
        for (size_t m = 40; m + 40 < out.size(); ++m) ASSERT_NEAR(out[m], 1.0f, 0.01f) << m;
    }
    // Half of the first kernel lies on the padding: the first sample is pulled toward zero.
    EXPECT_LT(SincResampler(24000, 16000).resample(std::vector<float>(3000, 1.0f)).front(), 0.9f);
}

TEST(SincResampler, EqualRatesFilterRatherThanCopy) {
    std::vector<float> impulse(31, 0.0f);
    impulse[15] = 1.0f;
    const auto out = SincResampler(16000, 16000).resample(impulse);
    ASSERT_EQ(out.size(), impulse.size());
    EXPECT_FLOAT_EQ(out[15], 0.99f);
    EXPECT_NE(out[14], 0.0f);
    EXPECT_NE(out[16], 0.0f);
}

// Fault mended: a zero (or negative) rate used to reach the divisions of construction; it is refused up front.
TEST(SincResampler, RefusesRatesThatAreNotPositive) {
    for (const auto& [from, to] :
         {std::pair{24000, 0}, std::pair{0, 16000}, std::pair{0, 0}, std::pair{-24000, 16000}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        EXPECT_THROW(SincResampler(from, to), std::invalid_argument);
    }
    EXPECT_NO_THROW(SincResampler(1, 1));
}

}  // namespace
}  // namespace vantorelle
