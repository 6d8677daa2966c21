#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/ml_stage_error.h"
#include "engine/tensor_archive.h"
#include "engine/voice_converter.h"

namespace vantorelle {

// The FreeVC engine's synthesizer: 1024-value content frames and a speaker embedding in, 480 samples at 24 kHz per
// frame out. A prior encoder (a projection, a WaveNet stack, a projection whose first half is the latent mean), a
// normalising flow run in reverse (mean-only affine couplings, each after a reversal of the channels, conditioned on
// the speaker) and an upsampling decoder conditioned on the speaker (×10, ×6, ×4, ×2). Nothing is sampled: the output
// is a deterministic function of the inputs. Runs on the processor; keeps no state between calls.
class CpuFreeVC {
public:
    struct Config {
        int64_t hidden = 192;  // channels of the prior and the flows
        int64_t gin = 256;     // values of a speaker embedding
        int64_t priorLayers = 16;
        int64_t flowLayers = 4;
        std::array<int64_t, 5> stageChannels{512, 256, 128, 64, 32};
    };
    static constexpr std::array<int64_t, 4> upRates{10, 6, 4, 2};
    static constexpr std::array<int64_t, 4> upKernels{16, 16, 4, 4};
    static constexpr std::array<int64_t, 3> resKernels{3, 7, 11};
    static constexpr std::array<int64_t, 3> resDilations{1, 3, 5};
    static constexpr std::array<int, 4> flowIndices{6, 4, 2, 0};  // in the order the reverse flow runs them
    static constexpr int64_t samplesPerFrame = 480;
    static constexpr int64_t sampleRate = 24000;
    // The frame count the FreeVC converter passes from its third window on: the kernels' tiles are cut for it and room
    // for it is made at construction. Any other count (39 and 79 start a stream) runs with the same kernels.
    static constexpr int64_t steadyFrames = 119;

    // Reads "freevc_weights" from the bundle. Throws MLStageError::artifactMissing("freevc_weights") when either file
    // is absent, else the archive's reading error. A tensor that is missing or holds another number of values does
    // not fail construction: it is kept as weightError() and every convert() then gives nothing. Construction makes
    // every kernel and takes the weights into them, one copy for every frame count; the archive is not kept.
    CpuFreeVC();
    explicit CpuFreeVC(TensorArchive archive);
    CpuFreeVC(TensorArchive archive, Config config);
    ~CpuFreeVC();
    CpuFreeVC(const CpuFreeVC&) = delete;
    CpuFreeVC& operator=(const CpuFreeVC&) = delete;

    // Exactly 480 samples per frame, each within [-1, 1]; empty for no frames, for a frame that is not 1024 values
    // long, for an embedding of another length than gin, when the weights are unusable or a run fails. Never throws.
    std::vector<float> convert(const Frames& content, std::span<const float> speaker);
    // The samples of convert() from `from` on, the same to the bit, computing only what they depend on; nothing when
    // convert() gives no more.
    std::vector<float> convertFrom(const Frames& content, std::span<const float> speaker, int64_t from);

    // The stages one by one, on [length, hidden] latents (channels last). They throw on unusable weights, they do not
    // check sizes: convert() does.
    std::vector<float> prior(const Frames& content);
    void flow(std::vector<float>& z, int64_t length, std::span<const float> speaker);
    std::vector<float> decode(const std::vector<float>& z, int64_t length, std::span<const float> speaker,
                              int64_t from = 0);

    const Config& config() const { return config_; }
    const std::optional<MLStageError>& weightError() const { return weightError_; }

private:
    struct Net;
    Config config_;
    std::unique_ptr<Net> net_;
    std::optional<MLStageError> weightError_;
};

}  // namespace vantorelle
