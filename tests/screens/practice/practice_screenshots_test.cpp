// The Practice screen in each state worth a picture, the whole main window at its minimum size, written into
// screenshots/ of the build folder. Fakes only: scripted listeners and recorders, a converter held back, players that
// play nothing, a history written before the screen opens.

#include <gtest/gtest.h>

#include "engine/knn_matcher.h"
#include "engine/streaming_s2s_converter.h"
#include "engine/stub_stages.h"
#include "practice/sphinx_speech_grader.h"
#include "screens/practice/progress_chart.h"
#include "tests/screens/practice/practice_screen_support.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using Stage = PracticeModel::Stage;
using testing::gradingOf;
using testing::processUntil;

#define EXPECT_PIXEL_NEAR(image, at, expected)                                                                  \
    EXPECT_TRUE(close(pixel(image, (at).x(), (at).y()), expected))                                              \
        << "pixel (" << (at).x() << ", " << (at).y() << ") is " << std::hex << pixel(image, (at).x(), (at).y()) \
        << " instead of about " << (expected)

class PracticeViewScreenshot : public testing::PracticeScreenTest {
protected:
    void SetUp() override { useFakeParts(); }

    QImage shoot(const char* name) {
        QImage image = ScreenshotTest::shoot(*window(), name);
        EXPECT_EQ(image.size(), QSize(1000, 660));
        return image;
    }
    QRect sceneRect(QQuickItem* found) const {
        return found ? found->mapRectToScene(QRectF(0, 0, found->width(), found->height())).toRect() : QRect();
    }
    // Scrolls the exercise column to its end, as a user would to reach the decisions.
    void scrollExerciseToEnd() {
        testing::settle(window());
        testing::processFor(50ms);
        QQuickItem* scroller = item("exerciseScroller");
        const qreal end = scroller->property("contentHeight").toReal() - scroller->height();
        if (end > 0) scroller->setProperty("contentY", end);
    }
    static QRgb paper() { return DS::paper().rgb() & 0xffffff; }
    // Whether "Try again" and "Next sentence" are whole inside the window, with the score still in it.
    bool actionsInView() {
        testing::settle(window());
        for (const char* name : {"tryAgainButton", "nextButton", "takeScore"}) {
            const QRect r = sceneRect(item(name));
            if (r.isEmpty() || r.top() < 0 || r.bottom() > 660) return false;
        }
        return true;
    }
    // Waits for the column to bring the actions into view, and for its layout to settle there.
    bool actionsRevealed() {
        const bool shown = processUntil([&] { return actionsInView(); });
        testing::processFor(50ms);
        return shown && actionsInView();
    }

    const Grading::Result whisperResult_ = gradingOf(91,
                                                     {{"the", true},
                                                      {"birch", true},
                                                      {"canoe", true},
                                                      {"slid", true},
                                                      {"on", true},
                                                      {"the", true},
                                                      {"smooth", true},
                                                      {"planks", true}},
                                                     "Clear all the way through. Keep this pace.");
    const Grading::Result sphinxResult_ =
        gradingOf(80,
                  {{"the", true},
                   {"birch", true},
                   {"canoe", true},
                   {"slit", false},
                   {"on", true},
                   {"a", false},
                   {"smooth", true},
                   {"planks", true}},
                  "\u201cslid\u201d got lost \u2014 give its last sound a little more push.");
};

TEST_F(PracticeViewScreenshot, Intro) {
    openPractice();
    const QImage image = shoot("practice-intro");
    EXPECT_TRUE(showing("beginButton"));
    EXPECT_TRUE(showing("noSessions"));
    EXPECT_EQ(textOf(item("thisWeek", "figureValue")), QStringLiteral("\u2014"));
    // The hairline between the columns, 400 points from the right edge.
    EXPECT_PIXEL_NEAR(image, QPoint(1000 - 401, 300), over(DS::ink(), 0.16, DS::paper()));
}

TEST_F(PracticeViewScreenshot, Prompt) {
    openPractice();
    view()->begin();
    const QImage image = shoot("practice-prompt");
    const QRect mic = sceneRect(item("micButton"));
    EXPECT_PIXEL_NEAR(image, QPoint(mic.center().x(), mic.top() + 12), paper());  // a clear circle
}

TEST_F(PracticeViewScreenshot, Listening) {
    openPractice();
    view()->begin();
    view()->micTapped();
    ASSERT_EQ(model().stage(), Stage::listening);
    shoot("practice-listening");
    EXPECT_EQ(item("micSymbol")->property("name").toString(), QStringLiteral("stop.fill"));
}

TEST_F(PracticeViewScreenshot, Grading) {
    openPractice();
    takeToGrading();
    shoot("practice-grading");
    EXPECT_TRUE(showing("gradingNote"));
    EXPECT_EQ(textOf(item("gradingNote")), PracticeModel::kWhisperNote);
}

