/*
 * Turns audio samples into text, one window of 480000 samples at a time. transcribe() takes each
 * window through logMel(), encode() and decode(), then has the tokenizer turn the token ids into a
 * string. encode() leaves its result in the shared Impl, along with the cross-attention keys and
 * values that the decoder steps read, so it has to run before decode(). The constructor loads the
 * weights and sizes the buffers these methods overwrite on each call, so calls on one model must
 * not overlap.
 */
#include "engine/whisper_model.h"

#include <omp.h>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>

#include "engine/cpu/dnnl_ops.h"
#include "engine/cpu/elementwise.h"
#include "engine/ml_stage_error.h"
#include "engine/safetensors_file.h"

namespace vantorelle {

namespace {

using cpu::ConstMatrixView;
using cpu::MatrixView;
using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Strided = Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>>;
using Vector = Eigen::Map<const Eigen::VectorXf>;

// Frames of 400 samples start 160 apart, so 480000 samples give 3000 of them. Real input makes the
// DFT's upper half mirror the lower, which leaves 400 / 2 + 1 = 201 distinct bins.
constexpr int64_t kFft = 400;
constexpr int64_t kHop = 160;
constexpr int64_t kBins = kFft / 2 + 1;
constexpr int64_t kMels = WhisperConfig::kMelBins;
constexpr int64_t kSource = WhisperConfig::kSourcePositions;
constexpr float kEps = 1e-5f;
// Query rows per attention task: a block's scores, 64 × 1500 values, fit in a core's second-level cache.
constexpr int64_t kQueryBlock = 64;

// Generous for a configuration or a vocabulary, and far below what would exhaust memory reading one.
constexpr std::uintmax_t kMaxConfigBytes = 1u << 20;
constexpr std::uintmax_t kMaxTokenizerBytes = 64u << 20;

// Reads a whole file, checking its size first so that an oversized one is refused before any of it
// is loaded. A size that cannot be obtained counts as a missing file. An empty file ends in
// "cannot be read", because inserting no characters sets the stream's failbit.
std::string readText(const std::filesystem::path& path, std::uintmax_t limit) {
    const std::string name = path.filename().string();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) throw MLStageError::artifactMissing(path.string());
    if (size > limit) throw MLStageError::badArtifact(name + ": larger than " + std::to_string(limit) + " bytes");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) throw MLStageError::badArtifact(name + ": cannot be read");
    return std::move(text).str();
}

// The mel scale of the Slaney auditory toolbox: linear below 1 kHz, logarithmic above.
double hzToMel(double hz) {
    // The two branches meet at 1000 Hz, which is 15 mel either way. Above it 27 mel multiply the
    // frequency by 6.4, so 6400 Hz is 42 mel and 8000 Hz about 45.25.
    const double logStep = std::log(6.4) / 27.0;
    return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / logStep;
}

// The exact inverse of hzToMel, switching branches at 15 mel, the image of 1000 Hz.
double melToHz(double mel) {
    const double logStep = std::log(6.4) / 27.0;
    return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp(logStep * (mel - 15.0));
}

// [80][201]: triangles between neighbouring points evenly spaced in mel over 0–8000 Hz, each scaled to unit area.
std::vector<float> melFilters() {
    // Each filter needs a lower, a centre and an upper point and shares two of them with its
    // neighbour, so 80 filters take 82 points. They lie about 0.559 mel apart, which is 37.2 Hz in
    // the linear part.
    std::vector<double> points(kMels + 2);
    const double top = hzToMel(8000.0);
    for (int64_t i = 0; i < kMels + 2; ++i) points[i] = melToHz(top * static_cast<double>(i) / (kMels + 1));
    std::vector<float> filters(kMels * kBins);
    for (int64_t m = 0; m < kMels; ++m) {
        const double lower = points[m], centre = points[m + 1], upper = points[m + 2];
        const double area = 2.0 / (upper - lower);
        for (int64_t k = 0; k < kBins; ++k) {
            // Bin k lies at 40 · k Hz, with bin 200 at 8000 Hz.
            const double f = 8000.0 * static_cast<double>(k) / (kBins - 1);
            const double rise = (f - lower) / (centre - lower), fall = (upper - f) / (upper - centre);
            // The smaller of the two slopes traces the triangle and is negative outside it, where
            // the 0 takes over. For filter 0 (0, 37.2 and 74.5 Hz) bin 1 at 40 Hz has rise 1.07
            // and fall 0.93, so it gets 0.93 · 2 / 74.5, about 0.025.
            filters[m * kBins + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * area);
        }
    }
    return filters;
}

