/*
 * Walks matrix views a row at a time: each operation wraps its inner loop in a lambda and gives it
 * to forRows, directly or through forEachRow when the row index is not needed. forRows alone
 * decides whether the calling thread does the work or the shared compute pool does. Since a call
 * writes only rows of its own, bands need no locking and the results do not depend on how the rows
 * were split. Shapes are taken from the views as given, so callers must pass matching ones.
 */
#include "engine/cpu/elementwise.h"

#include <algorithm>
#include <cmath>

#include "engine/cpu/compute_pool.h"

namespace vantorelle::cpu {

namespace {

// Below this many values spreading the rows costs more than it saves: a loop over a transformer's [T, 1024] rows
// takes tens of microseconds alone.
constexpr int64_t kParallelMin = 1 << 18;

// f(i) for every row i < rows, in a few bands of rows per pool thread when the loop is large enough.
template <class F>
void forRows(int64_t rows, int64_t cols, F f) {
    // A single row cannot be split, so it stays on the calling thread whatever its width. With
    // 1024 columns the pool takes over from 256 rows, where the product reaches 262144.
    if (rows <= 1 || rows * cols < kParallelMin) {
        for (int64_t i = 0; i < rows; ++i) f(i);
        return;
    }
    // Capping at the row count keeps every band non-empty.
    const int64_t bands = std::min<int64_t>(rows, 4 * ComputePool::shared().threads());
    ComputePool::shared().parallelFor(bands, [&](int64_t b) {
        // One band's end is computed exactly as the next one's start, so rows are neither skipped
        // nor repeated: 10 rows in 4 bands split at 0, 2, 5, 7 and 10.
        for (int64_t i = rows * b / bands, end = rows * (b + 1) / bands; i < end; ++i) f(i);
    });
}

// Rounds up so a partial last tile counts: 70 columns in tiles of 32 give 101 / 32 = 3.
int64_t ceilTiles(int64_t n, int64_t tile) {
    return (n + tile - 1) / tile;
}

template <class F>
void forEachRow(MatrixView x, F f) {
    forRows(x.rows, x.cols, [&](int64_t i) { f(x.row(i), x.cols); });
}

}  // namespace

void gelu(MatrixView x) {
    forEachRow(x, [](float* r, int64_t n) {
        for (int64_t j = 0; j < n; ++j) r[j] = 0.5f * r[j] * (1.0f + std::erf(r[j] * 0.7071067811865476f));
    });
}

void sigmoid(MatrixView x) {
    forEachRow(x, [](float* r, int64_t n) {
        // Extreme inputs stay finite: if the exponential overflows to infinity the quotient is 0,
        // and if it vanishes the result is 1.
        for (int64_t j = 0; j < n; ++j) r[j] = 1.0f / (std::exp(-r[j]) + 1.0f);
    });
}

void tanh(MatrixView x) {
    forEachRow(x, [](float* r, int64_t n) {
        for (int64_t j = 0; j < n; ++j) r[j] = std::tanh(r[j]);
    });
}

void leakyRelu(MatrixView x, float slope) {
    forEachRow(x, [slope](float* r, int64_t n) {
        for (int64_t j = 0; j < n; ++j) r[j] = r[j] >= 0.0f ? r[j] : slope * r[j];
    });
}

void relu(MatrixView x) {
    forEachRow(x, [](float* r, int64_t n) {
        for (int64_t j = 0; j < n; ++j) r[j] = std::max(r[j], 0.0f);
    });
}

void layerNormRows(ConstMatrixView x, MatrixView y, std::span<const float> gamma, std::span<const float> beta,
                   float eps) {
    const int64_t n = x.cols;
    forRows(x.rows, x.cols, [&](int64_t i) {
        const float* in = x.row(i);
        float* out = y.row(i);
        // Sums in double: a row of 1024 large values would otherwise lose the variance to cancellation.
        double sum = 0.0;
        for (int64_t j = 0; j < n; ++j) sum += in[j];
        const double mean = sum / static_cast<double>(n);
        double sq = 0.0;
        for (int64_t j = 0; j < n; ++j) {
            const double d = in[j] - mean;
            sq += d * d;
        }
        // eps sits inside the root, so a constant row (zero variance) divides by √eps instead of
        // zero and comes out as beta.
        const float inv = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(n) + eps));
        const float m = static_cast<float>(mean);
        // The first write comes after both passes over the input, which is what lets y be the same
        // view as x.
        for (int64_t j = 0; j < n; ++j) out[j] = (in[j] - m) * inv * gamma[j] + beta[j];
    });
}

