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
    // Kept between calls, grown to the largest count seen: fresh memory costs a page fault per 4 KiB.
    std::vector<float> frames;
    UpsamplingStages::Signals signals;
};

CpuVocoder::CpuVocoder() : CpuVocoder(readBundleArchive()) {}

CpuVocoder::CpuVocoder(TensorArchive archive) {
    try {
        const TensorArchive& a = archive;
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
        // Every kernel now, on the loading thread: none is made while audio streams.
        net->pre->prepare(steadyFrames);
        net->convPre->prepare(1, steadyFrames);
        net->stages->prepare(net->signals, steadyFrames);
        net->convPost->prepare(1, net->stages->outputLength(steadyFrames));
        net->frames = zeroedLargeVector<float>(static_cast<size_t>(steadyFrames * kFrameDim));
        net_ = std::move(net);
    } catch (const MLStageError& e) {
        weightError_ = e;
    }
}

CpuVocoder::~CpuVocoder() = default;

std::vector<float> CpuVocoder::vocode(const Frames& frames) {
    return vocodeFrom(frames, 0);
}

std::vector<float> CpuVocoder::vocodeFrom(const Frames& frames, int64_t from) {
    const auto n = static_cast<int64_t>(frames.size());
    const int64_t length = n * kHopSamples;
    if (n == 0 || !net_ || from < 0 || from >= length) return {};
    // A frame of another width would make the projection read past its row: nothing is vocoded.
    for (const Frame& f : frames)
        if (f.size() != static_cast<size_t>(kFrameDim)) return {};
    try {
        Net& net = *net_;
        const int64_t c0 = stageChannels[0];
        if (net.frames.size() < static_cast<size_t>(n * kFrameDim))
            net.frames.resize(static_cast<size_t>(n * kFrameDim));
        for (int64_t i = 0; i < n; ++i)
            std::copy(frames[i].begin(), frames[i].end(), net.frames.begin() + i * kFrameDim);
        UpsamplingStages::Signals& s = net.signals;
        // The last convolution reads 3 samples back; the stages compute what those depend on.
        const int64_t stagesFrom = std::max<int64_t>(0, from - 3), first = net.stages->inputFrom(stagesFrom);
        float* projected = s.t1.shape(c0, n);
        net.pre->run(cpu::ConstMatrixView(net.frames.data(), n, kFrameDim), cpu::MatrixView(projected, n, c0));
        net.convPre->runInMargins(projected + first * c0, s.x.shape(c0, n) + first * c0, n - first);
        net.stages->run(s, n, 0.01f, stagesFrom);
        std::vector<float> out(static_cast<size_t>(length - from));
        net.convPost->runInMargins(s.x.data() + from * stageChannels[4], out.data(), length - from);
        cpu::tanh(cpu::MatrixView(out.data(), 1, static_cast<int64_t>(out.size())));
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace vantorelle