// [402][400]: the periodic Hann window folded into the real and imaginary DFT rows of bins 0…200.
std::vector<float> dftBasis() {
    // Rows 0…200 are the cosines and rows 201…401 the negated sines, the split that logMel()
    // relies on when it adds the squares. With the window inside the basis, one matrix product
    // both windows and transforms all frames.
    std::vector<float> basis(2 * kBins * kFft);
    for (int64_t k = 0; k < kBins; ++k)
        for (int64_t n = 0; n < kFft; ++n) {
            // Dividing by 400 rather than 399 makes the window periodic: it is 0 at n = 0, 1 at n
            // = 200, and would return to 0 at n = 400, just past the frame.
            const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFft);
            // The angle from (k · n) mod 400 keeps it small, and the sines and cosines exact to the last bit.
            const double angle = 2.0 * std::numbers::pi * static_cast<double>((k * n) % kFft) / kFft;
            basis[k * kFft + n] = static_cast<float>(window * std::cos(angle));
            basis[(kBins + k) * kFft + n] = static_cast<float>(-window * std::sin(angle));
        }
    return basis;
}

struct Norm {
    std::vector<float> gamma, beta;
    void run(ConstMatrixView x, MatrixView y) const { cpu::layerNormRows(x, y, gamma, beta, kEps); }
};

// Tensor lookup under one prefix, with the shapes config.json implies.
class Weights {
public:
    // The file is held by reference and must outlive this object.
    Weights(const SafetensorsFile& file, std::string prefix) : file_(file), prefix_(std::move(prefix)) {}

    std::vector<float> get(const std::string& name, std::initializer_list<int64_t> shape) const {
        return file_.floats(prefix_ + name, shape);
    }
    Norm norm(const std::string& name, int64_t d) const {
        Norm n;
        n.gamma = get(name + ".weight", {d});
        n.beta = get(name + ".bias", {d});
        return n;
    }
    cpu::Linear linear(const std::string& name, int64_t out, int64_t in, cpu::Linear::Options options = {}) const {
        std::vector<float> weights = get(name + ".weight", {out, in});
        const std::vector<float> bias = get(name + ".bias", {out});
        return cpu::Linear(std::move(weights), bias, out, in, options);
    }
    cpu::Conv1d conv(const std::string& name, const cpu::ConvParams& params) const {
        std::vector<float> weights = get(name + ".weight", {params.out, params.in, params.kernel});
        const std::vector<float> bias = get(name + ".bias", {params.out});
        return cpu::Conv1d(params, std::move(weights), bias);
    }
    // The attention's projections side by side, [q k v] or [k v]: one product instead of three. The query is scaled
    // by 1 / √(head width) here, once; the key projection has no bias.
    cpu::Linear projections(const std::string& attention, int64_t d, int64_t heads, bool withQuery) const {
        std::vector<float> weights, bias;
        // Without a query both vectors stay empty here, so the keys become the first rows.
        if (withQuery) std::tie(weights, bias) = scaledQuery(attention, d, heads);
        const std::vector<float> k = get(attention + ".k_proj.weight", {d, d});
        const std::vector<float> v = get(attention + ".v_proj.weight", {d, d});
        const std::vector<float> vb = get(attention + ".v_proj.bias", {d});
        // The weights are row-major with one row per output, so appending a matrix appends
        // outputs. With d = 512 the full product has 1536 outputs: queries in columns 0…511, keys
        // in 512…1023, values in 1024…1535.
        weights.insert(weights.end(), k.begin(), k.end());
        weights.insert(weights.end(), v.begin(), v.end());
        // Zeros stand in for the bias the key projection lacks and keep the value biases aligned
        // with the value rows.
        bias.resize(bias.size() + d, 0.0f);
        bias.insert(bias.end(), vb.begin(), vb.end());
        const int64_t out = static_cast<int64_t>(bias.size());
        return cpu::Linear(std::move(weights), bias, out, d);
    }
    // Cross-attention needs the query on its own: it comes from the tokens at every step, while
    // the keys and values come from the encoded window and are computed once.
    cpu::Linear query(const std::string& attention, int64_t d, int64_t heads) const {
        auto [weights, bias] = scaledQuery(attention, d, heads);
        return cpu::Linear(std::move(weights), bias, d, d);
    }

private:
    // The query projection's weights and bias, scaled by 1 / √(head width).
    std::pair<std::vector<float>, std::vector<float>> scaledQuery(const std::string& attention, int64_t d,
                                                                  int64_t heads) const {
        // Scaling the weights and the bias alike scales the whole query, and with it every score,
        // so the attention loops need no division. A width of 512 with 8 heads gives 64 per head
        // and a scale of 1/8.
        const float scale = 1.0f / std::sqrt(static_cast<float>(d / heads));
        std::vector<float> weights = get(attention + ".q_proj.weight", {d, d});
        std::vector<float> bias = get(attention + ".q_proj.bias", {d});
        for (float& v : weights) v *= scale;
        for (float& v : bias) v *= scale;
        return {std::move(weights), std::move(bias)};
    }

