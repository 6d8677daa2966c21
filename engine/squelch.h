#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantorelle {

// A speech gate for the converters' input blocks (16 kHz). It cuts a block into 20 ms frames, calls a frame speech
// when its level stands well above an adaptive noise floor, keeps the gate open 5 frames before and 15 after
// speech, and gives one gain per sample (1 open, 0 closed, a linear ramp across one frame at every change). The
// converter multiplies its output by the gains so that the pauses between phrases come out silent. One instance per
// converter, used on that converter's thread only.
class Squelch {
public:
    struct Result {
        std::vector<float> gains;  // one per input sample, 0 to 1
        bool speech = false;       // some frame held speech by its own level (before hangover and pre-roll)
    };

    static constexpr int64_t frame = 320;
    static constexpr int64_t preRoll = 5;
    static constexpr int64_t hangover = 15;
    static constexpr float openRatio = 3.16f;  // about 10 dB over the floor
    static constexpr float minFloor = 0.001f;  // quieter frames are ignored altogether
    static constexpr float minOnset = 0.005f;  // a frame never opens at or below this level
    static constexpr float riseStep = 1.012f;  // the floor climbs at most 1.2 % per quiet frame
    static constexpr int64_t memory = 1000;    // frame levels remembered for the floor

    // Blocks shorter than one frame pass with gains of 1 and count as speech, changing nothing.
    Result process(std::span<const float> samples);

    // The smallest remembered frame level, or nothing before the first frame that was not ignored.
    std::optional<float> recentMinimum() const;
    // Back to the start state: no floor, nothing remembered, gate closed. The converters call it on reset.
    void clear();

    float floor() const { return floor_; }
    const std::vector<float>& recent() const { return recent_; }
    int64_t hold() const { return hold_; }
    float lastGain() const { return lastGain_; }

private:
    float floor_ = 0.0f;  // 0: not yet known
    std::vector<float> recent_;
    int64_t hold_ = 0;  // hangover frames still owed to the next block
    float lastGain_ = 0.0f;
};

}  // namespace vantorelle