TEST_F(PracticeViewScreenshot, ResultFirst) {
    openPractice();
    takeToGrading();
    sphinx_->answer(sphinxResult_);
    ASSERT_TRUE(processUntil([&] { return model().stage() == Stage::result; }));
    // Fault mended: at the minimum window the decisions were below the fold after a take. They come into view, and
    // the score stays in it.
    EXPECT_TRUE(actionsRevealed()) << sceneRect(item("nextButton")).bottom();
    shoot("practice-result-first");
    EXPECT_TRUE(item("localCard", "pendingRow")->isVisible());
    EXPECT_EQ(textOf(item("localCard", "pendingLabel")), PracticeModel::kWhisperNote);
}

TEST_F(PracticeViewScreenshot, ResultBoth) {
    openPractice();
    takeToGrading();
    scoreTake(whisperResult_, sphinxResult_);
    EXPECT_TRUE(actionsRevealed()) << "after the second listener's words";
    view()->systemCard()->toggleInfo();
    const QImage image = shoot("practice-result-both");
    EXPECT_EQ(textOf(item("takeScore")), QStringLiteral("85%"));
    EXPECT_TRUE(item("systemCard", "infoBox")->isVisible());
    // The column is taller than the window now: it scrolls, and its end shows the decisions.
    QQuickItem* scroller = item("exerciseScroller");
    EXPECT_TRUE(scroller->property("interactive").toBool());
    scrollExerciseToEnd();
    shoot("practice-result-end");
    EXPECT_LE(sceneRect(item("nextButton")).bottom(), 660);
    EXPECT_FALSE(item("progressScroller")->property("interactive").toBool()) << "the progress column fits";
}

// Fault: when "Converting\u2026" ended, the wider title re-wrapped the playback buttons and pushed "Next sentence"
// down, so a click aimed at it started another conversion. Every playback state keeps every button in its place.
TEST_F(PracticeViewScreenshot, PlaybackStatesKeepTheButtonsInPlace) {
    openPractice();
    takeToGrading();
    scoreTake(whisperResult_, sphinxResult_);
    scrollExerciseToEnd();
    const auto places = [&] {
        testing::settle(window());
        return std::vector<QRect>{sceneRect(item("rawButton")), sceneRect(item("convertedButton")),
                                  sceneRect(item("tryAgainButton")), sceneRect(item("nextButton"))};
    };
    const std::vector<QRect> idle = places();
    shoot("practice-playback-idle");

    view()->playRaw();
    EXPECT_EQ(places(), idle);
    const QImage raw = shoot("practice-playback-raw");
    EXPECT_PIXEL_NEAR(raw, QPoint(idle[0].left() + 4, idle[0].center().y()), DS::teal50().rgb() & 0xffffff);

    view()->playConverted();
    ASSERT_TRUE(processUntil([&] { return converters_.waiting(); }));
    EXPECT_EQ(places(), idle);
    shoot("practice-converting");
    EXPECT_EQ(textOf(item("convertedButton", "playbackLabel")), QStringLiteral("Converting\u2026"));
    EXPECT_FALSE(item("convertedButton")->isEnabled());

    converters_.release();
    ASSERT_TRUE(processUntil([&] { return view()->convertedButton()->active(); }));
    EXPECT_EQ(places(), idle);
    const QImage converted = shoot("practice-playback-converted");
    EXPECT_PIXEL_NEAR(converted, QPoint(idle[1].left() + 4, idle[1].center().y()), DS::teal50().rgb() & 0xffffff);

    players_.opened.back()->onFinish();
    ASSERT_TRUE(processUntil([&] { return !view()->convertedButton()->active(); }));
    EXPECT_EQ(places(), idle);
}

// Fault mended: the error line under the playback buttons pushed "Try again" and "Next sentence" down about 22 px,
// from under the pointer. The row stays where it is when the error shows.
TEST_F(PracticeViewScreenshot, PlaybackError) {
    openPractice();
    takeToGrading();
    scoreTake(whisperResult_, sphinxResult_);
    ASSERT_TRUE(actionsRevealed());
    const QRect tryAgain = sceneRect(item("tryAgainButton")), next = sceneRect(item("nextButton"));
    players_.failure = "the sound server refused the stream (Connection refused)";
    view()->playRaw();
    testing::settle(window());
    shoot("practice-playback-error");
    EXPECT_TRUE(showing("playbackError"));
    EXPECT_EQ(sceneRect(item("tryAgainButton")), tryAgain);
    EXPECT_EQ(sceneRect(item("nextButton")), next);
}

// A conversion's failure, the longer kind of error, leaves the row where it is too.
TEST_F(PracticeViewScreenshot, ConversionError) {
    // No voice is on this computer: the matcher finds no pool for any.
    realConverters_ = [](bool) -> std::unique_ptr<VoiceConverter> {
        return std::make_unique<StreamingS2SConverter>(std::make_unique<StubEncoder>(), std::make_unique<StubAdapter>(),
                                                       std::make_unique<KNNMatcher>(), std::make_unique<StubVocoder>());
    };
    openPractice();
    takeToGrading();
    scoreTake(whisperResult_, sphinxResult_);
    ASSERT_TRUE(actionsRevealed());
    const QRect next = sceneRect(item("nextButton"));
    view()->playConverted();
    ASSERT_TRUE(processUntil([&] { return view()->playback()->error().has_value(); }));
    testing::settle(window());
    shoot("practice-conversion-error");
    EXPECT_TRUE(textOf(item("playbackError")).startsWith(QStringLiteral("Could not convert this take: the voice")));
    EXPECT_EQ(sceneRect(item("nextButton")), next);
}

