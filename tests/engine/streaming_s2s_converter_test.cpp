#include "engine/streaming_s2s_converter.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "engine/cpu/dnnl_ops.h"
#include "engine/gru_adapter.h"
#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "engine/stub_stages.h"
#include "tests/support/engine_archives.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_threads.h"

namespace vantorelle {
namespace {

constexpr int64_t kBlock = StreamingS2SConverter::block;

// The stub stages, watched: what each call received, and calls that can be made to fail.
struct Watch {
    std::vector<size_t> windows;      // encoder window lengths
    std::vector<size_t> encoded;      // frames the encoder gave
    std::vector<size_t> adapted;      // frames the adapter received
    std::vector<float> firstAdapted;  // first value of the first frame the adapter received
    std::vector<size_t> vocoded;      // frames the vocoder received
    std::function<bool(size_t)> encoderFails = [](size_t) { return false; };
    std::function<bool(size_t)> vocoderFails = [](size_t) { return false; };
};

class WatchedEncoder final : public ContentEncoder {
public:
    explicit WatchedEncoder(Watch& w) : w_(w) {}
    Frames encode(std::span<const float> samples) override {
        const size_t call = w_.windows.size();
        w_.windows.push_back(samples.size());
        Frames frames = w_.encoderFails(call) ? Frames{} : StubEncoder().encode(samples);
        w_.encoded.push_back(frames.size());
        return frames;
    }

private:
    Watch& w_;
};

class WatchedAdapter final : public FeatureAdapter {
public:
    explicit WatchedAdapter(Watch& w) : w_(w) {}
    Frames adapt(const Frames& frames) override {
        w_.adapted.push_back(frames.size());
        w_.firstAdapted.push_back(frames.empty() || frames[0].empty() ? -1.0f : frames[0][0]);
        return frames;
    }

private:
    Watch& w_;
};

class WatchedVocoder final : public Vocoder {
public:
    explicit WatchedVocoder(Watch& w) : w_(w) {}
    std::vector<float> vocode(const Frames& frames) override {
        const size_t call = w_.vocoded.size();
        w_.vocoded.push_back(frames.size());
        return w_.vocoderFails(call) ? std::vector<float>{} : StubVocoder().vocode(frames);
    }
    void reset() override {}

private:
    Watch& w_;
};

std::unique_ptr<StreamingS2SConverter> stubConverter(Watch& w, bool agc) {
    auto c = std::make_unique<StreamingS2SConverter>(
        std::make_unique<WatchedEncoder>(w), std::make_unique<WatchedAdapter>(w), std::make_unique<StubMatcher>(),
        std::make_unique<WatchedVocoder>(w));
    c->setAgcEnabled(agc);
    return c;
}

// Input sample t has the value t · 2^-17: every output value names the input position it came from, exactly, and the
// values stay within full scale (the converters clip what lies beyond) for the 2^17 samples of the longest test.
constexpr float kUnit = 1.0f / 131072.0f;
float at(int64_t t) {
    return static_cast<float>(t) * kUnit;
}
std::vector<float> ramp(int64_t n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) x[t] = at(t);
    return x;
}

std::vector<float> feed(StreamingS2SConverter& c, std::span<const float> x, const std::vector<size_t>& sizes) {
    std::vector<float> out;
    size_t at = 0;
    for (size_t i = 0; at < x.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], x.size() - at);
        const std::vector<float> part = c.process(x.subspan(at, n));
        out.insert(out.end(), part.begin(), part.end());
        at += n;
    }
    return out;
}

