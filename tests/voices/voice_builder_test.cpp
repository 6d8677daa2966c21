#include "voices/voice_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ml_stage_error.h"
#include "engine/resource_locations.h"
#include "engine/speaker_encoder.h"
#include "tests/support/speaker_archive.h"
#include "tests/support/temp_dir.h"
#include "tests/support/weight_generator.h"
#include "tests/voices/media_fixtures.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for the content encoder where only the windows matter: one frame per started hop of 320 samples after
// the first, each frame holding the window's length, and a hook that runs before each window is encoded.
class WindowRecorder : public ContentEncoder {
public:
    Frames encode(std::span<const float> samples) override {
        windows.push_back(samples.size());
        if (onEncode) onEncode();
        const size_t count = samples.size() <= 320 ? 0 : (samples.size() + 319) / 320 - 1;
        return Frames(count, Frame(frameDim, static_cast<float>(samples.size())));
    }
    std::vector<size_t> windows;
    std::function<void()> onEncode;
    size_t frameDim = kFrameDim;
};

size_t framesFor(size_t samples) {
    return (samples + 319) / 320 - 1;
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

class VoiceBuilderTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    testing::ScopedEnv resources{"VANTORELLE_RESOURCES", (dir / "bundle").string()};
    fs::path voices = voicesDirectoryURL();

    void SetUp() override { fs::create_directories(dir / "bundle"); }

    // White noise that the speech selection does not recognise as speech, so the whole recording is kept and its
    // cleaned length is exactly `samples`.
    fs::path noise(const std::string& name, size_t samples, uint64_t seed = 1) {
        const fs::path p = dir / name;
        testing::writeFloatWav(p, testing::WeightGenerator(seed).uniform(samples, 0.3f), 16000);
        return p;
    }
    fs::path silence(const std::string& name, double seconds) {
        const fs::path p = dir / name;
        testing::writeFloatWav(p, std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f), 16000);
        return p;
    }

    std::unique_ptr<WindowRecorder> recorder() { return std::make_unique<WindowRecorder>(); }
};

// The window loop's boundaries: one window plus 640 samples gives one window (the 640 are left out); exactly 840
// samples is still encoded; 839 is too short and counts its few seconds. (Speech selection keeps whole 20 ms
// cells, so a long recording's kept length is a multiple of 320.)
TEST_F(VoiceBuilderTest, WindowsFollowTheCleanedSpeech) {
    const std::vector<fs::path> files = {noise("long.wav", 37120 + 640), noise("edge.wav", 840, 2),
                                         noise("tiny.wav", 839, 3)};
    for (const auto& f : files)
        ASSERT_EQ(VoiceAudio::load(f).samples.size(), (fs::file_size(f) - 58) / 4) << f;  // 58 header bytes

    auto encoder = recorder();
    WindowRecorder* seen = encoder.get();
    VoiceBuilder builder(std::move(encoder), nullptr);
    const auto report = builder.build("anna", files, {});

    EXPECT_THAT(seen->windows, ElementsAre(37120u, 840u));
    ASSERT_EQ(report.sources.size(), 3u);
    EXPECT_EQ(report.sources[0].name, "long.wav");
    EXPECT_EQ(report.sources[0].failure, std::nullopt);
    EXPECT_DOUBLE_EQ(report.sources[0].speechSeconds, 37760 / 16000.0);
    EXPECT_EQ(report.sources[1].failure, std::nullopt);
    EXPECT_EQ(report.sources[2].failure, "Too short to use.");
    EXPECT_DOUBLE_EQ(report.sources[2].speechSeconds, 839 / 16000.0);
    EXPECT_FALSE(report.sources[2].notes.empty());  // its notes are kept even though it was skipped
    EXPECT_DOUBLE_EQ(report.speechSeconds, (37760 + 840 + 839) / 16000.0);
    EXPECT_EQ(report.rows, static_cast<int64_t>(framesFor(37120) + framesFor(840)));
    EXPECT_EQ(report.used().size(), 2u);
    EXPECT_EQ(report.skipped().size(), 1u);
    // Without a speaker encoder only the pool is written.
    EXPECT_FALSE(report.worksWithFreeVC);
    EXPECT_THAT(filesIn(voices), ::testing::UnorderedElementsAre("anna_pool.bin", "anna_pool.json"));
    const auto pool = VoicePool::load(voices / "anna_pool.bin", voices / "anna_pool.json");
    EXPECT_EQ(pool.rows, report.rows);
    EXPECT_EQ(pool.features.front(), 37120.0f);  // the first window's frames first
    EXPECT_EQ(pool.features.back(), 840.0f);
}

