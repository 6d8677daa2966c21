#include "engine/upsampling_stages.h"

#include <algorithm>
#include <utility>

#include "engine/cpu/elementwise.h"
#include "engine/ml_stage_error.h"

namespace vantorelle {

std::vector<float> archiveTensor(const TensorArchive& archive, const std::string& name, int64_t count) {
    std::vector<float> v = archive.floats(name);
    if (static_cast<int64_t>(v.size()) != count)
        throw MLStageError::badArtifact(name + " holds " + std::to_string(v.size()) + " values, expected " +
                                        std::to_string(count));
    return v;
}

cpu::Conv1d archiveConv(const TensorArchive& archive, const std::string& name, const ArchiveConv& c) {
    const int64_t pad = c.pad.value_or(c.dilation * (c.kernel - 1) / 2);
    std::vector<float> w = archiveTensor(archive, name + ".weight", c.out * c.in * c.kernel);
    std::vector<float> b;
    if (c.bias) b = archiveTensor(archive, name + ".bias", c.out);
    return cpu::Conv1d({.in = c.in,
                        .out = c.out,
                        .kernel = c.kernel,
                        .dilation = c.dilation,
                        .padLeft = pad,
                        .padRight = pad,
                        .accumulate = c.accumulate,
                        .leakySlope = c.leakySlope,
                        .layout = cpu::Layout::channelsLast},
                       std::move(w), b);
}

// Split over threads the way oneDNN splits its kernels, so that each thread mostly reads what its own core just
// wrote.
void leakyInto(const float* src, float* dst, int64_t n, float slope) {
#pragma omp parallel for schedule(static)
    for (int64_t q = 0; q < n; ++q) dst[q] = src[q] >= 0.0f ? src[q] : slope * src[q];
}

UpsamplingStages::UpsamplingStages(const TensorArchive& a, const Shape& shape, const Naming& naming) : shape_(shape) {
    for (size_t i = 0; i < 4; ++i) {
        const int64_t in = shape.channels[i], out = shape.channels[i + 1];
        const std::string up = naming.up(i);
        std::vector<float> w = archiveTensor(a, up + ".weight", in * out * shape.kernels[i]);
        const std::vector<float> b = archiveTensor(a, up + ".bias", out);
        Stage stage{cpu::ConvTranspose1d({.in = in,
                                          .out = out,
                                          .kernel = shape.kernels[i],
                                          .stride = shape.rates[i],
                                          .padLeft = shape.pads[i],
                                          .padRight = shape.pads[i],
                                          .layout = cpu::Layout::channelsLast},
                                         std::move(w), b),
                    {}};
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 3; ++k) {
                const int64_t kernel = shape.resKernels[j];
                // The leaky ReLU between the pair and the residual addition run inside the convolutions.
                stage.blocks[j].push_back({archiveConv(a, naming.res(i, j, k, false),
                                                       {.out = out,
                                                        .in = out,
                                                        .kernel = kernel,
                                                        .dilation = shape.resDilations[k],
                                                        .leakySlope = 0.1f}),
                                           archiveConv(a, naming.res(i, j, k, true),
                                                       {.out = out, .in = out, .kernel = kernel, .accumulate = true})});
            }
        stages_.push_back(std::move(stage));
    }
}

int64_t UpsamplingStages::valuesPerStep() const {
    int64_t most = shape_.channels[0], factor = 1;
    for (size_t i = 0; i < 4; ++i) {
        factor *= shape_.rates[i];
        most = std::max(most, factor * shape_.channels[i + 1]);
    }
    // A transposed convolution may give a few more samples than rate · length before its padding is cut.
    return most + shape_.channels[0];
}

void UpsamplingStages::run(float*& x, float*& sum, float* up, float* r, float* t1, float* t2, int64_t& length) {
    int64_t channels = shape_.channels[0];
    for (size_t i = 0; i < 4; ++i) {
        Stage& stage = stages_[i];
        cpu::leakyRelu(cpu::MatrixView(x, length, channels), 0.1f);
        const int64_t upLength = stage.up.outputLength(length);
        stage.up.run(x, up, 1, length);
        length = upLength;
        channels = shape_.channels[i + 1];
        const int64_t values = length * channels;
        const cpu::MatrixView upView(up, length, channels), rView(r, length, channels);
        const cpu::MatrixView sumView(sum, length, channels);
        // Every block's first pair reads the same leaky ReLU of the upsampled signal; it goes where the stage's
        // input was, which the upsampling has consumed.
        float* leakyUp = x;
        leakyInto(up, leakyUp, values, 0.1f);
        for (size_t j = 0; j < 3; ++j) {
            cpu::copy(upView, rView);
            for (size_t k = 0; k < 3; ++k) {
                ResPair& pair = stage.blocks[j][k];
                const float* in = leakyUp;
                if (k > 0) {
                    leakyInto(r, t1, values, 0.1f);
                    in = t1;
                }
                pair.dilated.run(in, t2, 1, length);  // leaky ReLU fused
                pair.plain.run(t2, r, 1, length);     // r += its result
            }
            if (j == 0)
                cpu::copy(rView, sumView);
            else
                cpu::add(rView, sumView);
        }
        cpu::scale(sumView, 1.0f / 3.0f);
        std::swap(x, sum);
    }
}

}  // namespace vantorelle
