/*
 * Tests SpeakerEncoder from planning, trimming and averaging up to complete embeddings, and then
 * the storage of those embeddings. The fixtures point the data and resource folders at a temporary
 * directory, so each test starts without voices or archives. Network tests write an archive of
 * generated weights there before constructing the encoder, and one compares its results with
 * stored reference numbers that depend on the same seeds. Storage tests write a voice's pair of
 * files, then remove, damage, seal or shadow them with a preset archive and look the voice up
 * again.
 */
#include "engine/speaker_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "engine/tensor_archive.h"
#include "tests/support/archive_writer.h"
#include "tests/support/printers.h"
#include "tests/support/speaker_archive.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ArchiveWriter;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WeightGenerator;
namespace fs = std::filesystem;

// Must match tests/engine/data/speaker_encoder_reference.py, which draws the same weights in the same order.
constexpr uint64_t kWeightSeed = 20240611;
constexpr uint64_t kSignalSeed = 77;

// A missing or malformed file makes parse throw, so the test fails instead of comparing against
// nothing.
nlohmann::json reference() {
    std::ifstream in(fs::path(VANTORELLE_TEST_DATA_DIR) / "speaker_encoder_reference.json");
    return nlohmann::json::parse(in);
}

// Noise under a rising envelope, as the reference script makes it.
std::vector<float> testSignal(size_t n) {
    // The draw has a fixed length and the signal uses its first n values, so n must not exceed
    // 40000. The envelope does depend on n: sample 8000 is scaled by 1.0 when n is 16000 but by
    // 0.7 when n is 40000. A shorter signal is therefore not a prefix of a longer one.
    const std::vector<float> noise = WeightGenerator(kSignalSeed).uniform(40000, 0.1f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(0.5 + static_cast<double>(i) / static_cast<double>(n)) * noise[i];
    return x;
}

// Sums in double so that rounding over 256 squares stays far below the 1e-5 tolerance of the unit
// length test.
float norm(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double{x} * x;
    return static_cast<float>(std::sqrt(s));
}

// Member order matters, because initialisers run in declaration order. The folder must exist
// before the variables that hold its paths, and voices must come last because it is resolved under
// the overridden data folder. Destruction runs the other way, so the overrides end before the
// folder object does.
class SpeakerFolder : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv resources{"VANTORELLE_RESOURCES", (dir / "bundle").string()};
    fs::path voices = voicesDirectoryURL();
    void SetUp() override { fs::create_directories(dir / "bundle"); }
};

// The generated weights are the same for each test while the folder is new, so the archive is
// built once for the suite and written out again in each SetUp. The base SetUp has to run first,
// since it creates the bundle folder that receives the files.
class SpeakerEncoderNet : public SpeakerFolder {
protected:
    static void SetUpTestSuite() { archive_ = new ArchiveWriter(testing::speakerEncoderArchive(kWeightSeed)); }
    static void TearDownTestSuite() { delete archive_; }
    void SetUp() override {
        SpeakerFolder::SetUp();
        archive_->write(dir / "bundle" / "speaker_encoder");
    }
    static ArchiveWriter* archive_;
};
ArchiveWriter* SpeakerEncoderNet::archive_ = nullptr;

// Starts count mel frames of 160 samples, while the required length counts samples. A partial
// spans 25600 samples, and start 77 is sample 12320, so two partials need 12320 + 25600 = 37920. A
// later partial is kept if the signal covers at least 0.75 of it: 31520 leaves 19200 of 25600,
// exactly 0.75. The first partial stays whatever its coverage, and the required length never falls
// below the signal's own.
TEST(SpeakerPartials, StartsCoverageAndPadding) {
    struct Case {
        int64_t samples;
        std::vector<int64_t> starts;
        int64_t required;
    };
    const Case cases[] = {
        {0, {0}, 25600},               // nothing: one partial of zeros
        {16000, {0}, 25600},           // one second: padded with 9600 zeros
        {25600, {0}, 25600},           // a second start would cover only 0.52
        {31519, {0}, 31519},           // the second partial covers just under 0.75: dropped
        {31520, {0, 77}, 37920},       // exactly 0.75: kept, and the signal padded to reach its end
        {40000, {0, 77}, 40000},       // the third start covers 0.6: dropped; 37920 needed, no padding
        {49280, {0, 77, 154}, 50240},  // three partials, the last padded to its end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(SpeakerEncoder::partialSlices(c.samples), (SpeakerEncoder::PartialPlan{c.starts, c.required}));
    }
}

