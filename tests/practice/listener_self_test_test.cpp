/*
 * Runs the self test that grades one recording with two listeners and compares the report it
 * writes, line by line. Some tests call runSelfTest directly with a scripted system listener and
 * read the result file afterwards. Others put their input in the application folder and go through
 * runSelfTestIfPresent, whose work runs on the practice pool, so the pool has to be drained before
 * the report is read. The last one starts from the creation of an EngineController, through the
 * hook registered with it.
 */
#include "practice/listener_self_test.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <sys/stat.h>

#include "audio/engine_controller.h"
#include "engine/passthrough_converter.h"
#include "practice/practice_pool.h"
#include "tests/practice/qt_printers.h"
#include "tests/practice/scripted_recognizer.h"
#include "tests/practice/whisper_environment.h"

namespace vantorelle {
namespace {

using Status = SpeechAuthorizationStatus;
using testing::FixedAuthorization;
using testing::HandlerCall;
using testing::ScriptedRecognizer;

// A file that cannot be opened gives "(none)", which keeps a report that was never written apart
// from an empty one.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(none)";
}

// Replaces what the file held. The stream is a temporary, so the text is flushed and the file
// closed when the statement ends, before a test goes on to read it.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A system listener whose recognizer plays `script`, authorized or refused.
SelfTestListeners appleSaying(std::vector<HandlerCall> script, bool authorized = true) {
    // The script and the flag are captured by value because the factory is called after this
    // function has returned. Just the system listener is set, so the Whisper lines come from the
    // served model.
    return {.apple = [script, authorized] {
        const Status status = authorized ? Status::authorized : Status::denied;
        return std::make_unique<SphinxSpeechGrader>(std::make_shared<FixedAuthorization>(status, status),
                                                    std::make_unique<ScriptedRecognizer>(script));
    }};
}

HandlerCall heard(const char* text) {
    return {SpeechRecognitionResult{text, true}, nullptr};
}

class ListenerSelfTest : public testing::WhisperEnvironment {
protected:
    ListenerSelfTest() { testing::writeGoForward(dir_ / "take.wav"); }

    std::string run(const SelfTestListeners& listeners, const char* expected = "Go forward ten meters.") {
        // The self test may download the model, and HTTPS requests are refused on the main thread.
        testing::offMain([&] { runSelfTest(dir_ / "take.wav", expected, dir_ / "result.txt", listeners); });
        return readText(dir_ / "result.txt");
    }

