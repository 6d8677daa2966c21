/*
 * Turns speech samples into a speaker embedding and keeps embeddings in per-voice files. embed
 * plans overlapping stretches with partialSlices, pads the signal to match, computes mel frames
 * once for the whole signal and runs the stretches through the recurrent layers as one batch. The
 * plan and the padding belong together: runLSTM reads frames by the planned starts without
 * checking that they exist. The static functions around it trim recordings, combine embeddings,
 * and write, delete or look up the stored result, with l2Normalize giving each embedding its final
 * scale.
 */
#include "engine/speaker_encoder.h"

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string_view>
#include <system_error>

#include "engine/ml_stage_error.h"
#include "engine/private_folder.h"
#include "engine/resource_locations.h"
#include "engine/tensor_archive.h"
#include "engine/voice_pool.h"

namespace vantorelle {

static_assert(std::endian::native == std::endian::little, "speaker files hold little-endian float32, written as is");

namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMap = Eigen::Map<const RowMajor>;

constexpr int64_t kHidden = 256;
constexpr int64_t kGates = 4 * kHidden;
constexpr int64_t kEmbedding = 256;
constexpr int64_t kHop = 160;          // 10 ms
constexpr int64_t kWindow = 400;       // 25 ms
constexpr int64_t kBins = 201;         // 0 to 200 of a 400-point transform
constexpr int64_t kBands = 40;         // mel bands
constexpr int64_t kPartial = 160;      // frames per partial, 1.6 s
constexpr int64_t kPartialStep = 77;   // frames between partial starts
constexpr double kMinCoverage = 0.75;  // of the last partial
constexpr int64_t kFrameBlock = 2048;  // frames per transform block: bounds the work buffers
constexpr float kNormFloor = 1e-12f;
constexpr int64_t kLevelHop = 512;
constexpr int64_t kLevelWindow = 2048;

float sigmoid(float z) {
    return 1.0f / (1.0f + std::exp(-z));
}

[[noreturn]] void throwWriteError(const std::filesystem::path& path, int err) {
    // An error number of 0 becomes EIO, so the exception never carries a code that reads as
    // success.
    throw std::filesystem::filesystem_error("cannot write speaker embedding", path,
                                            std::error_code(err ? err : EIO, std::generic_category()));
}

// The embedding describes the user's voice: for the user alone.
void writeWhole(const std::filesystem::path& path, const char* data, size_t size) {
    if (const int error = writePrivateFile(path, std::string_view(data, size))) throwWriteError(path, error);
}

}  // namespace

// The lambda checks both paths before the archive is opened. The temporary archive lives until the
// delegated constructor returns, which is long enough because the tensors are taken out as
// vectors.
SpeakerEncoder::SpeakerEncoder()
    : SpeakerEncoder([] {
          const auto json = bundleResourceURL("speaker_encoder", "json");
          const auto bin = bundleResourceURL("speaker_encoder", "bin");
          if (!json || !bin) throw MLStageError::artifactMissing("speaker_encoder");
          return TensorArchive(*json, *bin);
      }()) {}

SpeakerEncoder::SpeakerEncoder(const TensorArchive& archive) {
    // The first layer reads the 40 mel bands, the two above it the 256 hidden values of the layer
    // below.
    for (int i = 0; i < 3; ++i) lstm_.push_back(loadLayer(archive, i, i == 0 ? kBands : kHidden));
    linearWeight_ = archive.floats("linear.weight", {kEmbedding, kHidden});
    linearBias_ = archive.floats("linear.bias", {kEmbedding});
    melBasis_ = archive.floats("mel_basis", {kBands, kBins});

    window_.resize(kWindow);
    // Dividing by 400 and not 399 makes the window periodic: it is 0 at n = 0, peaks at 1 for n =
    // 200, and the zero that would close it at n = 400 is left out.
    for (int64_t n = 0; n < kWindow; ++n)
        window_[static_cast<size_t>(n)] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(kWindow)));
    cosBasis_.resize(kBins * kWindow);
    sinBasis_.resize(kBins * kWindow);
    // Row k holds one frequency of a 400-point transform, so melFrames can transform many frames
    // with a plain matrix product. Angles are computed in double and narrowed only at the end.
    for (int64_t k = 0; k < kBins; ++k) {
        for (int64_t n = 0; n < kWindow; ++n) {
            const double angle = static_cast<double>(n) * (2.0 * std::numbers::pi * static_cast<double>(k)) /
                                 static_cast<double>(kWindow);
            cosBasis_[static_cast<size_t>(k * kWindow + n)] = static_cast<float>(std::cos(angle));
            sinBasis_[static_cast<size_t>(k * kWindow + n)] = static_cast<float>(std::sin(angle));
        }
    }
}

