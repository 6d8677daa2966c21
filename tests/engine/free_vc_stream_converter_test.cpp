#include "engine/free_vc_stream_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/cpu/dnnl_ops.h"
#include "engine/ml_stage_error.h"
#include "engine/speaker_encoder.h"
#include "tests/support/archive_writer.h"
#include "tests/support/encoder_archive.h"
#include "tests/support/engine_archives.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/weight_generator.h"

namespace vantorelle {
namespace {

// Stages that let the samples be followed through the converter. The input's values are (stream position + 1) · 2^-17,
// exact and within full scale; frame f carries the value of the context's sample 320·f, the synthesizer passes on its
// first frame's value, and the "resampler" turns that into a ramp of the right length, so that the rendering's sample
// k is the value of context position k. Every rendering also carries `step` times the number of the window (from 1),
// which shows where a window's samples come from in a cross-fade.
constexpr float kUnit = 1.0f / 131072.0f;

struct Trace {
    int64_t windows = 0;
    int64_t clearedBeforeAdapt = 0;
    bool cleared = false;
    std::vector<size_t> contextLengths;
    std::vector<float> speaker;
    float step = 0.0f;
};

class TracingStages final : public FreeVCStages {
public:
    explicit TracingStages(Trace& trace) : t_(trace) {}
    Frames encode(std::span<const float> context) override {
        t_.contextLengths.push_back(context.size());
        Frames frames;
        for (size_t f = 0; f + 1 < context.size() / 320; ++f) frames.push_back(Frame(kFrameDim, context[320 * f]));
        return frames;
    }
    void clearAdapter() override { t_.cleared = true; }
    Frames adapt(const Frames& frames) override {
        if (t_.cleared) ++t_.clearedBeforeAdapt;
        t_.cleared = false;
        return frames;
    }
    std::vector<float> synthesize(const Frames& content, std::span<const float> speaker) override {
        ++t_.windows;
        t_.speaker.assign(speaker.begin(), speaker.end());
        if (content.empty()) return {};
        return std::vector<float>(480 * content.size(), content[0][0] + t_.step * static_cast<float>(t_.windows));
    }
    std::vector<float> resample(std::span<const float> samples) override {
        std::vector<float> out((samples.size() * 2 + 2) / 3);
        for (size_t k = 0; k < out.size(); ++k) out[k] = samples[0] + static_cast<float>(k) * kUnit;
        return out;
    }

private:
    Trace& t_;
};

class FreeVCStreamConverterTest : public ::testing::Test {
protected:
    Trace trace;
    FreeVCStreamConverter converter{std::make_unique<TracingStages>(trace)};

    FreeVCStreamConverterTest() { converter.setAgcEnabled(false); }

