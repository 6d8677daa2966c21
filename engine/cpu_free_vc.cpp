/*
 * Synthesises speech from content frames in three stages that convertFrom() chains: prior() makes
 * a latent row per frame, flow() rewrites that latent in place for the speaker, and decode()
 * upsamples it into samples. The constructor builds the layers into a Net, and the stages then
 * write their intermediate signals into buffers held there, so one object can serve one call at a
 * time. Unusable weights leave an error in place of the Net; the stages rethrow it, while the
 * convert functions answer with an empty vector. Sizes are checked in convertFrom() alone, so a
 * direct caller of a stage must pass matching ones.
 */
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
    // The embedding goes through as a matrix of one row, so the cost does not grow with the number
    // of steps; callers add the resulting row to each step.
    std::vector<float> c(static_cast<size_t>(layer.out()));
    layer.run(cpu::ConstMatrixView(speaker.data(), 1, static_cast<int64_t>(speaker.size())),
              cpu::MatrixView(c.data(), 1, layer.out()));
    return c;
}

}  // namespace

// A stack of gated layers over [length, H] (channels last); it gives the sum of the skip outputs, not its input.
struct WaveNet {
    std::vector<cpu::Conv1d> in;
    // One per layer, giving H residual and H skip channels, except that the last gives H skip
    // channels alone: no later layer would read its residual. With 16 layers and H = 192, layers 0
    // to 14 give 384 values a step and layer 15 gives 192.
    std::vector<cpu::Linear> resSkip;
    int64_t hidden = 0;

    WaveNet(const TensorArchive& a, const std::string& name, int64_t layers, int64_t h) : hidden(h) {
        for (int64_t i = 0; i < layers; ++i) {
            const std::string index = std::to_string(i);
            in.push_back(archiveConv(a, name + ".in_layers." + index, {.out = 2 * h, .in = h, .kernel = 5}));
            resSkip.push_back(pointwise(a, name + ".res_skip_layers." + index, i + 1 < layers ? 2 * h : h, h));
        }
    }

    void prepare(int64_t length) {
        for (cpu::Conv1d& c : in) c.prepare(1, length);
        for (cpu::Linear& l : resSkip) l.prepare(length);
    }

    // Scratch kept by the caller from call to call.
    struct Scratch {
        // a holds a convolution's 2H activations, t their gated product of H channels, rs the
        // residual and skip outputs side by side. Each layer overwrites all three.
        std::vector<float> a, t, rs;
    };

    // x (a margined [length, H] signal) is consumed; cond holds 2H values per layer or is empty. The skip sum goes
    // into `skip`.
    void run(MarginedSignal& x, int64_t length, std::span<const float> cond, Scratch& s, std::vector<float>& skip) {
        const int64_t h = hidden;
        // Zeroed on every call because the layers add into it; the scratch buffers below are
        // written before they are read, so resizing is enough for them.
        skip.assign(static_cast<size_t>(length * h), 0.0f);
        s.a.resize(static_cast<size_t>(length * 2 * h));
        s.t.resize(static_cast<size_t>(length * h));
        s.rs.resize(static_cast<size_t>(length * 2 * h));
        const cpu::MatrixView xView(x.data(), length, h), skipView(skip.data(), length, h);
        const cpu::MatrixView aView(s.a.data(), length, 2 * h), tView(s.t.data(), length, h);
        const auto layers = static_cast<int64_t>(in.size());
        for (int64_t i = 0; i < layers; ++i) {
            in[i].runInMargins(x.data(), s.a.data(), length);
            // The conditioning holds the layers' shares end to end: with H = 192, layer 2 takes
            // the 384 values from index 768. It must be added before the split, since it shifts
            // both the tanh half and the sigmoid half.
            if (!cond.empty()) cpu::addToRows(cond.subspan(static_cast<size_t>(2 * h * i), 2 * h), aView);
            const cpu::MatrixView first = aView.block(0, length, 0, h), second = aView.block(0, length, h, h);
            cpu::tanh(first);
            cpu::sigmoid(second);
            // The product is formed in t, whose rows are H wide, because the two halves lie
            // interleaved in a with rows of 2H.
            cpu::copy(first, tView);
            cpu::multiply(second, tView);
            if (i + 1 < layers) {
                const cpu::MatrixView rsView(s.rs.data(), length, 2 * h);
                resSkip[i].run(tView, rsView);
                // Adding the residual into x makes it the next layer's input, which is why the
                // caller's signal is consumed.
                cpu::add(rsView.block(0, length, 0, h), xView);
                cpu::add(rsView.block(0, length, h, h), skipView);
            } else {
                // The same buffer viewed with rows of H, as this layer has no residual half; x
                // stays as the previous layer left it.
                const cpu::MatrixView rsView(s.rs.data(), length, h);
                resSkip[i].run(tView, rsView);
                cpu::add(rsView, skipView);
            }
        }
    }
};

