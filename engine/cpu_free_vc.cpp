#include "engine/cpu_free_vc.h"

#include <algorithm>
#include <string>

#include "engine/cpu/dnnl_ops.h"
#include "engine/cpu/elementwise.h"
#include "engine/resource_locations.h"
#include "engine/upsampling_stages.h"

namespace vantorelle {

namespace {

TensorArchive readBundleArchive() {
    const auto json = bundleResourceURL("freevc_weights", "json");
    if (!json) throw MLStageError::artifactMissing("freevc_weights");
    const auto bin = bundleResourceURL("freevc_weights", "bin");
    if (!bin) throw MLStageError::artifactMissing("freevc_weights");
    return TensorArchive(*json, *bin);
}

// A kernel-1 convolution is a product over the channels of every step: "<name>.weight" [out, in, 1, 1].
cpu::Linear pointwise(const TensorArchive& a, const std::string& name, int64_t out, int64_t in) {
    std::vector<float> w = archiveTensor(a, name + ".weight", out * in);
    return cpu::Linear(std::move(w), archiveTensor(a, name + ".bias", out), out, in);
}

// The speaker's contribution: one value per output channel, the same at every step.
std::vector<float> conditioning(cpu::Linear& layer, std::span<const float> speaker) {
    std::vector<float> c(static_cast<size_t>(layer.out()));
    layer.run(cpu::ConstMatrixView(speaker.data(), 1, static_cast<int64_t>(speaker.size())),
              cpu::MatrixView(c.data(), 1, layer.out()));
    return c;
}

}  // namespace

// A stack of gated layers over [length, H] (channels last); it gives the sum of the skip outputs, not its input.
struct WaveNet {
    std::vector<cpu::Conv1d> in;
    std::vector<cpu::Linear> resSkip;
    int64_t hidden = 0;

    WaveNet(const TensorArchive& a, const std::string& name, int64_t layers, int64_t h) : hidden(h) {
        for (int64_t i = 0; i < layers; ++i) {
            const std::string index = std::to_string(i);
            in.push_back(archiveConv(a, name + ".in_layers." + index, {.out = 2 * h, .in = h, .kernel = 5}));
            resSkip.push_back(pointwise(a, name + ".res_skip_layers." + index, i + 1 < layers ? 2 * h : h, h));
        }
    }

