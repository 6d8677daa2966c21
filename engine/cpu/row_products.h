#pragma once

#include <cstdint>

namespace vantorelle::cpu {

// y[f · ldy + i] = bias[i] + w_i · x_f (no bias: the product alone) for every row i < rows of w (`cols` values a row,
// rows `ldw` apart) and every input f < n (rows of x, `ldx` apart), on the calling thread. Each value is one dot
// product in one fixed order (eight lanes over the values in steps of eight, then their sum in a fixed tree, then the
// values past the last step), whatever block of rows and inputs computes it: the same row and input give the same
// bits in any call, so results do not depend on how callers split their work. Blocks of three rows by four inputs keep
// twelve sums in registers.
void rowProducts(const float* w, int64_t rows, int64_t cols, int64_t ldw, const float* x, int64_t n, int64_t ldx,
                 const float* bias, float* y, int64_t ldy);

}  // namespace vantorelle::cpu
