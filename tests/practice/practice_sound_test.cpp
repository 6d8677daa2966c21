// The practice model and take playback on the test sound server: speech played into the pipe microphone makes a take
// that ends by itself and that the system listener grades; takes play back into the null speaker, whose monitor
// parecord records.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "engine/passthrough_converter.h"
#include "platform/base/wav_file.h"
#include "practice/practice_model.h"
#include "practice/take_playback.h"
#include "tests/practice/qt_printers.h"
#include "tests/support/main_loop.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/sound_server.h"
#include "tests/support/spoken_sentence.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stage = PracticeModel::Stage;
using testing::goForwardInARoom;
using testing::MicrophoneFeed;
using testing::roomNoise;
using testing::ScopedEnv;
using testing::spinUntil;
using testing::TempDir;

// A listener that cannot work: the system listener decides alone.
struct Offline : PracticeListener {
    Grading::Result grade(const fs::path&, const QString&) override {
        // Thrown on each call, so a score in these tests cannot come from this listener.
        throw WhisperError(WhisperError::downloadFailed, "offline");
    }
    bool isLoaded() const override { return true; }
};

class PracticeSound : public ::testing::Test {
protected:
    // A skip raised in `SetUp` keeps gtest from running the test body.
    void SetUp() override { SKIP_WITHOUT_SOUND_SERVER(); }

    // The null speaker's monitor, recorded as 16 kHz mono float into a file; its loudest sample so far.
    float heardPeak() const {
        std::ifstream in(heard(), std::ios::binary);
        float peak = 0;
        // A missing file, or a sample only partly written at the end, simply stops the loop. The
        // file is opened afresh on each call, so polling sees what has been recorded since.
        for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) peak = std::max(peak, std::fabs(v));
        return peak;
    }
    fs::path heard() const { return dir_ / "heard.raw"; }

    // Declared before the two environment overrides, which build their paths from it, and
    // therefore destroyed after them.
    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
};

TEST_F(PracticeSound, ATakeEndsByItselfAfterSpeechAndTheSystemListenerGradesItFull) {
    MicrophoneFeed feed(roomNoise(60));
    ASSERT_TRUE(feed.open());
    // Whatever count is asked for, each prompt is the sentence that the feed will speak, so the
    // grade does not depend on a random pick.
    PracticeModel model({
        .pickPrompts =
            [](qsizetype count) { return QStringList(count, QString::fromLatin1(testing::kGoForwardSentence)); },
        .whisperListener = [](PracticeListener::Progress) { return std::make_shared<Offline>(); },
    });
    // Seeded with the current stage, so the list begins with idle. The handler adds a stage only
    // when it differs from the last, because `changed` may fire without a stage change.
    std::vector<Stage> stages{model.stage()};
    QObject::connect(&model, &PracticeModel::changed, [&] {
        if (stages.back() != model.stage()) stages.push_back(model.stage());
    });
    model.start();
    ASSERT_TRUE(model.hasRecorder()) << model.error().value_or(QString()).toStdString();
    // The condition is never true, so this runs the main loop for the full 500 ms while the
    // microphone hears only room noise.
    spinUntil([] { return false; }, 500ms);
    EXPECT_EQ(model.stage(), Stage::prompt) << "a room's quiet starts nothing";
    feed.play(goForwardInARoom());

    ASSERT_TRUE(spinUntil([&] { return model.stage() == Stage::result; }))
        << model.error().value_or(QString()).toStdString();
    EXPECT_EQ(stages,
              (std::vector<Stage>{Stage::idle, Stage::prompt, Stage::listening, Stage::grading, Stage::result}));
    ASSERT_TRUE(model.sphinxState().done());
    EXPECT_EQ(model.sphinxState().result->score, 100);
    QStringList words;
    // An unmatched word gets a question mark, so the one comparison below checks both the texts
    // and the matching.
    for (const auto& w : model.sphinxState().result->heard) words << w.text + (w.matched ? "" : "?");
    EXPECT_EQ(words, QStringList({"go", "forward", "ten", "meters"}));
    EXPECT_EQ(model.takeScore(), 100);

    const WavAudio take = readWav(model.takeURL());
    EXPECT_EQ(take.sampleRate, 16000);
    EXPECT_EQ(take.channels, 1);
    std::ifstream in(model.takeURL(), std::ios::binary);
    char header[36];
    in.read(header, sizeof header);
    // In a WAV header with the plain 16-byte format chunk, bytes 34 and 35 hold the bits per
    // sample, low byte first.
    EXPECT_EQ(header[34], 16) << "16-bit samples";
    // Ended by the quiet after the speech, long before the room's noise ran out or the time limit came.
    EXPECT_LT(take.samples.size(), 16000u * 10);
    // At 16000 samples a second the two bounds put the take between 4 and 10 seconds.
    EXPECT_GT(take.samples.size(), 16000u * 4);  // the speech and the 1.2 s of quiet after it
}

TEST_F(PracticeSound, TakesPlayBackIntoTheSpeakerAsRecordedAndConverted) {
    // Half a second at 16 kHz, peaking near 0.4, which is the level looked for in the monitor's
    // recording.
    std::vector<float> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.4f * static_cast<float>(std::sin(0.2 * static_cast<double>(i)));
    WavWriter take(dir_ / "take.wav", 16000, 1);
    std::vector<int16_t> pcm;
    // Scaled to the 16-bit range: a peak of 0.4 becomes about 13107.
    for (float v : tone) pcm.push_back(static_cast<int16_t>(std::lround(v * 32767)));
    take.append(pcm);
    take.finish();

    // Recording has to start before playback, since a monitor delivers only what is played while
    // something listens. The 300 ms wait that follows gives `parecord` time to connect.
    testing::Recorder monitor({"parecord", "--raw", "--format=float32le", "--rate=16000", "--channels=1", "-d",
                               "test_speaker.monitor", heard().string()});
    spinUntil([] { return false; }, 300ms);
    TakePlayback playback([](bool) { return std::make_unique<PassthroughConverter>(); });
    playback.play(dir_ / "take.wav", TakePlayback::Mode::raw);
    EXPECT_EQ(playback.playing(), TakePlayback::Mode::raw);
    EXPECT_TRUE(spinUntil([&] { return !playback.playing(); }, 5s));
    // Polled even though playback has ended, because `parecord` is a separate process and its file
    // may lag behind. The peak covers the whole file, so a late check still finds the tone.
    EXPECT_TRUE(spinUntil([&] { return testing::heardAtLevel(heardPeak(), 0.4f); }, 5s)) << heardPeak();

    playback.playConverted(dir_ / "take.wav", "mavik", false);
    // Conversion comes first, so `playing()` does not have to report the converted mode as soon as
    // `playConverted` returns; the test waits for it.
    ASSERT_TRUE(spinUntil([&] { return playback.playing() == TakePlayback::Mode::converted; }, 10s))
        << playback.error().value_or(QString()).toStdString();
    EXPECT_FALSE(playback.preparing());
    // The converted file must hold exactly 24000 samples, 16000 more than the take, so a lost or
    // repeated block would show here.
    EXPECT_EQ(readWav(TakePlayback::convertedURL()).samples.size(), 8000u + 16000u);
    EXPECT_TRUE(spinUntil([&] { return !playback.playing(); }, 5s)) << "the converted take plays to its end";
    EXPECT_EQ(playback.error(), std::nullopt);
}

}  // namespace
}  // namespace vantorelle
