#pragma once

#include <span>

namespace vantorelle {

// A slow gain control for the converters' input: it follows the level of the voiced samples of blocks that held
// speech and moves the gain toward the one that brings that level to the target, by at most `slew` per block.
// Nothing clears it: level and gain carry over across streams and voices.
class RunningAGC {
public:
    struct Settings {
        float target = 0.04f;  // the RMS aimed at
        float alpha = 0.15f;   // weight of a new measurement (the FreeVC converter uses 0.375)
        float maxGain = 20.0f;
        float slew = 0.3f;  // largest relative change of the gain per block
    };

    RunningAGC() = default;
    explicit RunningAGC(Settings settings) : settings_(settings) {}

    // Multiplies the block by the gain in place, after learning from it when `update` is true and more than a
    // tenth of its samples are voiced.
    void process(std::span<float> samples, bool update);

    const Settings& settings() const { return settings_; }
    float level() const { return level_; }  // 0: not yet measured
    float gain() const { return gain_; }

private:
    Settings settings_;
    float level_ = 0.0f;
    float gain_ = 1.0f;
};

}  // namespace vantorelle