    // What launch writes: runSelfTestIfPresent, then its background job.
    std::string launch() {
        runSelfTestIfPresent();
        // The call above returns before the job has finished. Without this wait the read could
        // find the previous report or none.
        practicePool().waitForDone();
        return readText(appFolder() / "selftest_result.txt");
    }
};

TEST_F(ListenerSelfTest, WritesALineForEachListenerOutcome) {
    // The Whisper line has the same text in each of these runs because the served model spells one
    // sentence whatever it hears. Against the prompt "Go." it still gets 100%, since extra words
    // cost nothing.
    EXPECT_EQ(run(appleSaying({heard("go forward ten meters")})),
              "prompt: Go forward ten meters.\napple: 100% | go forward ten meters\nwhisper: model prepared\n"
              "whisper: 100% | Go forward ten meters.");
    // A refused system listener is named by its case, and the Whisper lines still follow.
    EXPECT_EQ(run(appleSaying({heard("go")}, false)),
              "prompt: Go forward ten meters.\napple FAILED: notAuthorized\nwhisper: model prepared\n"
              "whisper: 100% | Go forward ten meters.");
    // No heard words: the line ends after the bar.
    EXPECT_EQ(run(appleSaying({heard("")}), "Go."),
              "prompt: Go.\napple: 0% | \nwhisper: model prepared\nwhisper: 100% | Go forward ten meters.");

    // A model that cannot load gives three lines, the last one its error in full.
    testing::TempDir elsewhere;
    // The runs above have installed the model, and an installed model is used without asking the
    // server. A fresh data folder forces a new download, which then meets the 500.
    testing::ScopedEnv dataHome("XDG_DATA_HOME", elsewhere.path().string());
    server_.route("GET", "/whisper/base.en/config.json", testing::ScriptedReply{.status = 500});
    EXPECT_EQ(run(appleSaying({heard("go forward ten meters")})),
              "prompt: Go forward ten meters.\napple: 100% | go forward ten meters\n"
              "whisper FAILED: Error Domain=Vantorelle.Whisper Code=1 \"config.json: the server answered 500 (" +
                  server_.url("/whisper/base.en") + "/config.json)\"");
}

TEST_F(ListenerSelfTest, ATakeWithoutAudioFailsBothListeners) {
    // Overwrites the recording the constructor made with a file of no bytes.
    writeText(dir_ / "take.wav", "");
    // No listener is supplied, so both are the real ones.
    const std::string result = run({});
    const std::string noAudio = "\"Could not read the recording: " + (dir_ / "take.wav").string();
    EXPECT_EQ(result.substr(0, result.find('\n')), "prompt: Go forward ten meters.");
    EXPECT_NE(result.find("\napple FAILED: Error Domain=Vantorelle.SpeechRecognizer Code=2 " + noAudio),
              std::string::npos)
        << result;
    // The model is prepared before the recording is read, so that line comes first even though the
    // take is useless. Code 3 is the recognizer's unreadableAudio.
    EXPECT_NE(result.find("\nwhisper: model prepared\nwhisper FAILED: Error Domain=Vantorelle.Whisper Code=3 \""),
              std::string::npos)
        << result;
}

TEST_F(ListenerSelfTest, LaunchActsOnlyOnTheRecordingAndReadsTheSentenceFile) {
    // A report without a line break is returned whole, since find then gives npos.
    const auto prompt = [](const std::string& result) { return result.substr(0, result.find('\n')); };
    // Without selftest.wav nothing happens, the sentence file and an old result notwithstanding.
    writeText(appFolder() / "selftest.txt", "Go forward ten meters.");
    writeText(appFolder() / "selftest_result.txt", "old");
    EXPECT_EQ(launch(), "old");

    testing::writeGoForward(appFolder() / "selftest.wav");
    struct Case {
        const char* name;
        // Without a value no sentence file is written for the case.
        std::optional<std::string> sentenceFile;
        std::string firstLine;
    };
    const std::string fallback = "prompt: the birch canoe slid on the smooth planks";
    // The limit is inclusive: 65536 bytes are read as the sentence, 65537 give the built-in one. A
    // file of blanks is readable and trims to an empty prompt, so it does not fall back.
    for (const Case& c : {
             Case{"trimmed", "  \t Go forward ten meters.\r\n\n", "prompt: Go forward ten meters."},
             Case{"no file", std::nullopt, fallback},
             Case{"not UTF-8", "Go \xff forward", fallback},
             Case{"only blanks", " \n ", "prompt: "},
             Case{"over 64 KiB", std::string(64 * 1024 + 1, 'a'), fallback},
             Case{"64 KiB exactly", std::string(64 * 1024, 'a'), "prompt: " + std::string(64 * 1024, 'a')},
         }) {
        SCOPED_TRACE(c.name);
        // Both files go before each case, so neither the last sentence nor the last report can
        // pass for this one's. Removing a file that is not there is no error.
        std::filesystem::remove(appFolder() / "selftest.txt");
        std::filesystem::remove(appFolder() / "selftest_result.txt");
        if (c.sentenceFile) writeText(appFolder() / "selftest.txt", *c.sentenceFile);
        // Every launch writes the file afresh.
        EXPECT_EQ(prompt(launch()), c.firstLine);
    }
    // A pipe in the file's place would hold launch until someone wrote to it: it counts as unreadable.
    std::filesystem::remove(appFolder() / "selftest.txt");
    // This has to be an assertion: without the pipe the case would be the one with no file, which
    // gives the same fallback and would pass.
    ASSERT_EQ(mkfifo((appFolder() / "selftest.txt").c_str(), 0600), 0);
    EXPECT_EQ(prompt(launch()), fallback);
}

// Launch for real: the shell's hook, the engine controller's creation, pocketsphinx and the served model.
TEST_F(ListenerSelfTest, RunsFromTheEngineControllersCreation) {
    testing::writeGoForward(appFolder() / "selftest.wav");
    writeText(appFolder() / "selftest.txt", "Go forward ten meters.\n");
    // The hook is static and must be set before the controller is constructed, as its creation is
    // what starts the self test.
    EngineController::setListenerSelfTest(&runSelfTestIfPresent);
    {
        // Every engine kind gets the passthrough converter.
        EngineController engine([](EngineKind) { return std::make_unique<PassthroughConverter>(); });
    }
    // Cleared so that controllers created by later tests do not start a self test.
    EngineController::setListenerSelfTest({});
    // The job runs on the pool and can outlast the controller, so the report is read after the
    // pool is empty.
    practicePool().waitForDone();
    EXPECT_EQ(readText(appFolder() / "selftest_result.txt"),
              "prompt: Go forward ten meters.\napple: 100% | go forward ten meters\nwhisper: model prepared\n"
              "whisper: 100% | Go forward ten meters.");
}

}  // namespace
}  // namespace vantorelle
