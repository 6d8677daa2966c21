#include "engine/cpu_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "engine/cpu/compute_pool.h"
#include "engine/cpu/dnnl_ops.h"
#include "engine/cpu/elementwise.h"
#include "engine/cpu/row_products.h"
#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "engine/tensor_archive.h"

namespace vantorelle {

namespace {

using cpu::ConstMatrixView;
using cpu::MatrixView;

constexpr int64_t kWidth = 1024;
constexpr int64_t kHeads = 16;
constexpr int64_t kHeadWidth = 64;
constexpr int64_t kChannels = 512;
constexpr int64_t kFrameSamples = 400;
constexpr int64_t kHop = 320;
constexpr float kEps = 1e-5f;
constexpr float kDefaultQScale = 0.125f;

struct ExtractorLayer {
    int64_t out, in, kernel, stride;
};
constexpr std::array<ExtractorLayer, 7> kExtractor{{{512, 1, 10, 5},
                                                    {512, 512, 3, 2},
                                                    {512, 512, 3, 2},
                                                    {512, 512, 3, 2},
                                                    {512, 512, 3, 2},
                                                    {512, 512, 2, 2},
                                                    {512, 512, 2, 2}}};

// The extractor runs on this many frames at once, always: one primitive shape for every frame, so a frame's
// features do not depend on which other frames shared its run (the reuse across windows relies on that).
constexpr int64_t kExtractorBatch = 16;

int64_t extractorLength(int64_t length) {
    for (const ExtractorLayer& l : kExtractor) length = length < l.kernel ? 0 : (length - l.kernel) / l.stride + 1;
    return length;
}

int64_t count(std::span<const int64_t> shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// Tensor lookup across the configuration's archives, with the shape checks the arithmetic depends on: a tensor
// of the wrong size must fail the build here rather than be read past its end later.
class Weights {
public:
    explicit Weights(const std::vector<TensorArchive>& archives) : archives_(archives) {}

    // A tensor given a shape: only the element count must agree (a stored [512, 1, 10] serves as [512, 1, 1, 10]).
    std::vector<float> shaped(const std::string& name, std::vector<int64_t> shape) const {
        const TensorArchive& a = holder(name);
        const std::vector<int64_t> stored = a.shape(name);
        std::vector<float> values = a.floats(name);
        if (static_cast<int64_t>(values.size()) != count(shape))
            throw MLStageError::badArtifact(name + " shape " + formatShape(stored) + " does not fit " +
                                            formatShape(shape));
        return values;
    }
    // A tensor used as stored: its stored shape must be the one the arithmetic needs.
    std::vector<float> exact(const std::string& name, std::vector<int64_t> shape) const {
        const TensorArchive& a = holder(name);
        const std::vector<int64_t> stored = a.shape(name);
        std::vector<float> values = a.floats(name);
        if (stored != shape)
            throw MLStageError::badArtifact(name + " shape " + formatShape(stored) + " != " + formatShape(shape));
        return values;
    }
    // A bias used as stored: any shape holding `n` values.
    std::vector<float> values(const std::string& name, int64_t n) const { return shaped(name, {n}); }
    std::vector<int64_t> shapeOf(const std::string& name) const { return holder(name).shape(name); }

private:
    const TensorArchive& holder(const std::string& name) const {
        for (const TensorArchive& a : archives_)
            if (a.entries().contains(name)) return a;
        throw MLStageError::badArtifact("missing tensor " + name);
    }

    const std::vector<TensorArchive>& archives_;
};

std::vector<float> concat(std::initializer_list<const std::vector<float>*> parts) {
    std::vector<float> out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

struct TransformerLayer {
    std::vector<float> ln1Gamma, ln1Beta, grepA, ln2Gamma, ln2Beta;
    cpu::Linear grep;  // 64 → 8 per head and frame
    cpu::Linear qkv;   // the three projections side by side: 1024 → 3072
    cpu::Linear out;   // adds onto the residual stream
    cpu::Linear ffn1;  // 1024 → F with GELU
    cpu::Linear ffn2;  // F → 1024, adds onto the residual stream
    int64_t ffn;
};

// `rows`: how many rows the layer's output products run at (all frames, or the last layer's kept frames).
TransformerLayer loadLayer(const Weights& w, int64_t j, int64_t frames, int64_t rows) {
    const std::string p = "layer" + std::to_string(j) + ".";
    auto ln1Gamma = w.shaped(p + "ln1.gamma", {1, kWidth});
    auto ln1Beta = w.shaped(p + "ln1.beta", {1, kWidth});
    auto grepW = w.exact(p + "attn.grep_linear.weight", {8, kHeadWidth});
    const auto grepB = w.values(p + "attn.grep_linear.bias", 8);
    auto grepA = w.shaped(p + "attn.grep_a", {kHeads, 1, 1});
    std::vector<float> proj[4][2];
    const char* names[4] = {"q", "k", "v", "out"};
    for (int i = 0; i < 4; ++i) {
        proj[i][0] = w.exact(p + "attn." + names[i] + ".weight", {kWidth, kWidth});
        proj[i][1] = w.values(p + "attn." + names[i] + ".bias", kWidth);
    }
    auto ln2Gamma = w.shaped(p + "ln2.gamma", {1, kWidth});
    auto ln2Beta = w.shaped(p + "ln2.beta", {1, kWidth});
    // The feed-forward width is the archive's choice, read off w1; b1 and w2 must agree with it.
    const std::vector<int64_t> w1Shape = w.shapeOf(p + "ffn.w1.weight");
    const int64_t f = w1Shape.size() == 2 && w1Shape[0] > 0 ? w1Shape[0] : 0;
    auto w1 = w.exact(p + "ffn.w1.weight", {f, kWidth});
    const auto b1 = w.values(p + "ffn.w1.bias", f);
    auto w2 = w.exact(p + "ffn.w2.weight", {kWidth, f});
    const auto b2 = w.values(p + "ffn.w2.bias", kWidth);

    auto qkvW = concat({&proj[0][0], &proj[1][0], &proj[2][0]});
    const auto qkvB = concat({&proj[0][1], &proj[1][1], &proj[2][1]});
    for (int i = 0; i < 3; ++i) proj[i][0] = std::vector<float>();  // released now, not at the end of the layer
    TransformerLayer layer{
        std::move(ln1Gamma),
        std::move(ln1Beta),
        std::move(grepA),
        std::move(ln2Gamma),
        std::move(ln2Beta),
        cpu::Linear(std::move(grepW), grepB, 8, kHeadWidth),
        cpu::Linear(std::move(qkvW), qkvB, 3 * kWidth, kWidth),
        cpu::Linear(std::move(proj[3][0]), proj[3][1], kWidth, kWidth, {.accumulate = true}),
        cpu::Linear(std::move(w1), b1, f, kWidth, {.activation = cpu::Activation::gelu}),
        cpu::Linear(std::move(w2), b2, kWidth, f, {.accumulate = true}),
        f,
    };
    layer.grep.prepare(frames * kHeads);
    layer.qkv.prepare(frames);
    for (cpu::Linear* op : {&layer.out, &layer.ffn1, &layer.ffn2}) op->prepare(rows);
    return layer;
}

uint64_t hashSamples(const float* p, int64_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (int64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, p + i, 4);
        h = (h ^ bits) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    return h;
}

}  // namespace

struct CpuEncoder::Impl {
    int64_t window;
    int64_t frames;
    bool finalNorm;
    float qScale = kDefaultQScale;

    std::vector<cpu::Conv1d> convs;
    std::vector<std::vector<float>> convGamma, convBeta;
    std::vector<float> preGamma, preBeta, positionBias, finalGamma, finalBeta;
    std::optional<cpu::Linear> proj;
    std::optional<cpu::Conv1d> posConv;
    std::vector<TransformerLayer> layers;

    // Scratch, sized once at construction.
    std::vector<float> windowSamples;
    std::array<std::vector<float>, kExtractor.size() + 1> stage;  // extractor input and each layer's output
    std::vector<float> features;                                  // [frames, 512], the extractor's output
    std::vector<float> x, h, qkv, grepOut, gateSums, gate, scores, attn, ffn, pos;

    // What the last run saw: each frame's 400 samples and its features, to skip frames that come again.
    std::vector<float> lastSamples, lastFeatures, curSamples;
    std::vector<uint64_t> lastHashes, curHashes;
    int64_t lastCount = 0;
    // (hash of a frame's samples, its index) for the last run's frames, sorted by hash.
    std::vector<std::pair<uint64_t, int64_t>> lastIndex;
    std::vector<int64_t> pending;   // frames of this window the extractor must run
    std::vector<int64_t> copyFrom;  // per frame: an equal earlier frame of this window, or −1

    void extract();
    // One layer; its output only for rows `from` on (earlier rows keep what they held: the caller drops them).
    void transformer(TransformerLayer& l, int64_t from);
    Frames run(std::span<const float> samples, int64_t first);
};

CpuEncoder::CpuEncoder(const Config& config) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    std::vector<TensorArchive> archives;
    for (const std::string& name : config.archives) {
        const auto json = bundleResourceURL(name, "json");
        const auto bin = json ? bundleResourceURL(name, "bin") : std::nullopt;
        if (!json || !bin) throw MLStageError::artifactMissing(name);
        archives.emplace_back(*json, *bin);
    }
    if (config.layers < 0 || config.windowSamples < kFrameSamples ||
        extractorLength(config.windowSamples) != config.frames)
        throw std::invalid_argument("CpuEncoder: frames must be the extractor's output length for the window");
    m.window = config.windowSamples;
    m.frames = config.frames;
    m.finalNorm = config.finalNorm;
    for (const TensorArchive& a : archives) {
        const auto it = a.meta().find("q_scale");
        if (it == a.meta().end()) continue;
        if (const double* v = it->second.get<double>()) {
            m.qScale = static_cast<float>(*v);
            break;
        }
    }

    const Weights w(archives);
    // Every op is prepared for the one size it runs at as soon as it is made: its weights reach their final
    // layout while the values read from the archives are released one by one, and the first window costs no
    // more than the next.
    const int64_t T = m.frames;
    int64_t length = kFrameSamples;
    for (size_t i = 0; i < kExtractor.size(); ++i) {
        const ExtractorLayer& l = kExtractor[i];
        const std::string p = "conv" + std::to_string(i);
        auto weights = w.shaped(p + ".weight", {l.out, l.in, 1, l.kernel});
        m.convs.emplace_back(
            cpu::ConvParams{
                .in = l.in, .out = l.out, .kernel = l.kernel, .stride = l.stride, .layout = cpu::Layout::channelsLast},
            std::move(weights), std::span<const float>{});
        m.convs.back().prepare(kExtractorBatch, length);
        length = m.convs.back().outputLength(length);
        m.convGamma.push_back(w.shaped(p + ".ln.gamma", {1, kChannels, 1, 1}));
        m.convBeta.push_back(w.shaped(p + ".ln.beta", {1, kChannels, 1, 1}));
    }
    m.preGamma = w.shaped("pre.ln.gamma", {1, kChannels});
    m.preBeta = w.shaped("pre.ln.beta", {1, kChannels});
    {
        auto pw = w.exact("pre.proj.weight", {kWidth, kChannels});
        const auto pb = w.values("pre.proj.bias", kWidth);
        m.proj.emplace(std::move(pw), pb, kWidth, kChannels);
        m.proj->prepare(T);
    }
    {
        auto cw = w.shaped("pos_conv.weight", {kWidth, kWidth / kHeads, 1, 128});
        const auto cb = w.shaped("pos_conv.bias", {1, kWidth, 1, 1});
        m.posConv.emplace(cpu::ConvParams{.in = kWidth,
                                          .out = kWidth,
                                          .kernel = 128,
                                          .groups = 16,
                                          .padLeft = 64,
                                          .padRight = 64,
                                          .layout = cpu::Layout::channelsLast,
                                          // A group's weights are 2 MiB: one tile for all its steps reads them once.
                                          .tile = T + 1},
                          std::move(cw), cb);
        m.posConv->prepare(1, T);
    }
    m.positionBias = w.exact("position_bias", {kHeads, T, T});
    const int64_t kept = config.keptFrames > 0 ? std::min(config.keptFrames, T) : T;
    for (int64_t j = 0; j < config.layers; ++j)
        m.layers.push_back(loadLayer(w, j, T, j + 1 < config.layers ? T : kept));
    if (m.finalNorm) {
        m.finalGamma = w.shaped("final_ln.gamma", {1, kWidth});
        m.finalBeta = w.shaped("final_ln.beta", {1, kWidth});
    }

    m.windowSamples.resize(m.window);
    length = kFrameSamples;
    m.stage[0].resize(kExtractorBatch * length);
    for (size_t i = 0; i < kExtractor.size(); ++i) {
        length = (length - kExtractor[i].kernel) / kExtractor[i].stride + 1;
        m.stage[i + 1].resize(kExtractorBatch * length * kChannels);
    }
    m.features.resize(T * kChannels);
    m.x.resize(T * kWidth);
    m.h.resize(T * kWidth);
    m.qkv.resize(T * 3 * kWidth);
    m.grepOut.resize(kHeads * T * 8);
    m.gateSums.resize(kHeads * T * 2);
    m.gate.resize(kHeads * T);
    m.scores.resize(kHeads * T * T);
    m.attn.resize(T * kWidth);
    int64_t maxFfn = 0;
    for (const TransformerLayer& l : m.layers) maxFfn = std::max(maxFfn, l.ffn);
    m.ffn.resize(T * maxFfn);
    m.pos.resize((T + 1) * kWidth);
    m.lastSamples.resize(T * kFrameSamples);
    m.lastFeatures.resize(T * kChannels);
    m.curSamples.resize(T * kFrameSamples);
    m.lastHashes.resize(T);
    m.curHashes.resize(T);
    m.pending.reserve(T);
    m.copyFrom.resize(T);
    m.lastIndex.reserve(T);
}

CpuEncoder::~CpuEncoder() = default;

int64_t CpuEncoder::windowSamples() const {
    return impl_->window;
}
int64_t CpuEncoder::frames() const {
    return impl_->frames;
}
float CpuEncoder::qScale() const {
    return impl_->qScale;
}

Frames CpuEncoder::encode(std::span<const float> samples) {
    return encodeFrom(samples, 0);
}

Frames CpuEncoder::encodeFrom(std::span<const float> samples, int64_t first) {
    if (samples.empty()) return {};
    try {
        return impl_->run(samples, std::max<int64_t>(first, 0));
    } catch (...) {
        // The streaming path reports nothing: a run that cannot finish produces no frames. What the last run
        // remembered may be half-updated, so it is forgotten.
        impl_->lastCount = 0;
        return {};
    }
}

Frames CpuEncoder::Impl::run(std::span<const float> samples, int64_t first) {
    const int64_t n = static_cast<int64_t>(samples.size());
    const int64_t keep = std::min(n, window);
    const int64_t pad = window - keep;
    std::fill_n(windowSamples.begin(), pad, 0.0f);
    std::copy(samples.end() - keep, samples.end(), windowSamples.begin() + pad);

    const int64_t T = frames;
    extract();

    cpu::layerNormRows(ConstMatrixView(features.data(), T, kChannels), MatrixView(h.data(), T, kChannels), preGamma,
                       preBeta, kEps);
    proj->run(ConstMatrixView(h.data(), T, kChannels), MatrixView(x.data(), T, kWidth));

    // The padded convolution gives T + 1 steps; the last one is dropped.
    posConv->run(x.data(), pos.data(), 1, T);
    MatrixView posT(pos.data(), T, kWidth);
    cpu::gelu(posT);
    cpu::add(posT, MatrixView(x.data(), T, kWidth));

    // Frames whose 320-sample hop lies wholly in the front padding are dropped, and those before `first` are not
    // wanted: every layer but the last needs all rows (the next one attends to them all), the last only the rows kept.
    const int64_t from = std::min(T, pad / kHop + first);
    for (size_t j = 0; j < layers.size(); ++j) transformer(layers[j], j + 1 < layers.size() ? 0 : from);
    if (finalNorm)
        cpu::layerNormRows(ConstMatrixView(x.data() + from * kWidth, T - from, kWidth),
                           MatrixView(x.data() + from * kWidth, T - from, kWidth), finalGamma, finalBeta, kEps);

    Frames out;
    for (int64_t r = from; r < T; ++r) out.emplace_back(x.begin() + r * kWidth, x.begin() + (r + 1) * kWidth);
    return out;
}

void CpuEncoder::Impl::extract() {
    const int64_t T = frames;
    // A frame's features depend only on its own 400 samples. Frames the last run saw (in a streaming window, all
    // but the newest ones) are copied from it; equal frames within this window (the zero padding) run once.
    lastIndex.clear();
    for (int64_t r = 0; r < lastCount; ++r) lastIndex.emplace_back(lastHashes[r], r);
    std::sort(lastIndex.begin(), lastIndex.end());
    pending.clear();
    std::fill(copyFrom.begin(), copyFrom.end(), -1);
    const size_t bytes = kFrameSamples * sizeof(float);
    for (int64_t r = 0; r < T; ++r) {
        const float* s = windowSamples.data() + r * kHop;
        std::copy_n(s, kFrameSamples, curSamples.data() + r * kFrameSamples);
        const uint64_t hash = curHashes[r] = hashSamples(s, kFrameSamples);
        // The hash only narrows the search: samples are compared bit for bit before anything is reused.
        bool done = false;
        for (auto it = std::lower_bound(lastIndex.begin(), lastIndex.end(), std::pair{hash, int64_t{0}});
             !done && it != lastIndex.end() && it->first == hash; ++it) {
            if (std::memcmp(lastSamples.data() + it->second * kFrameSamples, s, bytes) != 0) continue;
            std::copy_n(lastFeatures.data() + it->second * kChannels, kChannels, features.data() + r * kChannels);
            done = true;
        }
        for (size_t i = 0; !done && i < pending.size(); ++i) {
            const int64_t q = pending[i];
            if (curHashes[q] != hash || std::memcmp(curSamples.data() + q * kFrameSamples, s, bytes) != 0) continue;
            copyFrom[r] = q;
            done = true;
        }
        if (!done) pending.push_back(r);
    }

    for (size_t first = 0; first < pending.size(); first += kExtractorBatch) {
        const size_t count = std::min<size_t>(kExtractorBatch, pending.size() - first);
        std::fill(stage[0].begin(), stage[0].end(), 0.0f);
        for (size_t b = 0; b < count; ++b)
            std::copy_n(curSamples.data() + pending[first + b] * kFrameSamples, kFrameSamples,
                        stage[0].data() + b * kFrameSamples);
        int64_t length = kFrameSamples;
        for (size_t i = 0; i < kExtractor.size(); ++i) {
            convs[i].run(stage[i].data(), stage[i + 1].data(), kExtractorBatch, length);
            length = convs[i].outputLength(length);
            // Channels last: each time step's 512 channels are one row, normalised on their own.
            const MatrixView v(stage[i + 1].data(), kExtractorBatch * length, kChannels);
            cpu::layerNormRows(v, v, convGamma[i], convBeta[i], kEps);
            cpu::gelu(v);
        }
        for (size_t b = 0; b < count; ++b)
            std::copy_n(stage.back().data() + b * kChannels, kChannels,
                        features.data() + pending[first + b] * kChannels);
    }
    for (int64_t r = 0; r < T; ++r)
        if (copyFrom[r] >= 0)
            std::copy_n(features.data() + copyFrom[r] * kChannels, kChannels, features.data() + r * kChannels);

    lastSamples.swap(curSamples);
    lastHashes.swap(curHashes);
    std::copy(features.begin(), features.end(), lastFeatures.begin());
    lastCount = T;
}

void CpuEncoder::Impl::transformer(TransformerLayer& l, int64_t from) {
    const int64_t T = frames;
    const MatrixView xv(x.data(), T, kWidth), hv(h.data(), T, kWidth);
    cpu::layerNormRows(xv, hv, l.ln1Gamma, l.ln1Beta, kEps);

    // Gate per head and query frame: h's rows seen as [T · 16, 64] are the heads of each frame in turn.
    l.grep.run(ConstMatrixView(h.data(), T * kHeads, kHeadWidth), MatrixView(grepOut.data(), T * kHeads, 8));
    const MatrixView sums(gateSums.data(), T * kHeads, 2);
    cpu::sumGroups(ConstMatrixView(grepOut.data(), T * kHeads, 8), sums, 4);
    cpu::sigmoid(sums);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t n = 0; n < kHeads; ++n) {
            const float a = sums.at(t * kHeads + n, 0), b = sums.at(t * kHeads + n, 1);
            gate[n * T + t] = a * (b * l.grepA[n] - 1.0f) + 2.0f;
        }