    const SafetensorsFile& file_;
    std::string prefix_;
};

// The members stand in the order encode() runs them. out and fc2 are built with accumulate, so
// they add to the running state instead of replacing it, which makes the residual connections.
struct EncoderLayer {
    Norm attnNorm;
    cpu::Linear qkv, out;
    Norm ffnNorm;
    cpu::Linear fc1, fc2;
};

// Three sublayers in the order step() runs them: attention over the tokens so far, attention over
// the encoded window, then the feed-forward pair. The buffers at the end are state, not weights:
// step() fills keys and values row by row, attendEncoder() fills crossKeysValues once per window.
struct DecoderLayer {
    Norm selfNorm;
    cpu::Linear selfQkv, selfOut;
    Norm crossNorm;
    cpu::Linear crossQuery, crossKv, crossOut;
    Norm ffnNorm;
    cpu::Linear fc1, fc2;
    std::vector<float> keys, values;     // [max_target_positions][d]: every fed token's, kept for the later steps
    std::vector<float> crossKeysValues;  // [1500][2d]: the encoded window's keys, then values, per position
};

// Decoder steps whose layers hold fewer weights than this run on the calling thread alone (the published base.en's
// hold 4 million; the tests' tiny model 50 000).
constexpr int64_t kParallelStepWeights = 1 << 20;

// Softmax of n scores in place. Eigen's exponential is vector code (the library's expf is a call per value, and the
// encoder's attention takes 13 million of them a layer).
void softmax(float* s, int64_t n) {
    Eigen::Map<Eigen::ArrayXf> a(s, n);
    // Subtracting the maximum makes the largest exponential exactly 1, so nothing overflows and
    // the sum is at least 1. Two scores of 1000 become 0.5 each, where exp(1000) would be
    // infinite. n must be at least 1.
    a = (a - a.maxCoeff()).exp();
    a *= 1.0f / a.sum();
}

}  // namespace

struct WhisperModel::Impl {
    WhisperConfig config;
    WhisperTokenizer tokenizer;
    int64_t d = 0;

    // Front end.
    std::optional<cpu::Linear> dft, mel;
    // [3000][400], [3000][402] and [3000][201].
    std::vector<float> frames, spectrum, power;

    // Encoder.
    std::optional<cpu::Conv1d> conv1, conv2;
    std::vector<float> encoderPositions;
    std::vector<EncoderLayer> encoderLayers;
    Norm encoderNorm;
    // x carries the running state through the layers, and h the normalised copy each sublayer
    // reads.
    std::vector<float> convOut, x, h, qkv, attn, ffn, encoded;
    std::vector<float> scores;  // one block of attention scores per thread

    // Decoder.
    std::vector<float> tokenEmbedding, decoderPositions;
    std::vector<DecoderLayer> decoderLayers;
    Norm decoderNorm;
    std::optional<cpu::Linear> logits;  // the token embedding again, in the layout of a product
    // Room for two rows, the most that one step is given. dlogits has a single row, for the last
    // token fed.
    std::vector<float> dx, dh, dqkv, dq, dattn, dffn, dscores, dlogits;
    // One byte per vocabulary id, nonzero where choose() may pick it.
    std::vector<uint8_t> allowed, allowedFirst;

    // Reads `encoded`, so it must follow the encoder's final norm and precede the first step for
    // that window.
    void attendEncoder();
    // Positions have to be fed without gaps from 0, because self-attention reads the cached rows
    // 0…position. Starting again at 0 begins a new sequence: older rows are overwritten before
    // they are read.
    void step(std::span<const int64_t> tokens, int64_t position);
    // Gives no value when the mask permits no id.
    std::optional<int64_t> choose(const std::vector<uint8_t>& mask) const;
};

