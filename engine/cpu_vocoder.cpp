#include "engine/cpu_vocoder.h"

#include <algorithm>
#include <string>

#include "engine/cpu/dnnl_ops.h"
#include "engine/cpu/elementwise.h"
#include "engine/huge_pages.h"
#include "engine/resource_locations.h"
#include "engine/upsampling_stages.h"

namespace vantorelle {

namespace {

TensorArchive readBundleArchive() {
    const auto json = bundleResourceURL("vocoder_weights", "json");
    if (!json) throw MLStageError::artifactMissing("vocoder_weights");
    const auto bin = bundleResourceURL("vocoder_weights", "bin");
    if (!bin) throw MLStageError::artifactMissing("vocoder_weights");
    return TensorArchive(*json, *bin);
}

cpu::Conv1d conv(const TensorArchive& a, const std::string& name, int64_t out, int64_t in, int64_t kernel) {
    return archiveConv(a, name, {.out = out, .in = in, .kernel = kernel});
}

}  // namespace

// The network on the processor. Signals are [length, channels] row-major (channels last), the layout oneDNN's
// fastest convolution kernels read directly; the projection's [frames, 512] output already is one.
struct CpuVocoder::Net {
    std::optional<cpu::Linear> pre;
    std::optional<cpu::Conv1d> convPre, convPost;
    std::optional<UpsamplingStages> stages;
};

CpuVocoder::CpuVocoder() : CpuVocoder(readBundleArchive()) {}

CpuVocoder::CpuVocoder(TensorArchive archive) : archive_(std::move(archive)) {
    build();
}

CpuVocoder::~CpuVocoder() = default;

void CpuVocoder::build() {
    net_.reset();
    frameCounts_.clear();
    for (auto& s : scratch_) s = {};
    try {
        const TensorArchive& a = archive_;
        auto net = std::make_unique<Net>();
        const int64_t c0 = stageChannels[0];
        std::vector<float> preW = archiveTensor(a, "pre.linear.weight", c0 * kFrameDim);
        net->pre.emplace(std::move(preW), archiveTensor(a, "pre.linear.bias", c0), c0, kFrameDim);
        net->convPre.emplace(conv(a, "conv_pre", c0, c0, 7));
        net->stages.emplace(
            a, UpsamplingStages::Shape{upRates, upKernels, upPads, stageChannels, resKernels, resDilations},
            UpsamplingStages::Naming{.up = [](size_t i) { return "up" + std::to_string(i); },
                                     .res =
                                         [](size_t i, size_t j, size_t k, bool second) {
                                             return "res" + std::to_string(i) + "_" + std::to_string(j) +
                                                    (second ? ".convs2_" : ".convs1_") + std::to_string(k);
                                         }});
        net->convPost.emplace(conv(a, "conv_post", 1, stageChannels[4], 7));
        net_ = std::move(net);
        weightError_.reset();
    } catch (const MLStageError& e) {
        weightError_ = e;
    }
}

std::vector<float> CpuVocoder::vocode(const Frames& frames) {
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
        const auto size = static_cast<size_t>(std::max<int64_t>(net.stages->valuesPerStep(), kFrameDim) * n);
        for (auto& s : scratch_)
            if (s.size() < size) s = zeroedLargeVector<float>(size);
        float* x = scratch_[0].data();   // the running signal
        float* up = scratch_[1].data();  // a stage's upsampled signal
        float* r = scratch_[2].data();   // one residual block's signal
        float* t1 = scratch_[3].data();  // inside a residual pair
        float* t2 = scratch_[4].data();
        float* sum = scratch_[5].data();  // the blocks' sum

        for (int64_t i = 0; i < n; ++i) std::copy(frames[i].begin(), frames[i].end(), up + i * kFrameDim);
        const int64_t channels = stageChannels[4];
        net.pre->run(cpu::ConstMatrixView(up, n, kFrameDim), cpu::MatrixView(t1, n, stageChannels[0]));
        net.convPre->run(t1, x, 1, n);
        int64_t length = n;
        net.stages->run(x, sum, up, r, t1, t2, length);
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
