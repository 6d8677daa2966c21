// The tensor operations the models run on, on the processor.
//
//     cpu::Linear proj(weights, bias, /*out=*/1024, /*in=*/512);     // weights [out, in], copied once here
//     proj.run(x, y);                                                 // y = x · weightsᵀ + bias
//     cpu::layerNormRows(y, y, gamma, beta, 1e-5f);
//     cpu::gelu(y);
//
// Heavy products (matrix products, convolutions) go through oneDNN, which picks the instruction set at run
// time and threads with OpenMP; the light element-wise ops are plain loops over views. Every op works on
// caller-owned memory and allocates nothing per call once its primitive for that size exists.
#pragma once

#include <cstdint>

namespace vantorelle::cpu {

// rows × cols float32 values, row-major, rows starting `stride` values apart (stride ≥ cols). A view owns nothing.
struct MatrixView {
    float* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t stride = 0;

    MatrixView() = default;
    MatrixView(float* d, int64_t r, int64_t c) : data(d), rows(r), cols(c), stride(c) {}
    MatrixView(float* d, int64_t r, int64_t c, int64_t s) : data(d), rows(r), cols(c), stride(s) {}

    float* row(int64_t i) const { return data + i * stride; }
    float& at(int64_t i, int64_t j) const { return data[i * stride + j]; }
    // The block of `nRows` rows from `row0` and `nCols` columns from `col0`: slices without copying.
    MatrixView block(int64_t row0, int64_t nRows, int64_t col0, int64_t nCols) const {
        return {data + row0 * stride + col0, nRows, nCols, stride};
    }
};

struct ConstMatrixView {
    const float* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t stride = 0;

    ConstMatrixView() = default;
    ConstMatrixView(const float* d, int64_t r, int64_t c) : data(d), rows(r), cols(c), stride(c) {}
    ConstMatrixView(const float* d, int64_t r, int64_t c, int64_t s) : data(d), rows(r), cols(c), stride(s) {}
    ConstMatrixView(const MatrixView& v) : data(v.data), rows(v.rows), cols(v.cols), stride(v.stride) {}

    const float* row(int64_t i) const { return data + i * stride; }
    float at(int64_t i, int64_t j) const { return data[i * stride + j]; }
    ConstMatrixView block(int64_t row0, int64_t nRows, int64_t col0, int64_t nCols) const {
        return {data + row0 * stride + col0, nRows, nCols, stride};
    }
};

}  // namespace vantorelle::cpu