SpeakerEncoder::Layer SpeakerEncoder::loadLayer(const TensorArchive& archive, int index, int64_t inputSize) {
    const std::string i = std::to_string(index);
    const std::vector<float> biasIH = archive.floats("lstm.bias_ih_l" + i, {kGates});
    const std::vector<float> biasHH = archive.floats("lstm.bias_hh_l" + i, {kGates});
    Layer layer;
    layer.inputSize = inputSize;
    layer.weightIH = archive.floats("lstm.weight_ih_l" + i, {kGates, inputSize});
    layer.weightHH = archive.floats("lstm.weight_hh_l" + i, {kGates, kHidden});
    layer.bias.resize(kGates);
    // Both biases are added to the same gate sums at each step, so adding them once here gives the
    // same terms with less work.
    for (size_t q = 0; q < layer.bias.size(); ++q) layer.bias[q] = biasIH[q] + biasHH[q];
    return layer;
}

// For 48000 samples there are 301 frames and the limit is 219, so partials start at 0, 77 and 154;
// the last has 23360 of its 25600 samples, about 0.91, and stays. The signal must then be (154 +
// 160) * 160 = 50240 samples long.
SpeakerEncoder::PartialPlan SpeakerEncoder::partialSlices(int64_t samples) {
    const int64_t frames = static_cast<int64_t>(std::ceil(static_cast<double>(samples + 1) / kHop));
    PartialPlan plan;
    // At least 1, so there is a partial at frame 0 even for an empty signal and back() below is
    // valid.
    const int64_t limit = std::max<int64_t>(frames - kPartial + kPartialStep + 1, 1);
    for (int64_t s = 0; s < limit; s += kPartialStep) plan.starts.push_back(s);
    // A sole partial is kept however little it covers. With 40000 samples the third start, 154,
    // covers 15360 / 25600 = 0.6 and is dropped, leaving 0 and 77.
    if (plan.starts.size() >= 2) {
        const double coverage =
            static_cast<double>(samples - kHop * plan.starts.back()) / static_cast<double>(kPartial * kHop);
        if (coverage < kMinCoverage) plan.starts.pop_back();
    }
    // Padding to this length gives melFrames at least 160 frames from the last start, which
    // runLSTM depends on. Short input is raised to 25600 samples.
    plan.requiredLength = std::max(samples, (plan.starts.back() + kPartial) * kHop);
    return plan;
}

