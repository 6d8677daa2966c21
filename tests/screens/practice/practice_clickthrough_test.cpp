// The Practice screen as a new user meets it, through the window root on the test sound server: the sidebar's
// Practice row, "Begin exercise", a sentence read into the pipe microphone (goforward.raw of pocketsphinx-testdata),
// the take ending by itself and graded by pocketsphinx, both playbacks into the null speaker, three takes to the end
// of the exercise, and leaving mid-take. The exercise's sentences are set to the recording's words through the
// model's seam; the Whisper model's address is a closed port, so its card shows the failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/screens/practice/practice_screen_support.h"
#include "tests/support/sound_server.h"
#include "tests/support/spoken_sentence.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using Stage = PracticeModel::Stage;
using testing::processUntil;

class PracticeViewClickThrough : public testing::PracticeScreenTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SOUND_SERVER();
        ASSERT_TRUE(feed_.open()) << "no microphone pipe at " << microphonePipe_;
        // The real parts but for the sentences, and for the converter: the pass-through one.
        PracticeView::setParts({
            .model =
                [] {
                    return std::make_unique<PracticeModel>(PracticeModelOptions{
                        .pickPrompts =
                            [](qsizetype count) {
                                return QStringList(count, QString::fromLatin1(testing::kGoForwardSentence));
                            },
                    });
                },
            .playback =
                [] {
                    return std::make_unique<TakePlayback>(
                        [](bool) { return std::make_unique<PassthroughConverter>(); });
                },
        });
    }

    // Signed in, the sidebar's Practice row clicked.
    void openPracticeByHand() {
        startApp(State::loggedIn, true);
        ASSERT_TRUE(clickOn("sidebarRow:Practice"));
        ASSERT_TRUE(processUntil([&] { return view() && view()->model(); }));
    }
    // Whether any program records from the test sound server: the suite runs alone on it, so a program's recording
    // stream there is the screen's. (The program's own device list leaves its own streams out.)
    static bool recordingStreamOfOurs() {
        // "index source client driver format"; a stream a server module made (a remapped source) has no client.
        const auto rows = testing::pactlRows("source-outputs");
        return std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.size() > 2 && row[2] != "-"; });
    }
    // The sentence read into the microphone once the take is armed; the take ends by itself and is graded.
    void readTheSentence() {
        ASSERT_TRUE(processUntil([&] { return model().stage() == Stage::prompt && model().hasRecorder(); }));
        feed_.play(testing::goForwardInARoom());
        ASSERT_TRUE(processUntil([&] { return model().stage() == Stage::listening; }, 10s))
            << model().error().value_or("").toStdString();
        ASSERT_TRUE(processUntil([&] { return model().stage() == Stage::grading; }, 15s));
        ASSERT_TRUE(processUntil([&] { return view()->showsResult() && !model().anyListenerPending(); }, 60s))
            << model().error().value_or("").toStdString();
    }
    float heardPeak() const {
        std::ifstream in(heard(), std::ios::binary);
        float peak = 0;
        for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) peak = std::max(peak, std::fabs(v));
        return peak;
    }
    std::filesystem::path heard() const { return folders_.path() / "heard.raw"; }

    testing::MicrophoneFeed feed_{testing::roomNoise(120), microphonePipe_};
    // A closed port: the Whisper listener cannot fetch its model.
    testing::ScopedEnv whisperAddress_{"VANTORELLE_WHISPER_MODEL_URL", "https://127.0.0.1:9/whisper"};
};