WhisperModel::WhisperModel(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.config = WhisperConfig::parse(readText(folder / "config.json", kMaxConfigBytes));
    m.tokenizer = WhisperTokenizer::parse(readText(folder / "tokenizer.json", kMaxTokenizerBytes));
    const WhisperConfig& c = m.config;
    // These ids are used as indexes without further checks, into the token embedding for the
    // prompt and into the `allowed` mask, so they have to lie inside the vocabulary.
    for (const auto& [name, id] : {std::pair{"<|endoftext|>", m.tokenizer.endOfText()},
                                   {"<|startoftranscript|>", m.tokenizer.startOfTranscript()},
                                   {"<|notimestamps|>", m.tokenizer.noTimestamps()}})
        if (id >= c.vocabSize)
            throw MLStageError::badArtifact("tokenizer.json: " + std::string(name) + " has the id " +
                                            std::to_string(id) + ", outside config.json's vocab_size " +
                                            std::to_string(c.vocabSize));
    // Needed only while constructing: get() returns vectors of its own, and the layers are built
    // from those.
    const SafetensorsFile file = SafetensorsFile::read(folder / "model.safetensors");
    const int64_t d = m.d = c.dModel;
    const int64_t T = kSource;

    // The empty span means no bias. The DFT and the mel filters are plain matrices, so they run
    // through the same product as the model's layers.
    m.dft.emplace(dftBasis(), std::span<const float>{}, 2 * kBins, kFft);
    m.dft->prepare(kMelFrames);
    m.mel.emplace(melFilters(), std::span<const float>{}, kMels, kBins);
    m.mel->prepare(kMelFrames);

    const Weights enc(file, "model.encoder.");
    // Channels last matches the [frames][mels] order logMel() returns, so nothing has to be
    // transposed.
    m.conv1.emplace(enc.conv(
        "conv1",
        {.in = kMels, .out = d, .kernel = 3, .padLeft = 1, .padRight = 1, .layout = cpu::Layout::channelsLast}));
    m.conv1->prepare(1, kMelFrames);
    // The stride of 2 halves the frames: (3000 + 2 − 3) / 2 + 1 = 1500 positions, rounding the
    // division down, which is what the position table and the later buffers are sized for.
    m.conv2.emplace(enc.conv("conv2", {.in = d,
                                       .out = d,
                                       .kernel = 3,
                                       .stride = 2,
                                       .padLeft = 1,
                                       .padRight = 1,
                                       .layout = cpu::Layout::channelsLast}));
    m.conv2->prepare(1, kMelFrames);
    m.encoderPositions = enc.get("embed_positions.weight", {T, d});
    for (int64_t i = 0; i < c.encoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        m.encoderLayers.push_back(EncoderLayer{
            enc.norm(p + "self_attn_layer_norm", d),
            enc.projections(p + "self_attn", d, c.encoderHeads, true),
            enc.linear(p + "self_attn.out_proj", d, d, {.accumulate = true}),
            enc.norm(p + "final_layer_norm", d),
            enc.linear(p + "fc1", c.encoderFfn, d, {.activation = cpu::Activation::gelu}),
            enc.linear(p + "fc2", d, c.encoderFfn, {.accumulate = true}),
        });
        for (cpu::Linear* op : {&m.encoderLayers.back().qkv, &m.encoderLayers.back().out, &m.encoderLayers.back().fc1,
                                &m.encoderLayers.back().fc2})
            op->prepare(T);
    }
    m.encoderNorm = enc.norm("layer_norm", d);

    const Weights dec(file, "model.decoder.");
    m.tokenEmbedding = dec.get("embed_tokens.weight", {c.vocabSize, d});
    m.decoderPositions = dec.get("embed_positions.weight", {c.maxTargetPositions, d});
    for (int64_t i = 0; i < c.decoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        m.decoderLayers.push_back(DecoderLayer{
            dec.norm(p + "self_attn_layer_norm", d),
            dec.projections(p + "self_attn", d, c.decoderHeads, true),
            dec.linear(p + "self_attn.out_proj", d, d, {.accumulate = true}),
            dec.norm(p + "encoder_attn_layer_norm", d),
            dec.query(p + "encoder_attn", d, c.decoderHeads),
            dec.projections(p + "encoder_attn", d, c.decoderHeads, false),
            dec.linear(p + "encoder_attn.out_proj", d, d, {.accumulate = true}),
            dec.norm(p + "final_layer_norm", d),
            dec.linear(p + "fc1", c.decoderFfn, d, {.activation = cpu::Activation::gelu}),
            dec.linear(p + "fc2", d, c.decoderFfn, {.accumulate = true}),
            std::vector<float>(c.maxTargetPositions * d),
            std::vector<float>(c.maxTargetPositions * d),
            std::vector<float>(T * 2 * d),
        });
        DecoderLayer& l = m.decoderLayers.back();
        // Takes all 1500 encoded positions in one call, unlike the other decoder products, whose
        // rows are tokens.
        l.crossKv.prepare(T);
        // The two start tokens go through together, every later token alone.
        for (int64_t rows : {2, 1})
            for (cpu::Linear* op : {&l.selfQkv, &l.selfOut, &l.crossQuery, &l.crossOut, &l.fc1, &l.fc2})
                op->prepare(rows);
    }
    m.decoderNorm = dec.norm("layer_norm", d);
    // A token's logit is the dot product of the final state with that token's embedding. The
    // matrix is copied because step() still looks up rows in tokenEmbedding.
    m.logits.emplace(std::vector<float>(m.tokenEmbedding), std::span<const float>{}, c.vocabSize, d);
    m.logits->prepare(1);

    const int64_t ffn = std::max(c.encoderFfn, c.decoderFfn);
    m.frames.resize(kMelFrames * kFft);
    m.spectrum.resize(kMelFrames * 2 * kBins);
    m.power.resize(kMelFrames * kBins);
    m.convOut.resize(kMelFrames * d);
    m.x.resize(T * d);
    m.h.resize(T * d);
    m.qkv.resize(T * 3 * d);
    m.attn.resize(T * d);
    m.ffn.resize(T * c.encoderFfn);
    // Each thread gets its own 64 × 1500 block, so 8 threads need 768000 floats.
    m.scores.resize(omp_get_max_threads() * kQueryBlock * T);
    m.encoded.resize(T * d);
    m.dx.resize(2 * d);
    m.dh.resize(2 * d);
    m.dqkv.resize(2 * 3 * d);
    m.dq.resize(2 * d);
    m.dattn.resize(2 * d);
    m.dffn.resize(2 * ffn);
    // One row of scores per head, long enough for either attention: 1500 encoded positions or
    // every token position. With 8 heads and 448 token positions that is 8 × 1500.
    m.dscores.resize(c.decoderHeads * std::max(T, c.maxTargetPositions));
    m.dlogits.resize(c.vocabSize);

    // Ordinary tokens and <|endoftext|> may win, less the suppressed ones.
    m.allowed.assign(c.vocabSize, 0);
    // Ids above <|endoftext|> keep their 0 and cannot be chosen.
    for (int64_t id = 0; id <= m.tokenizer.endOfText(); ++id) m.allowed[id] = 1;
    for (int64_t id : c.suppressTokens)
        if (id >= 0 && id < c.vocabSize) m.allowed[id] = 0;
    // Copied after the general suppression, so the first token obeys both lists.
    m.allowedFirst = m.allowed;
    for (int64_t id : c.beginSuppressTokens)
        if (id >= 0 && id < c.vocabSize) m.allowedFirst[id] = 0;
}