// With stub stages the converter is an exact delayed identity: output sample t is input sample t (after the gain
// control), sent 321 samples later, times the squelch gain of input sample t + 321 — however the input is cut.
TEST(StreamingS2SConverterTest, StubStagesGiveTheDelayedInputTimesTheGains) {
    const int64_t n = 9 * kBlock + 1234;
    const std::vector<float> x = testing::speechLikeSignal(n, 3);

    // What the gate and the gain control make of the same blocks.
    Squelch squelch;
    RunningAGC agc({0.04f, 0.15f, 20.0f, 0.3f});
    std::vector<float> scaled, gains;
    for (int64_t b = 0; b + kBlock <= n; b += kBlock) {
        std::vector<float> block(x.begin() + b, x.begin() + b + kBlock);
        Squelch::Result r = squelch.process(block);
        agc.process(block, r.speech);
        scaled.insert(scaled.end(), block.begin(), block.end());
        gains.insert(gains.end(), r.gains.begin(), r.gains.end());
    }
    ASSERT_NE(agc.gain(), 1.0f);  // the gain control did move: the test sees its effect
    const int64_t outLength = 9 * kBlock - 321;
    std::vector<float> expected(static_cast<size_t>(outLength));
    for (int64_t t = 1; t < outLength; ++t) expected[t] = scaled[t] * gains[t + 321];

    const std::vector<std::vector<size_t>> cuts = {{static_cast<size_t>(n)}, {1600}, {0, 1, 1600, 5119, 20000},
                                                   {20000, 0, 5119},         {1},    {5119, 1}};
    for (const auto& sizes : cuts) {
        Watch w;
        auto c = stubConverter(w, true);
        const std::vector<float> out = feed(*c, x, sizes);
        ASSERT_EQ(out.size(), expected.size()) << "cut " << sizes[0];
        EXPECT_EQ(out, expected) << "cut " << sizes[0];
        EXPECT_EQ(c->pendingSamples(), 1234u);
    }
}

TEST(StreamingS2SConverterTest, BlocksWindowsAndFrames) {
    Watch w;
    auto c = stubConverter(w, false);
    const std::vector<float> x = ramp(12 * kBlock);
    const std::span<const float> s(x);

    // 5119 samples give nothing; the 5120th makes the first block: 15 frames, 4799 samples, the first one 0.
    EXPECT_TRUE(c->process(s.first(5000)).empty());
    EXPECT_TRUE(c->process(s.subspan(5000, 119)).empty());
    const std::vector<float> first = c->process(s.subspan(5119, 1));
    ASSERT_EQ(first.size(), 4799u);
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_EQ(first[4798], at(4798));
    EXPECT_EQ(w.windows, (std::vector<size_t>{5120}));
    EXPECT_EQ(w.adapted, (std::vector<size_t>{15}));
    EXPECT_EQ(w.vocoded, (std::vector<size_t>{15}));

    // A chunk of 20000 makes three blocks at once and leaves 4640 pending; 480 more complete the fourth.
    const std::vector<float> three = c->process(s.subspan(kBlock, 20000));
    EXPECT_EQ(three.size(), 3u * kBlock);
    EXPECT_EQ(c->pendingSamples(), 4640u);
    EXPECT_EQ(c->process(s.subspan(kBlock + 20000, 480)).size(), static_cast<size_t>(kBlock));
    EXPECT_EQ(w.windows[1], 10240u);
    EXPECT_EQ(w.adapted[1], 16u);
    EXPECT_EQ(w.vocoded[1], 24u);  // 8 frames of context and 16 new

    // Up to the eighth block the window grows; from then on it is 37120 samples starting 32000 before the block,
    // and the new frames are the encoder's frames 99 to 114.
    for (int b = 5; b < 12; ++b)
        EXPECT_EQ(c->process(s.subspan(b * kBlock, kBlock)).size(), static_cast<size_t>(kBlock));
    for (size_t b = 7; b < 12; ++b) {
        EXPECT_EQ(w.windows[b], 37120u) << b;
        EXPECT_EQ(w.encoded[b], 115u) << b;
        EXPECT_EQ(w.adapted[b], 16u) << b;
        const int64_t start = static_cast<int64_t>(b) * kBlock - 32000;
        EXPECT_EQ(w.firstAdapted[b], at(start + 99 * 320)) << b;
    }
    EXPECT_LE(c->tailSamples(), static_cast<size_t>(StreamingS2SConverter::tailLimit));
    EXPECT_EQ(c->history().size(), 8u);
}

