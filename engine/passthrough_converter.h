#pragma once

#include "engine/voice_converter.h"

namespace vantorelle {

// Hands its input back unchanged: lets the live audio road run end to end without any model.
class PassthroughConverter final : public VoiceConverter {
public:
    double sampleRate() const override { return sampleRate_; }
    void load(const std::string&) override {}
    std::vector<float> process(std::span<const float> samples) override { return {samples.begin(), samples.end()}; }
    void reset() override {}
    double chunkSeconds() const override { return 0.32; }
    double cushionSeconds() const override { return 0.05; }

private:
    double sampleRate_ = kEngineSampleRate;
};

}  // namespace vantorelle