// Defined here because destroying the unique_ptr needs the complete Impl.
WhisperModel::~WhisperModel() = default;

const WhisperConfig& WhisperModel::config() const {
    return impl_->config;
}
const WhisperTokenizer& WhisperModel::tokenizer() const {
    return impl_->tokenizer;
}

// Returns one string per window, and none for empty input. Windows are independent, with no tokens
// carried over. For 500000 samples there are two, the second holding 20000 samples and 460000
// zeros.
std::vector<std::string> WhisperModel::transcribe(std::span<const float> samples) {
    std::vector<std::string> texts;
    std::vector<float> window(kWindowSamples);
    for (size_t start = 0; start < samples.size(); start += kWindowSamples) {
        const size_t n = std::min<size_t>(kWindowSamples, samples.size() - start);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), n, window.begin());
        // The buffer is reused, so this also clears what the previous window left behind a short
        // last one.
        std::fill(window.begin() + static_cast<std::ptrdiff_t>(n), window.end(), 0.0f);
        encode(logMel(window));
        const std::vector<int64_t> tokens = decode();
        texts.push_back(impl_->tokenizer.decode(tokens));
    }
    return texts;
}

// Returns [3000][80] values, frame by frame, in the form encode() expects.
std::vector<float> WhisperModel::logMel(std::span<const float> window) {
    if (static_cast<int64_t>(window.size()) != kWindowSamples)
        throw std::invalid_argument("WhisperModel::logMel: a window is 480000 samples");
    Impl& m = *impl_;
    const int64_t n = kWindowSamples;
    for (int64_t f = 0; f < kMelFrames; ++f) {
        float* frame = m.frames.data() + f * kFft;
        for (int64_t j = 0; j < kFft; ++j) {
            // Centred frames: 200 samples mirrored (without repeating the edge) before the start and after the end.
            int64_t s = f * kHop - kFft / 2 + j;
            // Frame 0 starts at −200, which reads sample 200, and −1 reads sample 1.
            if (s < 0) s = -s;
            // The last sample is n − 1, so n maps to n − 2. The final frame ends at 480039, which
            // reads 479959.
            if (s >= n) s = 2 * n - 2 - s;
            frame[j] = window[s];
        }
    }
    m.dft->run(ConstMatrixView(m.frames.data(), kMelFrames, kFft),
               MatrixView(m.spectrum.data(), kMelFrames, 2 * kBins));
    for (int64_t f = 0; f < kMelFrames; ++f) {
        const float* s = m.spectrum.data() + f * 2 * kBins;
        float* p = m.power.data() + f * kBins;
        // Squared magnitude from the cosine half and the sine half of the row; the sign of the
        // sines drops out.
        for (int64_t k = 0; k < kBins; ++k) p[k] = s[k] * s[k] + s[kBins + k] * s[kBins + k];
    }
    std::vector<float> out(kMelFrames * kMels);
    m.mel->run(ConstMatrixView(m.power.data(), kMelFrames, kBins), MatrixView(out.data(), kMelFrames, kMels));
    float top = -std::numeric_limits<float>::infinity();
    // The floor of 1e-10 keeps the logarithm finite, giving −10 for silence. The same pass finds
    // the window's maximum.
    for (float& v : out) top = std::max(top, v = std::log10(std::max(v, 1e-10f)));
    // Needs a second pass, since the maximum is known only after the first. Values more than 8
    // below it are raised to that level: with a maximum of 0 the result runs from −1 to 1, and a
    // silent window is −1.5 throughout.
    for (float& v : out) v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
    return out;
}

