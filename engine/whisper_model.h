#pragma once

// Whisper speech recognition on the processor: a model folder in the published layout (config.json, tokenizer.json,
// model.safetensors) read once, then 16 kHz mono speech in, text out.
//
//     WhisperModel model("models/base.en");                         // slow: reads and prepares every weight
//     for (const std::string& text : model.transcribe(samples)) ...  // one text per 30 s window
//
// Each window of 480000 samples (the last one padded with zeros) is heard on its own: the log-mel front end, the
// encoder, then greedy decoding from <|startoftranscript|> <|notimestamps|>, the decoder keeping each step's keys
// and values for the next. The steps are public too, for tests against an independent computation and for
// benchmarks. A model serves one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/whisper_config.h"
#include "engine/whisper_tokenizer.h"

namespace vantorelle {

class WhisperModel {
public:
    static constexpr int64_t kSampleRate = 16000;
    static constexpr int64_t kWindowSamples = 480000;  // 30 s
    static constexpr int64_t kMelFrames = 3000;

    // Reads the three files of `folder`. Throws MLStageError::artifactMissing(path) for a file that is not there and
    // MLStageError::badArtifact naming the file (and the tensor) for one that cannot be used: see WhisperConfig,
    // WhisperTokenizer and SafetensorsFile, and "model.safetensors: tensor T has shape [..], not [..]" for weights
    // that disagree with config.json. F32 and F16 weights are read under the published names ("model.encoder.conv1
    // .weight", ...); the output projection is the token embedding.
    explicit WhisperModel(const std::filesystem::path& folder);
    ~WhisperModel();
    WhisperModel(const WhisperModel&) = delete;
    WhisperModel& operator=(const WhisperModel&) = delete;

    const WhisperConfig& config() const;
    const WhisperTokenizer& tokenizer() const;

    // ⌈n / 480000⌉ windows, each decoded alone: one text per window, none for no samples. The texts are the decoded
    // tokens as they are (a leading blank included), valid UTF-8. Throws only what the processor's kernels throw.
    std::vector<std::string> transcribe(std::span<const float> samples);

    // The front end of one window of exactly kWindowSamples samples: [3000 frames][80 bins], row-major. Periodic Hann
    // window of 400, hop 160, 200 samples reflected at each end, |STFT|², the last frame dropped, 80 Slaney mel filters
    // over 0–8000 Hz with Slaney area normalisation, log10(max(v, 1e−10)), then max(x, max(x) − 8) over the window,
    // then (x + 4) / 4.
    std::vector<float> logMel(std::span<const float> window);

    // Runs the encoder on one window's log-mel values and keeps what the decoder attends to; encoderOutput() shows
    // the encoder's result, [1500][d_model].
    void encode(std::span<const float> mel);
    std::span<const float> encoderOutput() const;

    // Greedy decoding of the last encoded window: the new tokens, <|endoftext|> left out. At each step only ids below
    // <|endoftext|>, and <|endoftext|> itself, may win, less config.json's suppress_tokens (and, on the first step,
    // its begin_suppress_tokens); the highest logit wins, the lower id on a tie; decoding stops at <|endoftext|> or
    // after max_target_positions / 2 new tokens. `firstLogits`, when given, receives the first step's logits.
    std::vector<int64_t> decode(std::vector<float>* firstLogits = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