TEST(StreamingS2SConverterTest, VocoderFailingOnceDelaysItsFramesToTheNextBlock) {
    Watch w;
    w.vocoderFails = [](size_t call) { return call == 2; };
    auto c = stubConverter(w, false);
    const std::vector<float> x = ramp(6 * kBlock);
    std::vector<size_t> lengths;
    std::vector<float> out;
    for (int b = 0; b < 6; ++b) {
        const std::vector<float> part = c->process(std::span(x).subspan(b * kBlock, kBlock));
        lengths.push_back(part.size());
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{4799, 5120, 0, 10240, 5120, 5120}));
    EXPECT_EQ(w.adapted[3], 32u);
    // Nothing lost, nothing repeated.
    for (size_t t = 1; t < out.size(); ++t) ASSERT_EQ(out[t], at(static_cast<int64_t>(t))) << t;
}

// Fault: after about seven blocks in a row without encoder output the context window has moved past `nextCenter`;
// counting it on from there left it behind the frames actually emitted, and the next block played part of the
// recovered audio a second time. `nextCenter` now follows the frame actually emitted.
TEST(StreamingS2SConverterTest, LongEncoderOutageRepeatsNoAudio) {
    for (size_t outage : {3u, 7u, 8u, 12u}) {
        SCOPED_TRACE(outage);
        Watch w;
        w.encoderFails = [outage](size_t call) { return call >= 2 && call < 2 + outage; };
        auto c = stubConverter(w, false);
        const int64_t blocks = 2 + static_cast<int64_t>(outage) + 3;
        const std::vector<float> x = ramp(blocks * kBlock);
        std::vector<float> out;
        for (int64_t b = 0; b < blocks; ++b) {
            const std::vector<float> part = c->process(std::span(x).subspan(b * kBlock, kBlock));
            out.insert(out.end(), part.begin(), part.end());
        }
        // Every input position comes out at most once and in order (gaps are allowed where the context ran out).
        for (size_t t = 1; t + 1 < out.size(); ++t) ASSERT_LT(out[t], out[t + 1]) << "at output " << t;
        // And the stream stays 321 samples behind once blocks convert again.
        EXPECT_EQ(out.back(), at(blocks * kBlock - 322));
        EXPECT_EQ(c->nextCenter(), blocks * kBlock - 120);  // the centre after frame 114
    }
}

TEST(StreamingS2SConverterTest, ResetStartsANewStreamAndKeepsTheGain) {
    Watch w;
    auto c = stubConverter(w, true);
    const std::vector<float> x = testing::speechLikeSignal(4 * kBlock + 100, 9);
    c->process(x);
    const float gain = c->agc().gain();
    ASSERT_NE(gain, 1.0f);
    c->reset();
    EXPECT_EQ(c->pendingSamples(), 0u);
    EXPECT_EQ(c->tailSamples(), 0u);
    EXPECT_EQ(c->consumed(), 0);
    EXPECT_EQ(c->nextCenter(), 200);
    EXPECT_TRUE(c->history().empty());
    EXPECT_EQ(c->held(), 0.0f);
    EXPECT_EQ(c->squelch().floor(), 0.0f);
    EXPECT_TRUE(c->squelch().recent().empty());
    EXPECT_EQ(c->agc().gain(), gain);
    EXPECT_EQ(c->process(std::span(x).first(kBlock)).size(), 4799u);
    EXPECT_EQ(w.windows.back(), static_cast<size_t>(kBlock));
}

// Repeats each stub frame's values to the 1024 the adapter takes, so the real adapter sees the samples themselves.
class TilingEncoder final : public ContentEncoder {
public:
    Frames encode(std::span<const float> samples) override {
        Frames frames = StubEncoder().encode(samples);
        for (Frame& f : frames) {
            Frame tiled(kFrameDim);
            for (size_t i = 0; i < tiled.size(); ++i) tiled[i] = f[i % f.size()];
            f = std::move(tiled);
        }
        return frames;
    }
};

double energy(std::span<const float> x) {
    double e = 0;
    for (const float v : x) e += static_cast<double>(v) * v;
    return e;
}

