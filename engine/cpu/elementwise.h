#pragma once

#include <span>

#include "engine/cpu/tensor_view.h"

namespace vantorelle::cpu {

// Light ops as plain loops, threaded with OpenMP when the view is large. Where an op takes a source and a
// destination they must not overlap, except that layerNormRows and copy also work in place (the same view).

// ---- activations (in place) ----

// Exact GELU: 0.5 · x · (1 + erf(x / √2)).
void gelu(MatrixView x);
// 1 / (e^(−x) + 1).
void sigmoid(MatrixView x);
void tanh(MatrixView x);
// x for x ≥ 0, slope · x below.
void leakyRelu(MatrixView x, float slope);
void relu(MatrixView x);

// ---- normalisations ----

// Each row of x normalised over its columns: (x − mean) / √(variance + eps) · gamma + beta, variance being the
// plain mean of squared deviations. gamma and beta hold x.cols values.
void layerNormRows(ConstMatrixView x, MatrixView y, std::span<const float> gamma, std::span<const float> beta,
                   float eps);
// Each row replaced by its softmax.
void softmaxRows(MatrixView x);

// ---- arithmetic ----

// y += x, element by element.
void add(ConstMatrixView x, MatrixView y);
// y −= x, element by element.
void subtract(ConstMatrixView x, MatrixView y);
// y *= x, element by element.
void multiply(ConstMatrixView x, MatrixView y);
// x *= s.
void scale(MatrixView x, float s);
// y[i][j] += v[j] (one value per column) / y[i][j] += v[i] (one value per row).
void addToRows(std::span<const float> v, MatrixView y);
void addToColumns(std::span<const float> v, MatrixView y);
// y[i][j] = Σ x[i][j·group + g] for g < group; x.cols must be y.cols · group.
void sumGroups(ConstMatrixView x, MatrixView y, int64_t group);

// ---- moving data ----

// dst = src (same rows and cols). With blocks of views this is slicing and concatenation.
void copy(ConstMatrixView src, MatrixView dst);
// dst[j][i] = src[i][j]; dst is src.cols × src.rows.
void transpose(ConstMatrixView src, MatrixView dst);
// dst[i] = src[rows − 1 − i]: the channel reversal of a [channels, time] signal.
void reverseRows(ConstMatrixView src, MatrixView dst);

}  // namespace vantorelle::cpu
