/*
 * Checks how a recorded take is graded against a prompt and which error comes out when it cannot
 * be. The first tests give the grader a fixed authorization and a scripted recognizer, keeping a
 * raw pointer to the recognizer to inspect its requests after grade() returns. The fixture's tests
 * run real recognition instead, and need the sox program and the recordings under kTestData. Most
 * expectations go through outcome(), which turns a score or a thrown error into one string, so a
 * table row can hold either.
 */
#include "practice/sphinx_speech_grader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <QProcess>

#include "platform/base/wav_file.h"
#include "tests/practice/scripted_recognizer.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::FixedAuthorization;
using testing::HandlerCall;
using testing::ScriptedRecognizer;
using Status = SpeechAuthorizationStatus;
using GraderError = SphinxSpeechGrader::GraderError;

const std::filesystem::path kTestData = "/usr/share/pocketsphinx/test/data";

std::shared_ptr<SpeechAuthorization> granted() {
    return std::make_shared<FixedAuthorization>(Status::authorized, Status::authorized);
}

HandlerCall result(const char* text, bool isFinal) {
    return {SpeechRecognitionResult{text, isFinal}, nullptr};
}

// The error is stored under its own type without being thrown, so one pointer can appear in
// several script calls and still be caught as a DomainError.
std::exception_ptr recognizerError(SpeechRecognizerError::Code code, const char* text) {
    return std::make_exception_ptr(SpeechRecognizerError(code, text));
}

// The grade's score, or the error it threw as "domain code: text".
std::string outcome(SphinxSpeechGrader& grader, const std::filesystem::path& take, const QString& prompt) {
    try {
        // The expected text "score 100" relies on an integer score: std::to_string would print a
        // double as 100.000000.
        return "score " + std::to_string(grader.grade(take, prompt).score);
    } catch (const DomainError& e) {
        // Other exception types are not caught here and fail the test that called.
        return e.domain() + " " + std::to_string(e.code()) + ": " + e.what();
    }
}