// Fault: one sample that is not audio broke the converter for good. A NaN turned the adapter's recurrent state, which
// nothing clears, and the squelch floor into NaN, so every later sample was NaN, also after reset(); an infinity or
// 1e30 (whose square is infinite) made the gain control's level infinite, and its gain slid to silence for good.
TEST(StreamingS2SConverterTest, ASampleThatIsNotAudioLeavesLaterOutputFiniteAndAudible) {
    testing::TempDir dir;
    testing::ScopedEnv resources("VANTORELLE_RESOURCES", dir.path().string());
    testing::adapterArchive().write(dir / "adapter");
    const auto make = [] {
        return StreamingS2SConverter(std::make_unique<TilingEncoder>(), std::make_unique<GRUAdapter>("adapter"),
                                     std::make_unique<StubMatcher>(), std::make_unique<StubVocoder>());
    };
    const std::vector<float> speech = testing::speechLikeSignal(8 * kBlock, 6);
    StreamingS2SConverter reference = make();
    const std::vector<float> expected = reference.process(speech);
    const std::span<const float> expectedTail = std::span(expected).last(3 * kBlock);
    reference.reset();
    const std::vector<float> expectedAgain = reference.process(std::span(speech).first(4 * kBlock));
    const float inf = std::numeric_limits<float>::infinity();
    // In the stream's first frame the squelch has no floor yet and takes the frame's level as its floor.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f})
        for (const int64_t position : {int64_t{100}, int64_t{3 * kBlock + 1000}}) {
            SCOPED_TRACE(::testing::Message() << bad << " at " << position);
            StreamingS2SConverter c = make();
            std::vector<float> input = speech;
            input[static_cast<size_t>(position)] = bad;
            const std::vector<float> out = c.process(input);
            ASSERT_EQ(out.size(), expected.size());
            // The three blocks after the one that held the sample: finite and about as loud as without it.
            const std::span<const float> tail = std::span(out).last(3 * kBlock);
            ASSERT_TRUE(std::all_of(tail.begin(), tail.end(), [](float v) { return std::isfinite(v); }));
            EXPECT_GT(energy(tail), 0.5 * energy(expectedTail));
            EXPECT_TRUE(std::isfinite(c.agc().level()) && std::isfinite(c.agc().gain()));
            EXPECT_TRUE(std::isfinite(c.squelch().floor()));
            // A new stream after reset() converts as well.
            c.reset();
            const std::vector<float> again = c.process(std::span(speech).first(4 * kBlock));
            ASSERT_TRUE(std::all_of(again.begin(), again.end(), [](float v) { return std::isfinite(v); }));
            EXPECT_GT(energy(again), 0.5 * energy(expectedAgain));
        }
}

TEST(StreamingS2SConverterTest, FactoryPassesOnTheFirstMissingArchive) {
    testing::TempDir dir;
    testing::ScopedEnv resources("VANTORELLE_RESOURCES", dir.path().string());
    try {
        makeNativeConverter();
        ADD_FAILURE() << "built without archives";
    } catch (const MLStageError& e) {
        EXPECT_EQ(e, MLStageError::artifactMissing("encoder_weights"));
    }
}

// The heap's bytes in use, as glibc counts them (allocations of every size).
size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Built and loaded, the native converter at full size has made every kernel it needs: the stream's first blocks (15
// frames to the vocoder, then 24) make none. Destroyed, it gives back what it took: the heap in use comes back to
// within 50 MiB of where it was.
TEST(StreamingS2SConverterTest, ALoadedConverterMakesNoKernelAndGivesItsMemoryBack) {
    constexpr size_t kMiB = size_t{1} << 20;
    testing::TempDir dir;
    testing::ScopedEnv resources("VANTORELLE_RESOURCES", (dir / "resources").string());
    testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    testing::writeNativeArchives(dir / "resources");
    testing::writeGeneratedPool(voicesDirectoryURL(), "generated");
    const size_t before = heapInUse();
    {
        const std::unique_ptr<StreamingS2SConverter> c = makeNativeConverter();
        c->load("generated");
        // The weights are in: the bound at the end means something.
        EXPECT_GT(heapInUse(), before + 300 * kMiB);
        const uint64_t made = cpu::kernelsMade();
        const std::vector<float> speech = testing::speechLikeSignal(4 * kBlock, 3);
        size_t out = 0;
        for (int64_t b = 0; b < 4; ++b) out += c->process(std::span(speech).subspan(b * kBlock, kBlock)).size();
        EXPECT_EQ(out, 4799u + 3 * static_cast<size_t>(kBlock));
        EXPECT_EQ(cpu::kernelsMade(), made);
    }
    EXPECT_LT(heapInUse(), before + 50 * kMiB);
}

}  // namespace
}  // namespace vantorelle