// Replaces the previous window's encoding and the decoder's cross-attention keys and values, so a
// later decode() works on the window encoded last.
void WhisperModel::encode(std::span<const float> mel) {
    Impl& m = *impl_;
    if (static_cast<int64_t>(mel.size()) != kMelFrames * kMels)
        throw std::invalid_argument("WhisperModel::encode: a window's log-mel values are 3000 × 80");
    const int64_t d = m.d, T = kSource;
    m.conv1->run(mel.data(), m.convOut.data(), 1, kMelFrames);
    cpu::gelu(MatrixView(m.convOut.data(), kMelFrames, d));
    m.conv2->run(m.convOut.data(), m.x.data(), 1, kMelFrames);
    const MatrixView x(m.x.data(), T, d), h(m.h.data(), T, d);
    cpu::gelu(x);
    cpu::add(ConstMatrixView(m.encoderPositions.data(), T, d), x);

    const int64_t heads = m.config.encoderHeads, hd = d / heads;
    // The thread limit may have been raised since construction, and each thread indexes its own
    // block by thread number.
    if (m.scores.size() < static_cast<size_t>(omp_get_max_threads() * kQueryBlock * T))
        m.scores.resize(static_cast<size_t>(omp_get_max_threads() * kQueryBlock * T));
    for (EncoderLayer& l : m.encoderLayers) {
        l.attnNorm.run(x, h);
        l.qkv.run(h, MatrixView(m.qkv.data(), T, 3 * d));
        // Work goes out as one head's block of query rows at a time: the block's scores stay in the core's cache
        // between the two products, and a few threads share many small tasks evenly. Queries, keys and values are
        // read in place from the [T][3d] projections; the output goes beside the other heads' in [T][d].
        const int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
#pragma omp parallel for schedule(dynamic)
        for (int64_t task = 0; task < heads * blocks; ++task) {
            // 1500 rows make 24 blocks per head, the last with 1500 − 1472 = 28 rows. Task 30 is
            // head 1, block 6, so it starts at row 384.
            const int64_t n = task / blocks, first = task % blocks * kQueryBlock;
            const int64_t rows = std::min(kQueryBlock, T - first);
            // With d = 512 and 8 heads, head 1 has its queries at column 64, its keys at 576 and
            // its values at 1088 of each 1536-wide row.
            const Strided q(m.qkv.data() + first * 3 * d + n * hd, rows, hd, Eigen::OuterStride<>(3 * d));
            const Strided k(m.qkv.data() + d + n * hd, T, hd, Eigen::OuterStride<>(3 * d));
            const Strided v(m.qkv.data() + 2 * d + n * hd, T, hd, Eigen::OuterStride<>(3 * d));
            Eigen::Map<RowMatrix> s(m.scores.data() + omp_get_thread_num() * kQueryBlock * T, rows, T);
            s.noalias() = q * k.transpose();
            // Each query row is normalised over all 1500 positions; the encoder attends in both
            // directions, so nothing is masked.
            for (int64_t t = 0; t < rows; ++t) softmax(s.data() + t * T, T);
            Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>> o(m.attn.data() + first * d + n * hd, rows, hd,
                                                             Eigen::OuterStride<>(d));
            // Tasks write separate rows or columns of attn, so they need no locking.
            o.noalias() = s * v;
        }
        // The parallel loop has joined here, so every head's part of attn is complete before it is
        // mixed and added to x.
        l.out.run(ConstMatrixView(m.attn.data(), T, d), x);
        l.ffnNorm.run(x, h);
        const MatrixView f(m.ffn.data(), T, l.fc1.out());
        l.fc1.run(h, f);
        l.fc2.run(f, x);
    }
    m.encoderNorm.run(x, MatrixView(m.encoded.data(), T, d));
    // Has to come after the norm above, which writes the `encoded` values it reads.
    m.attendEncoder();
}