struct CpuFreeVC::Net {
    struct Coupling {
        // The constructor fills a Coupling by position, and these three share a type: swapping two
        // of them here would still compile but load the wrong weights into each.
        cpu::Linear pre, cond, post;
        WaveNet enc;
    };
    std::optional<cpu::Linear> priorPre, priorProj, decCond;
    std::optional<WaveNet> priorEnc;
    std::vector<Coupling> flows;
    std::optional<cpu::Conv1d> convPre, convPost;
    std::optional<UpsamplingStages> stages;
    // Kept between calls: fresh memory costs a page fault per 4 KiB.
    MarginedSignal wave;  // a WaveNet's running input
    WaveNet::Scratch waveScratch;
    // In order: the content flattened to rows of 1024, a WaveNet's skip sum, the prior's
    // statistics, then the half of the latent a coupling leaves alone and the mean predicted from
    // it.
    std::vector<float> frames, skip, stats, x0, m;
    UpsamplingStages::Signals signals;
};

// The archive is read before the delegated constructor's try block is entered, so a missing file
// reaches the caller as an exception, unlike a bad tensor.
CpuFreeVC::CpuFreeVC() : CpuFreeVC(readBundleArchive()) {}

CpuFreeVC::CpuFreeVC(TensorArchive archive) : CpuFreeVC(std::move(archive), Config{}) {}

CpuFreeVC::CpuFreeVC(TensorArchive archive, Config config) : config_(config) {
    try {
        const TensorArchive& a = archive;
        const int64_t h = config_.hidden, gin = config_.gin, c0 = config_.stageChannels[0];
        // Built aside and moved into net_ as the last step: after an MLStageError net_ stays null
        // and weightError_ is set, so testing the error is enough before using net_. Other
        // exceptions leave the constructor.
        auto net = std::make_unique<Net>();
        net->priorPre.emplace(pointwise(a, "enc_p.pre", h, kFrameDim));
        net->priorEnc.emplace(a, "enc_p.enc", config_.priorLayers, h);
        net->priorProj.emplace(pointwise(a, "enc_p.proj", 2 * h, h));
        // Stored in running order, so flow() simply walks the vector from front to back.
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
        // This padding makes each stage lengthen its signal by exactly its rate: (n − 1)·rate −
        // 2·pad + kernel = n·rate. The pads come to 3, 5, 0 and 1, and 10·6·4·2 gives the 480
        // samples per frame.
        for (size_t i = 0; i < 4; ++i) shape.pads[i] = (upKernels[i] - upRates[i]) / 2;
        net->stages.emplace(a, shape,
                            UpsamplingStages::Naming{.up = [](size_t i) { return "dec.ups." + std::to_string(i); },
                                                     .res =
                                                         [](size_t i, size_t j, size_t k, bool second) {
                                                             // Residual blocks are numbered straight through the
                                                             // stages, three to a stage for the three resKernels:
                                                             // stage 2, kernel 1 is block 7.
                                                             return "dec.resblocks." + std::to_string(3 * i + j) +
                                                                    (second ? ".convs2." : ".convs1.") +
                                                                    std::to_string(k);
                                                         }});
        net->convPost.emplace(
            archiveConv(a, "dec.conv_post", {.out = 1, .in = config_.stageChannels[4], .kernel = 7, .bias = false}));

        // Every kernel now, on the loading thread: none is made while audio streams.
        const int64_t n = steadyFrames;
        net->priorPre->prepare(n);
        net->priorEnc->prepare(n);
        net->priorProj->prepare(n);
        for (Net::Coupling& c : net->flows) {
            c.pre.prepare(n);
            // The speaker is one row whatever the frame count.
            c.cond.prepare(1);
            c.post.prepare(n);
            c.enc.prepare(n);
        }
        net->convPre->prepare(1, n);
        net->decCond->prepare(1);
        net->stages->prepare(net->signals, n);
        net->convPost->prepare(1, net->stages->outputLength(n));
        net->wave.reserve(MarginedSignal::valuesFor(h, n));
        net_ = std::move(net);
    } catch (const MLStageError& e) {
        weightError_ = e;
    }
}

CpuFreeVC::~CpuFreeVC() = default;

std::vector<float> CpuFreeVC::prior(const Frames& content) {
    if (weightError_) throw *weightError_;
    Net& net = *net_;
    const auto n = static_cast<int64_t>(content.size());
    const int64_t h = config_.hidden;
    net.frames.resize(static_cast<size_t>(n * kFrameDim));
    // Each frame must hold exactly 1024 values: a longer one would spill into the next row, or
    // past the buffer at the last frame.
    for (int64_t i = 0; i < n; ++i) std::copy(content[i].begin(), content[i].end(), net.frames.begin() + i * kFrameDim);
    float* x = net.wave.shape(h, n);
    net.priorPre->run(cpu::ConstMatrixView(net.frames.data(), n, kFrameDim), cpu::MatrixView(x, n, h));
    net.priorEnc->run(net.wave, n, {}, net.waveScratch, net.skip);
    // Rows are 2H wide, so the copy that fills z steps 384 values at a time and keeps the first
    // 192.
    net.stats.resize(static_cast<size_t>(n * 2 * h));
    std::vector<float> z(static_cast<size_t>(n * h));
    net.priorProj->run(cpu::ConstMatrixView(net.skip.data(), n, h), cpu::MatrixView(net.stats.data(), n, 2 * h));
    // The mean is the first half of the statistics; the spread goes unused, since nothing is sampled.
    cpu::copy(cpu::ConstMatrixView(net.stats.data(), n, h, 2 * h), cpu::MatrixView(z.data(), n, h));
    return z;
}

