#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/huge_pages.h"
#include "engine/running_agc.h"
#include "engine/squelch.h"
#include "engine/voice_converter.h"

namespace vantorelle {

// The native engine: converts a live 16 kHz stream block by block (5120 samples). For each block it encodes the
// block with up to 2 s of audio before it, keeps the frames not emitted yet, adapts them, replaces each by the mean
// of its 4 nearest pool rows and vocodes them after the last 8 frames vocoded before (context), keeping only the new
// frames' audio. A squelch and a slow gain control prepare each block and gate its output. The output runs 321
// samples behind the input in count: sample t of the output is sample t of the input's voice, sent once the block
// holding input sample t + 321 has arrived.
class StreamingS2SConverter final : public VoiceConverter {
public:
    static constexpr int64_t block = 5120;
    static constexpr int64_t context = 32000;  // samples of audio the encoder sees before a block
    static constexpr int64_t tailLimit = 32320;
    static constexpr int64_t smallestWindow = 840;
    static constexpr int64_t neighbours = 4;
    static constexpr size_t vocoderContext = 8;
    static constexpr int64_t firstCenter = 200;

    StreamingS2SConverter(std::unique_ptr<ContentEncoder> encoder, std::unique_ptr<FeatureAdapter> adapter,
                          std::unique_ptr<VoiceMatcher> matcher, std::unique_ptr<Vocoder> vocoder);

    double sampleRate() const override { return sampleRate_; }
    // Loads the voice's pool into the matcher. Throws the matcher's errors.
    void load(const std::string& voice) override;
    std::vector<float> process(std::span<const float> samples) override;
    // A new stream: input, tail, history and held sample go, the squelch is cleared; the gain control, the
    // adapter's state and the loaded voice stay.
    void reset() override;
    double chunkSeconds() const override { return 0.32; }
    double cushionSeconds() const override { return 0.05; }

    // One block in, that block's converted samples out (possibly none).
    std::vector<float> convertBlock(std::span<const float> samples);

    bool agcEnabled() const { return agcEnabled_; }
    void setAgcEnabled(bool on) { agcEnabled_ = on; }
    const RunningAGC& agc() const { return agc_; }
    const Squelch& squelch() const { return squelch_; }
    VoiceMatcher& matcher() { return *matcher_; }
    int64_t consumed() const { return consumed_; }
    int64_t nextCenter() const { return nextCenter_; }
    size_t pendingSamples() const { return pending_.size(); }
    size_t tailSamples() const { return tail_.size(); }
    const Frames& history() const { return history_; }
    float held() const { return held_; }

private:
    // First, so it goes last: the stages' weights, hundreds of megabytes, go back to the system with the converter.
    TrimHeapOnDestruction trim_;
    double sampleRate_ = kEngineSampleRate;
    std::unique_ptr<ContentEncoder> encoder_;
    std::unique_ptr<FeatureAdapter> adapter_;
    std::unique_ptr<VoiceMatcher> matcher_;
    std::unique_ptr<Vocoder> vocoder_;
    RunningAGC agc_{RunningAGC::Settings{0.04f, 0.15f, 20.0f, 0.3f}};
    std::vector<float> pending_;
    std::vector<float> tail_;
    int64_t consumed_ = 0;
    int64_t nextCenter_ = firstCenter;
    Frames history_;
    float held_ = 0.0f;
    bool agcEnabled_ = true;
    Squelch squelch_;
    std::vector<float> block_, window_;  // kept between calls
};

// The native engine's factory: the six-layer content encoder over 37120 samples ("encoder_weights"), the adapter
// ("adapter"), a matcher with no voice loaded and the vocoder ("vocoder_weights"). Throws the first stage's error.
std::unique_ptr<StreamingS2SConverter> makeNativeConverter();

}  // namespace vantorelle
