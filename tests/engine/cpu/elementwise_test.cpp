// The light ops against plain references in double. Outputs are strided views with sentinels in the gaps
// between rows and around the buffer, so a loop that runs past a row's end or the last row shows.
#include "engine/cpu/elementwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/engine/cpu/op_test_support.h"

namespace vantorelle::cpu {
namespace {

using testing::expectClose;
using testing::Guarded;
using testing::randomValues;

struct Shape {
    int64_t rows, cols;
};
// The shapes cover a single element, one row, one column, and widths that do and do not divide by
// common vector sizes: 1024 fits evenly, 129 leaves one element over after blocks of 8, 16 or 32,
// and 1000 leaves 8 after blocks of 16.
constexpr Shape kShapes[] = {{1, 1}, {1, 7}, {7, 1}, {3, 129}, {129, 3}, {115, 1024}, {40, 1000}};
// Extra floats between the end of one row and the start of the next. Being odd, it also keeps most
// rows from starting on a vector boundary.
constexpr int64_t kGap = 3;

// Runs `op` on a strided copy of `x` and checks every value (gaps included) against `ref` per element.
void checkUnary(const std::function<void(MatrixView)>& op, const std::function<double(double)>& ref, double tol,
                float scale = 4.0f) {
    for (const Shape s : kShapes) {
        SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols);
        const int64_t stride = s.cols + kGap;
        const auto x = randomValues(s.rows * stride, 41, scale);
        Guarded y(s.rows * stride);
        // The op overwrites y in place, so x stays behind as the untouched input for the
        // reference.
        std::copy(x.begin(), x.end(), y.data());
        op(MatrixView(y.data(), s.rows, s.cols, stride));
        // Begins as a copy of the input, so gap values are expected back unchanged and only the
        // real columns are replaced by the reference.
        std::vector<double> want(x.begin(), x.end());
        for (int64_t i = 0; i < s.rows; ++i)
            for (int64_t j = 0; j < s.cols; ++j) want[i * stride + j] = ref(x[i * stride + j]);
        expectClose(y.values(), want, tol);
        EXPECT_TRUE(y.guardsIntact());
    }
}

TEST(Activations, MatchReferences) {
    checkUnary(
        gelu, [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }, 1e-6);
    checkUnary(
        sigmoid, [](double v) { return 1.0 / (std::exp(-v) + 1.0); }, 1e-6);
    // The cast spells out the signature, because std::function cannot choose by itself among
    // overloads of one name.
    checkUnary(
        static_cast<void (*)(MatrixView)>(cpu::tanh), [](double v) { return std::tanh(v); }, 1e-6);
    // The slope 0.1f differs from the double 0.1 by about 1.5 parts in 10^8, and the product is
    // rounded once more, so this check needs a small tolerance where relu needs none.
    checkUnary([](MatrixView x) { leakyRelu(x, 0.1f); }, [](double v) { return v >= 0 ? v : 0.1 * v; }, 1e-7);
    checkUnary(
        relu, [](double v) { return v > 0 ? v : 0.0; }, 0.0);
    // Multiplying by -0.25 only changes sign and exponent, so the float result is exact and the
    // tolerance can be zero.
    checkUnary([](MatrixView x) { scale(x, -0.25f); }, [](double v) { return -0.25 * v; }, 0.0);
}

// At these inputs a plain e^x overflows to infinity, and a quotient of two infinities would be
// NaN. NaN compares unequal even to itself, so the exact comparisons below also catch it.
TEST(Activations, SaturateWithoutNaN) {
    std::vector<float> x{-1e30f, -100.0f, 100.0f, 1e30f};
    std::vector<float> s = x, t = x, g = x;
    sigmoid(MatrixView(s.data(), 1, 4));
    cpu::tanh(MatrixView(t.data(), 1, 4));
    gelu(MatrixView(g.data(), 1, 4));
    // e^-100 is about 4e-44, which a float can still hold as a subnormal, yet the expected value
    // is exactly 0. The sigmoid must therefore reach its limits fully and not merely come close.
    EXPECT_EQ(s, (std::vector<float>{0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(t, (std::vector<float>{-1.0f, -1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(g[3], 1e30f);
    // Negative and positive zero compare equal, so either sign passes.
    EXPECT_EQ(g[1], -0.0f);
}

TEST(LayerNormRows, MatchesReferenceAndWorksInPlace) {
    for (const Shape s : kShapes) {
        // With one column the value is its own mean, so the output would be beta whatever the
        // input held.
        if (s.cols < 2) continue;
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols << (inPlace ? " in place" : ""));
            const int64_t stride = s.cols + kGap;
            // An offset far larger than the spread: a one-pass variance in float would lose it.
            auto x = randomValues(s.rows * stride, 51, 3.0f);
            for (float& v : x) v += 1000.0f;
            const auto gamma = randomValues(s.cols, 52), beta = randomValues(s.cols, 53);
            Guarded y(s.rows * stride);
            if (inPlace) std::copy(x.begin(), x.end(), y.data());
            // In place, source and destination are the same memory with the same stride, so a
            // row's mean and variance must be complete before its first value is overwritten.
            const ConstMatrixView src = inPlace ? ConstMatrixView(y.data(), s.rows, s.cols, stride)
                                                : ConstMatrixView(x.data(), s.rows, s.cols, stride);
            layerNormRows(src, MatrixView(y.data(), s.rows, s.cols, stride), gamma, beta, 1e-5f);
            std::vector<double> want(y.values().begin(), y.values().end());
            for (int64_t i = 0; i < s.rows; ++i) {
                double mean = 0, var = 0;
                for (int64_t j = 0; j < s.cols; ++j) mean += x[i * stride + j];
                mean /= s.cols;
                for (int64_t j = 0; j < s.cols; ++j) var += std::pow(x[i * stride + j] - mean, 2);
                // Divides by the number of columns, not by one less, and epsilon is added under
                // the square root. A row of 1 and 3 has mean 2 and variance 1, so before gamma and
                // beta it becomes roughly -1 and 1.
                var /= s.cols;
                for (int64_t j = 0; j < s.cols; ++j)
                    want[i * stride + j] = (x[i * stride + j] - mean) / std::sqrt(var + 1e-5) * gamma[j] + beta[j];
            }
            // Looser than the activation checks because floats near 1000 lie about 6e-5 apart, and
            // a mean rounded to that grid shifts every deviation in its row.
            expectClose(y.values(), want, 2e-4);
            EXPECT_TRUE(y.guardsIntact());
        }
    }
}

TEST(SoftmaxRows, MatchesReferenceAndSurvivesLargeValues) {
    for (const Shape s : kShapes) {
        SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols);
        const int64_t stride = s.cols + kGap;
        auto x = randomValues(s.rows * stride, 61, 30.0f);
        x[0] = 1e4f;  // e^x overflows float unless the maximum is taken out first
        Guarded y(s.rows * stride);
        std::copy(x.begin(), x.end(), y.data());
        softmaxRows(MatrixView(y.data(), s.rows, s.cols, stride));
        std::vector<double> want(x.begin(), x.end());
        for (int64_t i = 0; i < s.rows; ++i) {
            // Taking out the row's maximum cancels in the quotient and leaves the result
            // unchanged. The largest term becomes e^0 = 1, so nothing overflows and the sum is at
            // least 1, which rules out a division by zero.
            double top = -1e300, sum = 0;
            for (int64_t j = 0; j < s.cols; ++j) top = std::max(top, double(x[i * stride + j]));
            for (int64_t j = 0; j < s.cols; ++j) sum += std::exp(x[i * stride + j] - top);
            for (int64_t j = 0; j < s.cols; ++j) want[i * stride + j] = std::exp(x[i * stride + j] - top) / sum;
        }
        expectClose(y.values(), want, 1e-5);
        EXPECT_TRUE(y.guardsIntact());
    }
}

TEST(Arithmetic, MatchesReferences) {
    for (const Shape s : kShapes) {
        SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols);
        const int64_t stride = s.cols + kGap;
        const auto x = randomValues(s.rows * s.cols, 71), y0 = randomValues(s.rows * stride, 72);
        // colV has one value per column and is added to each row; rowV has one value per row and
        // is added across that row. On shapes that are not square, mixing up the two lengths
        // shows.
        const auto colV = randomValues(s.cols, 73), rowV = randomValues(s.rows, 74);
        struct Op {
            const char* name;
            std::function<void(MatrixView)> run;
            // Takes row, column and the value y held before the op, and returns the value expected
            // there. copy and reverseRows ignore the old value, since they must replace it.
            std::function<double(int64_t, int64_t, double)> ref;
        };
        // The source is packed while the destination has gaps, so each op must advance the two by
        // their own strides.
        const ConstMatrixView xv(x.data(), s.rows, s.cols);
        const Op ops[] = {
            {"add", [&](MatrixView y) { add(xv, y); },
             [&](int64_t i, int64_t j, double v) { return v + x[i * s.cols + j]; }},
            {"subtract", [&](MatrixView y) { subtract(xv, y); },
             [&](int64_t i, int64_t j, double v) { return v - x[i * s.cols + j]; }},
            {"multiply", [&](MatrixView y) { multiply(xv, y); },
             [&](int64_t i, int64_t j, double v) { return v * x[i * s.cols + j]; }},
            {"addToRows", [&](MatrixView y) { addToRows(colV, y); },
             [&](int64_t, int64_t j, double v) { return v + colV[j]; }},
            {"addToColumns", [&](MatrixView y) { addToColumns(rowV, y); },
             [&](int64_t i, int64_t, double v) { return v + rowV[i]; }},
            {"copy", [&](MatrixView y) { copy(xv, y); },
             [&](int64_t i, int64_t j, double) { return x[i * s.cols + j]; }},
            {"reverseRows", [&](MatrixView y) { reverseRows(xv, y); },
             [&](int64_t i, int64_t j, double) { return x[(s.rows - 1 - i) * s.cols + j]; }},
        };
        for (const Op& op : ops) {
            SCOPED_TRACE(op.name);
            // Each op gets a fresh buffer refilled from y0, so no result depends on the ops before
            // it in the table.
            Guarded y(s.rows * stride);
            std::copy(y0.begin(), y0.end(), y.data());
            op.run(MatrixView(y.data(), s.rows, s.cols, stride));
            std::vector<double> want(y0.begin(), y0.end());
            for (int64_t i = 0; i < s.rows; ++i)
                for (int64_t j = 0; j < s.cols; ++j) want[i * stride + j] = op.ref(i, j, y0[i * stride + j]);
            expectClose(y.values(), want, 1e-7);
            EXPECT_TRUE(y.guardsIntact());
        }
    }
}

TEST(Transpose, SwapsAxesOverShapes) {
    for (const Shape s : kShapes) {
        SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols);
        const auto x = randomValues(s.rows * s.cols, 81);
        // The output has the axes swapped, so its rows are s.rows wide plus the gap. For 3x129 the
        // stride is 6, and x[1 * 129 + 5] moves to 5 * 6 + 1 = 31.
        const int64_t stride = s.rows + kGap;
        Guarded y(s.cols * stride);
        transpose(ConstMatrixView(x.data(), s.rows, s.cols), MatrixView(y.data(), s.cols, s.rows, stride));
        // Nothing is copied into y here, so its gaps must still hold the sentinel afterwards; the
        // loop below replaces the other entries.
        std::vector<double> want(y.values().size(), Guarded::kSentinel);
        for (int64_t i = 0; i < s.rows; ++i)
            for (int64_t j = 0; j < s.cols; ++j) want[j * stride + i] = x[i * s.cols + j];
        expectClose(y.values(), want, 0.0);
        EXPECT_TRUE(y.guardsIntact());
    }
}

TEST(SumGroups, AddsConsecutiveGroups) {
    struct Case {
        int64_t rows, outCols, group;
    };
    // A group of 1 reduces to a plain copy. With 2 output columns and groups of 4, output 1 of row
    // 0 sums x[4] to x[7]; the last case uses an odd group size and an odd number of columns.
    for (const Case c : {Case{1, 1, 1}, Case{16 * 7, 2, 4}, Case{3, 5, 7}}) {
        SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.outCols << " groups of " << c.group);
        const auto x = randomValues(c.rows * c.outCols * c.group, 91);
        Guarded y(c.rows * c.outCols);
        sumGroups(ConstMatrixView(x.data(), c.rows, c.outCols * c.group), MatrixView(y.data(), c.rows, c.outCols),
                  c.group);
        std::vector<double> want;
        for (int64_t i = 0; i < c.rows; ++i)
            for (int64_t j = 0; j < c.outCols; ++j) {
                double s = 0;
                for (int64_t g = 0; g < c.group; ++g) s += x[(i * c.outCols + j) * c.group + g];
                want.push_back(s);
            }
        expectClose(y.values(), want, 1e-6);
        EXPECT_TRUE(y.guardsIntact());
    }
}

}  // namespace
}  // namespace vantorelle::cpu
