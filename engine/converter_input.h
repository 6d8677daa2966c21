#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace vantorelle {

// Appends a chunk of microphone samples to a converter's pending input, as the converters take it in: a sample that
// is not finite counts as 0, and one beyond full scale is clipped to ±1. It runs before the squelch, the gain control
// or a model sees the samples, because each keeps state that no later good input repairs: one NaN turned the adapter's
// recurrent state and the squelch floor into NaN and the gain control's level infinite, and every native output sample
// after it was NaN, even after reset(); a sample of 1e30 squares to infinity and left the gain control closing for
// good.
inline void appendConverterInput(std::vector<float>& pending, std::span<const float> samples) {
    pending.reserve(pending.size() + samples.size());
    for (const float x : samples) pending.push_back(std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f);
}

}  // namespace vantorelle