TEST_F(PracticeViewClickThrough, ThreeTakesHeardPlayedBackAndKept) {
    openPracticeByHand();
    ASSERT_TRUE(showing("beginButton"));
    const size_t before = model().sessions().size();
    ASSERT_TRUE(clickOn("beginButton"));
    ASSERT_TRUE(showing("micButton"));
    EXPECT_EQ(textOf(item("sentence")), QStringLiteral("\u201cGo forward ten meters.\u201d"));

    readTheSentence();
    EXPECT_TRUE(view()->systemCard()->done());
    EXPECT_EQ(view()->systemCard()->scoreText(), QStringLiteral("100%"));
    QStringList words;
    for (const ListenerCard::Run& run : view()->systemCard()->runs())
        words << run.text + (run.underlined ? QStringLiteral("?") : QString());
    // Where the listener's 10 ms frames fall in a take recorded in real time decides whether it hears a word more
    // after "meters" (as the exercise's test says): shown as not read, it is the listener's, not the screen's.
    if (words.size() == 5 && words[4].endsWith('?') && words[3] == QStringLiteral("meters ")) {
        words.removeLast();
        words[3] = QStringLiteral("meters");
    }
    EXPECT_EQ(words, QStringList({"go ", "forward ", "ten ", "meters"}));
    EXPECT_TRUE(view()->localCard()->failed()) << "the Whisper model could not be fetched";
    EXPECT_EQ(view()->summary(), QStringLiteral("One listener scored this take"));
    EXPECT_TRUE(showing("resultArea"));

    // As recorded, into the null speaker, whose monitor parecord records; the button turns back at the end.
    {
        testing::Recorder monitor({"parecord", "--raw", "--format=float32le", "--rate=16000", "--channels=1", "-d",
                                   "test_speaker.monitor", heard().string()});
        processUntil([] { return false; }, 300ms);
        ASSERT_TRUE(clickOn("rawButton"));
        EXPECT_TRUE(view()->rawButton()->active()) << view()->playbackError().toStdString();
        EXPECT_TRUE(processUntil([&] { return !view()->rawButton()->active(); }, 20s));
        EXPECT_TRUE(testing::eventually([&] { return heardPeak() > 0.05f; }, 3s)) << heardPeak();
    }

    // Converted: the spinner, then the converted take plays to its end.
    ASSERT_TRUE(clickOn("convertedButton"));
    EXPECT_TRUE(view()->convertedButton()->preparing() || view()->convertedButton()->active());
    ASSERT_TRUE(processUntil([&] { return view()->convertedButton()->active(); }, 20s))
        << view()->playbackError().toStdString();
    EXPECT_TRUE(processUntil([&] { return !view()->convertedButton()->active(); }, 20s));
    EXPECT_EQ(view()->playbackError(), QString());

    ASSERT_TRUE(clickOn("nextButton"));
    EXPECT_EQ(textOf(item("sentenceKicker", "kickerLabel")), QStringLiteral("SENTENCE 2 OF 3"));
    readTheSentence();
    ASSERT_TRUE(clickOn("nextButton"));
    readTheSentence();
    EXPECT_EQ(view()->nextLabel(), QStringLiteral("Finish"));
    ASSERT_TRUE(clickOn("nextButton"));

    EXPECT_TRUE(processUntil([&] { return showing("beginButton"); }));
    ASSERT_EQ(model().sessions().size(), before + 1);
    const PracticeSession& kept = model().sessions().back();
    EXPECT_EQ(kept.score, 100);
    EXPECT_EQ(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(kept.date + kReferenceDateOffset)).date(),
              QDate::currentDate());
    EXPECT_EQ(view()->sessionRows()[0].toMap()[QStringLiteral("date")],
              PracticeView::formatSessionDate(referenceDateNow()));
    EXPECT_TRUE(testing::eventually([] { return !recordingStreamOfOurs(); }, 5s))
        << "the finished exercise records nothing";
}

TEST_F(PracticeViewClickThrough, LeavingMidTakeLetsTheMicrophoneGo) {
    openPracticeByHand();
    ASSERT_TRUE(clickOn("beginButton"));
    ASSERT_TRUE(processUntil([&] { return model().hasRecorder(); }));
    EXPECT_TRUE(testing::eventually(recordingStreamOfOurs, 5s)) << "the take records";
    ASSERT_TRUE(clickOn("sidebarRow:Live"));
    ASSERT_TRUE(processUntil([&] { return view() == nullptr; }));
    EXPECT_TRUE(testing::eventually([] { return !recordingStreamOfOurs(); }, 5s));
}

}  // namespace
}  // namespace vantorelle
