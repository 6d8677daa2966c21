// Speaker embeddings: 256 float32 values of unit length that characterise a voice and condition the FreeVC
// synthesizer. A voice build trims and embeds each recording, averages the results and stores them:
//
//     SpeakerEncoder encoder;                                   // reads speaker_encoder.{json,bin}; may throw
//     auto clip = SpeakerEncoder::trimSilence(samples, 20);     // empty: use the samples untrimmed
//     embeddings.push_back(encoder.embed(clip));
//     SpeakerEncoder::writeEmbedding(SpeakerEncoder::averageEmbeddings(embeddings), voice);
//
// and the FreeVC converter reads it back with SpeakerEncoder::freeVCEmbedding(voice) (presets from the
// freevc_speakers archive among the resources, user voices from their V_speaker.{json,bin} in the voices folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantorelle {

class TensorArchive;

// A three-layer recurrent network over 40-band mel power frames of 1.6-second stretches ("partials") of 16 kHz
// speech; the partials' embeddings are summed and normalised. Runs on the CPU. After construction it holds only
// read-only weights and tables, and every call starts from zero states, so it keeps nothing between calls.
class SpeakerEncoder {
public:
    // Where the partials start (in 10 ms frames) and how many samples the signal must have to cover them.
    struct PartialPlan {
        std::vector<int64_t> starts;
        int64_t requiredLength = 0;
        friend bool operator==(const PartialPlan&, const PartialPlan&) = default;
    };

    // Reads the speaker_encoder archive from the resources. Throws MLStageError::artifactMissing
    // ("speaker_encoder") when either file is in no resource folder, or the archive's error for an unreadable
    // archive, a missing tensor or one of another shape.
    SpeakerEncoder();
    explicit SpeakerEncoder(const TensorArchive& archive);

    // 256 values of unit length (all zeros only if every value came out zero), for samples of any length.
    // Never throws (beyond allocation).
    std::vector<float> embed(std::span<const float> samples) const;

    // The (m / 160 + 1) x 40 mel power frames of a signal of m samples, row by row, each frame centred on sample
    // 160 * f of the signal (zeros beyond its ends). No logarithm, no normalisation.
    std::vector<float> melFrames(std::span<const float> signal) const;

    static PartialPlan partialSlices(int64_t samples);

    // The samples from the first to the last loud 512-sample level frame (loud: within topDB decibels of the
    // loudest), as a new list; empty when the input is empty.
    static std::vector<float> trimSilence(std::span<const float> samples, float topDB);
    // The element-wise sum, normalised to unit length; 256 zeros for no embeddings.
    static std::vector<float> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

    // Writes V_speaker.bin (the values as little-endian float32) and V_speaker.json (an archive manifest naming one
    // tensor "g" of shape [256]) in the voices folder, replacing old files. Throws std::filesystem::filesystem_error;
    // a bin already written stays. An identifier that is not safe to join into a file name writes nothing and
    // fails with EINVAL.
    static void writeEmbedding(std::span<const float> values, const std::string& voice);
    // Deletes both files of the voice, passing over files that are missing or cannot be deleted.
    static void removeEmbedding(const std::string& voice);
    // The voice's embedding: the freevc_speakers archive's tensor of that name when the archive is among the
    // resources and has it, else the voice's own files when both exist, else nothing. Throws the archive's errors.
    static std::optional<std::vector<float>> freeVCEmbedding(const std::string& voice);

private:
    struct Layer {
        int64_t inputSize = 0;
        std::vector<float> weightIH;  // 1024 x inputSize, rows: input, forget, candidate, output gates
        std::vector<float> weightHH;  // 1024 x 256
        std::vector<float> bias;      // 1024, both stored biases summed
    };

    static Layer loadLayer(const TensorArchive& archive, int index, int64_t inputSize);
    // B x 256 embeddings, partial by partial.
    std::vector<float> runLSTM(const std::vector<int64_t>& partials, const std::vector<float>& mels) const;

    std::vector<Layer> lstm_;
    std::vector<float> linearWeight_;  // 256 x 256, output x input
    std::vector<float> linearBias_;
    std::vector<float> melBasis_;  // 40 x 201, band x frequency bin
    std::vector<float> window_;    // 400, periodic Hann
    std::vector<float> cosBasis_;  // 201 x 400, bin x sample
    std::vector<float> sinBasis_;
};

// The speaker-embedding files of a voice in the voices folder (created when missing): the manifest first, the values
// second. Callers check isSafeVoiceIdentifier() before joining an identifier they did not make.
struct SpeakerFiles {
    std::filesystem::path json;
    std::filesystem::path bin;
};
SpeakerFiles speakerFileURLs(const std::string& voice);

// The values divided by max(their Euclidean norm, 1e-12).
std::vector<float> l2Normalize(std::span<const float> values);

}  // namespace vantorelle