TEST_F(SpeakerFolder, ConstructionNeedsBothFilesAndEveryTensorInShape) {
    const auto expectError = [&](const MLStageError& expected) {
        try {
            SpeakerEncoder e;
            ADD_FAILURE() << "constructed";
        } catch (const MLStageError& e) {
            // Compares the whole error, so a right type with the wrong tensor name or shape text
            // still fails.
            EXPECT_EQ(e, expected);
        }
    };
    ArchiveWriter good = testing::speakerEncoderArchive(kWeightSeed);
    const auto base = dir / "bundle" / "speaker_encoder";
    expectError(MLStageError::artifactMissing("speaker_encoder"));
    good.write(base);
    // Appending to a copy keeps base free of a suffix. The three checks cover no files, the
    // manifest alone and the blob alone.
    fs::remove(fs::path(base) += ".bin");
    expectError(MLStageError::artifactMissing("speaker_encoder"));
    fs::remove(fs::path(base) += ".json");
    good.write(base);
    fs::remove(fs::path(base) += ".json");
    expectError(MLStageError::artifactMissing("speaker_encoder"));

    ArchiveWriter wrongShape;
    WeightGenerator gen(1);
    // The two biases are correct and come first, so the check gets past them to the weight with 41
    // columns. Many other tensors are absent here, yet the shape is what gets reported: loading
    // stops at the first problem it meets.
    wrongShape.addRandom("lstm.bias_ih_l0", {1024}, gen, 0.1f)
        .addRandom("lstm.bias_hh_l0", {1024}, gen, 0.1f)
        .addRandom("lstm.weight_ih_l0", {1024, 41}, gen, 0.1f);
    wrongShape.write(base);
    expectError(MLStageError::badArtifact("lstm.weight_ih_l0 shape [1024, 41] != [1024, 40]"));
    ArchiveWriter partial;
    partial.addZeros("lstm.bias_ih_l0", {1024});
    partial.write(base);
    expectError(MLStageError::badArtifact("missing tensor lstm.bias_hh_l0"));
}

// The front end and the network against values computed in float64 by numpy, with numpy's FFT in place of the DFT
// tables (tests/engine/data/speaker_encoder_reference.py).
TEST_F(SpeakerEncoderNet, MatchesIndependentReference) {
    const nlohmann::json ref = reference();
    // Asserting the seeds first makes a reference file generated from other seeds fail here,
    // rather than as a long list of differing numbers.
    ASSERT_EQ(ref.at("weight_seed").get<uint64_t>(), kWeightSeed);
    ASSERT_EQ(ref.at("signal_seed").get<uint64_t>(), kSignalSeed);
    const SpeakerEncoder encoder;

    std::vector<float> padded = testSignal(16000);
    // melFrames is called directly, so the test itself pads to the length that partialSlices
    // requires for 16000 samples.
    padded.resize(25600, 0.0f);
    const std::vector<float> mels = encoder.melFrames(padded);
    // One frame per 160 samples plus one gives 161 frames of 40 bands, or 6440 values, with the
    // bands of a frame stored together.
    ASSERT_EQ(mels.size(), (25600u / 160 + 1) * 40);
    for (const auto& [frame, values] : ref.at("mel_frames_of_16000_padded").items()) {
        SCOPED_TRACE("mel frame " + frame);
        const size_t f = std::stoul(frame);
        for (size_t b = 0; b < 40; ++b) {
            const float expected = values.at(b).get<float>();
            // The relative part scales with the band, and the absolute part keeps values near zero
            // from needing an almost exact match. An expected 0.01 allows 2e-6.
            ASSERT_NEAR(mels[f * 40 + b], expected, 1e-6f + 1e-4f * std::fabs(expected)) << "band " << b;
        }
    }

    // 16000 samples give one padded partial and 40000 give two, so both the single and the summed
    // path are compared.
    for (const size_t n : {16000u, 40000u}) {
        SCOPED_TRACE(n);
        const auto& expected = ref.at("embedding_" + std::to_string(n));
        EXPECT_EQ(SpeakerEncoder::partialSlices(static_cast<int64_t>(n)).starts,
                  expected.at("starts").get<std::vector<int64_t>>());
        const std::vector<float> e = encoder.embed(testSignal(n));
        const auto values = expected.at("values").get<std::vector<float>>();
        ASSERT_EQ(e.size(), values.size());
        for (size_t i = 0; i < e.size(); ++i) ASSERT_NEAR(e[i], values[i], 1e-5f) << i;
    }
}