    const int64_t ld = 3 * kWidth;
    l.qkv.run(hv, MatrixView(qkv.data(), T, ld));
    // One head per tile, start to end: its q, k and v are read per head straight out of the [T, 3072] projection, its
    // scores stay in the core's cache, and its output goes back beside the other heads' in [T, 1024].
    // Queries (and all that follows them) for the rows from `from` on; keys and values for every row.
    const int64_t rows = T - from;
    cpu::ComputePool::shared().parallelFor(kHeads, [&](int64_t n) {
        // Every score and output value is one fixed-order dot product (cpu::rowProducts): a row comes out the same
        // whichever rows share the call, so keeping only the newest changes none of them.
        thread_local std::vector<float> q, vt;
        q.resize(static_cast<size_t>(rows * kHeadWidth));
        vt.resize(static_cast<size_t>(kHeadWidth * T));
        const float* head = qkv.data() + n * kHeadWidth;
        for (int64_t t = 0; t < rows; ++t)
            for (int64_t d = 0; d < kHeadWidth; ++d) q[t * kHeadWidth + d] = head[(from + t) * ld + d] * qScale;
        for (int64_t t = 0; t < T; ++t)
            for (int64_t d = 0; d < kHeadWidth; ++d) vt[d * T + t] = head[t * ld + 2 * kWidth + d];
        float* sc = scores.data() + n * T * T;
        cpu::rowProducts(head + kWidth, T, kHeadWidth, ld, q.data(), rows, kHeadWidth, nullptr, sc, T);
        for (int64_t t = from; t < T; ++t) {
            float* row = sc + (t - from) * T;
            const float* pb = positionBias.data() + (n * T + t) * T;
            const float g = gate[n * T + t];
            for (int64_t j = 0; j < T; ++j) row[j] += g * pb[j];
        }
        cpu::softmaxRows(MatrixView(sc, rows, T));
        cpu::rowProducts(vt.data(), kHeadWidth, T, T, sc, rows, T, nullptr,
                         attn.data() + from * kWidth + n * kHeadWidth, kWidth);
    });
    const MatrixView xr = xv.block(from, rows, 0, kWidth), hr = hv.block(from, rows, 0, kWidth);
    l.out.run(ConstMatrixView(attn.data() + from * kWidth, rows, kWidth), xr);

    cpu::layerNormRows(xr, hr, l.ln2Gamma, l.ln2Beta, kEps);
    const MatrixView fv(ffn.data(), rows, l.ffn);
    l.ffn1.run(hr, fv);
    l.ffn2.run(fv, xr);
}

}  // namespace vantorelle
