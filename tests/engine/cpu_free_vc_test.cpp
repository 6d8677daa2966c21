#include "engine/cpu_free_vc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/cpu/dnnl_ops.h"
#include "engine/free_vc_stream_converter.h"
#include "engine/ml_stage_error.h"
#include "tests/engine/reference_data.h"
#include "tests/support/engine_archives.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::freeVCArchive;
using testing::FreeVCArchiveOptions;
using testing::WeightGenerator;

// The configuration the numpy reference uses: every part of the network, at a width a test can afford.
CpuFreeVC::Config smallConfig() {
    return {.hidden = 8, .gin = 6, .priorLayers = 2, .flowLayers = 2, .stageChannels = {16, 12, 8, 8, 4}};
}

class CpuFreeVCTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ScopedEnv resources{"VANTORELLE_RESOURCES", dir.path().string()};

    CpuFreeVC make(FreeVCArchiveOptions options) {
        freeVCArchive(options).write(dir / "freevc_weights");
        return CpuFreeVC(TensorArchive(dir / "freevc_weights.json", dir / "freevc_weights.bin"), options.config);
    }
};

Frames randomFrames(int64_t n, uint64_t seed) {
    const std::vector<float> values = WeightGenerator(seed).uniform(static_cast<size_t>(n * kFrameDim), 1.0f);
    Frames frames;
    for (int64_t i = 0; i < n; ++i)
        frames.emplace_back(values.begin() + i * kFrameDim, values.begin() + (i + 1) * kFrameDim);
    return frames;
}

TEST_F(CpuFreeVCTest, MatchesReferenceValues) {
    CpuFreeVC synth = make({.config = smallConfig(), .seed = 13, .scale = 2.0f});
    ASSERT_FALSE(synth.weightError()) << synth.weightError()->description();
    std::ifstream in(std::string(VANTORELLE_TEST_DATA_DIR) + "/free_vc_reference.json");
    const auto ref = nlohmann::json::parse(in);
    const int64_t n = ref["frames"];
    const Frames frames = randomFrames(n, 21);
    const std::vector<float> speaker = WeightGenerator(23).uniform(6, 1.0f);

    const std::vector<float> out = synth.convert(frames, speaker);
    ASSERT_EQ(out.size(), static_cast<size_t>(480 * n));
    testing::expectSamplesMatchReference(out, ref);
    // Nothing is sampled and nothing carries over: the same inputs give the same samples.
    EXPECT_EQ(synth.convert(frames, speaker), out);
}

