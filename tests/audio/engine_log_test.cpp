// The engine log and the figures the controller shows: no sound server needed.

#include "audio/engine_log.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include "audio/engine_controller.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::TempDir;

qsizetype graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

QByteArray readAll(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const std::filesystem::path& path, qsizetype size) {
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

TEST(EngineLog, KeepsTheLastSixThousandUserPerceivedCharacters) {
    TempDir dir;
    EngineLog log(dir / "engine.log");
    // A family emoji is one character made of five code points (eight UTF-16 units): it stays whole or goes whole.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    ASSERT_EQ(graphemeCount(family), 1);
    log.append(QStringLiteral("a"));
    for (int i = 0; i < 3000; ++i) log.append(family + QLatin1Char('\n'));

    EXPECT_EQ(graphemeCount(log.text()), 6000);
    EXPECT_TRUE(log.text().startsWith(family));
    EXPECT_EQ(log.text(), (family + QLatin1Char('\n')).repeated(3000));

    // A single message longer than the limit leaves only its own end.
    const QString digits = QStringLiteral("0123456789").repeated(700);
    log.append(digits);
    EXPECT_EQ(log.text(), digits.right(6000));
}

TEST(EngineLog, EveryFileEntryEndsWithOneLineBreakWhileTheTextKeepsTheMessageAsItIs) {
    TempDir dir;
    EngineLog log(dir / "engine.log");
    log.append(QStringLiteral("no break"));
    log.append(QStringLiteral("with break\n"));

    EXPECT_EQ(log.text(), QStringLiteral("no breakwith break\n"));
    const QString file = QString::fromUtf8(readAll(dir / "engine.log"));
    static const QRegularExpression entries(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z no "
                       "break\n\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z with break\n$"));
    EXPECT_TRUE(entries.match(file).hasMatch()) << file.toStdString();
}

TEST(EngineLog, AFileAboveTheLimitStartsOverAndOneAtTheLimitIsAppendedTo) {
    struct Case {
        const char* name;
        qsizetype before;  // -1: no file
        bool startsOver;
    } cases[] = {
        {"no file yet", -1, true},
        {"exactly at the limit", EngineLog::kFileLimit, false},
        {"one byte over", EngineLog::kFileLimit + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "engine.log";
        if (c.before >= 0) writeBytes(path, c.before);
        EngineLog log(path);
        log.append(QStringLiteral("entry\n"));
        const QByteArray content = readAll(path);
        ASSERT_TRUE(content.endsWith(" entry\n"));
        const qsizetype entrySize = qsizetype(sizeof("2026-03-01T14:05:09Z entry\n")) - 1;
        EXPECT_EQ(content.size(), c.startsOver ? entrySize : c.before + entrySize);
    }
}

TEST(EngineLog, TheTextSurvivesAFileThatCannotBeWritten) {
    TempDir dir;
    EngineLog log(dir / "missing folder" / "engine.log");
    log.append(QStringLiteral("kept\n"));
    EXPECT_EQ(log.text(), QStringLiteral("kept\n"));
}

TEST(EngineFigures, LatencyOfTheWorkedExamplesToTheMillisecond) {
    // Native: 0.32 s chunks behind a 0.05 s cushion; FreeVC: 0.8 s behind 0.35 s, whose sum lands just under 1550.
    EXPECT_EQ(EngineController::latencyMilliseconds(0.32, 0.05, 0.5), 530);
    EXPECT_EQ(EngineController::latencyMilliseconds(0.8, 0.35, 0.5), 1549);
    EXPECT_EQ(EngineController::latencyMilliseconds(0.32, 0.05, 0.0), 370);
}

TEST(EngineFigures, RealTimeFactorLineIgnoresTheUsersLocale) {
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(EngineController::rtfLineFor(0.16 / 0.32, QStringLiteral("native")), QStringLiteral("rtf 0.50 (native)"));
    EXPECT_EQ(EngineController::rtfLineFor(0.4213, QStringLiteral("native freevc")),
              QStringLiteral("rtf 0.42 (native freevc)"));
    QLocale::setDefault(previous);
}

// Fault: the line rounded exact ties away from zero (0.125 gave "0.13"), where "%.2f" takes the even digit.
TEST(EngineFigures, RealTimeFactorLineRoundsAsPrintfDoes) {
    struct Case {
        double factor;
        const char* line;
    };
    for (const Case c : {Case{0.125, "rtf 0.12 (native)"}, Case{0.375, "rtf 0.38 (native)"},
                         Case{2.5 / 8, "rtf 0.31 (native)"}, Case{0.005, "rtf 0.01 (native)"}}) {
        SCOPED_TRACE(c.factor);
        char expected[64];
        std::snprintf(expected, sizeof expected, "rtf %.2f (native)", c.factor);
        EXPECT_STREQ(expected, c.line);
        EXPECT_EQ(EngineController::rtfLineFor(c.factor, QStringLiteral("native")), QString::fromLatin1(c.line));
    }
}

TEST(EngineFigures, RestartGateReadsTheMonotonicClock) {
    // Fault mended: the once-a-second restart limit compared wall-clock times, so a clock set back held every
    // restart until it caught up. The gate only takes the monotonic clock's time points.
    static_assert(std::is_same_v<RecoveryGate::Clock, std::chrono::steady_clock>);
    static_assert(RecoveryGate::Clock::is_steady);
    RecoveryGate gate;
    const auto t0 = RecoveryGate::Clock::time_point(std::chrono::hours(1));
    EXPECT_TRUE(gate.pass(t0));
    EXPECT_FALSE(gate.pass(t0 + std::chrono::milliseconds(500)));
    // Strictly more than a second.
    EXPECT_FALSE(gate.pass(t0 + std::chrono::seconds(1)));
    EXPECT_TRUE(gate.pass(t0 + std::chrono::milliseconds(1001)));
    EXPECT_FALSE(gate.pass(t0 + std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace vantorelle
