/*
 * Pins the exact behaviour of the trivial engine pieces, so code built on them can rely on known
 * numbers. A counting ramp goes into each piece and its output is compared exactly, since these
 * pieces copy, cut or zero-pad samples and do no arithmetic on them. The encoder turns samples
 * into frames, the matcher and adapter return frames unchanged, and the vocoder turns frames back
 * into samples.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "engine/passthrough_converter.h"
#include "engine/stub_stages.h"

namespace vantorelle {
namespace {

// Counts from 1 rather than 0, so that sample i holds i + 1 and a real sample can never be
// mistaken for zero padding.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

TEST(PassthroughConverter, ReturnsItsInputAndTheNativeFigures) {
    PassthroughConverter c;
    c.load("anything");
    EXPECT_TRUE(c.process({}).empty());
    const auto chunk = ramp(1600);
    EXPECT_EQ(c.process(chunk), chunk);
    c.reset();
    EXPECT_EQ(c.process(chunk), chunk);
    EXPECT_EQ(c.sampleRate(), 16000.0);
    EXPECT_EQ(c.chunkSeconds(), 0.32);
    EXPECT_EQ(c.cushionSeconds(), 0.05);
}

TEST(StubEncoder, FramesFollowWindowAndHop) {
    struct Case {
        size_t samples;
        std::vector<size_t> frameLengths;
    };
    // From 400 samples on, the frame count is (samples - 80) / 320 rounded down: 719 gives 1, 720
    // gives 2, 1040 gives 3. Between 80 and 400 the table pins one length, 81, which yields a
    // single short frame holding all its samples.
    const Case cases[] = {
        {0, {}},
        {80, {}},
        {81, {81}},
        {400, {320}},
        {719, {320}},
        {720, {320, 320}},
        {1039, {320, 320}},
        {1040, {320, 320, 320}},
        {1100, {320, 320, 320}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto input = ramp(c.samples);
        const Frames frames = StubEncoder{}.encode(input);
        ASSERT_EQ(frames.size(), c.frameLengths.size());
        for (size_t a = 0; a < frames.size(); ++a) {
            ASSERT_EQ(frames[a].size(), c.frameLengths[a]);
            // Frame a starts at sample 320·a.
            EXPECT_EQ(frames[a].front(), static_cast<float>(320 * a + 1));
        }
    }
}

TEST(StubVocoder, GivesExactly320SamplesPerFrame) {
    const Frame wide = ramp(1024), narrow = ramp(100);
    std::vector<float> expectWide(wide.begin(), wide.begin() + 320);
    std::vector<float> expectNarrow(narrow);
    expectNarrow.resize(320, 0.0f);

    StubVocoder v;
    EXPECT_TRUE(v.vocode({}).empty());
    EXPECT_EQ(v.vocode({wide}), expectWide);
    EXPECT_EQ(v.vocode({narrow}), expectNarrow);

    // The narrow frame goes first so that its zero padding has to land between the two frames, not
    // at the end of the output.
    std::vector<float> both = expectNarrow;
    both.insert(both.end(), expectWide.begin(), expectWide.end());
    EXPECT_EQ(v.vocode({narrow, wide}), both);
    EXPECT_EQ(v.vocode({Frame{}}), std::vector<float>(320, 0.0f));
}

TEST(StubStages, MatcherAndAdapterHandFramesBackWhateverK) {
    const Frames frames = {ramp(1024), ramp(7)};
    StubMatcher m;
    m.load("voice");
    for (int64_t k : {int64_t{-1}, int64_t{0}, int64_t{4}}) EXPECT_EQ(m.match(frames, k), frames);
    EXPECT_EQ(StubAdapter{}.adapt(frames), frames);
}

}  // namespace
}  // namespace vantorelle