void softmaxRows(MatrixView x) {
    forEachRow(x, [](float* r, int64_t n) {
        // An empty row has no maximum to dereference below.
        if (n == 0) return;
        // Shifting by the largest value leaves the ratios unchanged and keeps every exponential at
        // or below 1, with a sum of at least about 1. A row {1000, 1000} becomes {1, 1} and then
        // {0.5, 0.5}, where exp(1000) would overflow a float.
        const float top = *std::max_element(r, r + n);
        float sum = 0.0f;
        for (int64_t j = 0; j < n; ++j) sum += (r[j] = std::exp(r[j] - top));
        const float inv = 1.0f / sum;
        for (int64_t j = 0; j < n; ++j) r[j] *= inv;
    });
}

void add(ConstMatrixView x, MatrixView y) {
    // The loop bounds come from y, so x needs at least as many rows and columns.
    forRows(y.rows, y.cols, [&](int64_t i) {
        const float* a = x.row(i);
        float* b = y.row(i);
        for (int64_t j = 0; j < y.cols; ++j) b[j] += a[j];
    });
}

void subtract(ConstMatrixView x, MatrixView y) {
    forRows(y.rows, y.cols, [&](int64_t i) {
        const float* a = x.row(i);
        float* b = y.row(i);
        for (int64_t j = 0; j < y.cols; ++j) b[j] -= a[j];
    });
}

void multiply(ConstMatrixView x, MatrixView y) {
    forRows(y.rows, y.cols, [&](int64_t i) {
        const float* a = x.row(i);
        float* b = y.row(i);
        for (int64_t j = 0; j < y.cols; ++j) b[j] *= a[j];
    });
}

void scale(MatrixView x, float s) {
    forEachRow(x, [s](float* r, int64_t n) {
        for (int64_t j = 0; j < n; ++j) r[j] *= s;
    });
}

void addToRows(std::span<const float> v, MatrixView y) {
    forEachRow(y, [v](float* r, int64_t n) {
        for (int64_t j = 0; j < n; ++j) r[j] += v[j];
    });
}

void addToColumns(std::span<const float> v, MatrixView y) {
    // Goes to forRows directly because the value added depends on the row index.
    forRows(y.rows, y.cols, [&](int64_t i) {
        float* r = y.row(i);
        for (int64_t j = 0; j < y.cols; ++j) r[j] += v[i];
    });
}

void sumGroups(ConstMatrixView x, MatrixView y, int64_t group) {
    // The cost follows the values read, so the threshold is measured on x's width rather than y's.
    // With group 4, eight columns of x fold into two of y.
    forRows(y.rows, x.cols, [&](int64_t i) {
        const float* a = x.row(i);
        float* b = y.row(i);
        for (int64_t j = 0; j < y.cols; ++j) {
            float s = 0.0f;
            for (int64_t g = 0; g < group; ++g) s += a[j * group + g];
            b[j] = s;
        }
    });
}

void copy(ConstMatrixView src, MatrixView dst) {
    // The same view needs no work, and copy_n must not be given a destination inside its source
    // range.
    if (src.data == dst.data && src.stride == dst.stride) return;
    forRows(src.rows, src.cols, [&](int64_t i) { std::copy_n(src.row(i), src.cols, dst.row(i)); });
}

void transpose(ConstMatrixView src, MatrixView dst) {
    // Tiles keep both sides in cache; the destination is written row by row within a tile.
    constexpr int64_t kTile = 32;
    // The unit of work is a strip of up to 32 source columns, which are whole destination rows, so
    // no two strips write the same row. The second argument is a strip's approximate value count,
    // making the product comparable with the threshold.
    forRows(ceilTiles(src.cols, kTile), src.rows * kTile, [&](int64_t tile) {
        const int64_t j0 = tile * kTile, j1 = std::min(src.cols, j0 + kTile);
        for (int64_t i0 = 0; i0 < src.rows; i0 += kTile) {
            const int64_t i1 = std::min(src.rows, i0 + kTile);
            for (int64_t j = j0; j < j1; ++j) {
                float* out = dst.row(j);
                for (int64_t i = i0; i < i1; ++i) out[i] = src.at(i, j);
            }
        }
    });
}

void reverseRows(ConstMatrixView src, MatrixView dst) {
    forRows(src.rows, src.cols, [&](int64_t i) { std::copy_n(src.row(src.rows - 1 - i), src.cols, dst.row(i)); });
}

}  // namespace vantorelle::cpu