TEST_F(PracticeViewScreenshot, Finish) {
    openPractice();
    view()->begin();
    for (int sentence = 0; sentence < 3; ++sentence) {
        takeToGrading();
        scoreTake(whisperResult_, sphinxResult_);
        if (sentence < 2) view()->advance();
    }
    scrollExerciseToEnd();
    shoot("practice-finish");
    EXPECT_EQ(view()->nextLabel(), QStringLiteral("Finish"));
    EXPECT_EQ(textOf(item("sentenceKicker", "kickerLabel")), QStringLiteral("SENTENCE 3 OF 3"));
}

// Seven sessions over eight weeks, with weeks between them without practice.
TEST_F(PracticeViewScreenshot, History) {
    testing::writeHistory({{7, 52}, {6, 58}, {4, 61}, {4, 67}, {2, 74}, {1, 70}, {0, 83}});
    openPractice();
    const QImage image = shoot("practice-history");
    EXPECT_EQ(textOf(item("sessionCount", "figureValue")), QStringLiteral("7"));
    EXPECT_EQ(textOf(item("thisWeek", "figureValue")), QStringLiteral("83%"));
    EXPECT_EQ(textOf(item("eightWeeksAgo", "figureValue")), QStringLiteral("52%"));
    // The figures and the rows keep inside the column's padding.
    EXPECT_LE(sceneRect(item("sessionCount")).right(), 1000 - 40);
    EXPECT_LE(sceneRect(item("sessionRow")).right(), 1000 - 40);
    // This week's marker: the middle of the eighth column, teal.
    QQuickItem* chart = item("progressChart");
    const double w = chart->width();
    const QPoint marker = chart->mapToScene(QPointF(ProgressChart::x(7, w), ProgressChart::y(83, 150))).toPoint();
    EXPECT_PIXEL_NEAR(image, marker, DS::teal400().rgb() & 0xffffff);
}

// Fault mended: a week under 40% was drawn outside the chart (a 0% dot beside "RECENT SESSIONS"). Weeks at 0% and
// 100%: both markers inside the chart, teal where they are, and the figures under the chart untouched.
TEST_F(PracticeViewScreenshot, HistoryFromNothingToEverything) {
    testing::writeHistory({{7, 0}, {5, 100}, {3, 35}, {0, 0}});
    openPractice();
    const QImage image = shoot("practice-history-extremes");
    QQuickItem* chart = item("progressChart");
    const QRect frame = sceneRect(chart);
    const double w = chart->width(), h = chart->height();
    const double r = ProgressChart::kMarkerDiameter / 2;
    for (const auto& [week, score] : {std::pair{0, 0}, {2, 100}, {4, 35}, {7, 0}}) {
        SCOPED_TRACE(score);
        const QPointF at = chart->mapToScene(QPointF(ProgressChart::x(week, w), ProgressChart::y(score, h)));
        EXPECT_PIXEL_NEAR(image, at.toPoint(), DS::teal400().rgb() & 0xffffff);
        EXPECT_TRUE(QRectF(frame).contains(QRectF(at - QPointF(r, r), QSizeF(2 * r, 2 * r))));
    }
    // Nothing teal under the chart, where the figures and the sessions are.
    const QRgb teal = DS::teal400().rgb() & 0xffffff;
    for (int y = frame.bottom() + 1; y < 660; ++y)
        for (int x = frame.left(); x <= frame.right(); ++x) ASSERT_NE(pixel(image, x, y), teal) << x << "," << y;
}

// Two failed takes in a row: the error line shows both lines.
TEST_F(PracticeViewScreenshot, Error) {
    openPractice();
    takeToGrading();
    const auto unavailable =
        std::make_exception_ptr(SphinxSpeechGrader::GraderError(SphinxSpeechGrader::GraderError::Case::unavailable));
    sphinx_->fail(unavailable);
    whisper_->fail(std::make_exception_ptr(std::runtime_error("offline")));
    ASSERT_TRUE(processUntil([&] { return model().stage() == Stage::prompt; }));
    // The meter hears the next take start and end by itself: the first line stays.
    recorder_.level = -20;
    ASSERT_TRUE(processUntil([&] { return model().stage() == Stage::listening; }));
    recorder_.level = TakeRecorder::kSilence;
    ASSERT_TRUE(processUntil([&] { return model().stage() == Stage::grading; }, 5s));
    sphinx_->fail(unavailable);
    whisper_->fail(std::make_exception_ptr(std::runtime_error("offline")));
    ASSERT_TRUE(processUntil([&] { return model().stage() == Stage::prompt; }));
    shoot("practice-error");
    EXPECT_EQ(textOf(item("errorLine")).count(u'\n'), 1);
    EXPECT_GE(item("errorLine")->height(), 2 * 12.5);
}

}  // namespace
}  // namespace vantorelle
