#include "engine/running_agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vantorelle {
namespace {

// Levels come from float sums of squares over a whole block: a few units in the last place off the exact value.
void expectClose(float actual, float expected) {
    EXPECT_NEAR(actual, expected, 2e-5f * std::fabs(expected));
}

std::vector<float> toneAt(float rms, size_t n = 1600) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = i % 2 ? -rms : rms;
    return out;
}

TEST(RunningAGC, MovesTowardTheTargetByAtMostTheSlew) {
    struct Step {
        float rms;
        float level, gain;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // Level 0.01 aims at a gain of 4: the slew allows 1.3, then 1.69.
        {"quiet voice", {{0.01f, 0.01f, 1.3f}, {0.01f, 0.01f, 1.69f}}},
        // Level 0.5 aims at 0.08: the slew holds the fall to 0.7 per block.
        {"loud voice", {{0.5f, 0.5f, 0.7f}, {0.5f, 0.5f, 0.49f}}},
        // At the target the gain stays; a later block is smoothed into the level.
        {"on target", {{0.04f, 0.04f, 1.0f}, {0.14f, 0.055f, 0.04f / 0.055f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningAGC agc;
        for (const auto& step : c.steps) {
            auto block = toneAt(step.rms);
            agc.process(block, true);
            expectClose(agc.level(), step.level);
            expectClose(agc.gain(), step.gain);
            EXPECT_FLOAT_EQ(block[0], step.rms * agc.gain());
        }
    }
}

TEST(RunningAGC, LearnsOnlyFromVoicedSpeechBlocks) {
    struct Case {
        const char* name;
        size_t voiced;
        float quietValue;
        bool update;
        bool learns;
    };
    // 100 samples: more than 100 / 10 = 10 of them must be voiced (above 0.0002) for the block to count.
    for (const auto c :
         {Case{"not speech", 100, 0.0f, false, false}, Case{"10 voiced", 10, 0.0f, true, false},
          Case{"11 voiced", 11, 0.0f, true, true}, Case{"at the voicing bound", 10, 0.0002f, true, false},
          Case{"just above it", 10, 0.00021f, true, true}}) {
        SCOPED_TRACE(c.name);
        RunningAGC agc;
        std::vector<float> block(100, c.quietValue);
        for (size_t i = 0; i < c.voiced; ++i) block[i] = 0.01f;
        agc.process(block, c.update);
        EXPECT_EQ(agc.level() != 0.0f, c.learns);
        EXPECT_EQ(agc.gain() != 1.0f, c.learns);
        EXPECT_FLOAT_EQ(block[0], 0.01f * agc.gain());
    }
}

TEST(RunningAGC, GainIsAppliedWithoutLearningAndAnEmptyBlockStaysEmpty) {
    RunningAGC agc;
    auto first = toneAt(0.01f);
    agc.process(first, true);
    ASSERT_FLOAT_EQ(agc.gain(), 1.3f);
    auto block = toneAt(0.02f);
    agc.process(block, false);
    EXPECT_FLOAT_EQ(agc.gain(), 1.3f);
    EXPECT_FLOAT_EQ(block[1], -0.026f);
    std::vector<float> empty;
    agc.process(empty, true);
    EXPECT_TRUE(empty.empty());
    EXPECT_FLOAT_EQ(agc.gain(), 1.3f);
}

TEST(RunningAGC, GainNeverExceedsMaxGain) {
    RunningAGC agc;
    for (int i = 0; i < 40; ++i) {
        auto block = toneAt(0.0005f);
        agc.process(block, true);
    }
    EXPECT_FLOAT_EQ(agc.gain(), 20.0f);
}

TEST(RunningAGC, TheTwoConvertersSmoothingsDivergeAfterTheFirstBlock) {
    RunningAGC native, freevc(RunningAGC::Settings{.alpha = 0.375f});
    for (float rms : {0.01f, 0.03f}) {
        auto a = toneAt(rms), b = toneAt(rms);
        native.process(a, true);
        freevc.process(b, true);
        if (rms == 0.01f) {
            EXPECT_EQ(native.level(), freevc.level());
        }
    }
    expectClose(native.level(), 0.03f * 0.15f + 0.01f * 0.85f);
    expectClose(freevc.level(), 0.03f * 0.375f + 0.01f * 0.625f);
}

// Fault: the compiler fused each square into the sum (one rounding instead of two), so the level differed from the
// float32 arithmetic it is specified in. The reference rounds every product and every sum to float32 explicitly,
// through exact double results, which no compiler can fuse.
TEST(RunningAGC, LevelIsTheFloat32SumOfFloat32Squares) {
    std::vector<float> block(5120);
    uint32_t seed = 7;
    for (float& v : block) {
        seed = seed * 1664525u + 1013904223u;
        v = (seed & 1 ? 1.0f : -1.0f) * (0.05f + 0.45f * static_cast<float>(seed >> 8) / 16777216.0f);
    }
    float sum = 0.0f;
    for (const float x : block) {
        const auto square = static_cast<float>(static_cast<double>(x) * x);
        sum = static_cast<float>(static_cast<double>(sum) + square);
    }
    RunningAGC agc;
    agc.process(block, true);
    EXPECT_EQ(agc.level(), std::sqrt(sum / static_cast<float>(block.size())));
}

}  // namespace
}  // namespace vantorelle