    // The value of stream position p.
    static float value(int64_t p) { return static_cast<float>(p + 1) * kUnit; }
    // Stream positions from `start`, as their values.
    static std::vector<float> positions(int64_t start, int64_t count) {
        std::vector<float> v(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = value(start + i);
        return v;
    }
};

TEST_F(FreeVCStreamConverterTest, WindowWReturnsPositionsFrom12800wMinus640) {
    std::vector<float> out;
    for (int64_t w = 0; w < 5; ++w) {
        // Uneven chunks: what counts is the stream, not the chunking.
        const std::vector<float> in = positions(12800 * w, 12800);
        std::vector<float> a = converter.process(std::span(in).first(5000));
        const std::vector<float> b = converter.process(std::span(in).subspan(5000));
        EXPECT_TRUE(a.empty());
        ASSERT_EQ(b.size(), 12800u) << "window " << w;
        out.insert(out.end(), b.begin(), b.end());
    }
    for (int64_t i = 0; i < static_cast<int64_t>(out.size()); ++i) {
        const int64_t position = i - 640;
        const float expected = position < 0 ? 0.0f : value(position);
        // Inside a cross-fade two renderings of the same positions are blended: equal up to rounding.
        if (i >= 12800 && i % 12800 < 320)
            ASSERT_NEAR(out[i], expected, 1e-6f) << "output " << i;
        else
            ASSERT_EQ(out[i], expected) << "output " << i;
    }
    EXPECT_EQ(trace.contextLengths, (std::vector<size_t>{12800, 25600, 38400, 38400, 38400}));
    // The adapter's state is cleared before every window.
    EXPECT_EQ(trace.clearedBeforeAdapt, 5);
}

TEST_F(FreeVCStreamConverterTest, ChunksMakeWindowsOf12800) {
    const std::vector<float> in = positions(0, 12799);
    EXPECT_TRUE(converter.process(in).empty());
    EXPECT_EQ(converter.pendingSamples(), 12799u);
    const std::vector<float> first = converter.process(positions(12799, 1));
    ASSERT_EQ(first.size(), 12800u);
    EXPECT_EQ(std::vector<float>(first.begin(), first.begin() + 640), std::vector<float>(640, 0.0f));
    EXPECT_EQ(first[640], value(0));

    converter.reset();
    EXPECT_EQ(converter.process(positions(0, 30000)).size(), 25600u);
    EXPECT_EQ(converter.pendingSamples(), 4400u);
    EXPECT_EQ(converter.chunkSeconds(), 0.8);
    EXPECT_EQ(converter.cushionSeconds(), 0.35);
}

// The first 320 samples of window w + 1 blend the tail window w held back (weight 1 − i/319) with the new rendering
// of the same positions (weight i/319).
TEST_F(FreeVCStreamConverterTest, CrossFadeWeightsAreIOver319AndResetDropsTheTail) {
    trace.step = 1.0f;
    converter.process(positions(0, 12800));
    ASSERT_TRUE(converter.held());
    const std::vector<float> tail = *converter.held();
    const std::vector<float> out = converter.process(positions(12800, 12800));
    for (int64_t i = 0; i < 320; ++i) {
        const float fresh = value(12800 - 640 + i) + 2 * trace.step;
        const float w = (out[i] - tail[i]) / (fresh - tail[i]);
        ASSERT_NEAR(w, static_cast<float>(i) / 319.0f, 1e-6f) << "sample " << i;
    }
    EXPECT_EQ(out[320], value(12800 - 640 + 320) + 2 * trace.step);

    // After a reset there is nothing to blend: the window starts with its own 640 zeros.
    converter.reset();
    EXPECT_FALSE(converter.held());
    EXPECT_EQ(converter.contextSamples(), 0u);
    const std::vector<float> again = converter.process(positions(0, 12800));
    EXPECT_EQ(std::vector<float>(again.begin(), again.begin() + 640), std::vector<float>(640, 0.0f));
    EXPECT_EQ(again[640], value(0) + 3 * trace.step);
}

TEST_F(FreeVCStreamConverterTest, NothingRenderedGivesSilenceAfterTheTail) {
    // An encoder that gives no frames: the synthesizer has nothing, every window is silence.
    struct Silent final : FreeVCStages {
        Frames encode(std::span<const float>) override { return {}; }
        void clearAdapter() override {}
        Frames adapt(const Frames& f) override { return f; }
        std::vector<float> synthesize(const Frames&, std::span<const float>) override { return {}; }
        std::vector<float> resample(std::span<const float>) override { return {}; }
    };
    FreeVCStreamConverter silent(std::make_unique<Silent>());
    const std::vector<float> out = silent.process(std::vector<float>(12800 * 2, 0.3f));
    EXPECT_EQ(out, std::vector<float>(12800 * 2, 0.0f));
}

TEST_F(FreeVCStreamConverterTest, GainsOfTheWindowGateItsOutput) {
    converter.setAgcEnabled(true);
    // Silence closes the gate: the squelch's gains are zero and so is the output.
    const std::vector<float> out = converter.process(std::vector<float>(12800, 0.0f));
    ASSERT_EQ(out.size(), 12800u);
    EXPECT_EQ(out, std::vector<float>(12800, 0.0f));
}

// Stages through which speech comes out as it went in, 640 samples later: each frame carries its 320 samples, the
// "synthesizer" stretches them to 480 at 24 kHz and the "resampler" takes them back to 320.
class PassingStages final : public FreeVCStages {
public:
    Frames encode(std::span<const float> context) override {
        Frames frames;
        for (size_t f = 0; f + 1 < context.size() / 320; ++f)
            frames.emplace_back(context.begin() + 320 * f, context.begin() + 320 * (f + 1));
        return frames;
    }
    void clearAdapter() override {}
    Frames adapt(const Frames& frames) override { return frames; }
    std::vector<float> synthesize(const Frames& content, std::span<const float>) override {
        std::vector<float> out;
        for (const Frame& f : content)
            for (size_t j = 0; j < 480; ++j) out.push_back(f[j * 2 / 3]);
        return out;
    }
    std::vector<float> resample(std::span<const float> samples) override {
        std::vector<float> out(samples.size() * 2 / 3);
        for (size_t k = 0; k < out.size(); ++k) out[k] = samples[k * 3 / 2];
        return out;
    }
};

double energy(std::span<const float> x) {
    double e = 0;
    for (const float v : x) e += static_cast<double>(v) * v;
    return e;
}

// Fault: one sample that is not audio broke the converter: a NaN or an infinity made the gain control's level, which
// nothing clears, NaN or infinite, and so did 1e30, whose square is infinite; the gain then ran to its limit or slid to
// silence for good, and the NaN went on through the context of the next windows.
TEST(FreeVCStreamConverterInput, ASampleThatIsNotAudioLeavesLaterOutputFiniteAndAudible) {
    const int64_t w = FreeVCStreamConverter::window;
    const std::vector<float> speech = testing::speechLikeSignal(8 * w, 6);
    FreeVCStreamConverter reference(std::make_unique<PassingStages>());
    const std::vector<float> expected = reference.process(speech);
    const std::span<const float> expectedTail = std::span(expected).last(4 * w);
    const float inf = std::numeric_limits<float>::infinity();
    // In the stream's first frame the squelch has no floor yet and takes the frame's level as its floor.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f})
        for (const int64_t position : {int64_t{100}, int64_t{3 * w + 1000}}) {
            SCOPED_TRACE(::testing::Message() << bad << " at " << position);
            FreeVCStreamConverter c(std::make_unique<PassingStages>());
            std::vector<float> input = speech;
            input[static_cast<size_t>(position)] = bad;
            const std::vector<float> out = c.process(input);
            ASSERT_EQ(out.size(), expected.size());
            // The four windows after the one that held the sample: finite, and as loud as without it.
            const std::span<const float> tail = std::span(out).last(4 * w);
            ASSERT_TRUE(std::all_of(tail.begin(), tail.end(), [](float v) { return std::isfinite(v); }));
            EXPECT_GT(energy(tail), 0.5 * energy(expectedTail));
            EXPECT_LT(energy(tail), 2.0 * energy(expectedTail));
            EXPECT_TRUE(std::isfinite(c.agc().level()) && std::isfinite(c.agc().gain()));
            EXPECT_TRUE(std::isfinite(c.squelch().floor()));
        }
}

// The squelch's gains belong to the window's input and multiply the window's output sample for sample, so the gate
// acts on the audio 640 samples later than the input it judged. A gate that opens within the window over a faint
// floor (output that is not silent before it opens) shows where each gain went. reset() clears the squelch.
TEST(FreeVCStreamConverterGate, GainsOfTheWindowsInputMultiplyItsOutputSampleForSampleAndResetClearsTheSquelch) {
    const int64_t w = FreeVCStreamConverter::window;
    std::vector<float> input(static_cast<size_t>(w));
    uint32_t seed = 3;
    for (size_t i = 0; i < input.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = 0.004f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        input[i] = i < 8000 ? noise : noise + 0.3f * std::sin(static_cast<float>(i) * 0.07f);
    }
    // What the converter's own squelch and gain control make of this window.
    Squelch squelch;
    RunningAGC agc({0.04f, 0.375f, 20.0f, 0.3f});
    std::vector<float> scaled = input;
    const Squelch::Result gate = squelch.process(scaled);
    agc.process(scaled, gate.speech);
    ASSERT_EQ(gate.gains.front(), 0.0f);
    ASSERT_EQ(gate.gains.back(), 1.0f);
    FreeVCStreamConverter ungated(std::make_unique<PassingStages>());
    ungated.setAgcEnabled(false);
    const std::vector<float> plain = ungated.process(scaled);

    FreeVCStreamConverter converter(std::make_unique<PassingStages>());
    const std::vector<float> out = converter.process(input);
    ASSERT_EQ(out.size(), plain.size());
    size_t halfOpen = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], plain[i] * gate.gains[i]) << i;
        if (gate.gains[i] > 0.0f && gate.gains[i] < 1.0f && plain[i] != 0.0f) ++halfOpen;
    }
    EXPECT_GT(halfOpen, 100u) << "the test needs output under a half-open gate";