TEST_F(SpeakerEncoderNet, EmbeddingsHaveUnitLength) {
    const SpeakerEncoder encoder;
    // The first three lengths are mostly or entirely padding. Even n = 0, one partial of zeros,
    // must give a unit vector rather than a zero one. 31520 is the shortest signal with two
    // partials.
    for (const size_t n : {0u, 1u, 400u, 16000u, 31520u}) {
        SCOPED_TRACE(n);
        const std::vector<float> e = encoder.embed(testSignal(n));
        ASSERT_EQ(e.size(), 256u);
        EXPECT_NEAR(norm(e), 1.0f, 1e-5f);
        for (float v : e) ASSERT_GE(v, 0.0f);  // a sum of rectified partials
    }
}

TEST(SpeakerTrim, KeepsTheLoudLevelFramesAt512SampleSteps) {
    // A burst of 100 full-scale samples at 3000..3099. Level frame k spans 512k - 1024 to 512k + 1024: frames 5 to
    // 7 hold all of it, frame 4 holds 72 samples (-1.4 dB) and frame 8 holds 28 (-5.5 dB).
    const auto burst = [](size_t n) {
        std::vector<float> x(n, 0.0f);
        // Alternating signs leave each square at 1, so a frame's level depends just on how many
        // burst samples it holds: 72 of 100 gives 10 * log10(0.72) = -1.4 dB against a full frame.
        for (size_t i = 3000; i < std::min<size_t>(3100, n); ++i) x[i] = i % 2 ? -1.0f : 1.0f;
        return x;
    };
    const auto tail = [](size_t n, size_t from) {
        std::vector<float> x(n, 0.0f);
        for (size_t i = from; i < n; ++i) x[i] = 0.5f;
        return x;
    };
    struct Case {
        const char* what;
        std::vector<float> samples;
        float topDB;
        size_t from, to;
    };
    // The kept range runs from 512 times the first loud frame to 512 times one past the last,
    // clipped to the signal. Frames 4 to 8 give 2048 to 9 * 512 = 4608.
    const Case cases[] = {
        {"20 dB keeps frames 4 to 8", burst(10000), 20, 2048, 4608},
        {"5 dB drops frame 8", burst(10000), 5, 2048, 4096},
        {"1 dB drops frame 4 too", burst(10000), 1, 2560, 4096},
        {"the end is clipped to the signal", burst(3100), 20, 2048, 3100},
        {"all zeros: every level equals the reference", std::vector<float>(5000, 0.0f), 20, 0, 5000},
        {"below the 1e-5 level floor everything is equally loud", std::vector<float>(3000, 1e-7f), 20, 0, 3000},
        {"short signals come back whole", std::vector<float>(511, 0.5f), 20, 0, 511},
        // 1100 samples have 1100 / 512 + 1 = 3 level frames; only frames 1 and 2 hear the tail at 1050..1099, and
        // frame 2 (the one past the last whole 512 samples) carries the result to the end of the signal.
        {"the last, partial level frame reaches the end", tail(1100, 1050), 20, 512, 1100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = SpeakerEncoder::trimSilence(c.samples, c.topDB);
        ASSERT_EQ(out.size(), c.to - c.from);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), c.samples.begin() + static_cast<long>(c.from)));
    }
    EXPECT_TRUE(SpeakerEncoder::trimSilence({}, 20).empty());
}

