#include "engine/cpu_vocoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/cpu/dnnl_ops.h"
#include "engine/ml_stage_error.h"
#include "tests/engine/reference_data.h"
#include "tests/support/engine_archives.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_threads.h"

namespace vantorelle {
namespace {

using testing::vocoderArchive;
using testing::VocoderArchiveOptions;
using testing::WeightGenerator;

class CpuVocoderTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ScopedEnv resources{"VANTORELLE_RESOURCES", dir.path().string()};

    CpuVocoder make(const VocoderArchiveOptions& options) {
        vocoderArchive(options).write(dir / "vocoder_weights");
        return CpuVocoder();
    }
};

Frames constantFrames(const std::vector<float>& firstValues) {
    Frames frames;
    for (float v : firstValues) {
        Frame f(kFrameDim, 0.0f);
        f[0] = v;
        frames.push_back(f);
    }
    return frames;
}

TEST_F(CpuVocoderTest, MatchesReferenceValues) {
    CpuVocoder vocoder = make({.seed = 11, .scale = 2.0f});
    std::ifstream in(std::string(VANTORELLE_TEST_DATA_DIR) + "/vocoder_reference.json");
    const auto ref = nlohmann::json::parse(in);
    const int64_t n = ref["frames"];
    const std::vector<float> values = WeightGenerator(21).uniform(static_cast<size_t>(n * kFrameDim), 1.0f);
    Frames frames;
    for (int64_t i = 0; i < n; ++i)
        frames.emplace_back(values.begin() + i * kFrameDim, values.begin() + (i + 1) * kFrameDim);

    const std::vector<float> out = vocoder.vocode(frames);
    ASSERT_EQ(out.size(), static_cast<size_t>(320 * n));
    testing::expectSamplesMatchReference(out, ref);
    for (float v : out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);

    // Nothing carries over between calls: after a reset the same frames give the same samples.
    vocoder.reset();
    EXPECT_EQ(vocoder.vocode(frames), out);
}

// Identity weights everywhere and nearest-neighbour upsampling: frame f's first value comes out as samples
// 320·f to 320·f + 319, through the stages' leaky ReLUs in order. Residual biases then show where the blocks sit
// (after the upsampling, averaged over three) and the leaky ReLU between a block's two convolutions.
TEST_F(CpuVocoderTest, StructuredWeightsShowStageOrderAndUpsamplingPlacement) {
    const auto& ch = CpuVocoder::stageChannels;
    std::map<std::string, std::vector<float>> values;
    const auto identity = [](int64_t out, int64_t in, int64_t kernel, int64_t tap) {
        std::vector<float> w(static_cast<size_t>(out * in * kernel), 0.0f);
        for (int64_t o = 0; o < std::min(out, in); ++o) w[(o * in + o) * kernel + tap] = 1.0f;
        return w;
    };
    values["pre.linear.weight"] = identity(512, 1024, 1, 0);
    values["conv_pre.weight"] = identity(512, 512, 7, 3);
    for (size_t i = 0; i < 4; ++i) {
        // Output o = rate·t + k − pad reads input t for k − pad in [0, rate): output o takes input ⌊o / rate⌋.
        const int64_t in = ch[i], out = ch[i + 1], kernel = CpuVocoder::upKernels[i];
        std::vector<float> w(static_cast<size_t>(in * out * kernel), 0.0f);
        for (int64_t c = 0; c < out; ++c)
            for (int64_t k = CpuVocoder::upPads[i]; k < CpuVocoder::upPads[i] + CpuVocoder::upRates[i]; ++k)
                w[(c * out + c) * kernel + k] = 1.0f;
        values["up" + std::to_string(i) + ".weight"] = w;
    }
    values["conv_post.weight"] = identity(1, 32, 7, 3);

    struct Case {
        const char* name;
        std::map<std::string, std::vector<float>> extra;
        float shift;  // what the residual blocks of the last stage add, after the upsampling's leaky ReLU
    };
    const Case cases[] = {
        {"identity", {}, 0.0f},
        // Block 0 adds its second bias: x + 0.3, averaged with two unchanged blocks.
        {"block bias", {{"res3_0.convs2_0.bias", std::vector<float>(32, 0.3f)}}, 0.1f},
        // Block 1's first convolution gives −1, the leaky ReLU between the pair makes it −0.1, the identity second
        // convolution passes it on.
        {"between the pair",
         {{"res3_1.convs1_2.bias", std::vector<float>(32, -1.0f)}, {"res3_1.convs2_2.weight", identity(32, 32, 7, 3)}},
         -0.1f / 3.0f},
    };
    const std::vector<float> firsts = {0.5f, -0.4f, 0.25f, -2.0f, 0.05f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto all = values;
        for (const auto& [name, v] : c.extra) all[name] = v;
        CpuVocoder vocoder = make({.random = false, .values = all});
        const std::vector<float> out = vocoder.vocode(constantFrames(firsts));
        ASSERT_EQ(out.size(), 320 * firsts.size());
        for (size_t f = 0; f < firsts.size(); ++f) {
            float v = firsts[f];
            for (int stage = 0; stage < 4; ++stage) v = v < 0 ? 0.1f * v : v;
            v += c.shift;
            v = v < 0 ? 0.01f * v : v;
            const float expected = std::tanh(v);
            for (size_t s = 0; s < 320; ++s)
                ASSERT_NEAR(out[320 * f + s], expected, 1e-6) << "frame " << f << " sample " << s;
        }
    }
}

// Fault mended: a fifth distinct frame count (three encoder outages in a stream reach one) rebuilt the whole network
// from its archive on the audio thread, stalling several blocks. Every kernel is now made at construction, for any
// count: vocoding makes none, whatever counts come, and a count seen before gives the same samples again.
TEST_F(CpuVocoderTest, EveryFrameCountRunsOnTheKernelsMadeAtConstruction) {
    CpuVocoder vocoder = make({.seed = 3});
    EXPECT_TRUE(vocoder.vocode({}).empty());
    const Frames frames = constantFrames(std::vector<float>(48, 0.5f));
    const auto first = [&](int64_t n) { return Frames(frames.begin(), frames.begin() + n); };
    const std::vector<float> steady = vocoder.vocode(first(24));
    const uint64_t made = cpu::kernelsMade();
    for (const int64_t n : {2, 1, 24, 15, 3, 4, 5, 6, 40, 48, 24})
        EXPECT_EQ(vocoder.vocode(first(n)).size(), 320u * n) << n;
    EXPECT_EQ(cpu::kernelsMade(), made);
    EXPECT_EQ(vocoder.vocode(first(24)), steady);
}

// The stream keeps only the end of each vocoded run; computing only what that end depends on must give it to the bit,
// wherever it starts (within the first stage's reach of the start, deep in the signal, at the last sample).
TEST_F(CpuVocoderTest, TheEndAloneComesOutAsInAWholeRun) {
    CpuVocoder vocoder = make({.seed = 11, .scale = 2.0f});
    const std::vector<float> values = WeightGenerator(21).uniform(static_cast<size_t>(24 * kFrameDim), 1.0f);
    for (const int64_t n : {24, 15, 3}) {
        Frames frames;
        for (int64_t i = 0; i < n; ++i)
            frames.emplace_back(values.begin() + i * kFrameDim, values.begin() + (i + 1) * kFrameDim);
        const std::vector<float> whole = vocoder.vocode(frames);
        ASSERT_EQ(whole.size(), static_cast<size_t>(320 * n));
        for (const int64_t from : std::vector<int64_t>{0, 1, 100, 320 * 8 - 1, 320 * n / 2, 320 * n - 1}) {
            if (from >= 320 * n) continue;
            SCOPED_TRACE(::testing::Message() << n << " frames from " << from);
            EXPECT_EQ(vocoder.vocodeFrom(frames, from), std::vector<float>(whole.begin() + from, whole.end()));
        }
        EXPECT_TRUE(vocoder.vocodeFrom(frames, 320 * n).empty());
    }
}

// Fault: frames not 1024 values long reaching the vocoder used to be read as if they were, past their end. They now
// give the empty result, whichever frame of the run is short or long.
TEST_F(CpuVocoderTest, FramesOfAnotherWidthGiveNothing) {
    CpuVocoder vocoder = make({.random = false});
    for (size_t width : {0u, 1u, 1023u, 1025u}) {
        Frames frames = constantFrames({0.1f, 0.2f, 0.3f});
        frames[1].resize(width);
        EXPECT_TRUE(vocoder.vocode(frames).empty()) << width;
    }
    EXPECT_EQ(vocoder.vocode(constantFrames({0.1f, 0.2f, 0.3f})).size(), 960u);
}

TEST_F(CpuVocoderTest, UnusableWeightsGiveNothingOnEveryCall) {
    struct Case {
        const char* name;
        VocoderArchiveOptions options;
        std::string error;
    };
    const Case cases[] = {
        {"missing conv_post.bias", {.random = false, .omit = {"conv_post.bias"}}, "missing tensor conv_post.bias"},
        {"too few values",
         {.random = false, .shapes = {{"res2_1.convs1_0.weight", {64, 64, 1, 6}}}},
         "res2_1.convs1_0.weight holds 24576 values, expected 28672"},
        {"too many values",
         {.random = false, .shapes = {{"pre.linear.weight", {512, 1025}}}},
         "pre.linear.weight holds 524800 values, expected 524288"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CpuVocoder vocoder = make(c.options);
        ASSERT_TRUE(vocoder.weightError().has_value());
        EXPECT_EQ(*vocoder.weightError(), MLStageError::badArtifact(c.error));
        EXPECT_TRUE(vocoder.vocode(constantFrames({0.1f})).empty());
        EXPECT_TRUE(vocoder.vocode(constantFrames({0.1f})).empty());
    }
    // A stored [512, 512, 7] serves as [512, 512, 1, 7]: only the count matters.
    CpuVocoder flat = make({.random = false, .shapes = {{"conv_pre.weight", {512, 512, 7}}}});
    EXPECT_FALSE(flat.weightError().has_value());
    EXPECT_EQ(flat.vocode(constantFrames({0.1f})).size(), 320u);
}

TEST_F(CpuVocoderTest, MissingArchiveFile) {
    for (const char* ext : {".json", ".bin"}) {
        vocoderArchive({.random = false}).write(dir / "vocoder_weights");
        std::filesystem::remove(dir / (std::string("vocoder_weights") + ext));
        try {
            CpuVocoder vocoder;
            ADD_FAILURE() << "constructed without " << ext;
        } catch (const MLStageError& e) {
            EXPECT_EQ(e, MLStageError::artifactMissing("vocoder_weights"));
        }
    }
}

}  // namespace
}  // namespace vantorelle
