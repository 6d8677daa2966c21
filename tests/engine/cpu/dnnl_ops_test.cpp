// Every oneDNN-backed op against a plain-loop reference in double, over odd shapes, with sentinels around the
// output to catch stray writes.
#include "engine/cpu/dnnl_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "tests/engine/cpu/op_shapes.h"
#include "tests/engine/cpu/op_test_support.h"

namespace vantorelle::cpu {
namespace {

using testing::describe;
using testing::expectClose;
using testing::Guarded;
using testing::randomValues;

// The references sum in double, so practically all of the difference this has to cover comes from
// the float ops themselves.
constexpr double kTol = 2e-5;

// Weights are laid out row by row as [out][in], so output o reads w[o * in] up to w[o * in + in -
// 1].
TEST(Linear, MatchesReferenceOverShapes) {
    for (const testing::LinearCase& c : testing::linearCases()) {
        SCOPED_TRACE(describe(c));
        // Strides, in floats, from one row to the next. A gap of zero makes the rows contiguous;
        // otherwise the op must step over the extra values in both input and output.
        const int64_t xs = c.in + c.xGap, ys = c.out + c.yGap;
        const auto x = randomValues(c.rows * xs, 1);
        const auto w = randomValues(c.out * c.in, 2, 0.3f);
        const auto b = c.bias ? randomValues(c.out, 3) : std::vector<float>{};
        // Known values go into the whole output, gaps included. They give accumulation something
        // to add to, and they expose both a write into a gap and a plain run that fails to
        // overwrite.
        const auto before = randomValues(c.rows * ys, 4);
        Guarded y(c.rows * ys, 0.0f);
        std::copy(before.begin(), before.end(), y.data());

        Linear lin(w, b, c.out, c.in, {.activation = c.act, .accumulate = c.accumulate});
        lin.run(ConstMatrixView(x.data(), c.rows, c.in, xs), MatrixView(y.data(), c.rows, c.out, ys));

        std::vector<float> got;
        std::vector<double> want;
        for (int64_t r = 0; r < c.rows; ++r) {
            for (int64_t o = 0; o < ys; ++o) {
                double v = before[r * ys + o];  // gap values must stay as they were
                if (o < c.out) {
                    // The order matters: bias and products first, then the activation, then
                    // accumulation. The old output is added after the gelu and never passes
                    // through it, so the result is before + gelu(Wx + b).
                    double s = c.bias ? b[o] : 0.0;
                    for (int64_t i = 0; i < c.in; ++i) s += double(x[r * xs + i]) * w[o * c.in + i];
                    if (c.act == Activation::gelu) s = 0.5 * s * (1.0 + std::erf(s / std::sqrt(2.0)));
                    v = c.accumulate ? v + s : s;
                }
                got.push_back(y.data()[r * ys + o]);
                want.push_back(v);
            }
        }
        expectClose(got, want, kTol);
        EXPECT_TRUE(y.guardsIntact());
    }
}

// Three rows come round again after 1 and 40, so anything the object keeps for one size must
// survive its use at others. The seed is the row count, which makes the last round repeat the
// first one's input.
TEST(Linear, RunsAtSeveralSizesWithOneObject) {
    const auto w = randomValues(5 * 9, 7);
    Linear lin(w, {}, 5, 9);
    for (int64_t rows : {3, 1, 40, 3}) {
        SCOPED_TRACE(rows);
        const auto x = randomValues(rows * 9, rows);
        Guarded y(rows * 5);
        lin.run(ConstMatrixView(x.data(), rows, 9), MatrixView(y.data(), rows, 5));
        std::vector<double> want;
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t o = 0; o < 5; ++o) {
                double s = 0;
                for (int64_t i = 0; i < 9; ++i) s += double(x[r * 9 + i]) * w[o * 9 + i];
                want.push_back(s);
            }
        expectClose(y.values(), want, kTol);
        EXPECT_TRUE(y.guardsIntact());
    }
}

// x at [n][channel][time] in either layout.
double at(const std::vector<float>& x, Layout layout, int64_t channels, int64_t length, int64_t n, int64_t c,
          int64_t t) {
    // With 2 channels of length 5, the element n = 1, c = 1, t = 3 sits at (1 * 2 + 1) * 5 + 3 =
    // 18 with channels first and at (1 * 5 + 3) * 2 + 1 = 17 with channels last.
    return layout == Layout::channelsFirst ? x[(n * channels + c) * length + t] : x[(n * length + t) * channels + c];
}
// The same mapping as at(), but as a position, for filling the expected output. The two must stay
// in step, or input and output would be read in different layouts.
size_t index(Layout layout, int64_t channels, int64_t length, int64_t n, int64_t c, int64_t t) {
    return layout == Layout::channelsFirst ? (n * channels + c) * length + t : (n * length + t) * channels + c;
}

TEST(Conv1d, MatchesReferenceOverShapes) {
    for (const testing::ConvCase& c : testing::convCases()) {
        SCOPED_TRACE(describe(c));
        const ConvParams& p = c.p;
        // Weights are [out][in / groups][kernel] in both layouts; the layout setting changes only
        // how x and y are indexed.
        const auto w = randomValues(p.out * (p.in / p.groups) * p.kernel, 21, 0.5f);
        const auto b = c.bias ? randomValues(p.out, 22) : std::vector<float>{};
        Conv1d conv(p, w, b);
        const auto x = randomValues(c.batch * p.in * c.length, 23);
        const int64_t lo = conv.outputLength(c.length);
        // The dilated kernel spans dilation * (kernel - 1) + 1 samples, and the division drops a
        // last step that does not fit. Length 40 with kernel 7, dilation 3, stride 1 and 9 samples
        // of padding on each side gives (40 + 18 - 18 - 1) / 1 + 1 = 40. This has to hold before
        // the reference loops use lo as the output length.
        ASSERT_EQ(lo, (c.length + p.padLeft + p.padRight - p.dilation * (p.kernel - 1) - 1) / p.stride + 1);
        Guarded y(c.batch * p.out * lo);
        conv.run(x.data(), y.data(), c.batch, c.length);

        // The magnitude sums the absolute values of the terms that make up each output. Float
        // rounding grows with the terms, so where large ones cancel to a small sum, the sum alone
        // says little about the error to expect.
        std::vector<double> want(y.values().size()), magnitude(want.size());
        const int64_t ipg = p.in / p.groups, opg = p.out / p.groups;
        for (int64_t n = 0; n < c.batch; ++n)
            for (int64_t o = 0; o < p.out; ++o)
                for (int64_t t = 0; t < lo; ++t) {
                    double s = c.bias ? b[o] : 0.0, m = std::abs(s);
                    // Outputs and inputs split into groups in order. With 4 inputs, 6 outputs and
                    // 2 groups, output 4 falls in group 4 / 3 = 1 and reads only inputs 2 and 3.
                    const int64_t g = o / opg;
                    for (int64_t ci = 0; ci < ipg; ++ci)
                        for (int64_t k = 0; k < p.kernel; ++k) {
                            // Input time under tap k. Positions outside the input are padding,
                            // which counts as zero, so they are skipped rather than read.
                            const int64_t ti = t * p.stride + k * p.dilation - p.padLeft;
                            if (ti < 0 || ti >= c.length) continue;
                            const double term =
                                w[(o * ipg + ci) * p.kernel + k] * at(x, p.layout, p.in, c.length, n, g * ipg + ci, ti);
                            s += term;
                            m += std::abs(term);
                        }
                    want[index(p.layout, p.out, lo, n, o, t)] = s;
                    magnitude[index(p.layout, p.out, lo, n, o, t)] = m;
                }
        expectClose(y.values(), want, kTol, magnitude);
        EXPECT_TRUE(y.guardsIntact());
    }
}

// The fused steps against the plain convolution followed by them: accumulation adds what dst held, then the leaky
// ReLU applies to the sum.
TEST(Conv1d, FusesAccumulationAndLeakyRelu) {
    for (const Layout layout : {Layout::channelsFirst, Layout::channelsLast}) {
        for (const bool accumulate : {false, true}) {
            for (const std::optional<float> slope : {std::optional<float>{}, std::optional<float>{0.1f}}) {
                SCOPED_TRACE(std::to_string(int(layout)) + " " + std::to_string(accumulate) + " " +
                             std::to_string(slope.value_or(1.0f)));
                // The padding of 9 + 9 equals the reach of the dilated kernel, 3 * 6 = 18, so the
                // output is as long as the input. That is why y and held can both be sized 16 *
                // length.
                const ConvParams plainParams{
                    .in = 12, .out = 16, .kernel = 7, .dilation = 3, .padLeft = 9, .padRight = 9, .layout = layout};
                ConvParams fusedParams = plainParams;
                fusedParams.accumulate = accumulate;
                fusedParams.leakySlope = slope;
                const auto w = randomValues(16 * 12 * 7, 31, 0.5f);
                const auto b = randomValues(16, 32);
                Conv1d plain(plainParams, w, b), fused(fusedParams, w, b);
                const int64_t length = 40;
                const auto x = randomValues(12 * length, 33);
                const auto held = randomValues(16 * length, 34);
                std::vector<float> y(held.size());
                plain.run(x.data(), y.data(), 1, length);
                // Starts from the held values even when accumulate is off, in which case the run
                // must overwrite them completely.
                std::vector<float> got = held;
                fused.run(x.data(), got.data(), 1, length);
                std::vector<double> want(y.size());
                for (size_t i = 0; i < y.size(); ++i) {
                    double v = double(y[i]) + (accumulate ? held[i] : 0.0);
                    // With held 1, a convolution result of -3 and slope 0.1, the sum -2 becomes
                    // -0.2. Applying the slope before the addition would give 0.7 instead. Without
                    // a slope the sum stays as it is.
                    if (slope && v < 0) v *= *slope;
                    want[i] = v;
                }
                expectClose(got, want, kTol);
            }
        }
    }
}

TEST(ConvTranspose1d, MatchesReferenceOverShapes) {
    for (const testing::ConvCase& c : testing::transposedConvCases()) {
        SCOPED_TRACE(describe(c));
        const ConvParams& p = c.p;
        // The transposed weights put the input channel first, [in][out][kernel], the reverse of
        // Conv1d. The reference applies neither dilation nor groups, so it suits only cases that
        // leave both at 1.
        const auto w = randomValues(p.in * p.out * p.kernel, 31, 0.5f);
        const auto b = c.bias ? randomValues(p.out, 32) : std::vector<float>{};
        const auto x = randomValues(c.batch * p.in * c.length, 33);
        ConvTranspose1d conv(p, w, b);
        const int64_t lo = conv.outputLength(c.length);
        // The last input starts at (length - 1) * stride and spreads over kernel samples, and the
        // padding trims both ends. Length 10, stride 2, kernel 4 and padding 1 + 1 give 18 - 2 + 4
        // = 20.
        ASSERT_EQ(lo, (c.length - 1) * p.stride - p.padLeft - p.padRight + p.kernel);
        Guarded y(c.batch * p.out * lo);
        conv.run(x.data(), y.data(), c.batch, c.length);

        std::vector<double> want(y.values().size());
        // The bias goes in first, once per output sample, because the scatter below reaches the
        // same sample from several inputs and would otherwise add it repeatedly.
        for (int64_t n = 0; n < c.batch; ++n)
            for (int64_t o = 0; o < p.out; ++o)
                for (int64_t t = 0; t < lo; ++t) want[index(p.layout, p.out, lo, n, o, t)] = c.bias ? b[o] : 0.0;
        for (int64_t n = 0; n < c.batch; ++n)
            for (int64_t i = 0; i < p.in; ++i)
                for (int64_t j = 0; j < c.length; ++j)
                    for (int64_t k = 0; k < p.kernel; ++k) {
                        // Each input sample is spread over the output instead of each output
                        // gathering its inputs. With stride 2 and 1 sample of left padding, input
                        // 3 starts at 3 * 2 + 0 - 1 = 5; whatever lands outside the output is what
                        // the padding cuts off.
                        const int64_t t = j * p.stride + k - p.padLeft;
                        if (t < 0 || t >= lo) continue;
                        for (int64_t o = 0; o < p.out; ++o)
                            want[index(p.layout, p.out, lo, n, o, t)] +=
                                double(w[(i * p.out + o) * p.kernel + k]) * at(x, p.layout, p.in, c.length, n, i, j);
                    }
        expectClose(y.values(), want, kTol);
        EXPECT_TRUE(y.guardsIntact());
    }
}

// The vocoder and synthesizer run one object at several frame counts: each size gets its own primitive over the
// one copy of the weights.
TEST(Conv1d, RunsAtSeveralSizesWithOneObject) {
    const ConvParams p{.in = 6, .out = 4, .kernel = 7, .dilation = 3, .padLeft = 9, .padRight = 9};
    const auto w = randomValues(4 * 6 * 7, 41, 0.5f), b = randomValues(4, 42);
    Conv1d conv(p, w, b);
    // Only length 20 is prepared ahead. Lengths 7 and 33 reach run() unprepared and must work all
    // the same, and 20 returns at the end to check that the earlier setup still holds.
    conv.prepare(1, 20);
    for (const int64_t length : {20, 7, 33, 20}) {
        SCOPED_TRACE(length);
        const auto x = randomValues(6 * length, length);
        Guarded y(4 * length);
        conv.run(x.data(), y.data(), 1, length);
        std::vector<double> want(4 * length);
        for (int64_t o = 0; o < 4; ++o)
            for (int64_t t = 0; t < length; ++t) {
                double s = b[o];
                for (int64_t c = 0; c < 6; ++c)
                    for (int64_t k = 0; k < 7; ++k) {
                        // Padding 9 with dilation 3 centres the kernel: tap 3 reads time t itself,
                        // taps 0 and 6 read t - 9 and t + 9. The output therefore keeps the
                        // input's length.
                        const int64_t ti = t + 3 * k - 9;
                        if (ti >= 0 && ti < length) s += double(w[(o * 6 + c) * 7 + k]) * x[c * length + ti];
                    }
                want[o * length + t] = s;
            }
        expectClose(y.values(), want, kTol);
        EXPECT_TRUE(y.guardsIntact());
    }
}

// The encoder's positional convolution (grouped, 128 taps, channels last) prepared on one thread and run on another,
// as the voice build does: with oneDNN's per-thread scratch this crashed on AVX2 machines.
TEST(Conv1d, PreparedOnOneThreadRunsOnAnother) {
    const ConvParams p{.in = 1024,
                       .out = 1024,
                       .kernel = 128,
                       .groups = 16,
                       .padLeft = 64,
                       .padRight = 64,
                       .layout = Layout::channelsLast};
    const int64_t length = 115;
    // Constant weights, bias and input make the result computable by hand. Each output reads 1024
    // / 16 = 64 channels, hence the 1024 * 64 * 128 weights.
    Conv1d conv(p, std::vector<float>(1024 * 64 * 128, 1.0f / 8192), std::vector<float>(1024, 0.5f));
    conv.prepare(1, length);
    // An even kernel with 64 samples of padding on both sides yields one output more than the
    // input, 115 + 128 - 128 + 1 = 116, so y has to be sized from outputLength and not from
    // length.
    const int64_t lo = conv.outputLength(length);
    const std::vector<float> x(length * 1024, 1.0f);
    Guarded y(lo * 1024);
    // The join comes before y is read, so the checks below see the finished output.
    std::thread([&] { conv.run(x.data(), y.data(), 1, length); }).join();
    // Every output sums 64 channels over the taps that overlap the input: at t = 0, 64 of them.
    EXPECT_NEAR(y.values()[0], 0.5 + 64.0 * 64.0 / 8192, 1e-4);
    EXPECT_TRUE(y.guardsIntact());
}

// A grouped convolution needs out * (in / groups) * kernel weights, here 6 * 2 * 3 = 36, and a
// bias of either no values or one per output. Construction must throw on a mismatch, before
// anything could read past the end of a vector.
TEST(Conv1d, RejectsWeightsThatDoNotFitTheParameters) {
    const ConvParams p{.in = 4, .out = 6, .kernel = 3, .groups = 2};
    EXPECT_THROW(Conv1d(p, std::vector<float>(6 * 4 * 3), {}), std::invalid_argument);  // ungrouped count
    EXPECT_NO_THROW(Conv1d(p, std::vector<float>(6 * 2 * 3), {}));
    EXPECT_THROW(Conv1d(p, std::vector<float>(6 * 2 * 3), std::vector<float>(5)), std::invalid_argument);
    // The weight count is right for 4 groups of one input each, 6 * 1 * 3 = 18, so the uneven
    // split of the outputs is the only thing left to reject.
    EXPECT_THROW(Conv1d({.in = 4, .out = 6, .kernel = 3, .groups = 4}, std::vector<float>(6 * 3), {}),
                 std::invalid_argument);  // 6 outputs do not split into 4 groups
}

}  // namespace
}  // namespace vantorelle::cpu