TEST(SpeakerAverage, SumsAndNormalises) {
    // No embeddings give 256 zeros, not an empty vector, so the result keeps its size.
    EXPECT_EQ(SpeakerEncoder::averageEmbeddings({}), std::vector<float>(256, 0.0f));
    std::vector<float> a(256, 0.0f), b(256, 0.0f);
    a[0] = 3;
    a[1] = 4;
    const auto one = SpeakerEncoder::averageEmbeddings({a});
    EXPECT_FLOAT_EQ(one[0], 0.6f);
    EXPECT_FLOAT_EQ(one[1], 0.8f);
    b[2] = 5;
    const auto two = SpeakerEncoder::averageEmbeddings({a, b});
    // The sum (3, 4, 5) has length sqrt(9 + 16 + 25). Dividing by the count first would change
    // nothing, as normalising cancels any positive scale.
    EXPECT_FLOAT_EQ(two[0], 3 / std::sqrt(50.0f));
    EXPECT_FLOAT_EQ(two[2], 5 / std::sqrt(50.0f));
    std::vector<float> minusA = a;
    for (float& v : minusA) v = -v;
    // Opposite embeddings cancel to a sum of length 0, which must stay zero instead of becoming
    // NaN.
    EXPECT_EQ(SpeakerEncoder::averageEmbeddings({a, minusA}), std::vector<float>(256, 0.0f));
    // The divisor has a lower limit of 1e-12: a length of 1e-13 gives 1e-13 / 1e-12 = 0.1, not 1.
    EXPECT_EQ(l2Normalize(std::vector<float>{1e-13f, 0.0f}), (std::vector<float>{0.1f, 0.0f}));
}

// Negative zero, the smallest denormal, the largest float and NaN are values that a detour through
// text or arithmetic could alter.
std::vector<float> awkwardValues() {
    std::vector<float> v = WeightGenerator(5).uniform(256, 1.0f);
    v[0] = -0.0f;
    v[1] = std::numeric_limits<float>::denorm_min();
    v[2] = std::numeric_limits<float>::max();
    v[3] = std::numeric_limits<float>::quiet_NaN();
    return v;
}

// Operator == would not do here: NaN differs from itself, and -0.0 equals 0.0 although their bits
// differ. Sizes are compared first so that memcmp stays within both vectors.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_F(SpeakerFolder, EmbeddingFilesRoundTripBitForBit) {
    const std::vector<float> values = awkwardValues();
    SpeakerEncoder::writeEmbedding(values, "anna");
    const SpeakerFiles files = speakerFileURLs("anna");
    EXPECT_EQ(files.json, voices / "anna_speaker.json");
    EXPECT_EQ(files.bin, voices / "anna_speaker.bin");
    EXPECT_EQ(fs::file_size(files.bin), 1024u);
    const auto manifestBytes = testing::readFile(files.json);
    const std::string manifest(manifestBytes.begin(), manifestBytes.end());
    // The manifest must be compact; the parsed comparison below would not notice added whitespace.
    EXPECT_EQ(manifest.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(manifest),
              nlohmann::json::parse(R"({"tensors":[{"name":"g","shape":[256],"offset":0}]})"));

    const auto read = SpeakerEncoder::freeVCEmbedding("anna");
    ASSERT_TRUE(read);
    EXPECT_TRUE(sameBits(*read, values));

    // Writing again replaces; a sealed pair (as shipped files may be) reads the same.
    std::vector<float> other = values;
    other[10] = 42.0f;
    SpeakerEncoder::writeEmbedding(other, "anna");
    EXPECT_TRUE(sameBits(*SpeakerEncoder::freeVCEmbedding("anna"), other));
    testing::ScopedTestKey key;
    // The argument is read and sealed before writeFile runs, so a file can be replaced by its own
    // sealed form.
    testing::writeFile(files.bin, testing::sealBytes(testing::readFile(files.bin)));
    testing::writeFile(files.json, testing::sealBytes(testing::readFile(files.json)));
    EXPECT_TRUE(sameBits(*SpeakerEncoder::freeVCEmbedding("anna"), other));
}

