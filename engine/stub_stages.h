#pragma once

#include "engine/voice_converter.h"

namespace vantorelle {

// Model-free stages: they let a converter be wired and tested before any weights exist.

// Cuts the samples themselves into frames at the encoder's hop and window instead of computing features.
class StubEncoder final : public ContentEncoder {
public:
    Frames encode(std::span<const float> samples) override;
};

class StubAdapter final : public FeatureAdapter {
public:
    Frames adapt(const Frames& frames) override { return frames; }
};

class StubMatcher final : public VoiceMatcher {
public:
    void load(const std::string&) override {}
    Frames match(const Frames& frames, int64_t) override { return frames; }
};

// Turns each frame into 320 samples: its first 320 values, or all of them padded with zeros.
class StubVocoder final : public Vocoder {
public:
    std::vector<float> vocode(const Frames& frames) override;
    void reset() override {}
};

}  // namespace vantorelle
