#include "engine/squelch.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantorelle {
namespace {

// A block whose 320-sample frames have the given levels: alternating +a and -a has RMS a.
std::vector<float> framesAt(std::initializer_list<float> levels) {
    std::vector<float> out;
    for (float a : levels)
        for (int l = 0; l < 320; ++l) out.push_back(l % 2 ? -a : a);
    return out;
}

std::vector<float> framesAt(size_t count, float level) {
    std::vector<float> out;
    for (size_t i = 0; i < count; ++i)
        for (int l = 0; l < 320; ++l) out.push_back(l % 2 ? -level : level);
    return out;
}

// The gate state a block ends in, frame by frame: the gain at each frame's last sample.
std::vector<bool> openFrames(const std::vector<float>& gains) {
    std::vector<bool> open;
    for (size_t i = 319; i < gains.size(); i += 320) open.push_back(gains[i] == 1.0f);
    return open;
}

TEST(Squelch, BlocksShorterThanAFramePassAndChangeNothing) {
    Squelch s;
    s.process(framesAt({0.003f, 0.05f}));  // leave some state behind
    const float floor = s.floor();
    const auto recent = s.recent();
    const int64_t hold = s.hold();
    const float last = s.lastGain();
    for (size_t n : {0u, 1u, 319u}) {
        SCOPED_TRACE(n);
        const auto r = s.process(std::vector<float>(n, 0.0f));
        EXPECT_EQ(r.gains, std::vector<float>(n, 1.0f));
        EXPECT_TRUE(r.speech);
    }
    EXPECT_EQ(s.floor(), floor);
    EXPECT_EQ(s.recent(), recent);
    EXPECT_EQ(s.hold(), hold);
    EXPECT_EQ(s.lastGain(), last);
}

TEST(Squelch, DigitalSilenceIsIgnoredAndTheHangoverRunsOut) {
    Squelch s;
    const auto first = s.process(framesAt({0.003f, 0.05f}));
    ASSERT_TRUE(first.speech);
    ASSERT_EQ(s.hold(), 15);
    const float floor = s.floor();
    const auto r = s.process(std::vector<float>(20 * 320, 0.0f));
    EXPECT_FALSE(r.speech);
    EXPECT_EQ(s.floor(), floor);
    EXPECT_EQ(s.recent().size(), 2u);
    for (size_t i = 0; i < 15 * 320; ++i) ASSERT_EQ(r.gains[i], 1.0f) << i;
    // The 16th frame ramps from 1 down to 0, reaching 0 at its last sample.
    EXPECT_FLOAT_EQ(r.gains[15 * 320], 1.0f - 1.0f / 320);
    EXPECT_FLOAT_EQ(r.gains[15 * 320 + 159], 0.5f);
    EXPECT_EQ(r.gains[16 * 320 - 1], 0.0f);
    for (size_t i = 16 * 320; i < r.gains.size(); ++i) ASSERT_EQ(r.gains[i], 0.0f) << i;
    EXPECT_EQ(s.hold(), 0);
    EXPECT_EQ(s.lastGain(), 0.0f);

    // Closed before, closed throughout.
    const auto again = s.process(std::vector<float>(5 * 320 + 17, 0.0f));
    EXPECT_EQ(again.gains, std::vector<float>(5 * 320 + 17, 0.0f));
}

TEST(Squelch, QuietFramesSetTheFloorAndRaiseTheThreshold) {
    Squelch s;
    s.process(framesAt({0.05f}));
    s.clear();
    EXPECT_EQ(s.floor(), 0.0f);
    EXPECT_TRUE(s.recent().empty());
    EXPECT_EQ(s.recentMinimum(), std::nullopt);

    const auto quiet = s.process(framesAt(10, 0.003f));
    EXPECT_FALSE(quiet.speech);
    EXPECT_EQ(quiet.gains, std::vector<float>(3200, 0.0f));
    EXPECT_NEAR(s.floor(), 0.003f, 1e-8f);  // 320 squares summed in float
    ASSERT_TRUE(s.recentMinimum());
    EXPECT_EQ(*s.recentMinimum(), s.floor());

    // The threshold is now 0.003 * 3.16 = 0.00948, above the fixed onset of 0.005.
    Squelch below = s, above = s;
    EXPECT_FALSE(below.process(framesAt({0.0094f})).speech);
    EXPECT_TRUE(above.process(framesAt({0.0096f})).speech);
}

TEST(Squelch, FloorDropsAtOnceAndRisesSlowly) {
    Squelch s;
    s.process(framesAt({0.004f, 0.002f}));
    EXPECT_FLOAT_EQ(s.floor(), 0.002f);
    s.process(framesAt({0.0025f}));
    EXPECT_FLOAT_EQ(s.floor(), 0.002f * 1.012f);
    // Frames under 0.001 are ignored: neither remembered nor moving the floor.
    s.process(framesAt({0.0009f}));
    EXPECT_FLOAT_EQ(s.floor(), 0.002f * 1.012f);
    EXPECT_EQ(s.recent().size(), 3u);
}

TEST(Squelch, FirstLoudFrameOpensWithAOneFrameRamp) {
    Squelch s;
    const auto r = s.process(framesAt({0.006f}));
    EXPECT_TRUE(r.speech);
    ASSERT_EQ(r.gains.size(), 320u);
    for (size_t l = 0; l < 320; ++l) ASSERT_FLOAT_EQ(r.gains[l], static_cast<float>(l + 1) / 320) << l;
    EXPECT_EQ(s.lastGain(), 1.0f);
    // At the fixed onset exactly, nothing opens.
    Squelch t;
    EXPECT_FALSE(t.process(framesAt({0.005f * 0.999f})).speech);
}

TEST(Squelch, PreRollLooksBackFiveFramesWithinTheBlock) {
    struct Case {
        size_t speechAt;
        std::vector<bool> open;
        int64_t hold;
    };
    const Case cases[] = {
        {10, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 10},
        {2, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2},
        {0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speechAt);
        Squelch s;
        std::vector<float> block = framesAt(16, 0.003f);
        for (size_t l = 0; l < 320; ++l) block[c.speechAt * 320 + l] = l % 2 ? -0.05f : 0.05f;
        const auto r = s.process(block);
        EXPECT_TRUE(r.speech);
        EXPECT_EQ(openFrames(r.gains), c.open);
        EXPECT_EQ(s.hold(), c.hold);
    }
    // The 15 hangover frames after index 2 run out in the block's last frame: frame 17 of a longer block closes.
    Squelch s;
    std::vector<float> block = framesAt(20, 0.003f);
    for (size_t l = 0; l < 320; ++l) block[2 * 320 + l] = 0.05f;
    const auto open = openFrames(s.process(block).gains);
    EXPECT_TRUE(open[17]);
    EXPECT_FALSE(open[18]);
}

TEST(Squelch, TrailingSamplesKeepTheLastFramesGain) {
    Squelch s;
    std::vector<float> block = framesAt({0.05f});
    block.resize(320 + 100, 0.0f);
    const auto r = s.process(block);
    for (size_t i = 320; i < block.size(); ++i) ASSERT_EQ(r.gains[i], 1.0f);
}

TEST(Squelch, MemoryKeepsTheLast1000LevelsAndPullsTheFloorUp) {
    Squelch s;
    std::vector<float> block = framesAt({0.002f});
    const auto loud = framesAt(1000, 0.05f);
    block.insert(block.end(), loud.begin(), loud.end());
    s.process(block);
    // The quiet frame has dropped out of memory; the floor rises to the quietest level still remembered.
    EXPECT_EQ(s.recent().size(), 1000u);
    EXPECT_NEAR(s.floor(), 0.05f, 1e-7f);
}

}  // namespace
}  // namespace vantorelle
