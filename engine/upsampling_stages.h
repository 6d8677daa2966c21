#pragma once

// The upsampling stack shared by the native vocoder and the FreeVC decoder: four stages, each a leaky ReLU (0.1), a
// transposed convolution and three parallel dilated residual blocks whose outputs are averaged. Only the tensor names
// and the strides differ between the two networks. Engine-internal: it exposes the processor ops.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/cpu/dnnl_ops.h"
#include "engine/tensor_archive.h"

namespace vantorelle {

// The stored values of a tensor, which must number exactly `count`: a stored [512, 512, 7] serves as [512, 512, 1, 7],
// but a count that differs would have a kernel read past the values. Throws MLStageError::badArtifact otherwise, or
// the archive's error for a missing tensor.
std::vector<float> archiveTensor(const TensorArchive& archive, const std::string& name, int64_t count);

// A channels-last convolution over "<name>.weight" [out, in, 1, kernel] and, with `bias`, "<name>.bias", padded by
// `pad` at both ends (by default dilation · (kernel − 1) / 2, which keeps the length).
struct ArchiveConv {
    int64_t out = 0;
    int64_t in = 0;
    int64_t kernel = 1;
    int64_t dilation = 1;
    std::optional<int64_t> pad{};
    bool bias = true;
    bool accumulate = false;
    std::optional<float> leakySlope{};
};
cpu::Conv1d archiveConv(const TensorArchive& archive, const std::string& name, const ArchiveConv& c);

// A channels-last signal between margins of zeros, in one buffer that keeps its memory from call to call: the
// convolutions read their padding from the margins (Conv1d::runInMargins), so no signal is copied to be padded. Every
// op writes the interior only, so the margins stay zero until the buffer is laid out for another shape.
class MarginedSignal {
public:
    // Wider than any padding of the two networks (25 steps, the dilated convolutions of kernel 11).
    static constexpr int64_t margin = 32;
    static int64_t valuesFor(int64_t channels, int64_t length) { return (length + 2 * margin) * channels; }

    // Lays the buffer out as `length` steps of `channels` and zeroes both margins; grows it when it is too small.
    // The interior keeps whatever it held.
    float* shape(int64_t channels, int64_t length);
    // Makes room for `values` now (first touches of fresh memory are slow; better before the stream starts).
    void reserve(int64_t values);
    float* data() { return buffer_.data() + margin * channels_; }
    int64_t channels() const { return channels_; }
    int64_t length() const { return length_; }

private:
    std::vector<float> buffer_;
    int64_t channels_ = 0;
    int64_t length_ = 0;
};

class UpsamplingStages {
public:
    struct Shape {
        std::array<int64_t, 4> rates;
        std::array<int64_t, 4> kernels;
        std::array<int64_t, 4> pads;
        std::array<int64_t, 5> channels;
        std::array<int64_t, 3> resKernels;
        std::array<int64_t, 3> resDilations;
    };
    struct Naming {
        // The transposed convolution of stage i.
        std::function<std::string(size_t stage)> up;
        // Residual block j of stage i, its pair k: the dilated convolution (second = false) or the plain one.
        std::function<std::string(size_t stage, size_t block, size_t pair, bool second)> res;
    };
    // The signals the stages run on, kept by the caller from call to call: the input and output, the three blocks'
    // running signals, the leaky ReLU of the upsampled signal and two for inside a block.
    struct Signals {
        MarginedSignal x, sum, r, r2, lu, t1, t2;
    };

    // Throws the archive's errors and MLStageError::badArtifact for a tensor of another size.
    UpsamplingStages(const TensorArchive& archive, const Shape& shape, const Naming& naming);

    // The output length for `length` input steps.
    int64_t outputLength(int64_t length) const;
    // Makes every op's kernels for inputs of about `length` steps and room in `signals` for them.
    void prepare(Signals& signals, int64_t length);
    // Runs the stages on signals.x ([length, channels[0]], channels last): the result, through a leaky ReLU of
    // `finalSlope`, is left in signals.x ([outputLength(length), channels[4]]). Only its steps from `from` on are
    // computed, the same to the bit as in a whole run: every op works on the stretch those steps depend on (their
    // inputs' steps from inputFrom(from) on), and the steps before it hold whatever the buffers held.
    void run(Signals& signals, int64_t length, float finalSlope, int64_t from = 0);
    // The first input step that output steps from `from` on depend on.
    int64_t inputFrom(int64_t from) const;

private:
    struct ResPair {
        cpu::Conv1d dilated, plain;
    };
    struct Stage {
        cpu::ConvTranspose1d up;
        std::vector<ResPair> blocks[3];
    };
    // How far before a block's output its pair k reads, through the pairs after it: a pair's plain convolution reads
    // (kernel − 1) / 2 steps back, its dilated one dilation times as many.
    int64_t pairReach(size_t block, size_t pair) const;
    // Steps before the stage's output its upsampled signal is needed from (the widest block's reach).
    int64_t stageReach() const;
    // Output step `from` of stage i as the first input step of that stage it depends on.
    int64_t stageInputFrom(size_t stage, int64_t from) const;
    Shape shape_;
    std::vector<Stage> stages_;
};

}  // namespace vantorelle
