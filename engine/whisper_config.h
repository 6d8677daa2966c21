#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorelle {

// A Whisper model's dimensions and decoding rules, from the config.json of its folder (the published layout's keys:
// d_model, encoder_layers, ...). Only what the inference uses is kept.
struct WhisperConfig {
    // The front end's fixed output: 80 mel bins, and 3000 frames that the encoder's second convolution halves.
    static constexpr int64_t kMelBins = 80;
    static constexpr int64_t kSourcePositions = 1500;

    int64_t dModel = 0;
    int64_t encoderLayers = 0;
    int64_t encoderHeads = 0;
    int64_t encoderFfn = 0;
    int64_t decoderLayers = 0;
    int64_t decoderHeads = 0;
    int64_t decoderFfn = 0;
    int64_t vocabSize = 0;
    int64_t maxTargetPositions = 0;
    std::vector<int64_t> suppressTokens;       // never chosen
    std::vector<int64_t> beginSuppressTokens;  // not chosen as the first new token

    // Throws MLStageError::badArtifact("config.json: ...") for text that is not such a configuration: a key missing
    // or of the wrong type, a width the heads do not divide, a front end other than 80 bins over 1500 positions, a
    // size past what the inference allocates for (so a hostile file cannot ask for terabytes of scratch).
    static WhisperConfig parse(std::string_view json);
};

}  // namespace vantorelle
