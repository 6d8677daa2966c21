#include "engine/metal_vocoder.h"

#include <algorithm>
#include <string>

#include "engine/cpu/dnnl_ops.h"
#include "engine/cpu/elementwise.h"
#include "engine/huge_pages.h"
#include "engine/resource_locations.h"

namespace vantorelle {

namespace {

TensorArchive readBundleArchive() {
    const auto json = bundleResourceURL("vocoder_weights", "json");
    if (!json) throw MLStageError::artifactMissing("vocoder_weights");
    const auto bin = bundleResourceURL("vocoder_weights", "bin");
    if (!bin) throw MLStageError::artifactMissing("vocoder_weights");
    return TensorArchive(*json, *bin);
}

// The stored values of a tensor, which must number exactly as many as the shape the network gives it: a stored
// [512, 512, 7] serves as [512, 512, 1, 7], but a count that differs would have a kernel read past the values.
std::vector<float> tensor(const TensorArchive& a, const std::string& name, int64_t count) {
    std::vector<float> v = a.floats(name);
    if (static_cast<int64_t>(v.size()) != count)
        throw MLStageError::badArtifact(name + " holds " + std::to_string(v.size()) + " values, expected " +
                                        std::to_string(count));
    return v;
}

cpu::Conv1d conv(const TensorArchive& a, const std::string& name, int64_t out, int64_t in, int64_t kernel,
                 int64_t dilation, bool accumulate = false, std::optional<float> leakySlope = std::nullopt) {
    const int64_t pad = dilation * (kernel - 1) / 2;
    std::vector<float> w = tensor(a, name + ".weight", out * in * kernel);
    const std::vector<float> b = tensor(a, name + ".bias", out);
    return cpu::Conv1d({.in = in,
                        .out = out,
                        .kernel = kernel,
                        .dilation = dilation,
                        .padLeft = pad,
                        .padRight = pad,
                        .accumulate = accumulate,
                        .leakySlope = leakySlope,
                        .layout = cpu::Layout::channelsLast},
                       std::move(w), b);
}

// dst = leaky ReLU of src with slope 0.1, split over threads the way oneDNN splits its kernels, so that each thread
// mostly reads what its own core just wrote.
void leakyInto(const float* src, float* dst, int64_t n) {
#pragma omp parallel for schedule(static)
    for (int64_t q = 0; q < n; ++q) dst[q] = src[q] >= 0.0f ? src[q] : 0.1f * src[q];
}

}  // namespace

// The network on the processor. Signals are [length, channels] row-major (channels last), the layout oneDNN's
// fastest convolution kernels read directly; the projection's [frames, 512] output already is one.
struct MetalVocoder::Net {
    struct ResPair {
        cpu::Conv1d dilated, plain;
    };
    struct Stage {
        cpu::ConvTranspose1d up;
        std::vector<ResPair> blocks[3];
    };