void WhisperModel::Impl::attendEncoder() {
    // These depend on the window alone, so computing them once here spares every decoder step a
    // product over 1500 rows.
    for (DecoderLayer& l : decoderLayers)
        l.crossKv.run(ConstMatrixView(encoded.data(), kSource, d),
                      MatrixView(l.crossKeysValues.data(), kSource, 2 * d));
}

// A view of [1500][d] values inside the model; the next encode() overwrites them.
std::span<const float> WhisperModel::encoderOutput() const {
    return impl_->encoded;
}

// Greedy decoding of the window encoded last: each round takes the best permitted token and feeds
// it back. The result leaves out the two start tokens and <|endoftext|>.
std::vector<int64_t> WhisperModel::decode(std::vector<float>* firstLogits) {
    Impl& m = *impl_;
    // A step of a small decoder is microseconds of work in a dozen products: parallel regions would cost more than
    // they save, and on a busy computer each one waits a time slice for a thread the scheduler set aside.
    const int64_t weightsPerLayer = 8 * m.d * m.d + 2 * m.d * m.config.decoderFfn;
    // The estimate counts eight d × d projections, four for each attention, and the two
    // feed-forward matrices. With d = 512 and a feed-forward width of 2048 it is 4194304, above
    // the limit of 1048576. The optional keeps the setting in force until decode() returns.
    std::optional<cpu::SingleThreadedOpenMP> scoped;
    if (weightsPerLayer < kParallelStepWeights) scoped.emplace();
    const int64_t prompt[] = {m.tokenizer.startOfTranscript(), m.tokenizer.noTimestamps()};
    m.step(prompt, 0);
    // Copied now because the next step overwrites dlogits.
    if (firstLogits) *firstLogits = m.dlogits;
    std::vector<int64_t> tokens;
    int64_t position = 2;
    // Half the positions: 448 allow 224 new tokens. The prompt takes positions 0 and 1, and the
    // last new token is not fed, so the highest position used is 224, inside the table.
    const int64_t limit = m.config.maxTargetPositions / 2;
    while (static_cast<int64_t>(tokens.size()) < limit) {
        const std::optional<int64_t> next = m.choose(tokens.empty() ? m.allowedFirst : m.allowed);
        if (!next || *next == m.tokenizer.endOfText()) break;
        tokens.push_back(*next);
        // Skips a step whose logits would not be read.
        if (static_cast<int64_t>(tokens.size()) == limit) break;
        m.step(std::span<const int64_t>(&tokens.back(), 1), position++);
    }
    return tokens;
}

