#pragma once

// Whisper model folders generated at test time, in the published layout (config.json, tokenizer.json,
// model.safetensors), from the deterministic weight generator.
//
//     writeRandomWhisperModel(dir / "base.en", WhisperDimensions::tiny(), 7);          // what whisper_reference.py
//     rebuilds writeSpellingWhisperModel(dir / "base.en", "Go forward ten meters.");        // decodes that, whatever
//     it hears writeRandomWhisperModel(dir / "base.en", WhisperDimensions::baseEn(), 1);         // base.en's sizes,
//     for benchmarks
//
// The vocabulary is byte-level: ids 0-255 are the single bytes, further ordinary ids two bytes each, and the
// special tokens sit at the ids WhisperDimensions gives.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace vantorelle::testing {

// A generated model's sizes, special-token ids, suppressed tokens and how its weights are stored.
struct WhisperDimensions {
    enum class Storage { f32, f16, f32RoundedToF16 };

    int64_t dModel = 64;
    int64_t encoderLayers = 2;
    int64_t encoderHeads = 4;
    int64_t encoderFfn = 128;
    int64_t decoderLayers = 2;
    int64_t decoderHeads = 4;
    int64_t decoderFfn = 128;
    int64_t maxTargetPositions = 32;
    int64_t vocabSize = 259;
    int64_t endOfText = 256;
    int64_t startOfTranscript = 257;
    int64_t noTimestamps = 258;
    std::vector<int64_t> suppressTokens{};
    std::vector<int64_t> beginSuppressTokens{};
    // f16 stores half-precision tensors; f32RoundedToF16 stores the same values as float32, for comparing the two.
    Storage storage = Storage::f32;

    // The tiny model of the reference values (tests/engine/data/whisper_reference.py holds the same numbers).
    static WhisperDimensions tiny();
    // The published base.en's sizes and special-token ids.
    static WhisperDimensions baseEn();

    nlohmann::json config() const;
};

// The tensors of a model in the order the generator draws them, with the scale each is drawn at. Norm weights are
// drawn at their scale and added to 1.
struct WhisperTensor {
    std::string name;
    std::vector<int64_t> shape;
    float scale;
    bool normWeight = false;
};
std::vector<WhisperTensor> whisperTensors(const WhisperDimensions& dims);

// Writes a tokenizer.json of that byte-level vocabulary, with the special tokens at the ids `dims` gives.
void writeWhisperTokenizer(const std::filesystem::path& file, const WhisperDimensions& dims);

// A safetensors file from a header (dtype, shape, data_offsets per tensor) and the data after it, as given: tests
// of broken files write their own headers.
std::vector<uint8_t> safetensorsBytes(const nlohmann::json& header, std::span<const uint8_t> data);

// The folder (created if missing) with random weights from WeightGenerator(seed), drawn in whisperTensors() order.
void writeRandomWhisperModel(const std::filesystem::path& folder, const WhisperDimensions& dims, uint64_t seed);

// The folder with a model that decodes `text` (ordinary byte tokens, shorter than max_target_positions / 2 - 1;
// the model's maximum is raised when needed, and its suppressed tokens are let through) and then <|endoftext|> for any
// window: every block's output is zero, so each step's logits come from its token and position embeddings alone, and
// position p's embedding points at byte p of the text.
void writeSpellingWhisperModel(const std::filesystem::path& folder, const std::string& text,
                               WhisperDimensions dims = WhisperDimensions::tiny());

}  // namespace vantorelle::testing