    ASSERT_GT(converter.squelch().floor(), 0.0f);
    converter.reset();
    EXPECT_EQ(converter.squelch().floor(), 0.0f);
    EXPECT_TRUE(converter.squelch().recent().empty());
    EXPECT_EQ(converter.squelch().hold(), 0);
    EXPECT_EQ(converter.squelch().lastGain(), 0.0f);
}

class FreeVCLoadTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ScopedEnv resources{"VANTORELLE_RESOURCES", (dir / "resources").string()};
    testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    Trace trace;
    FreeVCStreamConverter converter{std::make_unique<TracingStages>(trace)};
};

TEST_F(FreeVCLoadTest, LoadsTheEmbeddingAndAFailedLoadKeepsIt) {
    std::vector<float> g(256, 0.0f);
    g[3] = 1.0f;
    SpeakerEncoder::writeEmbedding(g, "anna");
    converter.load("anna");
    EXPECT_EQ(converter.speaker(), g);

    try {
        converter.load("bert");
        FAIL() << "loaded a voice without an embedding";
    } catch (const MLStageError& e) {
        EXPECT_EQ(e.code(), MLStageError::artifactMissing("").code());
        EXPECT_EQ(e.text(),
                  "FreeVC speaker embedding for voice bert \xE2\x80\x94 rebuild the voice to use it with FreeVC");
    }
    EXPECT_EQ(converter.speaker(), g);

    // The embedding goes to the synthesizer with every window.
    converter.setAgcEnabled(false);
    converter.process(std::vector<float>(12800, 0.1f));
    EXPECT_EQ(trace.speaker, g);
}

