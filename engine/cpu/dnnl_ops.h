#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/cpu/tensor_view.h"

namespace vantorelle::cpu {

// The heavy ops, backed by oneDNN. Each object holds its weights (pass them by move: the values are taken over,
// then reordered once, on the first run, into the layout the fastest kernel wants), and one primitive per size it has
// run at (creating a primitive is the costly step, so a model runs at a few steady sizes). The first run at a new size
// is therefore slower than the rest. An object serves one thread at a time. Failures inside oneDNN surface as
// exceptions (dnnl::error): callers on the streaming path catch them at their boundary.

// What runs on a product's output before it is stored.
enum class Activation { none, gelu };

// y = x · weightsᵀ + bias, for any number of rows; weights stored [out, in] row-major, bias `out` values or none.
// With `accumulate`, the result is added to what y holds (a residual connection in one pass). Activation and
// accumulation do not combine.
class Linear {
public:
    struct Options {
        Activation activation = Activation::none;
        bool accumulate = false;
    };

    Linear(std::vector<float> weights, std::span<const float> bias, int64_t out, int64_t in, Options options);
    Linear(std::vector<float> weights, std::span<const float> bias, int64_t out, int64_t in)
        : Linear(std::move(weights), bias, out, in, Options{}) {}
    ~Linear();
    Linear(Linear&&) noexcept;
    Linear& operator=(Linear&&) noexcept;

    int64_t in() const;
    int64_t out() const;
    // Creates the primitive for this many rows (tightly packed views) ahead of the first run, and with it the
    // weights' final layout, so the values handed over are released at once.
    void prepare(int64_t rows);
    // x is rows × in, y rows × out; they must not overlap.
    void run(ConstMatrixView x, MatrixView y);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Strides of a [batch, rows, cols] operand, in values. Any order is allowed, so a transposed or head-split
// operand is read in place.
struct Strides3 {
    int64_t batch = 0;
    int64_t row = 0;
    int64_t col = 1;
};

// C[b] = A[b] · B[b] for b < batch, with A [batch, m, k], B [batch, k, n] and C [batch, m, n] at the given strides.
class Matmul {
public:
    struct Shape {
        int64_t batch = 1;
        int64_t m = 0;
        int64_t k = 0;
        int64_t n = 0;
        Strides3 a, b, c;
    };

    explicit Matmul(const Shape& shape);
    ~Matmul();
    Matmul(Matmul&&) noexcept;
    Matmul& operator=(Matmul&&) noexcept;

    void run(const float* a, const float* b, float* c);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where channels sit in a [batch, ·, ·] signal: [batch, channels, length] or [batch, length, channels].
enum class Layout { channelsFirst, channelsLast };

struct ConvParams {
    int64_t in = 0;
    int64_t out = 0;
    int64_t kernel = 1;
    int64_t stride = 1;
    int64_t dilation = 1;
    int64_t groups = 1;
    int64_t padLeft = 0;
    int64_t padRight = 0;
    // Fused into the kernel, in this order: with `accumulate` the result is added to what dst holds (a residual
    // connection in one pass); with a `leakySlope` it goes through a leaky ReLU of that slope.
    bool accumulate = false;
    std::optional<float> leakySlope{};
    Layout layout = Layout::channelsFirst;
};

// One-dimensional convolution: weights [out, in / groups, kernel] (output-input-width), bias `out` values or none.
// Output length ⌊(length + padLeft + padRight − dilation · (kernel − 1) − 1) / stride⌋ + 1.
class Conv1d {
public:
    Conv1d(const ConvParams& params, std::vector<float> weights, std::span<const float> bias);
    ~Conv1d();
    Conv1d(Conv1d&&) noexcept;
    Conv1d& operator=(Conv1d&&) noexcept;

    const ConvParams& params() const;
    // Zero or less when the input is too short.
    int64_t outputLength(int64_t length) const;
    // Creates the primitive for this size ahead of the first run (see Linear::prepare).
    void prepare(int64_t batch, int64_t length);
    // src holds batch × in × length values, dst batch × out × outputLength(length), in the params' layout.
    void run(const float* src, float* dst, int64_t batch, int64_t length);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One-dimensional transposed convolution (one group, no dilation): weights [in, out, kernel] (input channels
// first), bias `out` values or none. Output length (length − 1) · stride − padLeft − padRight + kernel.
class ConvTranspose1d {
public:
    ConvTranspose1d(const ConvParams& params, std::vector<float> weights, std::span<const float> bias);
    ~ConvTranspose1d();
    ConvTranspose1d(ConvTranspose1d&&) noexcept;
    ConvTranspose1d& operator=(ConvTranspose1d&&) noexcept;

    const ConvParams& params() const;
    int64_t outputLength(int64_t length) const;
    void prepare(int64_t batch, int64_t length);
    void run(const float* src, float* dst, int64_t batch, int64_t length);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The instruction set oneDNN dispatches to on this machine, for benchmark reports ("avx512_core", "avx2", …).
const char* isaName();

}  // namespace vantorelle::cpu