    std::optional<cpu::Linear> pre;
    std::optional<cpu::Conv1d> convPre, convPost;
    std::vector<Stage> stages;
};

MetalVocoder::MetalVocoder() : MetalVocoder(readBundleArchive()) {}

MetalVocoder::MetalVocoder(TensorArchive archive) : archive_(std::move(archive)) {
    build();
}

MetalVocoder::~MetalVocoder() = default;

void MetalVocoder::build() {
    net_.reset();
    frameCounts_.clear();
    for (auto& s : scratch_) s = {};
    try {
        const TensorArchive& a = archive_;
        auto net = std::make_unique<Net>();
        const int64_t c0 = stageChannels[0];
        std::vector<float> preW = tensor(a, "pre.linear.weight", c0 * kFrameDim);
        net->pre.emplace(std::move(preW), tensor(a, "pre.linear.bias", c0), c0, kFrameDim);
        net->convPre.emplace(conv(a, "conv_pre", c0, c0, 7, 1));
        for (size_t i = 0; i < 4; ++i) {
            const int64_t in = stageChannels[i], out = stageChannels[i + 1];
            const std::string up = "up" + std::to_string(i);
            std::vector<float> w = tensor(a, up + ".weight", in * out * upKernels[i]);
            const std::vector<float> b = tensor(a, up + ".bias", out);
            Net::Stage stage{cpu::ConvTranspose1d({.in = in,
                                                   .out = out,
                                                   .kernel = upKernels[i],
                                                   .stride = upRates[i],
                                                   .padLeft = upPads[i],
                                                   .padRight = upPads[i],
                                                   .layout = cpu::Layout::channelsLast},
                                                  std::move(w), b),
                             {}};
            for (size_t j = 0; j < 3; ++j) {
                const std::string res = "res" + std::to_string(i) + "_" + std::to_string(j) + ".";
                for (size_t k = 0; k < 3; ++k) {
                    const std::string kk = std::to_string(k);
                    // The leaky ReLU between the pair and the residual addition run inside the convolutions.
                    stage.blocks[j].push_back(
                        {conv(a, res + "convs1_" + kk, out, out, resKernels[j], resDilations[k], false, 0.1f),
                         conv(a, res + "convs2_" + kk, out, out, resKernels[j], 1, true)});
                }
            }
            net->stages.push_back(std::move(stage));
        }
        net->convPost.emplace(conv(a, "conv_post", 1, stageChannels[4], 7, 1));
        net_ = std::move(net);
        weightError_.reset();
    } catch (const MLStageError& e) {
        weightError_ = e;
    }
}

std::vector<float> MetalVocoder::vocode(const Frames& frames) {
    const auto n = static_cast<int64_t>(frames.size());
    if (n == 0 || !net_) return {};
    // A frame of another width would make the projection read past its row: nothing is vocoded.
    for (const Frame& f : frames)
        if (f.size() != static_cast<size_t>(kFrameDim)) return {};
    try {
        if (std::find(frameCounts_.begin(), frameCounts_.end(), n) == frameCounts_.end()) {
            // Every count keeps a primitive in each op and scratch to its size; past a few counts, start afresh so
            // that a caller passing ever new counts cannot grow memory without end.
            if (frameCounts_.size() >= maxFrameCounts) build();
            if (!net_) return {};
            frameCounts_.push_back(n);
        }
        Net& net = *net_;
        // The largest signal of the run is stage 1's to stage 3's output: 10240 values per frame.
        const auto size = static_cast<size_t>(std::max<int64_t>(10240, kFrameDim) * n);
        for (auto& s : scratch_)
            if (s.size() < size) s = zeroedLargeVector<float>(size);
        float* x = scratch_[0].data();   // the running signal
        float* up = scratch_[1].data();  // a stage's upsampled signal
        float* r = scratch_[2].data();   // one residual block's signal
        float* t1 = scratch_[3].data();  // inside a residual pair
        float* t2 = scratch_[4].data();
        float* sum = scratch_[5].data();  // the blocks' sum

        for (int64_t i = 0; i < n; ++i) std::copy(frames[i].begin(), frames[i].end(), up + i * kFrameDim);
        int64_t channels = stageChannels[0];
        net.pre->run(cpu::ConstMatrixView(up, n, kFrameDim), cpu::MatrixView(t1, n, channels));
        net.convPre->run(t1, x, 1, n);
        int64_t length = n;

        for (size_t i = 0; i < 4; ++i) {
            Net::Stage& stage = net.stages[i];
            cpu::leakyRelu(cpu::MatrixView(x, length, channels), 0.1f);
            const int64_t upLength = stage.up.outputLength(length);
            stage.up.run(x, up, 1, length);
            length = upLength;
            channels = stageChannels[i + 1];
            const int64_t values = length * channels;
            const cpu::MatrixView upView(up, length, channels), rView(r, length, channels);
            const cpu::MatrixView sumView(sum, length, channels);
            // Every block's first pair reads the same leaky ReLU of the upsampled signal; it goes where the stage's
            // input was, which the upsampling has consumed.
            float* leakyUp = x;
            leakyInto(up, leakyUp, values);
            for (size_t j = 0; j < 3; ++j) {
                cpu::copy(upView, rView);
                for (size_t k = 0; k < 3; ++k) {
                    Net::ResPair& pair = stage.blocks[j][k];
                    const float* in = leakyUp;
                    if (k > 0) {
                        leakyInto(r, t1, values);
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
        cpu::leakyRelu(cpu::MatrixView(x, length, channels), 0.01f);
        std::vector<float> out(static_cast<size_t>(length));
        net.convPost->run(x, out.data(), 1, length);
        cpu::tanh(cpu::MatrixView(out.data(), 1, length));
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace vantorelle
