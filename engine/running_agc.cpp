/*
 * Scales audio blocks by a gain that follows their voiced samples: process() first measures and
 * adjusts, when asked, then multiplies the block by the gain just set.
 */
#include "engine/running_agc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vantorelle {

namespace {
// Below this a sample is background, not voice: it must not drag the measured level down.
constexpr float kVoicedAbove = 0.0002f;
}  // namespace

void RunningAGC::process(std::span<float> samples, bool update) {
    if (update) {
        float sum = 0.0f;
        int64_t voiced = 0;
        for (const float x : samples) {
            if (std::fabs(x) > kVoicedAbove) {
                sum += x * x;
                ++voiced;
            }
        }
        // Integer division: 320 samples need at least 33 voiced ones. An empty block fails too, so
        // the mean below never divides by zero.
        if (voiced > static_cast<int64_t>(samples.size()) / 10) {
            const float m = std::sqrt(sum / static_cast<float>(voiced));
            level_ = level_ == 0.0f ? m : m * settings_.alpha + level_ * (1.0f - settings_.alpha);
            if (level_ > 0.0f) {
                // With the default settings, a level of 0.01 aims at a gain of 4, but from 1 the
                // first step stops at 1.3.
                const float aim = std::min(settings_.maxGain, settings_.target / level_);
                const float lo = gain_ * (1.0f - settings_.slew);
                const float hi = gain_ * (1.0f + settings_.slew);
                gain_ = std::min(hi, aim <= lo ? lo : aim);
            }
        }
    }
    for (float& x : samples) x *= gain_;
}

}  // namespace vantorelle