// The real stages at a small width (the encoder's 24 layers with a narrow feed-forward, a narrow synthesizer): once
// built and loaded, the stream's first windows (39, 79, then 119 frames to the synthesizer) make no kernel, and every
// window gives its 12800 samples.
TEST_F(FreeVCLoadTest, ALoadedConverterMakesNoKernelInItsFirstWindows) {
    const CpuEncoder::Config config = CpuEncoder::freeVC();
    testing::encoderArchive({.frames = config.frames, .layers = config.layers, .ffn = 8, .finalNorm = true})
        .write(dir / "resources" / "encoder_upper_weights");
    testing::ArchiveWriter().addZeros("unused", {1}).write(dir / "resources" / "encoder_weights");
    testing::adapterArchive().write(dir / "resources" / "freevc_adapter");
    const CpuFreeVC::Config small{
        .hidden = 8, .gin = 256, .priorLayers = 2, .flowLayers = 2, .stageChannels = {16, 12, 8, 8, 4}};
    testing::freeVCArchive({.config = small}).write(dir / "resources" / "freevc_weights");
    SpeakerEncoder::writeEmbedding(testing::WeightGenerator(4).uniform(256, 0.1f), "anna");

    FreeVCStreamConverter c(
        std::make_unique<CpuEncoder>(config), std::make_unique<GRUAdapter>("freevc_adapter"),
        std::make_unique<CpuFreeVC>(
            TensorArchive(dir / "resources" / "freevc_weights.json", dir / "resources" / "freevc_weights.bin"), small));
    c.load("anna");
    c.setAgcEnabled(false);
    const uint64_t made = cpu::kernelsMade();
    const std::vector<float> speech = testing::speechLikeSignal(3 * 12800, 5);
    for (int w = 0; w < 3; ++w) {
        const std::vector<float> out = c.process(std::span(speech).subspan(w * 12800, 12800));
        ASSERT_EQ(out.size(), 12800u);
        EXPECT_NE(out, std::vector<float>(12800, 0.0f)) << w;
    }
    EXPECT_EQ(cpu::kernelsMade(), made);
}

}  // namespace
}  // namespace vantorelle

namespace vantorelle {
namespace {

// The real stages clear the adapter's carried state: a window adapts the same frames the same way whatever came
// before it. (Only the adapter is exercised; the other stages stay unbuilt.)
TEST(CpuFreeVCStagesTest, ClearingTheAdapterMakesEveryWindowStartAlike) {
    testing::TempDir dir;
    testing::ScopedEnv resources("VANTORELLE_RESOURCES", dir.path().string());
    testing::adapterArchive(7).write(dir / "freevc_adapter");
    CpuFreeVCStages stages(nullptr, std::make_unique<GRUAdapter>("freevc_adapter"), nullptr);
    const std::vector<float> values = testing::WeightGenerator(3).uniform(3 * kFrameDim, 1.0f);
    Frames frames;
    for (int i = 0; i < 3; ++i)
        frames.emplace_back(values.begin() + i * kFrameDim, values.begin() + (i + 1) * kFrameDim);

    stages.clearAdapter();
    const Frames first = stages.adapt(frames);
    EXPECT_NE(stages.adapt(frames), first);  // the state carries on without a clear
    stages.clearAdapter();
    EXPECT_EQ(stages.adapt(frames), first);
}

}  // namespace
}  // namespace vantorelle