    // x is consumed; cond holds 2H values per layer or is empty.
    std::vector<float> run(std::vector<float>& x, int64_t length, std::span<const float> cond) {
        const int64_t h = hidden;
        std::vector<float> skip(static_cast<size_t>(length * h), 0.0f), a(static_cast<size_t>(length * 2 * h)),
            t(static_cast<size_t>(length * h)), rs(static_cast<size_t>(length * 2 * h));
        const cpu::MatrixView xView(x.data(), length, h), skipView(skip.data(), length, h);
        const cpu::MatrixView aView(a.data(), length, 2 * h), tView(t.data(), length, h);
        const auto layers = static_cast<int64_t>(in.size());
        for (int64_t i = 0; i < layers; ++i) {
            in[i].run(x.data(), a.data(), 1, length);
            if (!cond.empty()) cpu::addToRows(cond.subspan(static_cast<size_t>(2 * h * i), 2 * h), aView);
            const cpu::MatrixView first = aView.block(0, length, 0, h), second = aView.block(0, length, h, h);
            cpu::tanh(first);
            cpu::sigmoid(second);
            cpu::copy(first, tView);
            cpu::multiply(second, tView);
            if (i + 1 < layers) {
                const cpu::MatrixView rsView(rs.data(), length, 2 * h);
                resSkip[i].run(tView, rsView);
                cpu::add(rsView.block(0, length, 0, h), xView);
                cpu::add(rsView.block(0, length, h, h), skipView);
            } else {
                const cpu::MatrixView rsView(rs.data(), length, h);
                resSkip[i].run(tView, rsView);
                cpu::add(rsView, skipView);
            }
        }
        return skip;
    }
};

struct CpuFreeVC::Net {
    struct Coupling {
        cpu::Linear pre, cond, post;
        WaveNet enc;
    };
    std::optional<cpu::Linear> priorPre, priorProj, decCond;
    std::optional<WaveNet> priorEnc;
    std::vector<Coupling> flows;
    std::optional<cpu::Conv1d> convPre, convPost;
    std::optional<UpsamplingStages> stages;
    std::array<std::vector<float>, 6> scratch;
};

CpuFreeVC::CpuFreeVC() : CpuFreeVC(readBundleArchive()) {}

CpuFreeVC::CpuFreeVC(TensorArchive archive) : CpuFreeVC(std::move(archive), Config{}) {}

CpuFreeVC::CpuFreeVC(TensorArchive archive, Config config) : archive_(std::move(archive)), config_(config) {
    try {
        spare_ = buildNet(archive_, config_);
    } catch (const MLStageError& e) {
        weightError_ = e;
    }
}

std::unique_ptr<CpuFreeVC::Net> CpuFreeVC::buildNet(const TensorArchive& a, const Config& config) {
    {
        const Config& config_ = config;
        const int64_t h = config_.hidden, gin = config_.gin, c0 = config_.stageChannels[0];
        auto net = std::make_unique<Net>();
        net->priorPre.emplace(pointwise(a, "enc_p.pre", h, kFrameDim));
        net->priorEnc.emplace(a, "enc_p.enc", config_.priorLayers, h);
        net->priorProj.emplace(pointwise(a, "enc_p.proj", 2 * h, h));
        for (const int f : flowIndices) {
            const std::string name = "flow.flows." + std::to_string(f);
            net->flows.push_back({pointwise(a, name + ".pre", h, h / 2),
                                  pointwise(a, name + ".enc.cond_layer", 2 * h * config_.flowLayers, gin),
                                  pointwise(a, name + ".post", h / 2, h),
                                  WaveNet(a, name + ".enc", config_.flowLayers, h)});
        }
        net->convPre.emplace(archiveConv(a, "dec.conv_pre", {.out = c0, .in = h, .kernel = 7}));
        net->decCond.emplace(pointwise(a, "dec.cond", c0, gin));
        UpsamplingStages::Shape shape{upRates, upKernels, {}, config_.stageChannels, resKernels, resDilations};
        for (size_t i = 0; i < 4; ++i) shape.pads[i] = (upKernels[i] - upRates[i]) / 2;
        net->stages.emplace(a, shape,
                            UpsamplingStages::Naming{.up = [](size_t i) { return "dec.ups." + std::to_string(i); },
                                                     .res =
                                                         [](size_t i, size_t j, size_t k, bool second) {
                                                             return "dec.resblocks." + std::to_string(3 * i + j) +
                                                                    (second ? ".convs2." : ".convs1.") +
                                                                    std::to_string(k);
                                                         }});
        net->convPost.emplace(
            archiveConv(a, "dec.conv_post", {.out = 1, .in = config_.stageChannels[4], .kernel = 7, .bias = false}));
        return net;
    }
}

CpuFreeVC::Net& CpuFreeVC::netFor(int64_t frames) {
    if (weightError_) throw *weightError_;
    auto& slot = nets_[frames];
    if (!slot) {
        try {
            slot = spare_ ? std::move(spare_) : buildNet(archive_, config_);
        } catch (...) {
            nets_.erase(frames);
            throw;
        }
    }
    return *slot;
}

std::vector<int64_t> CpuFreeVC::frameCounts() const {
    std::vector<int64_t> counts;
    for (const auto& [count, net] : nets_) counts.push_back(count);
    return counts;
}

CpuFreeVC::~CpuFreeVC() = default;

std::vector<float> CpuFreeVC::prior(const Frames& content) {
    const auto n = static_cast<int64_t>(content.size());
    Net& net = netFor(n);
    const int64_t h = config_.hidden;
    std::vector<float> frames(static_cast<size_t>(n * kFrameDim));
    for (int64_t i = 0; i < n; ++i) std::copy(content[i].begin(), content[i].end(), frames.begin() + i * kFrameDim);
    std::vector<float> x(static_cast<size_t>(n * h));
    net.priorPre->run(cpu::ConstMatrixView(frames.data(), n, kFrameDim), cpu::MatrixView(x.data(), n, h));
    const std::vector<float> skip = net.priorEnc->run(x, n, {});
    std::vector<float> stats(static_cast<size_t>(n * 2 * h)), z(static_cast<size_t>(n * h));
    net.priorProj->run(cpu::ConstMatrixView(skip.data(), n, h), cpu::MatrixView(stats.data(), n, 2 * h));
    // The mean is the first half of the statistics; the spread goes unused, since nothing is sampled.
    cpu::copy(cpu::ConstMatrixView(stats.data(), n, h, 2 * h), cpu::MatrixView(z.data(), n, h));
    return z;
}

void CpuFreeVC::flow(std::vector<float>& z, int64_t length, std::span<const float> speaker) {
    const int64_t h = config_.hidden, half = h / 2;
    std::vector<float> x0(static_cast<size_t>(length * half)), x(static_cast<size_t>(length * h)),
        m(static_cast<size_t>(length * half));
    const cpu::MatrixView zView(z.data(), length, h);
    for (Net::Coupling& c : netFor(length).flows) {
        for (int64_t t = 0; t < length; ++t) std::reverse(zView.row(t), zView.row(t) + h);
        cpu::copy(zView.block(0, length, 0, half), cpu::MatrixView(x0.data(), length, half));
        c.pre.run(cpu::ConstMatrixView(x0.data(), length, half), cpu::MatrixView(x.data(), length, h));
        const std::vector<float> cond = conditioning(c.cond, speaker);
        const std::vector<float> skip = c.enc.run(x, length, cond);
        c.post.run(cpu::ConstMatrixView(skip.data(), length, h), cpu::MatrixView(m.data(), length, half));
        cpu::subtract(cpu::ConstMatrixView(m.data(), length, half), zView.block(0, length, half, half));
    }
}

std::vector<float> CpuFreeVC::decode(const std::vector<float>& z, int64_t length, std::span<const float> speaker) {
    Net& net = netFor(length);
    const auto size = static_cast<size_t>(net.stages->valuesPerStep() * length);
    for (auto& s : net.scratch)
        if (s.size() < size) s.assign(size, 0.0f);
    float* x = net.scratch[0].data();
    float* up = net.scratch[1].data();
    float* r = net.scratch[2].data();
    float* t1 = net.scratch[3].data();
    float* t2 = net.scratch[4].data();
    float* sum = net.scratch[5].data();
    net.convPre->run(z.data(), x, 1, length);
    cpu::addToRows(conditioning(*net.decCond, speaker), cpu::MatrixView(x, length, config_.stageChannels[0]));
    int64_t samples = length;
    net.stages->run(x, sum, up, r, t1, t2, samples);
    cpu::leakyRelu(cpu::MatrixView(x, samples, config_.stageChannels[4]), 0.01f);
    std::vector<float> out(static_cast<size_t>(samples));
    net.convPost->run(x, out.data(), 1, samples);
    cpu::tanh(cpu::MatrixView(out.data(), 1, samples));
    return out;
}

std::vector<float> CpuFreeVC::convert(const Frames& content, std::span<const float> speaker) {
    const auto n = static_cast<int64_t>(content.size());
    if (n == 0 || weightError_ || static_cast<int64_t>(speaker.size()) != config_.gin) return {};
    // A frame of another width would make the projection read past its row: nothing is synthesised.
    for (const Frame& f : content)
        if (f.size() != static_cast<size_t>(kFrameDim)) return {};
    try {
        std::vector<float> z = prior(content);
        flow(z, n, speaker);
        std::vector<float> out = decode(z, n, speaker);
        if (static_cast<int64_t>(out.size()) != samplesPerFrame * n) return {};
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace vantorelle