std::vector<float> SpeakerEncoder::melFrames(std::span<const float> signal) const {
    const int64_t m = static_cast<int64_t>(signal.size());
    // The last frame starts at 160 * (m / 160), at most m, in a buffer of m + 400, so its 400
    // samples always fit. 16000 samples give 101 frames.
    const int64_t frames = m / kHop + 1;
    // Centred frames: half a window of zeros on either side.
    std::vector<float> padded(static_cast<size_t>(m + kWindow), 0.0f);
    std::copy(signal.begin(), signal.end(), padded.begin() + kWindow / 2);

    const ConstMap cosBasis(cosBasis_.data(), kBins, kWindow);
    const ConstMap sinBasis(sinBasis_.data(), kBins, kWindow);
    const ConstMap melBasis(melBasis_.data(), kBands, kBins);
    const Eigen::Map<const Eigen::RowVectorXf> window(window_.data(), kWindow);

    std::vector<float> mels(static_cast<size_t>(frames * kBands));
    // A short signal gets buffers of its own size; the last block of a long one uses just the top
    // rows, so stale rows below are never read.
    const int64_t blockRows = std::min(frames, kFrameBlock);
    RowMajor block(blockRows, kWindow), re(blockRows, kBins), im(blockRows, kBins);
    for (int64_t first = 0; first < frames; first += kFrameBlock) {
        const int64_t rows = std::min(kFrameBlock, frames - first);
        for (int64_t f = 0; f < rows; ++f) {
            // Index 160 * f in the padded buffer is sample 160 * f - 200 of the signal, which puts
            // sample 160 * f in the middle of the window.
            const Eigen::Map<const Eigen::RowVectorXf> frame(padded.data() + (first + f) * kHop, kWindow);
            block.row(f) = frame.cwiseProduct(window);
        }
        auto b = block.topRows(rows);
        // noalias() writes the product straight into the target without a temporary, which is
        // valid because target and operands are separate buffers.
        re.topRows(rows).noalias() = b * cosBasis.transpose();
        im.topRows(rows).noalias() = b * sinBasis.transpose();
        // Squaring drops the phase, so the sign convention of the sine table has no effect on the
        // result.
        const RowMajor power = re.topRows(rows).array().square() + im.topRows(rows).array().square();
        Eigen::Map<RowMajor> out(mels.data() + first * kBands, rows, kBands);
        out.noalias() = power * melBasis.transpose();
    }
    return mels;
}

// Each partial is one row of the batch, and all of them advance through their 160 frames in step.
// The rows do not mix, so a partial's result does not depend on its neighbours. Each start plus
// 160 must lie within the frames in mels.
std::vector<float> SpeakerEncoder::runLSTM(const std::vector<int64_t>& partials, const std::vector<float>& mels) const {
    const auto batch = static_cast<Eigen::Index>(partials.size());
    std::vector<RowMajor> h(lstm_.size(), RowMajor::Zero(batch, kHidden));
    std::vector<RowMajor> c(lstm_.size(), RowMajor::Zero(batch, kHidden));
    RowMajor input(batch, kBands), gx(batch, kGates), gh(batch, kGates);

    for (int64_t t = 0; t < kPartial; ++t) {
        for (Eigen::Index b = 0; b < batch; ++b)
            std::copy_n(mels.data() + (partials[static_cast<size_t>(b)] + t) * kBands, kBands, input.row(b).data());
        // The layers must run in ascending order: x for a higher layer is the state the layer
        // below has just computed for this same frame.
        for (size_t l = 0; l < lstm_.size(); ++l) {
            const Layer& layer = lstm_[l];
            const RowMajor& x = l == 0 ? input : h[l - 1];
            gx.noalias() = x * ConstMap(layer.weightIH.data(), kGates, layer.inputSize).transpose();
            // h[l] still holds the previous frame's state here. The product is finished before the
            // loop below overwrites h[l], so the update can be done in place.
            gh.noalias() = h[l] * ConstMap(layer.weightHH.data(), kGates, kHidden).transpose();
            for (Eigen::Index b = 0; b < batch; ++b) {
                for (int64_t j = 0; j < kHidden; ++j) {
                    // The 1024 sums hold four blocks of 256, one per gate, so unit j finds its
                    // values at j, 256 + j, 512 + j and 768 + j.
                    const auto z = [&](int64_t q) { return gx(b, q) + gh(b, q) + layer.bias[static_cast<size_t>(q)]; };
                    const float i = sigmoid(z(j));
                    const float f = sigmoid(z(kHidden + j));
                    const float g = std::tanh(z(2 * kHidden + j));
                    const float o = sigmoid(z(3 * kHidden + j));
                    // The right side reads the old cell value, and the line after needs the new
                    // one, so these two assignments cannot be swapped.
                    c[l](b, j) = i * g + f * c[l](b, j);
                    h[l](b, j) = std::tanh(c[l](b, j)) * o;
                }
            }
        }
    }

    RowMajor embeddings(batch, kEmbedding);
    // Just the top layer's state after the last frame goes into the embedding.
    embeddings.noalias() = h.back() * ConstMap(linearWeight_.data(), kEmbedding, kHidden).transpose();
    std::vector<float> out(static_cast<size_t>(batch * kEmbedding));
    for (Eigen::Index b = 0; b < batch; ++b) {
        std::vector<float> row(kEmbedding);
        // Negative values are cut to zero before normalising, so an embedding has no negative
        // elements.
        for (int64_t e = 0; e < kEmbedding; ++e)
            row[static_cast<size_t>(e)] = std::max(embeddings(b, e) + linearBias_[static_cast<size_t>(e)], 0.0f);
        // Unit length gives each partial the same weight in the sum that embed takes, whatever its
        // raw scale.
        const std::vector<float> unit = l2Normalize(row);
        std::copy(unit.begin(), unit.end(), out.begin() + b * kEmbedding);
    }
    return out;
}

