// vantorelle-practice exercise tried as a new user would: the tool on the test sound server's default microphone (the
// pipe microphone), which speaks the sentence whenever the tool puts one up to be read.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/https_test_server.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/sound_server.h"
#include "tests/support/spoken_sentence.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class PracticeExercise : public ::testing::Test {
protected:
    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    // No Whisper model can be fetched: the system listener grades alone, as on a computer offline.
    testing::RefusingPort nowhere_;
    ScopedEnv whisper_{"VANTORELLE_WHISPER_MODEL_URL", nowhere_.url("/whisper")};
    ScopedEnv uploads_{"VANTORELLE_UPLOAD_BASE_URL", ""};
};

TEST_F(PracticeExercise, ThreeSpokenTakesMakeOneSessionInTheHistory) {
    SKIP_WITHOUT_SOUND_SERVER();
    testing::MicrophoneFeed feed(testing::roomNoise(120));
    ASSERT_TRUE(feed.open());
    QProcess tool;
    tool.start(VANTORELLE_PRACTICE_TOOL, {"exercise", "--sentence", testing::kGoForwardSentence});
    ASSERT_TRUE(tool.waitForStarted());
    QStringList lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (tool.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
        tool.waitForReadyRead(100);
        while (tool.canReadLine()) {
            lines << QString::fromUtf8(tool.readLine()).trimmed();
            if (lines.back().startsWith("sentence: ")) feed.play(testing::goForwardInARoom());
        }
    }
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished();
    }
    lines << QString::fromUtf8(tool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    const std::string err = tool.readAllStandardError().toStdString();
    // The speech listener hears a word more after "meters" in a few takes: which ones depends on where its 10 ms
    // frames fall in the recording, and a recording made in real time begins anywhere. (Six takes of this test, each
    // started 0 to 152 samples later in steps of 8: 6 of the 120 were heard with "if" more, at one or two of the
    // shifts of five of the takes.) A word more costs no points and the screen marks it as not read, so the take
    // line may end with one.
    static const QRegularExpression oneWordMore(QStringLiteral(R"(^(take: \d+ \| go forward ten meters) \S+$)"));
    for (QString& line : lines) line.replace(oneWordMore, QStringLiteral("\\1"));
    EXPECT_EQ(tool.exitCode(), 0) << err;

    const QStringList oneTake = {"sentence: Go forward ten meters.", "stage: listening", "stage: grading",
                                 "stage: result", "take: 100 | go forward ten meters"};
    QStringList expected = {"stage: prompt"};
    for (int i = 0; i < 3; ++i) expected << oneTake << (i < 2 ? "stage: prompt" : "stage: idle");
    expected << "session: 100";
    // As text, so that a failure shows the lines themselves (a list of strings prints as bytes, cut short).
    EXPECT_EQ(lines.join('\n').toStdString(), expected.join('\n').toStdString()) << err;

    std::ifstream history(dir_ / "data" / "Vantorelle" / "practice_sessions.json");
    const nlohmann::json sessions = nlohmann::json::parse(history, nullptr, false);
    ASSERT_TRUE(sessions.is_array());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].at("score"), 100);
}

TEST_F(PracticeExercise, WithoutASoundServerItSaysSoAndEnds) {
    ScopedEnv none("PULSE_SERVER", "unix:" + (dir_ / "no-server").string());
    QProcess tool;
    tool.start(VANTORELLE_PRACTICE_TOOL, {"exercise", "--sentence", "Glue the sheet."});
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_EQ(tool.readAllStandardOutput().toStdString(), "stage: prompt\nsentence: Glue the sheet.\n");
    EXPECT_EQ(tool.readAllStandardError().toStdString(),
              "vantorelle-practice: Could not start recording: sound server: Connection refused\n");
}

}  // namespace
}  // namespace vantorelle
