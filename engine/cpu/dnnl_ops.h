#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/cpu/compute_pool.h"
#include "engine/cpu/tensor_view.h"

namespace vantorelle::cpu {

// The heavy ops, backed by oneDNN. Each op is cut into tiles of a fixed shape (stretches of time for convolutions,
// blocks of rows and output columns for products) that the compute pool's threads take one at a time; every tile runs
// one oneDNN kernel made for a single thread. So an op holds one kernel per tile shape, made once, whatever lengths it
// later runs at: no size ever costs a kernel build on the streaming path, and its memory does not grow with the length
// or shrink with the thread count. The tile shape is fixed by the first prepare() (or run()) from that length and the
// pool's thread count. Convolutions read their padding from zero margins around the signal rather than asking oneDNN
// to pad: its direct AVX2 kernels refuse most padded shapes and fall back to an im2col product that is half as fast and
// keeps a scratch copy of the signal per thread.
//
// Each object holds its weights (pass them by move: the values are taken over and reordered once into the layout its
// kernels read). An object serves one thread at a time; it may be prepared on one thread and run on another. Failures
// inside oneDNN surface as exceptions (dnnl::error): callers on the streaming path catch them at their boundary.

// Called on the thread that ran a tile, right after it: output steps [first, first + count) are final and still in
// that core's cache. Models fold their element-wise steps in here instead of passing over the signal again.
using TileDone = FunctionRef<void(int64_t first, int64_t count)>;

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
    // Fixes the tile shape for runs of about this many rows and makes the kernels, so the values handed over are
    // released at once. Later runs may have any number of rows.
    void prepare(int64_t rows);
    // x is rows × in, y rows × out; they must not overlap.
    void run(ConstMatrixView x, MatrixView y);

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
    // Output steps per tile; 0 lets the first prepare() choose. A grouped convolution with large weights wants whole
    // signals per tile, so every tile reads its group's weights once.
    int64_t tile = 0;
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
    // Fixes the tile shape for inputs of about this length and makes the kernel (see Linear::prepare).
    void prepare(int64_t batch, int64_t length);
    // src holds batch × in × length values, dst batch × out × outputLength(length), in the params' layout. Padding is
    // staged through a copy of the input; models keep margins instead and call runInMargins().
    void run(const float* src, float* dst, int64_t batch, int64_t length);
    // Channels last, one signal, one group: `outLength` steps into dst, reading src steps from −padLeft to
    // (outLength − 1) · stride + (kernel − 1) · dilation − padLeft. The caller keeps zeros in those steps outside its
    // signal (or the signal's own values, to compute a stretch of a longer one). Nothing is copied.
    void runInMargins(const float* src, float* dst, int64_t outLength);
    void runInMargins(const float* src, float* dst, int64_t outLength, TileDone done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One-dimensional transposed convolution (one group, no dilation): weights [in, out, kernel] (input channels
// first), bias `out` values or none. Output length (length − 1) · stride − padLeft − padRight + kernel. It runs as an
// ordinary convolution with stride · out channels: output step q · stride + r is channel block r of step q, which reads
// the few input steps around q, so it tiles over time like any convolution (oneDNN's own kernel does not).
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
    // Steps of zeros runInMargins() reads before and after the input.
    int64_t marginBefore() const;
    int64_t marginAfter() const;
    // Channels last, one signal, and an output of exactly stride · length steps (kernel − padLeft − padRight equal to
    // the stride, as in the models): reads src steps −marginBefore() … length − 1 + marginAfter(), copies nothing.
    // `done` learns of output steps.
    void runInMargins(const float* src, float* dst, int64_t length);
    void runInMargins(const float* src, float* dst, int64_t length, TileDone done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How many kernels the ops of this process have made so far. Making one is the costly step (milliseconds); a model
// that makes none after it was prepared never stalls a stream on one.
uint64_t kernelsMade();

// The instruction set oneDNN dispatches to on this machine, for benchmark reports ("avx512_core", "avx2", …).
const char* isaName();

}  // namespace vantorelle::cpu
