#include "engine/cpu_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/ml_stage_error.h"
#include "tests/engine/reference_data.h"
#include "tests/support/archive_writer.h"
#include "tests/support/encoder_archive.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_threads.h"

namespace vantorelle {
namespace {

using testing::encoderArchive;
using testing::EncoderArchiveOptions;
using testing::WeightGenerator;

// The small window the reference values were computed for: 8 frames at full width.
constexpr int64_t kSmallWindow = 400 + 320 * 7;

CpuEncoder::Config small(int64_t layers, bool finalNorm, std::vector<std::string> archives = {"encoder_weights"}) {
    return {layers, finalNorm, kSmallWindow, 8, std::move(archives)};
}

class CpuEncoderTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ScopedEnv resources{"VANTORELLE_RESOURCES", dir.path().string()};

    // All-zero archives differ only in their manifests: they share one blob of zeros (as large as the largest
    // tensor), linked into place, so a table of them writes kilobytes instead of a blob each.
    void writeZeroArchive(EncoderArchiveOptions options, const std::filesystem::path& base) {
        options.random = false;
        const std::filesystem::path zeros = dir / "zeros.bin";
        if (!std::filesystem::exists(zeros)) {
            const std::vector<uint8_t> blob = encoderArchive({.random = false}).blob();
            testing::writeFile(zeros, blob);
        }
        const std::string text = encoderArchive(options).manifest().dump();
        testing::writeFile(base.string() + ".json", std::vector<uint8_t>(text.begin(), text.end()));
        std::filesystem::remove(base.string() + ".bin");
        std::filesystem::create_hard_link(zeros, base.string() + ".bin");
    }
};

std::vector<float> noise(size_t n, uint64_t seed, float scale = 0.5f) {
    return WeightGenerator(seed).uniform(n, scale);
}

void expectMatchesReference(const Frames& got, const nlohmann::json& want) {
    const auto indices = testing::referenceData()["indices"].get<std::vector<int>>();
    const auto rows = want.get<std::vector<std::vector<double>>>();
    ASSERT_EQ(got.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(::testing::Message() << "frame " << r);
        ASSERT_EQ(got[r].size(), 1024u);
        for (size_t i = 0; i < indices.size(); ++i) EXPECT_NEAR(got[r][indices[i]], rows[r][i], 2e-3);
        double sum = 0, squares = 0;
        for (float v : got[r]) sum += v, squares += double(v) * v;
        EXPECT_NEAR(sum, rows[r][16], 2e-2);
        EXPECT_NEAR(squares, rows[r][17], 1e-4 * rows[r][17]);
    }
}

// The extractor, projection and positional convolution alone, then two transformer layers and the final
// normalisation, against numpy. Every tensor comes from the first listed archive that holds it: the upper archive
// holds them all and the "q_scale" of 0.1 the reference used; the lower one only zeros and another q_scale.
TEST_F(CpuEncoderTest, MatchesReferenceValues) {
    encoderArchive({.meta = nlohmann::json{{"q_scale", 0.1}}}).write(dir / "encoder_upper_weights");
    writeZeroArchive({.meta = nlohmann::json{{"q_scale", 0.3}}}, dir / "encoder_weights");
    const std::vector<std::string> both{"encoder_upper_weights", "encoder_weights"};
    const std::vector<float> audio = noise(kSmallWindow, 8);
    const auto& ref = testing::referenceData();
    {
        SCOPED_TRACE("layers 0");
        CpuEncoder e(small(0, false, both));
        expectMatchesReference(e.encode(audio), ref["encoder_layers0"]);
    }
    {
        SCOPED_TRACE("layers 2, final norm");
        CpuEncoder e(small(2, true, both));
        EXPECT_FLOAT_EQ(e.qScale(), 0.1f);
        expectMatchesReference(e.encode(audio), ref["encoder_layers2_final_norm"]);
    }
}

TEST_F(CpuEncoderTest, QScaleIsTheFirstNumericSetting) {
    struct Case {
        const char* what;
        std::optional<nlohmann::json> upper, lower;
        float want;
    };
    const Case cases[] = {
        {"upper number", nlohmann::json{{"q_scale", 0.2}}, nlohmann::json{{"q_scale", 0.1}}, 0.2f},
        {"upper string", nlohmann::json{{"q_scale", "0.2"}}, nlohmann::json{{"q_scale", 0.1}}, 0.1f},
        {"lower only", std::nullopt, nlohmann::json{{"q_scale", 0.1}}, 0.1f},
        {"none", std::nullopt, std::nullopt, 0.125f},
        {"strings only", nlohmann::json{{"q_scale", "x"}}, nlohmann::json{{"q_scale", true}}, 0.125f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EncoderArchiveOptions upper{.layers = 0, .random = false, .finalNorm = false, .meta = c.upper};
        upper.omit = {"pre.ln.gamma"};  // the upper archive holds part of the tensors only
        writeZeroArchive(upper, dir / "encoder_upper_weights");
        writeZeroArchive({.layers = 0, .finalNorm = false, .meta = c.lower}, dir / "encoder_weights");
        EXPECT_FLOAT_EQ(CpuEncoder(small(0, false, {"encoder_upper_weights", "encoder_weights"})).qScale(), c.want);
    }
}

// Fault: tensors used as stored were never checked, so a wrong shape was read out of bounds. Every shape the
// arithmetic needs is checked when the weights are resolved.
TEST_F(CpuEncoderTest, ConstructionErrors) {
    struct Case {
        const char* what;
        EncoderArchiveOptions options;
        MLStageError error;
        const char* removeFile = nullptr;
    };
    using Shapes = std::map<std::string, std::vector<int64_t>>;
    const Case cases[] = {
        {"no json", {}, MLStageError::artifactMissing("encoder_weights"), "encoder_weights.json"},
        {"no bin", {}, MLStageError::artifactMissing("encoder_weights"), "encoder_weights.bin"},
        {"missing tensor",
         {.omit = {"layer1.attn.k.bias"}},
         MLStageError::badArtifact("missing tensor layer1.attn.k.bias")},
        {"missing final norm", {.finalNorm = false}, MLStageError::badArtifact("missing tensor final_ln.gamma")},
        {"missing position bias",
         {.omit = {"position_bias"}},
         MLStageError::badArtifact("missing tensor position_bias")},
        {"projection transposed",
         {.shapes = Shapes{{"pre.proj.weight", {512, 1024}}}},
         MLStageError::badArtifact("pre.proj.weight shape [512, 1024] != [1024, 512]")},
        {"projection bias short",
         {.shapes = Shapes{{"pre.proj.bias", {1023}}}},
         MLStageError::badArtifact("pre.proj.bias shape [1023] does not fit [1024]")},
        {"extractor kernel",
         {.shapes = Shapes{{"conv3.weight", {512, 512, 2}}}},
         MLStageError::badArtifact("conv3.weight shape [512, 512, 2] does not fit [512, 512, 1, 3]")},
        {"layer norm",
         {.shapes = Shapes{{"conv0.ln.beta", {511}}}},
         MLStageError::badArtifact("conv0.ln.beta shape [511] does not fit [1, 512, 1, 1]")},
        {"positional kernel",
         {.shapes = Shapes{{"pos_conv.weight", {1024, 64, 127}}}},
         MLStageError::badArtifact("pos_conv.weight shape [1024, 64, 127] does not fit [1024, 64, 1, 128]")},
        {"position bias for 7 frames",
         {.shapes = Shapes{{"position_bias", {16, 7, 7}}}},
         MLStageError::badArtifact("position_bias shape [16, 7, 7] != [16, 8, 8]")},
        {"position bias flat",
         {.shapes = Shapes{{"position_bias", {16 * 8 * 8}}}},
         MLStageError::badArtifact("position_bias shape [1024] != [16, 8, 8]")},
        {"gate projection",
         {.shapes = Shapes{{"layer0.attn.grep_linear.weight", {8, 32}}}},
         MLStageError::badArtifact("layer0.attn.grep_linear.weight shape [8, 32] != [8, 64]")},
        {"gate scale",
         {.shapes = Shapes{{"layer1.attn.grep_a", {8}}}},
         MLStageError::badArtifact("layer1.attn.grep_a shape [8] does not fit [16, 1, 1]")},
        {"value projection",
         {.shapes = Shapes{{"layer1.attn.v.weight", {1024, 1023}}}},
         MLStageError::badArtifact("layer1.attn.v.weight shape [1024, 1023] != [1024, 1024]")},
        {"feed-forward w1 bias against F",
         {.shapes = Shapes{{"layer0.ffn.w1.bias", {25}}}},
         MLStageError::badArtifact("layer0.ffn.w1.bias shape [25] does not fit [24]")},
        {"feed-forward w2 against F",
         {.shapes = Shapes{{"layer0.ffn.w2.weight", {1024, 25}}}},
         MLStageError::badArtifact("layer0.ffn.w2.weight shape [1024, 25] != [1024, 24]")},
        {"feed-forward w1 not a matrix",
         {.shapes = Shapes{{"layer0.ffn.w1.weight", {24 * 1024}}}},
         MLStageError::badArtifact("layer0.ffn.w1.weight shape [24576] != [0, 1024]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeZeroArchive(c.options, dir / "encoder_weights");
        if (c.removeFile) std::filesystem::remove(dir / c.removeFile);
        try {
            CpuEncoder e(small(2, true));
            ADD_FAILURE() << "built";
        } catch (const MLStageError& e) {
            EXPECT_EQ(e, c.error);
        }
    }
}

TEST_F(CpuEncoderTest, ConstructionErrorsOfTheUpperArchive) {
    writeZeroArchive({}, dir / "encoder_weights");
    writeZeroArchive({.layers = 0, .finalNorm = false}, dir / "encoder_upper_weights");
    std::filesystem::remove(dir / "encoder_upper_weights.bin");
    const auto both = small(2, true, {"encoder_upper_weights", "encoder_weights"});
    try {
        CpuEncoder e(both);
        ADD_FAILURE() << "built";
    } catch (const MLStageError& e) {
        EXPECT_EQ(e, MLStageError::artifactMissing("encoder_upper_weights"));
    }
    // A tensor of an unusable shape in the upper archive fails even though the lower one holds a good one.
    EncoderArchiveOptions upper{.layers = 0, .random = false, .finalNorm = false};
    upper.shapes = {{"position_bias", {16, 7, 7}}};
    writeZeroArchive(upper, dir / "encoder_upper_weights");
    try {
        CpuEncoder e(both);
        ADD_FAILURE() << "built";
    } catch (const MLStageError& e) {
        EXPECT_EQ(e, MLStageError::badArtifact("position_bias shape [16, 7, 7] != [16, 8, 8]"));
    }
    // The window and frame count must agree.
    EXPECT_THROW(CpuEncoder({0, false, kSmallWindow, 9, {"encoder_weights"}}), std::invalid_argument);
}

// The native window with an extractor and projection only (no positional mixing, no layers), so each output
// frame is a function of its own 400 samples.
class FramingTest : public CpuEncoderTest {
protected:
    void SetUp() override {
        EncoderArchiveOptions options{.frames = 115, .layers = 0, .finalNorm = true};
        options.zeros = {"pos_conv.weight", "position_bias"};
        encoderArchive(options).write(dir / "encoder_weights");
        // As shipped, the upper archive holds the position bias for the FreeVC window's 119 frames.
        testing::ArchiveWriter upper;
        upper.addZeros("position_bias", {16, 119, 119});
        upper.write(dir / "encoder_upper_weights");
        encoder.emplace(CpuEncoder::Config{.layers = 0});
    }
    std::optional<CpuEncoder> encoder;
};

TEST_F(FramingTest, FrameCountsFollowTheWindow) {
    struct Case {
        size_t samples, frames;
    };
    for (const Case c :
         {Case{0, 0}, {1, 0}, {320, 0}, {321, 1}, {640, 1}, {641, 2}, {12800, 39}, {37120, 115}, {40000, 115}}) {
        SCOPED_TRACE(c.samples);
        const Frames f = encoder->encode(noise(c.samples, c.samples + 1));
        EXPECT_EQ(f.size(), c.frames);
        for (const Frame& frame : f) EXPECT_EQ(frame.size(), 1024u);
    }
}

TEST_F(FramingTest, FreeVCWindowGivesItsOwnCounts) {
    CpuEncoder::Config config = CpuEncoder::freeVC();
    config.layers = 0;
    CpuEncoder freeVC(config);
    struct Case {
        size_t samples, frames;
    };
    for (const Case c : {Case{320, 0}, {12800, 39}, {25600, 79}, {38400, 119}, {40000, 119}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(freeVC.encode(noise(c.samples, c.samples)).size(), c.frames);
    }
}

TEST_F(FramingTest, OnlyTheLastWindowCountsAndFramesSeeTheirOwnSamples) {
    const std::vector<float> x = noise(40000, 3);
    const Frames all = encoder->encode(x);
    const Frames last = encoder->encode(std::span(x).last(37120));
    EXPECT_EQ(all, last);

    // Input of 12800 samples: frame r covers samples 320r to 320r + 399.
    std::vector<float> y = noise(12800, 4);
    const Frames base = encoder->encode(y);
    ASSERT_EQ(base.size(), 39u);
    for (const int64_t r : {0, 5, 37}) {
        SCOPED_TRACE(r);
        std::vector<float> changed = y;
        changed[320 * r + 400] += 0.25f;
        Frames f = encoder->encode(changed);
        EXPECT_EQ(f[r], base[r]);
        EXPECT_NE(f[r + 1], base[r + 1]);
        changed = y;
        changed[320 * r + 399] += 0.25f;
        f = encoder->encode(changed);
        EXPECT_NE(f[r], base[r]);
    }
}

// Streaming windows reuse the extractor's work for frames seen before; the frames must be exactly those of a
// run that reuses nothing.
TEST_F(CpuEncoderTest, ReusedWorkGivesTheSameFramesAsAFreshRun) {
    EncoderArchiveOptions options{.frames = 115, .layers = 1, .ffn = 8, .finalNorm = false};
    options.zeros = {"pos_conv.weight"};  // its values do not touch what is reused; zeros keep the archive small
    encoderArchive(options).write(dir / "encoder_weights");
    CpuEncoder streaming(CpuEncoder::Config{.layers = 1});
    CpuEncoder fresh(CpuEncoder::Config{.layers = 1});
    const std::vector<float> x = noise(60000, 5);
    const std::vector<float> unrelated = noise(37120, 6);
    // Padded starts, full windows a hop of 5120 apart, then hops that are not a multiple of 320.
    for (const size_t end : {12800, 17920, 37120, 42240, 43240}) {
        SCOPED_TRACE(end);
        const auto input = std::span(x).first(end);
        const Frames got = streaming.encode(input);
        fresh.encode(unrelated);  // leaves nothing the next run could reuse
        EXPECT_EQ(got, fresh.encode(input));
    }
}

// A streaming caller keeps the newest frames of each window: the last layer works on their rows alone, and they must
// come out as in a whole run, to the bit (full and padded windows; from the first frame, the middle, the last).
TEST_F(CpuEncoderTest, TheNewestFramesAloneComeOutAsInAWholeRun) {
    EncoderArchiveOptions options{.frames = 115, .layers = 2, .ffn = 8, .finalNorm = true};
    options.zeros = {"pos_conv.weight"};
    encoderArchive(options).write(dir / "encoder_weights");
    CpuEncoder encoder(CpuEncoder::Config{.layers = 2, .finalNorm = true});
    const std::vector<float> x = noise(37120, 8);
    for (const size_t length : {37120, 12800}) {
        const auto input = std::span(x).first(length);
        const Frames whole = encoder.encode(input);
        for (const int64_t first : {int64_t{0}, int64_t{1}, int64_t{20}, static_cast<int64_t>(whole.size()) - 16,
                                    static_cast<int64_t>(whole.size()) - 1}) {
            SCOPED_TRACE(::testing::Message() << length << " samples, from frame " << first);
            EXPECT_EQ(encoder.encodeFrom(input, first), Frames(whole.begin() + first, whole.end()));
        }
        EXPECT_TRUE(encoder.encodeFrom(input, static_cast<int64_t>(whole.size())).empty());
    }
}

}  // namespace
}  // namespace vantorelle
