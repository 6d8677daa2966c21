#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/voice_converter.h"

namespace vantorelle {

// The content encoder: 16 kHz speech in, one 1024-value feature frame per 320 samples out. A seven-layer
// convolutional extractor (each frame sees 400 samples), a projection to 1024, a grouped positional
// convolution and pre-norm transformer layers with 16 heads and a gated relative position bias, run on the
// processor over a fixed window of samples.
class CpuEncoder final : public ContentEncoder {
public:
    struct Config {
        int64_t layers = 6;
        bool finalNorm = false;
        int64_t windowSamples = 37120;
        int64_t frames = 115;
        // Each tensor comes from the first archive in this list that holds its name.
        std::vector<std::string> archives{"encoder_weights"};
        // The frames a streaming caller keeps from each window (0: all): the last layer's products are cut for them.
        int64_t keptFrames = 16;
    };
    // The native engine's and voice building's encoder: six layers over 2.32 s.
    static Config native() { return {}; }
    // The FreeVC engine's: all 24 layers and a final normalisation over 2.4 s, upper layers from their own archive.
    static Config freeVC() { return {24, true, 38400, 119, {"encoder_upper_weights", "encoder_weights"}, 0}; }

    // Reads every archive and prepares the network: slow, so converters are built before audio flows.
    // Throws MLStageError::artifactMissing(base name) for an archive file absent from the bundle, the archive's
    // own errors, MLStageError::badArtifact("missing tensor NAME") for a tensor no archive holds, and
    // MLStageError::badArtifact for a tensor whose shape the arithmetic cannot use. std::invalid_argument when
    // `frames` is not the extractor's output length for `windowSamples`.
    explicit CpuEncoder(const Config& config);
    ~CpuEncoder() override;
    CpuEncoder(const CpuEncoder&) = delete;
    CpuEncoder& operator=(const CpuEncoder&) = delete;

    // The last windowSamples samples (zeros in front when fewer) through the network; the frames whose hop lies
    // wholly in that padding are dropped, so n ≥ 1 samples give min(frames, ⌈n / 320⌉ − 1) frames. Never throws:
    // a failed run gives no frames. Consecutive calls on overlapping windows reuse the extractor's work for
    // frames whose 400 samples did not change; the result is the same as a fresh run, bit for bit.
    Frames encode(std::span<const float> samples) override;
    // The frames encode() gives from index `first` on, the same to the bit: the last layer works on their rows only
    // (a streaming caller keeps 16 of 115).
    Frames encodeFrom(std::span<const float> samples, int64_t first) override;

    int64_t windowSamples() const;
    int64_t frames() const;
    // The attention's query scale: the first archive's numeric "q_scale", else 0.125.
    float qScale() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
