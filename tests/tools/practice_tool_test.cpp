// Runs the vantorelle-practice executable as a user would.
#include <gtest/gtest.h>

#include <QProcess>
#include <fstream>

#include "platform/base/wav_file.h"
#include "tests/support/served_whisper_model.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model_writer.h"

namespace vantorelle {
namespace {

struct ToolRun {
    // Holds -1 when the tool crashed, a value none of the tests expects.
    int status = -1;
    std::string out, err;
};

// Runs the tool to its end and keeps its two output channels apart, since the tests check that
// results go to stdout and messages to stderr. The wait is checked with EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
ToolRun run(const QStringList& args) {
    QProcess tool;
    tool.start(VANTORELLE_PRACTICE_TOOL, args);
    EXPECT_TRUE(tool.waitForFinished(60000));
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput().toStdString(), tool.readAllStandardError().toStdString()};
}

// Compared byte for byte, so the dash must come out of the tool as UTF-8. It goes with a score of
// 100.
const std::string kExcellent = "tip: Excellent \u2014 every word was recognized on the first pass.\n";

// The word comes from the prompt, in lower case and without punctuation: "Go forward." with
// nothing heard gives "go", and "teh" heard for "the" gives "the".
std::string unclear(const std::string& word) {
    return "tip: \u201C" + word +
           "\u201D was unclear \u2014 slow down on that word and keep the device head sealed against your neck.\n";
}

TEST(PracticeTool, GradesATranscript) {
    struct Case {
        QString prompt, heard;
        std::string out;
    };
    // In the first case six of the prompt's eight words are matched, as the opening "The" is not
    // heard and "teh" is wrong: 6 / 8 = 75. The second shows that case and punctuation do not
    // count in matching, yet the heard words are printed as given. The last two are the empty
    // sides: nothing heard scores 0, and so does an empty prompt, where the extra word is marked
    // with a minus and the tip is about pauses instead of a word.
    for (const Case& c : {
             Case{"The birch canoe slid on the smooth planks.", "birch canoe slid on teh smooth planks",
                  "score: 75\nheard: birch+ canoe+ slid+ on+ teh- smooth+ planks+\n" + unclear("the")},
             Case{"It snowed, rained, and hailed the same morning.", "It snowed, RAINED and hailed the same morning!",
                  "score: 100\nheard: It+ snowed,+ RAINED+ and+ hailed+ the+ same+ morning!+\n" + kExcellent},
             Case{"Go forward.", "", "score: 0\nheard: \n" + unclear("go")},
             Case{"", "hello",
                  "score: 0\nheard: hello-\n"
                  "tip: Words ran together \u2014 short pauses between phrases help the listener.\n"},
         }) {
        SCOPED_TRACE(c.out);
        const ToolRun r = run({"grade", "--prompt", c.prompt, "--heard", c.heard});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(PracticeTool, GradesATakeWithTheSystemListener) {
    testing::TempDir dir;
    std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<float> samples;
    // The recording is headerless 16-bit samples, read in the machine's own byte order. Dividing
    // by 32768 maps them to -1 up to just under 1, so -16384 becomes -0.5. The loop ends at the
    // first read that cannot fill two bytes.
    for (int16_t v; raw.read(reinterpret_cast<char*>(&v), 2);) samples.push_back(static_cast<float>(v) / 32768.0f);
    writeWavFloat(dir / "take.wav", samples, 16000);
    // Two seconds of zeros at 16 kHz, for the failing run below.
    writeWavFloat(dir / "silence.wav", std::vector<float>(32000, 0.0f), 16000);

    const ToolRun heard = run({"grade", "--prompt", "Go forward ten meters.", "--in",
                               QString::fromStdString((dir / "take.wav").string()), "--listener", "sphinx"});
    EXPECT_EQ(heard.status, 0) << heard.err;
    EXPECT_EQ(heard.out, "score: 100\nheard: go+ forward+ ten+ meters+\n" + kExcellent);

    // A listener's failure is one line on stderr and exit status 1.
    const ToolRun silent =
        run({"grade", "--prompt", "Go.", "--in", QString::fromStdString((dir / "silence.wav").string())});
    // This run names no listener, so the error text also shows that sphinx is the default.
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "vantorelle-practice: sphinx listener failed: No speech detected\n");
}

// Three runs share one command line: the first downloads the model, the second finds it on disk,
// and the third has to download again and fails.
TEST(PracticeTool, GradesATakeWithTheWhisperListenerDownloadingItsModelFirst) {
    testing::TempDir dir;
    testing::HttpsTestServer server;
    testing::writeSpellingWhisperModel(dir / "served", "Go forward ten meters.");
    const testing::ScopedEnv url("VANTORELLE_WHISPER_MODEL_URL", testing::serveWhisperModel(server, dir / "served"));
    const testing::ScopedEnv trust("VANTORELLE_CA_FILE", server.caFile().string());
    const testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    // One second of a constant value holds no words. The sentence in the result comes from the
    // served model, so this checks the download and the path through the listener, not
    // recognition.
    writeWavFloat(dir / "take.wav", std::vector<float>(16000, 0.1f), 16000);
    const QStringList args{
        "grade",      "--prompt", "Go forward ten meters.", "--in", QString::fromStdString((dir / "take.wav").string()),
        "--listener", "whisper"};

    const ToolRun first = run(args);
    EXPECT_EQ(first.status, 0) << first.err;
    // The full stop stays on "meters." because heard words are printed as the listener wrote them;
    // it still matches the prompt.
    EXPECT_EQ(first.out, "score: 100\nheard: Go+ forward+ ten+ meters.+\n" + kExcellent);
    // Progress goes to stderr, which leaves stdout with nothing but the result.
    EXPECT_NE(first.err.find("downloading config.json: 100%"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("downloading model.safetensors: 100%"), std::string::npos) << first.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "Vantorelle" / "models" / "base.en"));

    // The model stays: the next run fetches and shows nothing. A failure is one line and status 1.
    const ToolRun second = run(args);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.err, "");
    // Counted after both runs, so a second download would raise it above three.
    EXPECT_EQ(server.requestCount(), 3u);
    // Without the stored model the next run must ask the server again, and the new route then
    // answers its request for config.json with 404.
    std::filesystem::remove_all(dir / "data");
    server.route("GET", "/whisper/base.en/config.json", testing::ScriptedReply{.status = 404});
    const ToolRun failed = run(args);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "vantorelle-practice: whisper listener failed: config.json: the server answered 404 (" +
                              server.url("/whisper/base.en/config.json") + ")\n");
}