void CpuFreeVC::flow(std::vector<float>& z, int64_t length, std::span<const float> speaker) {
    if (weightError_) throw *weightError_;
    Net& net = *net_;
    const int64_t h = config_.hidden, half = h / 2;
    net.x0.resize(static_cast<size_t>(length * half));
    net.m.resize(static_cast<size_t>(length * half));
    const cpu::MatrixView zView(z.data(), length, h);
    for (Net::Coupling& c : net.flows) {
        // Reversal makes the half changed by one coupling the input of the next: channels 96 to
        // 191 become 95 to 0. Four couplings reverse an even number of times, so the channels end
        // in their original order.
        for (int64_t t = 0; t < length; ++t) std::reverse(zView.row(t), zView.row(t) + h);
        cpu::copy(zView.block(0, length, 0, half), cpu::MatrixView(net.x0.data(), length, half));
        float* x = net.wave.shape(h, length);
        c.pre.run(cpu::ConstMatrixView(net.x0.data(), length, half), cpu::MatrixView(x, length, h));
        const std::vector<float> cond = conditioning(c.cond, speaker);
        c.enc.run(net.wave, length, cond, net.waveScratch, net.skip);
        c.post.run(cpu::ConstMatrixView(net.skip.data(), length, h), cpu::MatrixView(net.m.data(), length, half));
        // The first half passed through unchanged, so the same mean can be computed from it again;
        // subtracting that mean undoes the coupling.
        cpu::subtract(cpu::ConstMatrixView(net.m.data(), length, half), zView.block(0, length, half, half));
    }
}

// Samples from `from` on (the whole rendering by default).
std::vector<float> CpuFreeVC::decode(const std::vector<float>& z, int64_t length, std::span<const float> speaker,
                                     int64_t from) {
    if (weightError_) throw *weightError_;
    Net& net = *net_;
    const int64_t h = config_.hidden, c0 = config_.stageChannels[0];
    UpsamplingStages::Signals& s = net.signals;
    // The last convolution reads 3 samples back; the stages compute what those depend on.
    const int64_t stagesFrom = std::max<int64_t>(0, from - 3), first = net.stages->inputFrom(stagesFrom);
    float* latent = s.t1.shape(h, length);
    // The whole latent is copied even when rendering starts late, since the kernel of 7 also reads
    // the steps just before `first`. It is needed only until convPre has run, after which the
    // stages receive the same Signals.
    std::copy(z.begin(), z.end(), latent);
    float* x = s.x.shape(c0, length);
    net.convPre->runInMargins(latent + first * h, x + first * c0, length - first);
    // The temporary vector lives until the end of this statement, long enough for the view
    // addToRows takes of it.
    cpu::addToRows(conditioning(*net.decCond, speaker), cpu::MatrixView(x + first * c0, length - first, c0));
    net.stages->run(s, length, 0.01f, stagesFrom);
    const int64_t samples = net.stages->outputLength(length) - from;
    std::vector<float> out(static_cast<size_t>(samples));
    // The stages leave their result in s.x, indexed from sample 0 of the full rendering, hence the
    // offset of `from` rows.
    net.convPost->runInMargins(s.x.data() + from * config_.stageChannels[4], out.data(), samples);
    cpu::tanh(cpu::MatrixView(out.data(), 1, samples));
    return out;
}

std::vector<float> CpuFreeVC::convert(const Frames& content, std::span<const float> speaker) {
    return convertFrom(content, speaker, 0);
}

std::vector<float> CpuFreeVC::convertFrom(const Frames& content, std::span<const float> speaker, int64_t from) {
    const auto n = static_cast<int64_t>(content.size());
    // Rejecting `from` at or past the end keeps decode()'s sample count positive: 119 frames allow
    // 0 to 57119.
    if (n == 0 || weightError_ || static_cast<int64_t>(speaker.size()) != config_.gin || from < 0 ||
        from >= samplesPerFrame * n)
        return {};
    // A frame of another width would make the projection read past its row: nothing is synthesised.
    for (const Frame& f : content)
        if (f.size() != static_cast<size_t>(kFrameDim)) return {};
    try {
        std::vector<float> z = prior(content);
        flow(z, n, speaker);
        std::vector<float> out = decode(z, n, speaker, from);
        // Holds the promised length whatever the stages produced: 119 frames from sample 48000
        // must give 9120 samples.
        if (static_cast<int64_t>(out.size()) != samplesPerFrame * n - from) return {};
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace vantorelle