std::optional<int64_t> WhisperModel::Impl::choose(const std::vector<uint8_t>& mask) const {
    // The first of equal logits wins; a NaN never does.
    std::optional<int64_t> best;
    for (int64_t id = 0; id < config.vocabSize; ++id)
        if (mask[id] && (!best || dlogits[id] > dlogits[*best])) best = id;
    if (best && std::isnan(dlogits[*best])) return std::nullopt;
    return best;
}

// Feeds `tokens` at positions position, position + 1, ... and leaves the last one's logits in dlogits.
void WhisperModel::Impl::step(std::span<const int64_t> tokens, int64_t position) {
    // Two rows for the prompt, one for each later token.
    const int64_t r = static_cast<int64_t>(tokens.size());
    const int64_t heads = config.decoderHeads, hd = d / heads;
    const MatrixView x(dx.data(), r, d), h(dh.data(), r, d), a(dattn.data(), r, d);
    for (int64_t i = 0; i < r; ++i)
        for (int64_t j = 0; j < d; ++j)
            x.at(i, j) = tokenEmbedding[tokens[i] * d + j] + decoderPositions[(position + i) * d + j];

    for (DecoderLayer& l : decoderLayers) {
        l.selfNorm.run(x, h);
        const MatrixView qkvView(dqkv.data(), r, 3 * d);
        l.selfQkv.run(h, qkvView);
        // Stored before attending, because each row also attends to itself.
        for (int64_t i = 0; i < r; ++i) {
            std::copy_n(qkvView.row(i) + d, d, l.keys.data() + (position + i) * d);
            std::copy_n(qkvView.row(i) + 2 * d, d, l.values.data() + (position + i) * d);
        }
        // Row i sees the tokens up to its own position.
        for (int64_t i = 0; i < r; ++i) {
            // Limiting the length takes the place of a causal mask. For the prompt at position 0,
            // row 0 sees one token and row 1 sees two, although both rows' keys are already
            // stored.
            const int64_t seen = position + i + 1;
            for (int64_t n = 0; n < heads; ++n) {
                float* s = dscores.data() + n * seen;
                const Strided k(l.keys.data() + n * hd, seen, hd, Eigen::OuterStride<>(d));
                const Strided v(l.values.data() + n * hd, seen, hd, Eigen::OuterStride<>(d));
                Eigen::Map<Eigen::VectorXf> sv(s, seen);
                sv.noalias() = k * Vector(qkvView.row(i) + n * hd, hd);
                softmax(s, seen);
                // The sum of the seen values weighted by their scores, written to this head's
                // slice of the row.
                Eigen::Map<Eigen::VectorXf>(a.row(i) + n * hd, hd).noalias() = v.transpose() * sv;
            }
        }
        l.selfOut.run(a, x);

        l.crossNorm.run(x, h);
        const MatrixView q(dq.data(), r, d);
        l.crossQuery.run(h, q);
        for (int64_t i = 0; i < r; ++i) {
#pragma omp parallel for schedule(static)
            // Each head has its own 1500 scores and its own slice of the output row, so the
            // threads do not share anything they write.
            for (int64_t n = 0; n < heads; ++n) {
                float* s = dscores.data() + n * kSource;
                // Keys fill the first d columns of each 2d-wide row and values the rest, hence the
                // extra d in the next line.
                const Strided k(l.crossKeysValues.data() + n * hd, kSource, hd, Eigen::OuterStride<>(2 * d));
                const Strided v(l.crossKeysValues.data() + d + n * hd, kSource, hd, Eigen::OuterStride<>(2 * d));
                Eigen::Map<Eigen::VectorXf> sv(s, kSource);
                sv.noalias() = k * Vector(q.row(i) + n * hd, hd);
                softmax(s, kSource);
                Eigen::Map<Eigen::VectorXf>(a.row(i) + n * hd, hd).noalias() = v.transpose() * sv;
            }
        }
        l.crossOut.run(a, x);

        l.ffnNorm.run(x, h);
        const MatrixView f(dffn.data(), r, l.fc1.out());
        l.fc1.run(h, f);
        l.fc2.run(f, x);
    }
    // dh is free again once the layers are done, so it holds the normalised final row.
    const MatrixView last(dh.data(), 1, d);
    // Only the last row is normalised and projected, since its logits choose the next token; for
    // the prompt that is the second start token.
    decoderNorm.run(x.block(r - 1, 1, 0, d), last);
    logits->run(last, MatrixView(dlogits.data(), 1, config.vocabSize));
}

}  // namespace vantorelle
