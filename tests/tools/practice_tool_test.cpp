// Runs the vantorelle-practice executable as a user would.
#include <gtest/gtest.h>

#include <QProcess>
#include <fstream>

#include "platform/wav_file.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

ToolRun run(const QStringList& args) {
    QProcess tool;
    tool.start(VANTORELLE_PRACTICE_TOOL, args);
    EXPECT_TRUE(tool.waitForFinished(60000));
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput().toStdString(), tool.readAllStandardError().toStdString()};
}

const std::string kExcellent = "tip: Excellent \u2014 every word was recognized on the first pass.\n";

std::string unclear(const std::string& word) {
    return "tip: \u201C" + word +
           "\u201D was unclear \u2014 slow down on that word and keep the device head sealed against your neck.\n";
}

TEST(PracticeTool, GradesATranscript) {
    struct Case {
        QString prompt, heard;
        std::string out;
    };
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
    for (int16_t v; raw.read(reinterpret_cast<char*>(&v), 2);) samples.push_back(static_cast<float>(v) / 32768.0f);
    writeWavFloat(dir / "take.wav", samples, 16000);
    writeWavFloat(dir / "silence.wav", std::vector<float>(32000, 0.0f), 16000);

    const ToolRun heard = run({"grade", "--prompt", "Go forward ten meters.", "--in",
                               QString::fromStdString((dir / "take.wav").string()), "--listener", "sphinx"});
    EXPECT_EQ(heard.status, 0) << heard.err;
    EXPECT_EQ(heard.out, "score: 100\nheard: go+ forward+ ten+ meters+\n" + kExcellent);

    // A listener's failure is one line on stderr and exit status 1.
    const ToolRun silent =
        run({"grade", "--prompt", "Go.", "--in", QString::fromStdString((dir / "silence.wav").string())});
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "vantorelle-practice: sphinx listener failed: No speech detected\n");
}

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
                  "vantorelle-practice: unknown listener \"parrot\" (sphinx)\n"},
             Case{{"grade", "--prompt", "Go.", "--heard"}, "vantorelle-practice: --heard needs a value\n"},
             Case{{"grade", "--prompt", "Go.", "--loud", "yes"}, "vantorelle-practice: unknown option \"--loud\"\n"},
         }) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(r.out, "");
    }
    const ToolRun bare = run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.err,
              "vantorelle-practice: usage: vantorelle-practice grade --prompt TEXT (--heard TEXT | --in "
              "TAKE.wav [--listener sphinx])\n       vantorelle-practice flush [--token TOKEN]\n");
}

}  // namespace
}  // namespace vantorelle
