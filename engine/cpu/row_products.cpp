/*
 * Computes dot products of weight rows with input rows using AVX and FMA instructions. rowProducts
 * cuts the weight rows into threes and then singles, rowsBlock cuts the inputs into fours and a
 * remainder, and block does the arithmetic for one such rectangle. Block sizes are template
 * parameters, yet the order of operations per value is the same in all of them.
 */
#include "engine/cpu/row_products.h"

#include <immintrin.h>

namespace vantorelle::cpu {

namespace {

float lanesSum(__m256 v) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// R rows by F inputs: R · F accumulators, R rows and one input in registers.
template <int R, int F>
void block(const float* w, int64_t cols, int64_t ldw, const float* x, int64_t ldx, const float* bias, float* y,
           int64_t ldy) {
    // At three by four this takes 12 sums, 3 weight rows and 1 input: the 16 vector registers of
    // x86-64 AVX.
    __m256 acc[R][F];
    for (int r = 0; r < R; ++r)
        for (int f = 0; f < F; ++f) acc[r][f] = _mm256_setzero_ps();
    int64_t c = 0;
    for (; c + 8 <= cols; c += 8) {
        __m256 rows[R];
        for (int r = 0; r < R; ++r) rows[r] = _mm256_loadu_ps(w + r * ldw + c);
        for (int f = 0; f < F; ++f) {
            const __m256 in = _mm256_loadu_ps(x + f * ldx + c);
            for (int r = 0; r < R; ++r) acc[r][f] = _mm256_fmadd_ps(rows[r], in, acc[r][f]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int f = 0; f < F; ++f) {
            float sum = lanesSum(acc[r][f]);
            // c still marks where the full steps ended: 20 columns leave 16 to 19 for this loop,
            // and fewer than 8 are summed entirely here.
            for (int64_t k = c; k < cols; ++k) sum += w[r * ldw + k] * x[f * ldx + k];
            y[f * ldy + r] = bias ? bias[r] + sum : sum;
        }
}

template <int R>
void rowsBlock(const float* w, int64_t cols, int64_t ldw, const float* x, int64_t n, int64_t ldx, const float* bias,
               float* y, int64_t ldy) {
    int64_t f = 0;
    for (; f + 4 <= n; f += 4) block<R, 4>(w, cols, ldw, x + f * ldx, ldx, bias, y + f * ldy, ldy);
    // Seven inputs run as one block of four and then case 3; a multiple of four leaves nothing.
    switch (n - f) {
        case 3:
            block<R, 3>(w, cols, ldw, x + f * ldx, ldx, bias, y + f * ldy, ldy);
            break;
        case 2:
            block<R, 2>(w, cols, ldw, x + f * ldx, ldx, bias, y + f * ldy, ldy);
            break;
        case 1:
            block<R, 1>(w, cols, ldw, x + f * ldx, ldx, bias, y + f * ldy, ldy);
            break;
        default:
            break;
    }
}

}  // namespace

void rowProducts(const float* w, int64_t rows, int64_t cols, int64_t ldw, const float* x, int64_t n, int64_t ldx,
                 const float* bias, float* y, int64_t ldy) {
    int64_t i = 0;
    // The bias pointer advances with the rows only when there is one, since block tests it for
    // null. 64 rows make 21 triples and one single.
    for (; i + 3 <= rows; i += 3)
        rowsBlock<3>(w + i * ldw, cols, ldw, x, n, ldx, bias ? bias + i : nullptr, y + i, ldy);
    for (; i < rows; ++i) rowsBlock<1>(w + i * ldw, cols, ldw, x, n, ldx, bias ? bias + i : nullptr, y + i, ldy);
}

}  // namespace vantorelle::cpu
