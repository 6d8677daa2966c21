/*
 * Checks the grader against a generated model that spells one fixed sentence whatever it hears, so
 * a score depends on the expected text and not on the sound in the take. The fixture supplies the
 * take, and its base the model, a local HTTPS server and a private data folder. Loads and grades
 * run off the main thread, where HTTPS requests are refused. The server's request count then shows
 * whether the model was fetched again or shared.
 */
#include "practice/whisper_grader.h"

#include <gtest/gtest.h>

#include "tests/practice/qt_printers.h"
#include "tests/practice/whisper_environment.h"

namespace vantorelle {
namespace {

using testing::offMain;
using testing::ScriptedReply;

class WhisperGraderTest : public testing::WhisperEnvironment {
protected:
    WhisperGraderTest() { writeWavFloat(dir_ / "take.wav", std::vector<float>(16000, 0.1f), 16000); }
};

QStringList heardTexts(const Grading::Result& r) {
    QStringList words;
    for (const auto& w : r.heard) words << w.text;
    return words;
}

TEST_F(WhisperGraderTest, FirstLoadFetchesTheModelAndTheSpelledSentenceGradesFull) {
    std::vector<WhisperDownloadProgress> progress;
    WhisperGrader grader([&](const WhisperDownloadProgress& p) { progress.push_back(p); });
    EXPECT_FALSE(grader.isLoaded());
    offMain([&] { grader.load(); });
    EXPECT_TRUE(grader.isLoaded());
    EXPECT_TRUE(std::filesystem::is_directory(models() / "base.en"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().file, "model.safetensors");
    EXPECT_EQ(progress.back().received, progress.back().total);

    const Grading::Result r = offMain([&] { return grader.grade(dir_ / "take.wav", "Go forward ten meters."); });
    EXPECT_EQ(r.score, 100);
    EXPECT_EQ(heardTexts(r), QStringList({"Go", "forward", "ten", "meters."}));

    // Loaded once per listener and fetched once per machine: a second load and another listener fetch nothing.
    offMain([&] { grader.load(); });
    WhisperGrader other;
    // This listener has loaded nothing itself, so grading loads the model from disk. Of the two
    // expected words only "Go" is in the spelled sentence, which gives 50.
    EXPECT_EQ(offMain([&] { return other.grade(dir_ / "take.wav", "Go back.").score; }), 50);
    EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(WhisperGraderTest, TwoListenersLoadingAtOnceFetchOnce) {
    // Holding the replies keeps the first load unfinished while the second starts.
    server_.hold();
    WhisperGrader a, b;
    auto first = std::async(std::launch::async, [&] { a.load(); });
    ASSERT_TRUE(server_.waitForRequests(1));
    auto second = std::async(std::launch::async, [&] { b.load(); });
    // Gives b time to enter its load; without the pause, isLoaded() could be false just because
    // its thread had not begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(b.isLoaded());
    // Must come before the two get() calls, which would otherwise wait for replies that are still
    // held.
    server_.release();
    first.get();
    second.get();
    EXPECT_TRUE(a.isLoaded() && b.isLoaded());
    EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(WhisperGraderTest, AFailedLoadHoldsNothingAndTheNextGradeLoadsAgain) {
    server_.route("GET", "/whisper/base.en/model.safetensors", ScriptedReply{.status = 404});
    WhisperGrader grader;
    try {
        // offMain rethrows the worker's exception on this thread, so the catch below sees it.
        offMain([&] { grader.load(); });
        ADD_FAILURE() << "loaded";
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.code(), WhisperError::downloadFailed);
    }
    EXPECT_FALSE(grader.isLoaded());
    testing::serveWhisperModel(server_, dir_ / "served");
    EXPECT_EQ(offMain([&] { return grader.grade(dir_ / "take.wav", "Go forward ten meters.").score; }), 100);
    EXPECT_TRUE(grader.isLoaded());
}

TEST_F(WhisperGraderTest, EveryWindowsTextJoinsTheTranscript) {
    WhisperGrader grader;
    struct Case {
        size_t samples;
        QStringList heard;
        int score;
    };
    const QStringList once{"Go", "forward", "ten", "meters."};
    // 480001 samples at 16 kHz are 30 seconds and one sample, enough for a second window, so the
    // sentence is heard twice. The repeated words cost no points.
    for (const Case& c : {Case{480001, once + once, 100}, Case{0, {}, 0}}) {
        SCOPED_TRACE(c.samples);
        writeWavFloat(dir_ / "take.wav", std::vector<float>(c.samples, 0.1f), 16000);
        const Grading::Result r = offMain([&] { return grader.grade(dir_ / "take.wav", "Go forward ten meters."); });
        EXPECT_EQ(heardTexts(r), c.heard);
        EXPECT_EQ(r.score, c.score);
    }
}

}  // namespace
}  // namespace vantorelle