TEST_F(SpeakerFolder, MissingOrHalfPresentFilesGiveNoEmbeddingAndRemovalIsQuiet) {
    EXPECT_EQ(SpeakerEncoder::freeVCEmbedding("anna"), std::nullopt);
    SpeakerEncoder::removeEmbedding("anna");  // nothing there: nothing happens

    SpeakerEncoder::writeEmbedding(awkwardValues(), "anna");
    fs::remove(voices / "anna_speaker.bin");
    EXPECT_EQ(SpeakerEncoder::freeVCEmbedding("anna"), std::nullopt);
    // Writing again restores the pair, so the next removal leaves just the blob.
    SpeakerEncoder::writeEmbedding(awkwardValues(), "anna");
    fs::remove(voices / "anna_speaker.json");
    EXPECT_EQ(SpeakerEncoder::freeVCEmbedding("anna"), std::nullopt);

    SpeakerEncoder::writeEmbedding(awkwardValues(), "anna");
    SpeakerEncoder::removeEmbedding("anna");
    EXPECT_FALSE(fs::exists(voices / "anna_speaker.json"));
    EXPECT_FALSE(fs::exists(voices / "anna_speaker.bin"));

    // A damaged user file is an archive error, not an absent embedding.
    SpeakerEncoder::writeEmbedding(awkwardValues(), "anna");
    // Both files are present, so the lookup goes on to read them, but 100 bytes cannot hold the
    // 256 floats that the manifest declares.
    testing::writeFile(voices / "anna_speaker.bin", std::vector<uint8_t>(100, 0));
    EXPECT_THROW(SpeakerEncoder::freeVCEmbedding("anna"), MLStageError);
}

TEST_F(SpeakerFolder, PresetArchiveWinsOverUserFiles) {
    const std::vector<float> preset(256, 0.5f), user = awkwardValues();
    SpeakerEncoder::writeEmbedding(user, "anna");
    SpeakerEncoder::writeEmbedding(user, "bert");
    const auto presets = dir / "bundle" / "freevc_speakers";
    ArchiveWriter().add("anna", {256}, preset).add("carl", {256}, preset).write(presets);

    struct Case {
        const char* voice;
        std::optional<std::vector<float>> expected;
    };
    const Case cases[] = {
        {"anna", preset},        // in both: the archive wins
        {"bert", user},          // only the user's files
        {"carl", preset},        // only the archive
        {"dora", std::nullopt},  // neither
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice);
        const auto got = SpeakerEncoder::freeVCEmbedding(c.voice);
        // Once this holds, a value in got means there is one in expected too, so both can be
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_TRUE(sameBits(*got, *c.expected));
        }
    }

    // Without its blob the archive is not there at all, and the user's files answer.
    fs::remove(fs::path(presets) += ".bin");
    EXPECT_TRUE(sameBits(*SpeakerEncoder::freeVCEmbedding("anna"), user));

    // A preset of the wrong shape is the archive's error.
    ArchiveWriter().add("anna", {1, 256}, preset).write(presets);
    try {
        SpeakerEncoder::freeVCEmbedding("anna");
        ADD_FAILURE() << "read";
    } catch (const MLStageError& e) {
        EXPECT_EQ(e, MLStageError::badArtifact("anna shape [1, 256] != [256]"));
    }
}

// Fault mended: the identifier is joined into the speaker files' names, so one holding a separator, NUL or ".."
// could read, write or delete files outside the voices folder. Such an identifier writes, finds and removes nothing.
TEST_F(SpeakerFolder, IdentifiersThatWouldLeaveTheFolderTouchNothing) {
    const std::vector<float> values = awkwardValues();
    SpeakerEncoder::writeEmbedding(values, "x");
    // Puts a readable pair exactly where "../x" would lead from the voices folder. Without it,
    // finding nothing would prove little, and a removal outside the folder would leave no trace.
    fs::copy_file(voices / "x_speaker.json", dir / "data" / "Vantorelle" / "x_speaker.json");
    fs::copy_file(voices / "x_speaker.bin", dir / "data" / "Vantorelle" / "x_speaker.bin");
    // The explicit length 3 keeps the NUL and the y. Without it the string would end at "x", a
    // valid identifier whose files exist.
    for (const std::string& voice : {std::string("../x"), std::string("a/../../x"), std::string("x\0y", 3)}) {
        SCOPED_TRACE(voice);
        EXPECT_THROW(SpeakerEncoder::writeEmbedding(values, voice), fs::filesystem_error);
        EXPECT_EQ(SpeakerEncoder::freeVCEmbedding(voice), std::nullopt);
        SpeakerEncoder::removeEmbedding(voice);
    }
    EXPECT_TRUE(fs::exists(dir / "data" / "Vantorelle" / "x_speaker.json"));
    EXPECT_TRUE(fs::exists(dir / "data" / "Vantorelle" / "x_speaker.bin"));
    // The two entries are the pair written for "x": the loop neither added a file to the folder
    // nor removed one.
    EXPECT_EQ(std::distance(fs::directory_iterator(voices), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace vantorelle
