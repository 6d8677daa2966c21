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

// dst = leaky ReLU of src, threaded.
void leakyInto(const float* src, float* dst, int64_t n, float slope);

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
    // Throws the archive's errors and MLStageError::badArtifact for a tensor of another size.
    UpsamplingStages(const TensorArchive& archive, const Shape& shape, const Naming& naming);

    // The largest number of values any signal of the stack holds, per input step.
    int64_t valuesPerStep() const;
    // Runs the stages on x ([length, channels[0]], channels last). Every buffer holds valuesPerStep() · length
    // values; x and sum are swapped as the signal moves, so the result ([length', channels[4]]) is in x. `length`
    // becomes the output length.
    void run(float*& x, float*& sum, float* up, float* r, float* t1, float* t2, int64_t& length);

private:
    struct ResPair {
        cpu::Conv1d dilated, plain;
    };
    struct Stage {
        cpu::ConvTranspose1d up;
        std::vector<ResPair> blocks[3];
    };
    Shape shape_;
    std::vector<Stage> stages_;
};

}  // namespace vantorelle