std::vector<float> SpeakerEncoder::embed(std::span<const float> samples) const {
    const PartialPlan plan = partialSlices(static_cast<int64_t>(samples.size()));
    std::vector<float> padded(samples.begin(), samples.end());
    // The plan is made from the unpadded length, because coverage must count real samples and not
    // the zeros added here.
    if (plan.requiredLength > static_cast<int64_t>(padded.size())) padded.resize(plan.requiredLength, 0.0f);
    const std::vector<float> partials = runLSTM(plan.starts, melFrames(padded));
    // A sum does the work of a mean: the factor between them cancels when the result is
    // normalised.
    std::vector<float> sum(kEmbedding, 0.0f);
    for (size_t b = 0; b < plan.starts.size(); ++b)
        for (int64_t e = 0; e < kEmbedding; ++e)
            sum[static_cast<size_t>(e)] += partials[b * kEmbedding + static_cast<size_t>(e)];
    return l2Normalize(sum);
}

std::vector<float> SpeakerEncoder::trimSilence(std::span<const float> samples, float topDB) {
    const int64_t n = static_cast<int64_t>(samples.size());
    if (n == 0) return {};
    // 16000 samples give 32 level frames, centred on samples 0, 512, 1024 and so on.
    const int64_t frames = n / kLevelHop + 1;
    std::vector<float> levels(static_cast<size_t>(frames));
    for (int64_t k = 0; k < frames; ++k) {
        // The window is clipped to the signal, so frame 0 sums just samples 0 to 1023.
        const int64_t from = std::max<int64_t>(kLevelHop * k - kLevelWindow / 2, 0);
        const int64_t to = std::min<int64_t>(kLevelHop * k + kLevelWindow / 2, n);
        float sum = 0.0f;
        for (int64_t i = from; i < to; ++i) sum += samples[static_cast<size_t>(i)] * samples[static_cast<size_t>(i)];
        // Always over the full window, as if the signal went on in zeros beyond its ends.
        levels[static_cast<size_t>(k)] = std::sqrt(sum / static_cast<float>(kLevelWindow));
    }
    // The floor of 1e-5, or -100 dB, keeps the logarithm finite. In a silent recording each frame
    // equals the reference, so with a positive topDB it is kept whole.
    const auto decibels = [](float level) { return 20.0f * std::log10(std::max(level, 1e-5f)); };
    const float reference = decibels(*std::max_element(levels.begin(), levels.end()));
    int64_t first = -1, last = -1;
    for (int64_t k = 0; k < frames; ++k) {
        // With a loudest level of 0.1, or -20 dB, and topDB 20, a frame counts when it lies above
        // -40 dB, a level of 0.01. Quiet frames between two loud ones are kept, since just the
        // outer bounds are recorded.
        if (decibels(levels[static_cast<size_t>(k)]) - reference > -topDB) {
            if (first < 0) first = k;
            last = k;
        }
    }
    // A topDB of zero or less lets no frame pass, not even the loudest.
    if (first < 0) return {};
    // Loud frames 3 to 10 keep samples 1536 up to, but not including, 5632. The last frame's
    // stretch can run past the signal, hence the limit n.
    const int64_t end = std::min(kLevelHop * (last + 1), n);
    return {samples.begin() + kLevelHop * first, samples.begin() + end};
}

