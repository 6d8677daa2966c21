#include "engine/upsampling_stages.h"

#include <algorithm>
#include <utility>

#include "engine/cpu/compute_pool.h"
#include "engine/huge_pages.h"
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

void MarginedSignal::reserve(int64_t values) {
    if (static_cast<int64_t>(buffer_.size()) >= values) return;
    buffer_ = zeroedLargeVector<float>(static_cast<size_t>(values));
    channels_ = 0;
    length_ = 0;
}

float* MarginedSignal::shape(int64_t channels, int64_t length) {
    reserve(valuesFor(channels, length));
    channels_ = channels;
    length_ = length;
    float* at = data();
    std::fill(at - margin * channels, at, 0.0f);
    std::fill(at + length * channels, at + (length + margin) * channels, 0.0f);
    return at;
}

namespace {

// f(begin, end) over [0, n) in a few contiguous bands per pool thread when n is large enough to be worth it.
template <class F>
void forBands(int64_t n, F f) {
    constexpr int64_t kParallelMin = 1 << 16;
    cpu::ComputePool& pool = cpu::ComputePool::shared();
    const int64_t bands = n < kParallelMin ? 1 : 4 * static_cast<int64_t>(pool.threads());
    pool.parallelFor(bands, [&](int64_t b) { f(n * b / bands, n * (b + 1) / bands); });
}

float leaky(float v, float slope) {
    return v >= 0.0f ? v : slope * v;
}

}  // namespace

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
        if (stage.up.outputLength(1) != shape.rates[i] || stage.up.marginBefore() > MarginedSignal::margin ||
            stage.up.marginAfter() > MarginedSignal::margin)
            throw MLStageError::badArtifact("upsampling stage " + std::to_string(i) + " does not keep its rate");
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

int64_t UpsamplingStages::outputLength(int64_t length) const {
    for (const int64_t rate : shape_.rates) length *= rate;
    return length;
}

void UpsamplingStages::prepare(Signals& s, int64_t length) {
    int64_t most = MarginedSignal::valuesFor(shape_.channels[0], length);
    for (size_t i = 0; i < 4; ++i) {
        Stage& stage = stages_[i];
        stage.up.prepare(1, length);
        length *= shape_.rates[i];
        most = std::max(most, MarginedSignal::valuesFor(shape_.channels[i + 1], length));
        for (auto& block : stage.blocks)
            for (ResPair& pair : block) {
                pair.dilated.prepare(1, length);
                pair.plain.prepare(1, length);
            }
    }
    for (MarginedSignal* m : {&s.x, &s.up, &s.r, &s.t1, &s.t2, &s.sum}) m->reserve(most);
}

void UpsamplingStages::run(Signals& s, int64_t length, float finalSlope) {
    forBands(length * shape_.channels[0], [x = s.x.data()](int64_t b, int64_t e) {
        for (int64_t q = b; q < e; ++q) x[q] = leaky(x[q], 0.1f);
    });
    for (size_t i = 0; i < 4; ++i) {
        Stage& stage = stages_[i];
        const int64_t channels = shape_.channels[i + 1], upLength = length * shape_.rates[i];
        float* up = s.up.shape(channels, upLength);
        float* r = s.r.shape(channels, upLength);
        float* t1 = s.t1.shape(channels, upLength);
        float* t2 = s.t2.shape(channels, upLength);
        float* sum = s.sum.shape(channels, upLength);
        // Element-wise steps run on each tile's rows as soon as its kernel is done, while they are in cache: no pass
        // over the whole signal, and no wait between them.
        const auto rows = [channels](int64_t first, int64_t count, auto f) {
            for (int64_t q = first * channels, end = (first + count) * channels; q < end; ++q) f(q);
        };
        // Block 0 builds in the sum itself, blocks 1 and 2 in r; a block's first pair reads the leaky ReLU of the
        // upsampled signal from t1, as the later pairs read that of the block's running signal.
        stage.up.runInMargins(s.x.data(), up, length, [&](int64_t first, int64_t count) {
            rows(first, count, [&](int64_t q) {
                sum[q] = up[q];
                r[q] = up[q];
                t1[q] = leaky(up[q], 0.1f);
            });
        });
        length = upLength;
        // The stage's input is consumed: x takes its output.
        float* x = s.x.shape(channels, length);
        const float slope = i + 1 < 4 ? 0.1f : finalSlope;
        for (size_t j = 0; j < 3; ++j) {
            float* acc = j == 0 ? sum : r;
            for (size_t k = 0; k < 3; ++k) {
                ResPair& pair = stage.blocks[j][k];
                pair.dilated.runInMargins(t1, t2, length);  // leaky ReLU fused
                // acc += the plain convolution; then, row by row, what the next convolution reads.
                pair.plain.runInMargins(t2, acc, length, [&](int64_t first, int64_t count) {
                    if (k < 2) {
                        rows(first, count, [&](int64_t q) { t1[q] = leaky(acc[q], 0.1f); });
                    } else if (j == 0) {
                        rows(first, count, [&](int64_t q) { t1[q] = leaky(up[q], 0.1f); });
                    } else if (j == 1) {
                        rows(first, count, [&](int64_t q) {
                            sum[q] += r[q];
                            r[q] = up[q];
                            t1[q] = leaky(up[q], 0.1f);
                        });
                    } else {
                        // The blocks' mean, through the next stage's leaky ReLU (or the caller's), is the output.
                        rows(first, count, [&](int64_t q) { x[q] = leaky((sum[q] + r[q]) * (1.0f / 3.0f), slope); });
                    }
                });
            }
        }
    }
}

}  // namespace vantorelle