TEST(SphinxSpeechGrader, TakesTheFirstFinalResultOrError) {
    const auto noSpeech = recognizerError(SpeechRecognizerError::noSpeech, "No speech detected");
    struct Case {
        const char* name;
        std::vector<HandlerCall> script;
        std::string outcome;
    };
    // The score is the share of the prompt's words that were heard, ignoring case and the full
    // stop: "go forward" covers 2 of 4 words, so 50. A final result wins over an error in the same
    // call, and whatever follows the first answer changes nothing. In the last two rows no call
    // answers at all; the script's thread just marks its task finished and drops the handler, and
    // grade() must still end, with code 4.
    const std::vector<Case> cases = {
        {"partial, then final", {result("go", false), result("go forward ten meters", true)}, "score 100"},
        {"final and error in one call", {{SpeechRecognitionResult{"go forward", true}, noSpeech}}, "score 50"},
        {"error", {{std::nullopt, noSpeech}}, "Vantorelle.SpeechRecognizer 1: No speech detected"},
        {"calls after the answer",
         {result("go forward ten meters", true), {std::nullopt, noSpeech}, result("no", true)},
         "score 100"},
        {"error, then final",
         {{std::nullopt, noSpeech}, result("go forward ten meters", true)},
         "Vantorelle.SpeechRecognizer 1: No speech detected"},
        {"an empty final transcript", {result("", true)}, "score 0"},
        {"a call with neither", {{std::nullopt, nullptr}, result("go forward ten meters", true)}, "score 100"},
        {"partial results only",
         {result("go", false)},
         "Vantorelle.SpeechRecognizer 4: The speech recognizer ended the task without a result"},
        {"no call at all", {}, "Vantorelle.SpeechRecognizer 4: The speech recognizer ended the task without a result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recognizer = std::make_unique<ScriptedRecognizer>(c.script);
        // Taken before the move below, which leaves the unique_ptr empty.
        ScriptedRecognizer* seen = recognizer.get();
        SphinxSpeechGrader grader(granted(), std::move(recognizer));
        EXPECT_EQ(outcome(grader, "take.wav", "Go forward ten meters."), c.outcome);
        // ASSERT, because the lines below index requests[0]; a failure here also ends the
        // remaining cases.
        ASSERT_EQ(seen->requests.size(), 1u);
        EXPECT_EQ(seen->requests[0].url, "take.wav");
        // Partial results are not asked for, yet some scripts send them, so the grader has to skip
        // them by their isFinal flag.
        EXPECT_FALSE(seen->requests[0].shouldReportPartialResults);
        EXPECT_TRUE(seen->requests[0].requiresOnDeviceRecognition);
    }
}

TEST(SphinxSpeechGrader, RefusesBeforeAnyTaskWhenNotAuthorizedOrUnavailable) {
    struct Case {
        const char* name;
        Status status, answer;
        bool hasRecognizer, available, onDevice;
        // Empty when grade() is expected to return a score.
        std::optional<GraderError::Case> error;
        int asked;
    };
    using C = GraderError::Case;
    // The rows that start out authorized carry the answer denied, so a grader that asked anyway
    // would show up in the count. A restricted status is still expected to lead to one request.
    for (const Case& c : {
             Case{"declined", Status::notDetermined, Status::denied, true, true, true, C::notAuthorized, 1},
             Case{"restricted", Status::restricted, Status::restricted, true, true, true, C::notAuthorized, 1},
             Case{"still undetermined", Status::notDetermined, Status::notDetermined, true, true, true,
                  C::notAuthorized, 1},
             Case{"no recognizer", Status::authorized, Status::denied, false, true, true, C::unavailable, 0},
             Case{"not available now", Status::authorized, Status::denied, true, false, true, C::unavailable, 0},
             Case{"not on the device", Status::authorized, Status::denied, true, true, false, C::unavailable, 0},
             Case{"allowed when asked", Status::notDetermined, Status::authorized, true, true, true, std::nullopt, 1},
         }) {
        SCOPED_TRACE(c.name);
        auto authorization = std::make_shared<FixedAuthorization>(c.status, c.answer);
        // One final result is enough for the row that gets through to finish.
        auto recognizer = std::make_unique<ScriptedRecognizer>(std::vector<HandlerCall>{result("go", true)});
        recognizer->available = c.available;
        recognizer->onDevice = c.onDevice;
        ScriptedRecognizer* seen = recognizer.get();
        // Without a recognizer the grader gets null and the scripted one stays with the local
        // pointer, so its task count is not checked below.
        SphinxSpeechGrader grader(authorization, c.hasRecognizer ? std::move(recognizer) : nullptr);
        try {
            grader.grade("take.wav", "Go.");
            EXPECT_FALSE(c.error);
        } catch (const GraderError& e) {
            // An empty optional equals no kind, so a refusal in the row that should succeed fails
            // here too.
            EXPECT_EQ(e.kind(), c.error);
        }
        EXPECT_EQ(authorization->asked, c.asked);  // no prompt when already authorized
        if (c.hasRecognizer) {
            EXPECT_EQ(seen->tasks, c.error ? 0 : 1);
        }
    }
}

TEST(SphinxSpeechGrader, ErrorsNameTheListener) {
    const GraderError unavailable(GraderError::Case::unavailable), refused(GraderError::Case::notAuthorized);
    EXPECT_EQ(unavailable.domain(), "Vantorelle.SphinxSpeechGrader.GraderError");
    EXPECT_EQ(unavailable.code(), 1);
    EXPECT_EQ(refused.code(), 0);
    EXPECT_STREQ(refused.what(), "notAuthorized");
    // The description is built from the domain and code, not from the what() text, and has a
    // typographic apostrophe.
    EXPECT_EQ(unavailable.localizedDescription(),
              "The operation couldn\u2019t be completed. (Vantorelle.SphinxSpeechGrader.GraderError error 1.)");
}

TEST(SphinxSpeechGrader, OnlyUsEnglishWithItsModelHasARecognizer) {
    // Stands in for a model directory with no model in it.
    testing::TempDir empty;
    EXPECT_TRUE(makeSpeechRecognizer("en-US"));
    EXPECT_FALSE(makeSpeechRecognizer("fr-FR"));
    EXPECT_FALSE(makeSpeechRecognizer("en-US", empty.path()));
    // Without the model the listener is unavailable and reads nothing.
    SphinxSpeechGrader grader(SpeechAuthorization::system(), makeSpeechRecognizer("en-US", empty.path()));
    // missing.wav is never created, so an attempt to read it would not give this error.
    EXPECT_EQ(outcome(grader, empty / "missing.wav", "Go."),
              "Vantorelle.SphinxSpeechGrader.GraderError 1: unavailable");
}

// pocketsphinx itself, with Debian's US English model, on recorded human speech from pocketsphinx-testdata.
class SphinxRecognition : public ::testing::Test {
protected:
    testing::TempDir dir_;

    // goforward.raw (16 kHz mono 16-bit) made a 16-bit WAV take at `rate` with `channels` by sox.
    std::filesystem::path goForward(int rate = 16000, int channels = 1) {
        // Rate and channels are part of the name, so two takes in one test do not overwrite each
        // other: goforward_16000_1.wav and goforward_44100_2.wav.
        const auto path = dir_ / ("goforward_" + std::to_string(rate) + "_" + std::to_string(channels) + ".wav");
        QProcess sox;
        // Raw audio has no header, so its format is spelled out before the input name; the options
        // after it describe the output.
        sox.start("sox", {"-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
                          QString::fromStdString((kTestData / "goforward.raw").string()), "-r", QString::number(rate),
                          "-c", QString::number(channels), QString::fromStdString(path.string())});
        // False after 30 seconds, or if sox could not start. EXPECT is used because ASSERT cannot
        // return from a function that yields a path.
        EXPECT_TRUE(sox.waitForFinished(30000));
        EXPECT_EQ(sox.exitCode(), 0) << sox.readAllStandardError().toStdString();
        return path;
    }
};

TEST_F(SphinxRecognition, HearsRecordedSpeech) {
    SphinxSpeechGrader grader;
    // One decoder serves every take of the listener.
    EXPECT_EQ(outcome(grader, goForward(), "Go forward ten meters."), "score 100");
    // The same words must be heard at another sample rate and in stereo.
    EXPECT_EQ(outcome(grader, goForward(44100, 2), "Go forward ten meters."), "score 100");
    // A reader of a novel, against the book's words: some heard, some not.
    const Grading::Result novel = grader.grade(kTestData / "librivox" / "sense_and_sensibility_01_austen_64kb-0880.wav",
                                               "He was not an ill disposed young man.");
    // Open bounds keep the test from depending on exactly which words the decoder hears.
    EXPECT_GT(novel.score, 0);
    EXPECT_LT(novel.score, 100);
}

TEST_F(SphinxRecognition, SilenceAndUnreadableTakesAreTheRecognizersErrors) {
    // 32000 samples at 16000 Hz make two seconds of silence.
    writeWavFloat(dir_ / "silence.wav", std::vector<float>(32000, 0.0f), 16000);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // grading starts.
    std::ofstream(dir_ / "text.wav") << "not a recording";
    SphinxSpeechGrader grader;
    EXPECT_EQ(outcome(grader, dir_ / "silence.wav", "Go forward ten meters."),
              "Vantorelle.SpeechRecognizer 1: No speech detected");
    EXPECT_EQ(outcome(grader, dir_ / "text.wav", "Go."),
              "Vantorelle.SpeechRecognizer 2: Could not read the recording: " + (dir_ / "text.wav").string() +
                  " is not a WAV file");
}

TEST_F(SphinxRecognition, OverlappingGradingsEachGetTheirOwnAnswer) {
    SphinxSpeechGrader grader;
    writeWavFloat(dir_ / "silence.wav", std::vector<float>(16000, 0.0f), 16000);
    // Made once before the threads start, since two of them read it.
    const auto take = goForward();
    // launch::async forces separate threads; the default policy could put each call off until
    // get() and run them one after another.
    auto first = std::async(std::launch::async, [&] { return outcome(grader, take, "Go forward ten meters."); });
    auto second = std::async(std::launch::async, [&] { return outcome(grader, dir_ / "silence.wav", "Go."); });
    auto third = std::async(std::launch::async, [&] { return outcome(grader, take, "Go back."); });
    EXPECT_EQ(first.get(), "score 100");
    EXPECT_EQ(second.get(), "Vantorelle.SpeechRecognizer 1: No speech detected");
    // "go" is heard and "back" is not, 1 of 2 words. The three outcomes differ, so an answer
    // delivered to the wrong caller is noticed.
    EXPECT_EQ(third.get(), "score 50");
}

}  // namespace
}  // namespace vantorelle