// The embedding is the average over the used recordings, each trimmed as a whole (the 640 samples past the last
// encoded window included); the too-short recording adds nothing.
TEST_F(VoiceBuilderTest, SpeakerEmbeddingAveragesWholeUsedRecordings) {
    testing::speakerEncoderArchive().write(dir / "bundle" / "speaker_encoder");
    const std::vector<fs::path> files = {noise("a.wav", 37120 + 640, 4), noise("b.wav", 20000, 5),
                                         noise("c.wav", 500, 6)};
    VoiceBuilder builder(recorder(), std::make_unique<SpeakerEncoder>());
    const auto report = builder.build("anna", files, {});
    EXPECT_TRUE(report.worksWithFreeVC);

    const SpeakerEncoder reference;
    std::vector<std::vector<float>> each;
    for (const auto& f : {files[0], files[1]}) {
        const auto samples = VoiceAudio::load(f).samples;
        each.push_back(reference.embed(SpeakerEncoder::trimSilence(samples, 20)));
    }
    const auto stored = SpeakerEncoder::freeVCEmbedding("anna");
    ASSERT_TRUE(stored);
    const auto want = SpeakerEncoder::averageEmbeddings(each);
    ASSERT_EQ(stored->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ((*stored)[i], want[i]) << i;
}

// Progress is weighted by duration, an undecodable recording still moving the bar by its share; it rises, never
// passes 1 and ends at exactly 1.
TEST_F(VoiceBuilderTest, ProgressFollowsDurations) {
    const std::vector<fs::path> files = {silence("quiet.wav", 1), noise("two.wav", 32000, 7),
                                         noise("three.wav", 48000, 8)};
    std::vector<double> seen;
    VoiceBuilder builder(recorder(), nullptr);
    const auto report = builder.build("anna", files, [&](double p) { seen.push_back(p); });

    ASSERT_GE(seen.size(), 4u);
    EXPECT_NEAR(seen.front(), 1.0 / 6.0, 1e-9);
    EXPECT_NEAR(seen[1], (1.0 + 2.0 * 32000 / 32000) / 6.0, 1e-9);  // one window covers all of two.wav
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_EQ(report.sources[0].failure, "quiet.wav is silent.");
    EXPECT_EQ(report.sources[0].speechSeconds, 0);
    EXPECT_THAT(report.sources[0].notes, IsEmpty());
}

// A recording whose duration cannot be found weighs 0.001 s: the bar still moves for it.
TEST_F(VoiceBuilderTest, RecordingsWithoutDurationStillAdvance) {
    const fs::path text = dir / "notes.wav";
    std::ofstream(text) << "not audio";
    std::vector<double> seen;
    VoiceBuilder builder(recorder(), nullptr);
    EXPECT_THROW(builder.build("anna", {text, text}, [&](double p) { seen.push_back(p); }), VoiceBuilder::BuildError);
    EXPECT_THAT(seen, ElementsAre(0.5, 1.0));
}

// Nothing usable: noAudio with its text, and the pool files the build had opened are gone.
TEST_F(VoiceBuilderTest, NoSpeechFailsAndLeavesNothing) {
    testing::speakerEncoderArchive().write(dir / "bundle" / "speaker_encoder");
    VoiceBuilder builder(recorder(), std::make_unique<SpeakerEncoder>());
    try {
        builder.build("anna", {silence("quiet.wav", 0.5), noise("tiny.wav", 839)}, {});
        ADD_FAILURE() << "built";
    } catch (const VoiceBuilder::BuildError& e) {
        EXPECT_EQ(e, VoiceBuilder::BuildError::noAudio());
        EXPECT_EQ(e.localizedDescription(), "None of those recordings had speech in them.");
    }
    EXPECT_THAT(filesIn(voices), IsEmpty());
}

// Cancelling while windows are encoded: the build stops after the current window and removes what it wrote,
// speaker files of an earlier build of the same identifier included.
TEST_F(VoiceBuilderTest, CancellationStopsAfterTheWindowAndCleansUp) {
    SpeakerEncoder::writeEmbedding(std::vector<float>(256, 0.0625f), "anna");
    std::stop_source stop;
    auto encoder = recorder();
    WindowRecorder* seen = encoder.get();
    encoder->onEncode = [&] {
        if (seen->windows.size() == 2) stop.request_stop();
    };
    VoiceBuilder builder(std::move(encoder), nullptr);
    bool poolWasWritten = false;
    EXPECT_THROW(builder.build(
                     "anna", {noise("long.wav", 37120 * 3)},
                     [&](double) { poolWasWritten = fs::file_size(voices / "anna_pool.bin") > 0; }, stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(poolWasWritten);
    EXPECT_EQ(seen->windows.size(), 2u);
    EXPECT_THAT(filesIn(voices), IsEmpty());
}

// A failure of the pool writer (here, frames of the wrong width) ends the build with the writer's error and
// removes the pool; an identifier that cannot name a file fails before anything is written.
TEST_F(VoiceBuilderTest, WriterFailuresEndTheBuildAndCleanUp) {
    auto encoder = recorder();
    encoder->frameDim = 512;
    VoiceBuilder builder(std::move(encoder), nullptr);
    const fs::path file = noise("long.wav", 20000);
    EXPECT_THROW(builder.build("anna", {file}, {}), MLStageError);
    EXPECT_THAT(filesIn(voices), IsEmpty());

    VoiceBuilder again(recorder(), nullptr);
    EXPECT_THROW(again.build("../anna", {file}, {}), MLStageError);
    EXPECT_THAT(filesIn(voices), IsEmpty());
    EXPECT_THAT(filesIn(dir / "data" / "Vantorelle"), ElementsAre("voices"));
}

}  // namespace
}  // namespace vantorelle
