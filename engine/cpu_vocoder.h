#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ml_stage_error.h"
#include "engine/tensor_archive.h"
#include "engine/voice_converter.h"

namespace vantorelle {

// The native engine's waveform generator: 1024-value feature frames in, 320 samples at 16 kHz per frame out. A
// linear projection to 512 channels, a first convolution, four transposed-convolution upsampling stages (×10, ×8,
// ×2, ×2), each followed by three parallel dilated residual blocks whose outputs are averaged, and a last convolution
// to one channel with tanh. It keeps no state between calls: callers hand it past frames as context.
class CpuVocoder final : public Vocoder {
public:
    static constexpr std::array<int64_t, 4> upRates{10, 8, 2, 2};
    static constexpr std::array<int64_t, 4> upKernels{20, 16, 4, 4};
    static constexpr std::array<int64_t, 4> upPads{5, 4, 1, 1};
    static constexpr std::array<int64_t, 5> stageChannels{512, 256, 128, 64, 32};
    static constexpr std::array<int64_t, 3> resKernels{3, 7, 11};
    static constexpr std::array<int64_t, 3> resDilations{1, 3, 5};
    // The frame count the native converter passes in steady state (8 of context, 16 new): the kernels' tiles are cut
    // for it and room for it is made at construction. Any other count runs with the same kernels.
    static constexpr int64_t steadyFrames = 24;

    // Reads "vocoder_weights" from the bundle. Throws MLStageError::artifactMissing("vocoder_weights") when either
    // file is absent, else the archive's reading error. A tensor that is missing or holds the wrong number of values
    // does not fail construction: it is kept as weightError() and every vocode() then gives nothing. Construction
    // makes every kernel and takes the weights into them; the archive is not kept.
    CpuVocoder();
    explicit CpuVocoder(TensorArchive archive);
    ~CpuVocoder() override;
    CpuVocoder(const CpuVocoder&) = delete;
    CpuVocoder& operator=(const CpuVocoder&) = delete;

    // Exactly 320 samples per frame, each within [-1, 1]; empty for no frames, for a frame that is not 1024 values
    // long, when the weights are unusable or a run fails. Never throws.
    std::vector<float> vocode(const Frames& frames) override;
    // The same samples to the bit from `from` on, computing only what they depend on (with 8 frames of context before
    // 16 new ones, about three quarters of the work).
    std::vector<float> vocodeFrom(const Frames& frames, int64_t from) override;
    void reset() override {}

    // Why the weights cannot be used (badArtifact naming the tensor), or nothing when they can.
    const std::optional<MLStageError>& weightError() const { return weightError_; }

private:
    struct Net;
    std::unique_ptr<Net> net_;
    std::optional<MLStageError> weightError_;
};

}  // namespace vantorelle