std::vector<float> SpeakerEncoder::averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty()) return std::vector<float>(kEmbedding, 0.0f);
    // The first embedding sets the length of the result; a shorter one adds to the leading
    // elements and a longer one is cut.
    std::vector<float> sum = embeddings.front();
    for (size_t e = 1; e < embeddings.size(); ++e) {
        const size_t common = std::min(sum.size(), embeddings[e].size());
        for (size_t i = 0; i < common; ++i) sum[i] += embeddings[e][i];
    }
    return l2Normalize(sum);
}

void SpeakerEncoder::writeEmbedding(std::span<const float> values, const std::string& voice) {
    // Checked before the identifier is joined into a path, so a refused one touches no file.
    if (!isSafeVoiceIdentifier(voice))
        throw std::filesystem::filesystem_error("voice identifier cannot name a file", voice,
                                                std::make_error_code(std::errc::invalid_argument));
    const SpeakerFiles files = speakerFileURLs(voice);
    // The values go first: if the manifest of a new voice then fails to be written,
    // freeVCEmbedding finds one file missing and reports no embedding.
    writeWhole(files.bin, reinterpret_cast<const char*>(values.data()), values.size_bytes());
    // The shape is fixed at 256 whatever the span holds, so callers must pass exactly that many
    // values.
    const nlohmann::json manifest = {
        {"tensors", nlohmann::json::array({{{"name", "g"}, {"shape", {kEmbedding}}, {"offset", 0}}})}};
    const std::string text = manifest.dump();
    writeWhole(files.json, text.data(), text.size());
}

void SpeakerEncoder::removeEmbedding(const std::string& voice) {
    if (!isSafeVoiceIdentifier(voice)) return;
    const SpeakerFiles files = speakerFileURLs(voice);
    std::error_code ignored;
    // The manifest goes first; a values file left alone is not taken for an embedding.
    std::filesystem::remove(files.json, ignored);
    std::filesystem::remove(files.bin, ignored);
}

// Presets win: a user voice that shares a preset's name is not reached while the archive has that
// tensor.
std::optional<std::vector<float>> SpeakerEncoder::freeVCEmbedding(const std::string& voice) {
    const auto json = bundleResourceURL("freevc_speakers", "json");
    const auto bin = bundleResourceURL("freevc_speakers", "bin");
    if (json && bin) {
        const TensorArchive presets(*json, *bin);
        // The tensor name is looked up, never joined into a path: any identifier is safe here.
        if (presets.entries().contains(voice)) return presets.floats(voice, {kEmbedding});
    }
    if (!isSafeVoiceIdentifier(voice)) return std::nullopt;
    const SpeakerFiles files = speakerFileURLs(voice);
    std::error_code ec;
    // A failed check returns false through ec, so a file that cannot be examined counts as missing
    // and does not throw.
    if (!std::filesystem::exists(files.json, ec)) return std::nullopt;
    if (!std::filesystem::exists(files.bin, ec)) return std::nullopt;
    return TensorArchive(files.json, files.bin).floats("g", {kEmbedding});
}

SpeakerFiles speakerFileURLs(const std::string& voice) {
    const std::filesystem::path folder = voicesDirectoryURL();
    return {folder / (voice + "_speaker.json"), folder / (voice + "_speaker.bin")};
}

std::vector<float> l2Normalize(std::span<const float> values) {
    float sum = 0.0f;
    for (const float v : values) sum += v * v;
    // The floor prevents a division by zero, so zeros stay zeros and do not become NaN. For 3 and
    // 4 the norm is 5 and the result 0.6 and 0.8.
    const float norm = std::max(std::sqrt(sum), kNormFloor);
    std::vector<float> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = values[i] / norm;
    return out;
}

}  // namespace vantorelle