// Status 2 means the command line was wrong, while a listener that fails gives 1. No take.wav is
// created here: the unknown listener is reported by name, not as a problem with the file.
TEST(PracticeTool, RefusesAWrongCommandLine) {
    struct Case {
        QStringList args;
        std::string err;
    };
    for (const Case& c : {
             Case{{"listen"}, "vantorelle-practice: unknown command \"listen\"\n"},
             Case{{"grade", "--heard", "go"}, "vantorelle-practice: missing --prompt\n"},
             Case{{"grade", "--prompt", "Go."}, "vantorelle-practice: give either --heard TEXT or --in TAKE.wav\n"},
             Case{{"grade", "--prompt", "Go.", "--heard", "go", "--in", "take.wav"},
                  "vantorelle-practice: give either --heard TEXT or --in TAKE.wav\n"},
             Case{{"grade", "--prompt", "Go.", "--in", "take.wav", "--listener", "parrot"},
                  "vantorelle-practice: unknown listener \"parrot\" (sphinx, whisper)\n"},
             Case{{"grade", "--prompt", "Go.", "--heard"}, "vantorelle-practice: --heard needs a value\n"},
             Case{{"grade", "--prompt", "Go.", "--loud", "yes"}, "vantorelle-practice: unknown option \"--loud\"\n"},
         }) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2);
        // Compares just the first bytes, as many as the expected message has, so further text may
        // follow it. The message for a bare call is checked whole below.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(r.out, "");
    }
    const ToolRun bare = run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.err,
              "vantorelle-practice: usage: vantorelle-practice grade --prompt TEXT (--heard TEXT | --in "
              "TAKE.wav [--listener sphinx|whisper])\n"
              "       vantorelle-practice flush [--token TOKEN]\n"
              "       vantorelle-practice bench-whisper [--threads T]\n"
              "       vantorelle-practice exercise [--sentence TEXT]\n");
    // Zero lies just below the accepted range of 1 to 256.
    const ToolRun threads = run({"bench-whisper", "--threads", "0"});
    EXPECT_EQ(threads.status, 2);
    EXPECT_EQ(threads.err, "vantorelle-practice: --threads takes a count from 1 to 256\n");
}

}  // namespace
}  // namespace vantorelle
