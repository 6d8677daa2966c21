#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/cpu_encoder.h"
#include "engine/cpu_free_vc.h"
#include "engine/gru_adapter.h"
#include "engine/huge_pages.h"
#include "engine/running_agc.h"
#include "engine/sinc_resampler.h"
#include "engine/squelch.h"
#include "engine/voice_converter.h"

namespace vantorelle {

// What one window of the FreeVC engine runs through, in order. The real stages are CpuFreeVCStages; tests put
// stages of their own here to follow the samples through the converter.
class FreeVCStages {
public:
    virtual ~FreeVCStages() = default;
    // Frames for the context (a multiple of 320 samples): length / 320 − 1 of them.
    virtual Frames encode(std::span<const float> context) = 0;
    // Clears the adapter's carried state; the converter calls it before every window's adapt().
    virtual void clearAdapter() = 0;
    virtual Frames adapt(const Frames& frames) = 0;
    // 480 samples at 24 kHz per frame, or nothing.
    virtual std::vector<float> synthesize(const Frames& content, std::span<const float> speaker) = 0;
    // 24 kHz to 16 kHz.
    virtual std::vector<float> resample(std::span<const float> samples) = 0;
    // The newest `keep` samples of the 16 kHz rendering (resample of synthesize), zeros in front when it is shorter:
    // what the converter keeps of a window. Stages may compute only what those depend on.
    virtual std::vector<float> renderNewest(const Frames& content, std::span<const float> speaker, int64_t keep);
};

// The 24-layer content encoder, the FreeVC adapter, the synthesizer and a 24 → 16 kHz resampler.
class CpuFreeVCStages final : public FreeVCStages {
public:
    CpuFreeVCStages(std::unique_ptr<CpuEncoder> encoder, std::unique_ptr<GRUAdapter> adapter,
                    std::unique_ptr<CpuFreeVC> decoder);
    Frames encode(std::span<const float> context) override { return encoder_->encode(context); }
    void clearAdapter() override;
    Frames adapt(const Frames& frames) override { return adapter_->adapt(frames); }
    std::vector<float> synthesize(const Frames& content, std::span<const float> speaker) override {
        return decoder_->convert(content, speaker);
    }
    std::vector<float> resample(std::span<const float> samples) override { return resampler_.resample(samples); }
    // The synthesizer renders only the 24 kHz samples the newest `keep` at 16 kHz read (about a third of a full
    // window's); the output is the same to the bit.
    std::vector<float> renderNewest(const Frames& content, std::span<const float> speaker, int64_t keep) override;

private:
    std::unique_ptr<CpuEncoder> encoder_;
    std::unique_ptr<GRUAdapter> adapter_;
    std::unique_ptr<CpuFreeVC> decoder_;
    SincResampler resampler_{CpuFreeVC::sampleRate, kEngineSampleRate};
};

// The FreeVC engine: converts a live 16 kHz stream in windows of 12800 samples (0.8 s). Each window is encoded with
// the 1.6 s before it, adapted from a cleared state, synthesised at 24 kHz in the loaded speaker's voice and
// resampled to 16 kHz; the newest 13120 samples of the rendering are kept: 12800 to return, 320 to cross-fade into
// the next window. The output runs 640 samples behind the input: window w returns input positions 12800·w − 640 to
// 12800·w + 12159, zeros standing for the positions before the stream. A squelch and a gain control prepare each
// window and gate its output.
class FreeVCStreamConverter final : public VoiceConverter {
public:
    static constexpr int64_t window = 12800;
    static constexpr int64_t context = 38400;
    static constexpr int64_t kept = 13120;
    static constexpr int64_t crossFade = 320;
    static constexpr int64_t embeddingSize = 256;
    // Output position p + delay holds input position p.
    static constexpr int64_t delay = 640;

    FreeVCStreamConverter(std::unique_ptr<CpuEncoder> encoder, std::unique_ptr<GRUAdapter> adapter,
                          std::unique_ptr<CpuFreeVC> decoder);
    explicit FreeVCStreamConverter(std::unique_ptr<FreeVCStages> stages);

    double sampleRate() const override { return sampleRate_; }
    // Reads the voice's FreeVC speaker embedding. Throws the reading errors, and MLStageError::artifactMissing with
    // missingEmbeddingText(voice) when the voice has none; either way the earlier embedding stays.
    void load(const std::string& voice) override;
    std::vector<float> process(std::span<const float> samples) override;
    // A new stream: input, context and held tail go, the squelch is cleared; the embedding, the gain control and
    // the stages stay.
    void reset() override;
    double chunkSeconds() const override { return static_cast<double>(window) / sampleRate_; }
    double cushionSeconds() const override { return 0.35; }

    // One window of 12800 gain-controlled samples in, exactly 12800 converted samples out.
    std::vector<float> convertWindow(std::span<const float> samples);

    static std::string missingEmbeddingText(const std::string& voice);

    const std::vector<float>& speaker() const { return speaker_; }
    bool agcEnabled() const { return agcEnabled_; }
    void setAgcEnabled(bool on) { agcEnabled_ = on; }
    const RunningAGC& agc() const { return agc_; }
    const Squelch& squelch() const { return squelch_; }
    size_t pendingSamples() const { return pending_.size(); }
    size_t contextSamples() const { return hist_.size(); }
    const std::optional<std::vector<float>>& held() const { return held_; }

private:
    // First, so it goes last: the stages' weights, hundreds of megabytes, go back to the system with the converter.
    TrimHeapOnDestruction trim_;
    double sampleRate_ = kEngineSampleRate;
    std::unique_ptr<FreeVCStages> stages_;
    std::vector<float> speaker_;
    RunningAGC agc_{RunningAGC::Settings{0.04f, 0.375f, 20.0f, 0.3f}};
    Squelch squelch_;
    std::vector<float> pending_;
    std::vector<float> hist_;
    std::optional<std::vector<float>> held_;
    bool agcEnabled_ = true;
};

// The FreeVC engine's assembly: the 24-layer encoder over 2.4 s ("encoder_upper_weights", "encoder_weights"), the
// adapter ("freevc_adapter") and the synthesizer ("freevc_weights"), with no voice loaded. Throws the first stage's
// error; what was built before it is released.
std::unique_ptr<FreeVCStreamConverter> makeFreeVCConverter();

}  // namespace vantorelle
