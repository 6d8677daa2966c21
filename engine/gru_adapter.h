#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/voice_converter.h"

namespace vantorelle {

// The feature adapter: each 1024-value content frame through a linear layer with ReLU (1024 → 512), two stacked
// GRU layers of 512 units and a linear layer back to 1024, plus the frame itself. The GRU state carries from
// frame to frame and across calls until the owning converter replaces it. The products that do not depend on the state
// run for all frames of a call at once, so each weight is read once per call; only the two hidden-to-hidden products
// go frame by frame. Every value is one fixed-order dot product, so the frames come out the same to the bit however
// the calls split them.
class GRUAdapter final : public FeatureAdapter {
public:
    static constexpr int64_t hidden = 512;
    static constexpr int64_t dim = 1024;
    using State = std::array<std::vector<float>, 2>;

    // Reads the archive with this base name ("adapter" or "freevc_adapter") from the bundle. Throws
    // MLStageError::artifactMissing("<name>.json/bin") when either file is absent, else the archive's error
    // (missing tensor, shape mismatch, out of bounds).
    explicit GRUAdapter(const std::string& archive);

    // One adapted frame per frame, advancing the state one step per frame. Never throws.
    Frames adapt(const Frames& frames) override;

    // The carried state of GRU layers 0 and 1, 512 values each; zeros after construction.
    const State& h() const { return h_; }
    // Replaces the state; each layer's list must hold 512 values (std::invalid_argument otherwise).
    void setH(State h);

private:
    // One step of GRU layer `layer`: gi holds its input-side products for this frame (weights · input + bias, 1536
    // values); the new state is stored in h_ and returned.
    const std::vector<float>& gruCell(int layer, const float* gi);

    std::vector<float> inpW_, inpB_, outW_, outB_;
    std::array<std::vector<float>, 2> wIH_, wHH_, bIH_, bHH_;
    State h_;
    // Scratch kept between calls: the frames, each layer's products and states for every frame of a call.
    std::vector<float> x_, a_, gi_, states_, gh_, next_;
};

}  // namespace vantorelle