TEST_F(CpuFreeVCTest, FullSizeGives480SamplesPerFrameWithinRange) {
    CpuFreeVC synth = make({});
    ASSERT_FALSE(synth.weightError());
    const std::vector<float> speaker = WeightGenerator(23).uniform(256, 0.1f);
    const std::vector<float> out = synth.convert(randomFrames(2, 21), speaker);
    ASSERT_EQ(out.size(), 960u);
    for (float v : out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
}

// Fault mended: frames of another width than 1024 or an embedding of another length were read as if they had the
// expected size. They now give nothing, and nothing is read past their ends.
TEST_F(CpuFreeVCTest, BadInputsGiveNothing) {
    CpuFreeVC synth = make({.config = smallConfig()});
    const std::vector<float> speaker(6, 0.3f);
    ASSERT_EQ(synth.convert(randomFrames(2, 1), speaker).size(), 960u);

    Frames shortFrame = randomFrames(2, 1);
    shortFrame[1].pop_back();
    Frames longFrame = randomFrames(2, 1);
    longFrame[0].push_back(0.5f);
    EXPECT_TRUE(synth.convert({}, speaker).empty());
    EXPECT_TRUE(synth.convert(shortFrame, speaker).empty());
    EXPECT_TRUE(synth.convert(longFrame, speaker).empty());
    EXPECT_TRUE(synth.convert(randomFrames(2, 1), std::vector<float>(5, 0.3f)).empty());
    EXPECT_TRUE(synth.convert(randomFrames(2, 1), std::vector<float>(7, 0.3f)).empty());
}

// Every kernel is made at construction, one set for every frame count: the converter's first windows (39 and 79
// frames) and any other count make none while they run.
TEST_F(CpuFreeVCTest, EveryFrameCountRunsOnTheKernelsMadeAtConstruction) {
    CpuFreeVC synth = make({.config = smallConfig()});
    const std::vector<float> speaker(6, 0.3f);
    const std::vector<float> three = synth.convert(randomFrames(3, 1), speaker);
    const uint64_t made = cpu::kernelsMade();
    for (const int64_t n : {39, 79, 119, 2, 3, 130})
        EXPECT_EQ(synth.convert(randomFrames(n, 1), speaker).size(), 480u * n);
    EXPECT_EQ(cpu::kernelsMade(), made);
    EXPECT_EQ(synth.convert(randomFrames(3, 1), speaker), three);
}

// The converter keeps only the newest 13120 samples at 16 kHz of each window's rendering: the stages render only the
// 24 kHz samples those read, and what comes out must be the same to the bit as resampling a whole rendering.
TEST_F(CpuFreeVCTest, RenderingOnlyWhatIsKeptChangesNoSample) {
    freeVCArchive({.config = smallConfig(), .seed = 13}).write(dir / "freevc_weights");
    auto synth = std::make_unique<CpuFreeVC>(TensorArchive(dir / "freevc_weights.json", dir / "freevc_weights.bin"),
                                             smallConfig());
    const std::vector<float> speaker = WeightGenerator(23).uniform(6, 1.0f);
    for (const int64_t n : {39, 79, 119}) {
        SCOPED_TRACE(n);
        const Frames frames = randomFrames(n, 21);
        const std::vector<float> whole = synth->convert(frames, speaker);
        ASSERT_EQ(whole.size(), static_cast<size_t>(480 * n));
        for (const int64_t from : {int64_t{1}, 480 * n / 2, 480 * n - 1})
            EXPECT_EQ(synth->convertFrom(frames, speaker, from), std::vector<float>(whole.begin() + from, whole.end()));
    }
    CpuFreeVCStages stages(nullptr, nullptr, std::move(synth));
    for (const int64_t n : {39, 79, 119}) {
        SCOPED_TRACE(n);
        const Frames frames = randomFrames(n, 22);
        const std::vector<float> newest = stages.renderNewest(frames, speaker, FreeVCStreamConverter::kept);
        EXPECT_EQ(newest, stages.FreeVCStages::renderNewest(frames, speaker, FreeVCStreamConverter::kept));
        EXPECT_NE(newest, std::vector<float>(newest.size(), 0.0f));
    }
}

TEST_F(CpuFreeVCTest, UnusableWeightsFailEveryConversionNotConstruction) {
    struct Case {
        const char* what;
        FreeVCArchiveOptions options;
    };
    const std::vector<Case> cases{
        {"no output convolution", {.config = smallConfig(), .omit = {"dec.conv_post.weight"}}},
        {"projection of another size", {.config = smallConfig(), .shapes = {{"enc_p.pre.weight", {8, 1000, 1, 1}}}}},
        {"residual block of another size",
         {.config = smallConfig(), .shapes = {{"dec.resblocks.11.convs2.2.weight", {4, 4, 1, 10}}}}},
    };
    for (const Case& c : cases) {
        CpuFreeVC synth = make(c.options);
        EXPECT_TRUE(synth.weightError()) << c.what;
        EXPECT_TRUE(synth.convert(randomFrames(2, 1), std::vector<float>(6, 0.3f)).empty()) << c.what;
    }
}

TEST_F(CpuFreeVCTest, FlowWithZeroCouplingWeightsIsTheIdentity) {
    CpuFreeVC synth = make({.config = smallConfig(), .zero = {"flow."}});
    const std::vector<float> z0 = WeightGenerator(5).uniform(8 * 4, 1.0f);
    std::vector<float> z = z0;
    synth.flow(z, 4, std::vector<float>(6, 0.7f));
    EXPECT_EQ(z, z0);  // four reversals undo each other and nothing is subtracted

    // The same latent through random coupling weights does move: the comparison above can fail.
    CpuFreeVC random = make({.config = smallConfig()});
    z = z0;
    random.flow(z, 4, std::vector<float>(6, 0.7f));
    EXPECT_NE(z, z0);
}

// With every weight zero, a coupling subtracts its output bias from the second half of the channels. Worked by hand
// for the latent 1, 2, 3, 4 and biases 1 2 / 10 20 / 100 200 / 1000 2000 for the flows 6 / 4 / 2 / 0:
//   flow 6: reversed 4 3 2 1, minus 1 2 → 4 3 1 −1
//   flow 4: reversed −1 1 3 4, minus 10 20 → −1 1 −7 −16
//   flow 2: reversed −16 −7 1 −1, minus 100 200 → −16 −7 −99 −201
//   flow 0: reversed −201 −99 −7 −16, minus 1000 2000 → −201 −99 −1007 −2016
TEST_F(CpuFreeVCTest, BiasOnlyFlowsShowTheirOrder) {
    CpuFreeVC::Config config = smallConfig();
    config.hidden = 4;
    CpuFreeVC synth = make({.config = config,
                            .random = false,
                            .values = {{"flow.flows.6.post.bias", {1, 2}},
                                       {"flow.flows.4.post.bias", {10, 20}},
                                       {"flow.flows.2.post.bias", {100, 200}},
                                       {"flow.flows.0.post.bias", {1000, 2000}}}});
    ASSERT_FALSE(synth.weightError());
    std::vector<float> z{1, 2, 3, 4, 1, 2, 3, 4};  // two steps, the same latent at each
    synth.flow(z, 2, std::vector<float>(6, 0.0f));
    EXPECT_EQ(z, (std::vector<float>{-201, -99, -1007, -2016, -201, -99, -1007, -2016}));
}

TEST_F(CpuFreeVCTest, SpeakerReachesTheOutputOnlyThroughConditioning) {
    const std::vector<float> a = WeightGenerator(31).uniform(6, 1.0f), b = WeightGenerator(32).uniform(6, 1.0f);
    const Frames frames = randomFrames(2, 21);
    const std::set<std::string> flowConds{"flow.flows.6.enc.cond_layer", "flow.flows.4.enc.cond_layer",
                                          "flow.flows.2.enc.cond_layer", "flow.flows.0.enc.cond_layer"};
    struct Case {
        const char* what;
        std::set<std::string> zero;
        bool differs;
    };
    std::set<std::string> allConds = flowConds;
    allConds.insert("dec.cond");
    const std::vector<Case> cases{
        {"every conditioning layer", {}, true},
        {"the decoder's alone", flowConds, true},
        {"the flows' alone", {"dec.cond"}, true},
        {"none", allConds, false},
    };
    for (const Case& c : cases) {
        CpuFreeVC synth = make({.config = smallConfig(), .zero = c.zero});
        const std::vector<float> outA = synth.convert(frames, a), outB = synth.convert(frames, b);
        ASSERT_EQ(outA.size(), 960u) << c.what;
        EXPECT_EQ(outA != outB, c.differs) << c.what;
    }
}

TEST_F(CpuFreeVCTest, MissingArchiveFailsConstruction) {
    try {
        CpuFreeVC synth;
        FAIL() << "constructed without an archive";
    } catch (const MLStageError& e) {
        EXPECT_EQ(e.description(), "artifactMissing(\"freevc_weights\")");
    }
}

}  // namespace
}  // namespace vantorelle
