// The Practice screen's parts: the progress chart's geometry and drawing, the listener card and its heard words, and
// the screen's controller on scripted listeners, recorders and players (its texts, its actions, the faults it
// mends), then the rendered screen in the window root.

#include <gtest/gtest.h>

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <algorithm>

#include "engine/knn_matcher.h"
#include "engine/resource_locations.h"
#include "engine/streaming_s2s_converter.h"
#include "engine/stub_stages.h"
#include "engine/voice_pool.h"
#include "practice/sphinx_speech_grader.h"
#include "screens/practice/heard_words.h"
#include "screens/practice/progress_chart.h"
#include "tests/screens/practice/practice_screen_support.h"
#include "voices/voice_registry.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using Stage = PracticeModel::Stage;
using Mode = TakePlayback::Mode;
using testing::gradingOf;
using testing::processUntil;

// ---- ProgressChart ----

TEST(ProgressChart, PlacesWeeksAndScoresInsideThePlot) {
    const double w = 320, h = 150, g = ProgressChart::kGutter, inset = ProgressChart::kInset;
    EXPECT_DOUBLE_EQ(ProgressChart::y(100, h), inset);
    EXPECT_DOUBLE_EQ(ProgressChart::y(0, h), h - inset);
    EXPECT_DOUBLE_EQ(ProgressChart::y(50, h), h / 2);
    EXPECT_DOUBLE_EQ(ProgressChart::y(70, h), inset + (h - 2 * inset) * 0.3);
    EXPECT_DOUBLE_EQ(ProgressChart::x(0, w), g + 0.5 * (w - g) / 8);
    EXPECT_DOUBLE_EQ(ProgressChart::x(7, w), g + 7.5 * (w - g) / 8);

    const ProgressChart::Drawing d = ProgressChart::drawing({}, w, h);
    ASSERT_EQ(d.references.size(), 2u);
    EXPECT_EQ(d.references[0].label, QStringLiteral("70%"));
    EXPECT_EQ(d.references[0].line, QLineF(g, ProgressChart::y(70, h), w, ProgressChart::y(70, h)));
    EXPECT_EQ(d.references[1].label, QStringLiteral("90%"));
    EXPECT_EQ(d.baseline, QLineF(g, h - inset, w, h - inset));
}

// Fault mended: a score under 40 was drawn outside the chart (a 0% dot sat beside "RECENT SESSIONS"), the 90%/70%
// labels had their lines through them, and the empty-state sentence sat on the 70% line.
TEST(ProgressChart, EveryScoreAndLabelStaysInsideAndClearOfTheLines) {
    using W = ProgressChart::Weekly;
    for (const double h : {150.0, 120.0}) {
        const double w = 320;
        SCOPED_TRACE(h);
        // Every score from 0% to 100%, and ones a history written elsewhere may hold, draw a whole marker inside.
        const double r = ProgressChart::kMarkerDiameter / 2;
        for (const int64_t score : {int64_t{0}, int64_t{1}, int64_t{39}, int64_t{40}, int64_t{70}, int64_t{99},
                                    int64_t{100}, int64_t{-500}, int64_t{101}, INT64_MAX / 2, INT64_MIN / 2}) {
            SCOPED_TRACE(score);
            const auto d = ProgressChart::drawing(
                W{score, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, score}, w,
                h);
            for (const QPointF& p : d.points) {
                EXPECT_GE(p.y() - r, 0);
                EXPECT_LE(p.y() + r, h);
                EXPECT_GE(p.x() - r, ProgressChart::kGutter);
                EXPECT_LE(p.x() + r, w);
            }
        }

        const ProgressChart::Drawing d = ProgressChart::drawing(W(8), w, h);
        const QFontMetricsF labels(ProgressChart::labelFont());
        std::vector<double> lines{d.baseline.y1()};
        for (const auto& ref : d.references) lines.push_back(ref.line.y1());
        for (const auto& ref : d.references) {
            SCOPED_TRACE(ref.label.toStdString());
            // The label is drawn inside its box, which lies left of every line's start and inside the chart.
            EXPECT_LE(labels.horizontalAdvance(ref.label), ref.labelBox.width());
            EXPECT_LE(labels.height(), ref.labelBox.height() + 1);
            EXPECT_LT(ref.labelBox.right(), ref.line.x1());
            EXPECT_LT(ref.labelBox.right(), d.baseline.x1());
            EXPECT_GE(ref.labelBox.top(), 0);
            // No other line crosses it.
            for (const double line : lines) {
                if (line == ref.line.y1()) continue;
                EXPECT_FALSE(line >= ref.labelBox.top() && line <= ref.labelBox.bottom()) << line;
            }
        }
        // The empty text's box is clear of every line, and the sentence fits in it.
        ASSERT_TRUE(d.emptyText);
        for (const double line : lines) EXPECT_FALSE(line >= d.emptyBox.top() && line <= d.emptyBox.bottom()) << line;
        const QRectF needed = QFontMetricsF(ProgressChart::emptyFont())
                                  .boundingRect(d.emptyBox, Qt::AlignCenter | Qt::TextWordWrap, *d.emptyText);
        EXPECT_TRUE(d.emptyBox.adjusted(-0.5, -0.5, 0.5, 0.5).contains(needed))
            << needed.top() << ".." << needed.bottom() << " in " << d.emptyBox.top() << ".." << d.emptyBox.bottom();
    }
}

TEST(ProgressChart, DrawsAMarkerPerWeekWithPracticeAndTheLineOnlyBetweenTwoOrMore) {
    const double w = 320, h = 120;
    using W = ProgressChart::Weekly;
    const auto render = [&](const W& weekly) {
        QImage image(static_cast<int>(w), static_cast<int>(h), QImage::Format_RGB32);
        image.fill(DS::paper());
        QPainter painter(&image);
        ProgressChart::paintChart(painter, weekly, w, h);
        return image;
    };
    // Teal at the point or next to it (a line 1.5 wide is antialiased).
    const auto teal = [](const QImage& image, QPointF at) {
        const QColor want = DS::teal400();
        for (int dy = -1; dy <= 1; ++dy) {
            const QColor got = image.pixelColor(at.toPoint() + QPoint(0, dy));
            if (std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                    std::abs(got.blue() - want.blue()) <=
                24)
                return true;
        }
        return false;
    };

    // One value, this week: one marker, no line, no empty text.
    const W one{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 80};
    const ProgressChart::Drawing single = ProgressChart::drawing(one, w, h);
    EXPECT_EQ(single.points, std::vector<QPointF>({QPointF(ProgressChart::x(7, w), ProgressChart::y(80, h))}));
    EXPECT_FALSE(single.emptyText);
    QImage image = render(one);
    EXPECT_TRUE(teal(image, single.points[0]));
    EXPECT_FALSE(teal(image, single.points[0] - QPointF(20, 0))) << "no line leads to a lone point";

    // Weeks 2 and 5 only: two markers and the one segment between them; a 0% week shows on the baseline.
    const W two{std::nullopt, 0, std::nullopt, std::nullopt, 94, std::nullopt, std::nullopt, std::nullopt};
    const ProgressChart::Drawing pair = ProgressChart::drawing(two, w, h);
    ASSERT_EQ(pair.points.size(), 2u);
    EXPECT_EQ(pair.points[0], QPointF(ProgressChart::x(1, w), pair.baseline.y1()));
    image = render(two);
    EXPECT_TRUE(teal(image, pair.points[0]));
    EXPECT_TRUE(teal(image, (pair.points[0] + pair.points[1]) / 2)) << "the segment";
    EXPECT_FALSE(teal(image, QPointF(ProgressChart::x(6, w), ProgressChart::y(94, h)))) << "nothing after week 5";

    // None: the empty text, no teal anywhere.
    const ProgressChart::Drawing none = ProgressChart::drawing(W(8), w, h);
    EXPECT_EQ(none.emptyText, QStringLiteral("Your progress line draws itself as you practice."));
    image = render(W(8));
    bool anyTeal = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) anyTeal = anyTeal || image.pixel(x, y) == DS::teal400().rgb();
    EXPECT_FALSE(anyTeal);
}

// Scores far outside 0 to 100 (a history written by something else) neither crash the painter nor draw outside it.
TEST(ProgressChart, OddScoresPaintWithinBounds) {
    const ProgressChart::Weekly odd{INT64_MIN / 2, -500, 30, 100000, std::nullopt, INT64_MAX / 2, 101, 55};
    QImage image(320, 150 + 40, QImage::Format_RGB32);
    image.fill(DS::paper());
    {
        QPainter painter(&image);
        painter.translate(0, 20);
        ProgressChart::paintChart(painter, odd, 320, 150);
    }
    for (int y : {0, 19, 171, 189})
        for (int x = 0; x < 320; ++x) ASSERT_EQ(image.pixel(x, y), DS::paper().rgb()) << x << "," << y;
}

// ---- ListenerCard ----

TEST(ListenerCard, HeardWordsRunInTheirColoursWithOneBlankBetween) {
    const Grading::Result r = gradingOf(67, {{"the", true}, {"crooked", false}, {"maze", true}}, "");
    const std::vector<ListenerCard::Run> runs = ListenerCard::runs(r.heard);
    EXPECT_EQ(runs, (std::vector<ListenerCard::Run>{
                        {"the ", DS::ink(), false}, {"crooked ", DS::teal600(), true}, {"maze", DS::ink(), false}}));
    EXPECT_TRUE(ListenerCard::runs({}).empty());
    // Words as the recognizer wrote them: case, punctuation and markup-looking text kept.
    const auto odd = ListenerCard::runs(gradingOf(0, {{"<b>It's</b>", false}, {"OK.", true}}, "").heard);
    EXPECT_EQ(odd[0].text, QStringLiteral("<b>It's</b> "));
    EXPECT_EQ(odd[1].text, QStringLiteral("OK."));
}

TEST(ListenerCard, ShowsEachStateAndKeepsItsExplanationAcrossThem) {
    ListenerCard card(QStringLiteral("Sphinx ASR"), QStringLiteral("info"));
    card.setState({}, QStringLiteral("Listening\u2026"));
    EXPECT_TRUE(card.pending());
    EXPECT_EQ(card.scoreText(), QString());
    EXPECT_EQ(card.pendingLabel(), QStringLiteral("Listening\u2026"));

    card.toggleInfo();
    EXPECT_TRUE(card.showInfo());
    EXPECT_EQ(card.infoColor(), DS::teal700());

    card.setState({PracticeModel::ListenerState::Kind::failed}, QStringLiteral("Listening\u2026"));
    EXPECT_TRUE(card.failed());
    EXPECT_EQ(card.scoreText(), QString());
    EXPECT_EQ(card.failedText(), QStringLiteral("Not available for this take"));

    card.setState({PracticeModel::ListenerState::Kind::done, gradingOf(0, {}, "")}, QString());
    EXPECT_TRUE(card.done());
    EXPECT_EQ(card.scoreText(), QStringLiteral("0%"));
    EXPECT_TRUE(card.runs().empty());
    EXPECT_TRUE(card.showInfo()) << "the explanation stays open while the card stays";

    card.toggleInfo();
    EXPECT_FALSE(card.showInfo());
    EXPECT_EQ(card.infoColor(), DS::grey400());
}

TEST(ListenerCard, HeardWordsWrapAndTheHeightFollowsTheWidth) {
    const QFont font = HeardWords::font();
    double empty = 0, oneWord = 0;
    HeardWords::layout({}, font, 300, &empty);
    HeardWords::layout({{QStringLiteral("word"), DS::ink(), false}}, font, 300, &oneWord);
    EXPECT_GT(empty, 0);
    EXPECT_DOUBLE_EQ(empty, oneWord) << "no words: one empty line";

    std::vector<std::pair<QString, bool>> words;
    for (int i = 0; i < 300; ++i) words.push_back({QStringLiteral("word%1").arg(i), i % 3 != 0});
    const auto runs = ListenerCard::runs(gradingOf(50, words, "").heard);
    double wide = 0, narrow = 0;
    const auto layout = HeardWords::layout(runs, font, 500, &wide);
    HeardWords::layout(runs, font, 250, &narrow);
    EXPECT_GT(layout->lineCount(), 20);
    EXPECT_GT(narrow, 1.8 * wide);
    // Lines one under another, 4 points apart.
    EXPECT_NEAR(layout->lineAt(1).y() - layout->lineAt(0).y(), layout->lineAt(0).height() + 4, 0.01);
    // The missed words carry the dotted underline in their colour.
    const QTextLayout::FormatRange missed = layout->formats()[0];
    EXPECT_EQ(missed.format.underlineStyle(), QTextCharFormat::DotLine);
    EXPECT_EQ(missed.format.underlineColor(), DS::teal600());
    EXPECT_EQ(layout->formats()[1].format.underlineStyle(), QTextCharFormat::NoUnderline);
}

// ---- PracticeView: the controller ----

class PracticeViewTest : public testing::PracticeScreenTest {
protected:
    void SetUp() override {
        useFakeParts();
        openController();
    }
    // Both listeners answer with these scores (and tips named after them), the system listener first.
    void score(int whisper, int sphinx) {
        takeToGrading();
        scoreTake(gradingOf(whisper, {{"the", true}}, QStringLiteral("tip %1").arg(whisper)),
                  gradingOf(sphinx, {{"the", true}}, QStringLiteral("tip %1").arg(sphinx)));
    }
};

TEST_F(PracticeViewTest, FreshScreenShowsTheIntroduction) {
    EXPECT_TRUE(view()->showsIntro());
    EXPECT_FALSE(view()->showsRecording());
    EXPECT_EQ(view()->kicker(), QStringLiteral("Practice"));
    EXPECT_EQ(view()->sentence(), QString());
    EXPECT_EQ(view()->errorText(), QString());
    EXPECT_EQ(view()->thisWeekText(), QStringLiteral("\u2014"));
    EXPECT_EQ(view()->eightWeeksAgoText(), QStringLiteral("\u2014"));
    EXPECT_EQ(view()->sessionsText(), QStringLiteral("0"));
    EXPECT_TRUE(view()->sessionRows().isEmpty());
    EXPECT_EQ(view()->noSessionsText(), QStringLiteral("Finish an exercise and it appears here."));
    EXPECT_EQ(recorder_.made, 0) << "nothing records before the exercise begins";
    // The line about sending takes says nothing false: it shows only where this build can send them.
    for (const auto& [address, shows] : std::vector<std::pair<const char*, bool>>{
             {"", false}, {"http://127.0.0.1:1/Prod/", false}, {"https://127.0.0.1:1/Prod/", true}}) {
        testing::ScopedEnv uploads("VANTORELLE_UPLOAD_BASE_URL", address);
        EXPECT_EQ(view()->showsContribute(), shows) << address;
    }
}

TEST_F(PracticeViewTest, TheRecordingBlockFollowsTheTake) {
    view()->begin();
    EXPECT_TRUE(view()->showsRecording());
    EXPECT_EQ(view()->sentenceKicker(), QStringLiteral("Sentence 1 of 3"));
    EXPECT_EQ(view()->sentence(), QStringLiteral("\u201cThe birch canoe slid on the smooth planks.\u201d"));
    EXPECT_EQ(view()->micSymbol(), QStringLiteral("mic"));
    EXPECT_EQ(view()->micFill(), QColor(Qt::transparent));
    EXPECT_EQ(view()->hint(), QStringLiteral("Just read the sentence aloud \u2014 it starts and stops by itself."));

    view()->micTapped();
    EXPECT_TRUE(view()->listening());
    EXPECT_EQ(view()->micSymbol(), QStringLiteral("stop.fill"));
    EXPECT_EQ(view()->micFill(), DS::teal50());
    EXPECT_EQ(view()->hint(), QStringLiteral("Reading\u2026 pause when you finish and it scores itself."));

    // A take of at most 4000 bytes ends back in prompt with the empty-take line.
    recorder_.takeBytes = 4000;
    view()->micTapped();
    EXPECT_TRUE(view()->showsRecording());
    EXPECT_FALSE(view()->listening());
    EXPECT_TRUE(view()->errorText().startsWith(QStringLiteral("The recording was empty (4000 bytes)")));

    recorder_.takeBytes = 8000;
    view()->micTapped();
    view()->micTapped();
    EXPECT_TRUE(view()->showsGrading());
    EXPECT_EQ(view()->gradingNote(), PracticeModel::kWhisperNote);
    EXPECT_EQ(view()->errorText(), QString()) << "the microphone cleared it";

    view()->end();
    EXPECT_TRUE(view()->showsIntro());
    EXPECT_EQ(recorder_.live, 0);
}

// A take that never started must not be graded: with no recorder the microphone keeps the prompt and the reason, and
// the take file of the sentence before is gone rather than graded (and uploaded) again.
TEST_F(PracticeViewTest, WhenRecordingCannotStartTheMicrophoneKeepsThePromptAndGradesNothing) {
    score(70, 70);
    recorder_.failures = 100;
    view()->advance();
    EXPECT_EQ(view()->sentenceKicker(), QStringLiteral("Sentence 2 of 3"));
    EXPECT_EQ(view()->errorText(), QStringLiteral("Could not start recording: sound server: Connection refused"));
    EXPECT_FALSE(std::filesystem::exists(model().takeURL())) << "the earlier take is gone";

    for (int tap = 0; tap < 3; ++tap) {
        view()->micTapped();
        EXPECT_TRUE(view()->showsRecording());
        EXPECT_FALSE(view()->listening());
        EXPECT_EQ(view()->errorText(), QStringLiteral("Could not start recording: sound server: Connection refused"));
    }
    processUntil([] { return false; }, 100ms);
    EXPECT_EQ(sphinx_->prompts().size(), 1u) << "only the first sentence's take was graded";
}

TEST_F(PracticeViewTest, TheResultFollowsTheListeners) {
    struct Case {
        int whisper, sphinx;
        const char* score;
        const char* tip;
    };
    for (const Case c : {Case{91, 80, "85%", "tip 80"}, Case{80, 91, "85%", "tip 80"}, Case{60, 60, "60%", "tip 60"}}) {
        SCOPED_TRACE(c.score + std::string(" ") + c.tip);
        score(c.whisper, c.sphinx);
        EXPECT_TRUE(view()->showsResult());
        EXPECT_EQ(view()->scoreText(), QString::fromLatin1(c.score));
        EXPECT_EQ(view()->summary(), QStringLiteral("Average of two listeners"));
        EXPECT_EQ(view()->tip(), QString::fromLatin1(c.tip));
        EXPECT_EQ(view()->localCard()->scoreText(), QStringLiteral("%1%").arg(c.whisper));
        EXPECT_EQ(view()->systemCard()->scoreText(), QStringLiteral("%1%").arg(c.sphinx));
        view()->tryAgain();
        EXPECT_TRUE(view()->localCard()->pending()) << "the next result shows new cards";
    }
    // Equal scores: the tip is the local model's, which lowestResult prefers.
    takeToGrading();
    scoreTake(gradingOf(60, {}, "local"), gradingOf(60, {}, "system"));
    EXPECT_EQ(view()->tip(), QStringLiteral("local"));
}

TEST_F(PracticeViewTest, OneListenerScoredWhileTheOtherWorksOrFailed) {
    takeToGrading();
    sphinx_->answer(gradingOf(88, {{"the", true}}, "system tip"));
    ASSERT_TRUE(processUntil([&] { return view()->showsResult(); }));
    EXPECT_EQ(view()->scoreText(), QStringLiteral("88%"));
    EXPECT_EQ(view()->summary(), QStringLiteral("First listener's score \u2014 second still listening\u2026"));
    EXPECT_TRUE(view()->localCard()->pending());
    EXPECT_EQ(view()->localCard()->pendingLabel(), PracticeModel::kWhisperNote);
    EXPECT_EQ(view()->systemCard()->name(), QStringLiteral("Sphinx ASR"));
    EXPECT_EQ(
        view()->systemCard()->info(),
        QStringLiteral("Sphinx speech recognition, the same technology behind dictation. It runs on this computer."));
    EXPECT_FALSE(view()->systemCard()->info().contains(QStringLiteral("Mac")));
    EXPECT_FALSE(view()->localCard()->info().contains(QStringLiteral("Mac")));

    whisper_->fail(std::make_exception_ptr(std::runtime_error("offline")));
    ASSERT_TRUE(processUntil([&] { return view()->localCard()->failed(); }));
    EXPECT_EQ(view()->summary(), QStringLiteral("One listener scored this take"));
    EXPECT_EQ(view()->tip(), QStringLiteral("system tip"));
}

TEST_F(PracticeViewTest, PlaybackButtonsShowWhatPlays) {
    score(90, 90);
    const auto looks = [&] { return std::make_pair(view()->rawButton()->look(), view()->convertedButton()->look()); };
    using Look = PlaybackButton::Look;
    const QString raw = QStringLiteral("As you recorded it"), converted = QStringLiteral("Converted by Vantorelle");
    EXPECT_EQ(looks(), std::make_pair(Look{raw, false, false}, Look{converted, false, false}));
    EXPECT_EQ(view()->rawButton()->symbol(), QStringLiteral("play.fill"));
    EXPECT_EQ(view()->rawButton()->outline(), DS::grey300());

    view()->playRaw();
    EXPECT_EQ(looks(), std::make_pair(Look{raw, false, true}, Look{converted, false, false}));
    EXPECT_EQ(view()->rawButton()->symbol(), QStringLiteral("stop.fill"));
    EXPECT_EQ(view()->rawButton()->fill(), DS::teal50());
    EXPECT_EQ(view()->rawButton()->textColor(), DS::teal800());
    EXPECT_EQ(players_.opened.back()->file, model().takeURL()) << "the take the model recorded, where it recorded it";
    view()->playRaw();
    EXPECT_EQ(looks(), std::make_pair(Look{raw, false, false}, Look{converted, false, false}));
    EXPECT_TRUE(players_.opened.back()->stopped);

    view()->playConverted();
    EXPECT_EQ(looks(), std::make_pair(Look{raw, false, false}, Look{converted, true, false}));
    EXPECT_EQ(view()->convertedButton()->label(), QStringLiteral("Converting\u2026"));
    EXPECT_EQ(view()->convertedButton()->symbol(), QString());
    EXPECT_FALSE(view()->convertedButton()->enabled());
    converters_.release();
    ASSERT_TRUE(processUntil([&] { return view()->convertedButton()->active(); }));
    EXPECT_EQ(looks(), std::make_pair(Look{raw, false, false}, Look{converted, false, true}));
    EXPECT_EQ(players_.opened.back()->file, TakePlayback::convertedURL());

    // The take plays to its end: the button turns back.
    players_.opened.back()->onFinish();
    ASSERT_TRUE(processUntil([&] { return !view()->convertedButton()->active(); }));
}

// Without timing: the converter waits inside its work for the test's go-ahead. Whatever the user does next (the raw
// take, Try again, Next sentence, End, leaving) ends the conversion's claim: it stops early, and neither its take nor
// its failure ever turns up under a later result, nor plays while the next take records.
TEST_F(PracticeViewTest, MovingOnAbandonsTheConversion) {
    converters_.holdInProcess();
    const auto abandons = [&](const char* how, const std::function<void()>& moveOn) {
        SCOPED_TRACE(how);
        converters_.hold();
        view()->playConverted();
        ASSERT_TRUE(processUntil([&] { return converters_.waiting(); }));
        const int processed = converters_.processed();
        const size_t opened = players_.opened.size();
        EXPECT_TRUE(view()->convertedButton()->preparing());
        moveOn();
        if (standalone_) {
            EXPECT_FALSE(view()->convertedButton()->preparing());
        }
        converters_.release();
        processUntil([] { return false; }, 300ms);
        EXPECT_EQ(converters_.processed(), processed) << "the worker stopped at the next block";
        if (!standalone_) return;
        EXPECT_FALSE(view()->convertedButton()->active());
        EXPECT_EQ(view()->playbackError(), QString());
        EXPECT_EQ(players_.opened.size(), opened + (how == std::string("the raw take") ? 1 : 0));
    };
    score(90, 90);
    abandons("the raw take", [&] { view()->playRaw(); });
    EXPECT_TRUE(view()->rawButton()->active());
    abandons("Try again", [&] { view()->tryAgain(); });
    converters_.failing(true);  // its failure must not show under the next result either
    score(80, 80);
    abandons("Next sentence", [&] { view()->advance(); });
    score(70, 70);
    abandons("End", [&] { view()->end(); });
    converters_.failing(false);
    score(60, 60);
    const size_t opened = players_.opened.size();
    abandons("leaving", [&] { standalone_.reset(); });
    EXPECT_EQ(players_.opened.size(), opened);
}

// The converted take, once made, replaces what played; the converter waits for the test's go-ahead.
TEST_F(PracticeViewTest, TheConvertedTakeReplacesTheRawOne) {
    score(90, 90);
    view()->playRaw();
    const auto rawPlayer = players_.opened.back();
    view()->playConverted();
    ASSERT_TRUE(processUntil([&] { return converters_.waiting(); }));
    EXPECT_TRUE(view()->convertedButton()->preparing());
    EXPECT_FALSE(view()->rawButton()->active());
    EXPECT_TRUE(rawPlayer->stopped);
    converters_.release();
    ASSERT_TRUE(processUntil([&] { return view()->convertedButton()->active(); }));
    EXPECT_FALSE(view()->rawButton()->active());
    EXPECT_EQ(converters_.asked(), std::vector<bool>{false}) << "no engine given: the native one";
}

TEST_F(PracticeViewTest, PlaybackFailuresShowUnderTheButtons) {
    score(90, 90);
    players_.failure = "No such file";
    view()->playRaw();
    EXPECT_EQ(view()->playbackError(), QStringLiteral("Could not play this take: No such file"));
    EXPECT_FALSE(view()->rawButton()->active());
}

TEST_F(PracticeViewTest, TheLastSentenceFinishesIntoTheHistory) {
    score(80, 80);
    EXPECT_EQ(view()->nextLabel(), QStringLiteral("Next sentence"));
    view()->advance();
    score(90, 92);
    view()->advance();
    score(70, 70);
    EXPECT_EQ(view()->sentenceKicker(), QStringLiteral("Sentence 3 of 3"));
    EXPECT_EQ(view()->nextLabel(), QStringLiteral("Finish"));
    view()->playRaw();
    view()->advance();
    EXPECT_FALSE(view()->rawButton()->active()) << "advancing stops the take";
    EXPECT_TRUE(view()->showsIntro());
    EXPECT_EQ(view()->sessionsText(), QStringLiteral("1"));
    EXPECT_EQ(view()->thisWeekText(), QStringLiteral("80%"));  // (80 + 91 + 70) / 3
    ASSERT_EQ(view()->sessionRows().size(), 1);
    EXPECT_EQ(view()->sessionRows()[0].toMap()[QStringLiteral("date")], QStringLiteral("Mar 14, 2025"));
    EXPECT_EQ(view()->sessionRows()[0].toMap()[QStringLiteral("score")], QStringLiteral("80%"));
}

// Leaving mid-take lets the microphone go; leaving mid-conversion plays nothing afterwards.
TEST_F(PracticeViewTest, LeavingLetsTheMicrophoneGoAndPlaysNothingMore) {
    score(90, 90);
    view()->tryAgain();
    EXPECT_EQ(recorder_.live, 1);
    view()->playConverted();
    ASSERT_TRUE(processUntil([&] { return converters_.waiting(); }));
    const size_t opened = players_.opened.size();
    standalone_.reset();
    EXPECT_EQ(recorder_.live, 0);
    converters_.release();
    processUntil([] { return false; }, 300ms);
    EXPECT_EQ(players_.opened.size(), opened);
}

TEST(PracticeViewDates, MediumStyleInTheLocaleAndZone) {
    // 2025-03-14 23:30 UTC.
    const double date = testing::practiceNow() + 11.5 * 3600;
    EXPECT_EQ(PracticeView::formatSessionDate(date, "en_US", "UTC"), QStringLiteral("Mar 14, 2025"));
    EXPECT_EQ(PracticeView::formatSessionDate(date, "en_US", "Asia/Tokyo"), QStringLiteral("Mar 15, 2025"));
    EXPECT_EQ(PracticeView::formatSessionDate(date, "de_DE", "UTC"), QStringLiteral("14.03.2025"));
    EXPECT_EQ(PracticeView::formatSessionDate(date - 60 * 365.25 * 86400, "en_US", "UTC"),
              QStringLiteral("Mar 14, 1965"));
}

class PracticeViewHistory : public testing::PracticeScreenTest {
protected:
    void SetUp() override { useFakeParts(); }
};

TEST_F(PracticeViewHistory, SixNewestSessionsAndTheWeeklyValues) {
    testing::writeHistory({{9, 40}, {7, 52}, {6, 58}, {4, 61}, {4, 67}, {1, 70}, {0, 83}});
    openController();
    EXPECT_EQ(view()->sessionsText(), QStringLiteral("7"));
    const QVariantList rows = view()->sessionRows();
    ASSERT_EQ(rows.size(), 6);
    QStringList scores;
    for (const QVariant& row : rows) scores << row.toMap()[QStringLiteral("score")].toString();
    EXPECT_EQ(scores, QStringList({"83%", "70%", "67%", "61%", "58%", "52%"}));
    EXPECT_EQ(rows[0].toMap()[QStringLiteral("date")], QStringLiteral("Mar 13, 2025"));
    EXPECT_EQ(view()->weekly(), (PracticeView::Weekly{52, 58, std::nullopt, 64, std::nullopt, std::nullopt, 70, 83}));
    EXPECT_EQ(view()->thisWeekText(), QStringLiteral("83%"));
    EXPECT_EQ(view()->eightWeeksAgoText(), QStringLiteral("52%"));
}

// A history no exercise of ours would write: scores far outside 0 to 100, dates decades away, thousands of sessions.
TEST_F(PracticeViewHistory, OddHistoriesShowWithoutTrouble) {
    std::vector<std::pair<int, int64_t>> sessions;
    for (int i = 0; i < 5000; ++i) sessions.push_back({i % 9, i % 2 ? 100000 : -4000});
    sessions.push_back({52 * 40, 55});    // forty years back
    sessions.push_back({-52 * 30, 101});  // thirty years ahead
    testing::writeHistory(sessions);
    openPractice();
    EXPECT_EQ(view()->sessionsText(), QStringLiteral("5002"));
    EXPECT_EQ(view()->sessionRows().size(), 6);
    EXPECT_EQ(view()->sessionRows()[0].toMap()[QStringLiteral("score")], QStringLiteral("101%"));
    ScreenshotTest::shoot(*window(), "practice-odd-history");
}

// ---- PracticeView: the rendered screen ----

class PracticeViewScreen : public testing::PracticeScreenTest {
protected:
    void SetUp() override { useFakeParts(); }
};

// Texts from outside show as written, every line of them; a long transcript wraps and the column scrolls to it.
TEST_F(PracticeViewScreen, OutsideTextsShowPlainAndWhole) {
    useFakeParts({QStringLiteral("<i>Say</i> &amp; this"), QStringLiteral("b"), QStringLiteral("c")});
    openPractice();
    view()->begin();
    EXPECT_EQ(textOf(item("sentence")), QStringLiteral("\u201c<i>Say</i> &amp; this\u201d"));
    EXPECT_EQ(item("sentence")->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_FALSE(item("exerciseScroller")->property("interactive").toBool()) << "it fits: no scrolling";

    std::vector<std::pair<QString, bool>> words;
    for (int i = 0; i < 300; ++i) words.push_back({QStringLiteral("w%1").arg(i), i % 2 == 0});
    takeToGrading();
    scoreTake(gradingOf(40, words, QStringLiteral("first line\nsecond line")), gradingOf(90, {}, "x"));
    testing::settle(window());
    QQuickItem* heard = item("localCard", "heardWords");
    EXPECT_GT(heard->height(), 10 * QFontMetricsF(HeardWords::font()).height());
    EXPECT_LE(heard->width(), item("localCard")->width());
    EXPECT_TRUE(item("exerciseScroller")->property("interactive").toBool());
    EXPECT_EQ(textOf(item("tip")), QStringLiteral("first line\nsecond line"));
    EXPECT_GT(item("tip")->property("lineCount").toInt(), 1);
    QQuickItem* next = item("nextButton");
    ASSERT_TRUE(clickOn(next)) << "scrolled into view and clicked";
    EXPECT_EQ(view()->sentenceKicker(), QStringLiteral("Sentence 2 of 3"));
}

// The microphone's click area is its circle: the corners of its 88-point square, outside the circle, take neither
// the pointer nor a click; a click inside the circle, near its edge, starts the take.
TEST_F(PracticeViewScreen, TheMicrophoneTakesClicksOnItsCircleOnly) {
    openPractice();
    view()->begin();
    testing::settle(window());
    QQuickItem* mic = item("micButton");
    ASSERT_TRUE(mic);
    ASSERT_EQ(mic->width(), 88);
    ASSERT_EQ(mic->height(), 88);
    const auto at = [&](double x, double y) { return mic->mapToScene(QPointF(x, y)).toPoint(); };

    for (const QPoint corner : {at(5, 5), at(83, 5), at(5, 83), at(83, 83)}) {
        SCOPED_TRACE(::testing::Message() << corner.x() << ", " << corner.y());
        testing::moveTo(window(), corner);
        testing::processFor(50ms);
        EXPECT_NE(testing::cursorOf(window()), Qt::PointingHandCursor);
        testing::click(window(), corner);
        EXPECT_FALSE(view()->listening());
    }
    EXPECT_EQ(model().stage(), Stage::prompt);

    testing::moveTo(window(), at(44, 4));
    EXPECT_TRUE(processUntil([&] { return testing::cursorOf(window()) == Qt::PointingHandCursor; }));
    testing::click(window(), at(44, 4));
    EXPECT_TRUE(view()->listening());
}

// The listener card's explanation opens and closes together with the info symbol's colour, ease-in-out over 0.18 s:
// the card makes room for the box while it fades in, and the box fades out before the card gives the room back.
TEST_F(PracticeViewScreen, TheExplanationOpensAndClosesWithTheSymbolsColour) {
    openPractice();
    takeToGrading();
    scoreTake(gradingOf(90, {{"the", true}}, "tip"), gradingOf(80, {{"the", true}}, "tip"));
    testing::settle(window());
    QQuickItem* card = item("systemCard");
    QQuickItem* box = item("systemCard", "infoBox");
    ASSERT_TRUE(card && box);
    // The box's reveal and the symbol's colour are one parallel animation: they start and end together.
    auto* together = testing::findNamed<QObject>(card, QStringLiteral("infoAnimation"));
    ASSERT_TRUE(together);
    for (const char* name : {"infoReveal", "infoColorAnimation"}) {
        SCOPED_TRACE(name);
        auto* animation = testing::findNamed<QObject>(card, QString::fromLatin1(name));
        ASSERT_TRUE(animation);
        EXPECT_EQ(animation->parent(), together);
        EXPECT_EQ(animation->property("duration").toInt(), 180);
        EXPECT_EQ(animation->property("easing").value<QEasingCurve>().type(), QEasingCurve::InOutQuad);
    }
    QQuickItem* symbol = item("systemCard", "infoSymbol");
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->property("color").value<QColor>(), DS::grey400());

    // Every opacity the box shows with and every height the card takes, as the frames are drawn.
    std::vector<double> opacities, heights;
    QObject::connect(box, &QQuickItem::opacityChanged, box, [&] {
        if (box->isVisible()) opacities.push_back(box->opacity());
    });
    QObject::connect(card, &QQuickItem::heightChanged, card, [&] { heights.push_back(card->height()); });
    const auto between = [](const std::vector<double>& values, double low, double high) {
        return std::any_of(values.begin(), values.end(), [&](double v) { return v > low + 0.01 && v < high - 0.01; });
    };
    const double closed = card->height();
    EXPECT_FALSE(box->isVisible());

    ASSERT_TRUE(clickOn(item("systemCard", "infoButton")));
    EXPECT_TRUE(view()->systemCard()->showInfo());
    EXPECT_EQ(view()->systemCard()->infoColor(), DS::teal700());
    ASSERT_TRUE(processUntil([&] {
        return box->isVisible() && box->opacity() == 1 && card->height() > closed &&
               symbol->property("color").value<QColor>() == DS::teal700();
    }));
    testing::settle(window());
    const double open = card->height();
    EXPECT_NEAR(open, closed + 6 + box->height(), 0.5);
    EXPECT_TRUE(between(opacities, 0, 1)) << "the box appeared at once";
    EXPECT_TRUE(between(heights, closed, open)) << "the card grew at once";

    opacities.clear();
    heights.clear();
    ASSERT_TRUE(clickOn(item("systemCard", "infoButton")));
    EXPECT_FALSE(view()->systemCard()->showInfo());
    EXPECT_EQ(view()->systemCard()->infoColor(), DS::grey400());
    ASSERT_TRUE(processUntil([&] {
        return !box->isVisible() && card->height() == closed &&
               symbol->property("color").value<QColor>() == DS::grey400();
    }));
    EXPECT_TRUE(between(opacities, 0, 1)) << "the box disappeared at once";
    EXPECT_TRUE(between(heights, closed, open)) << "the card shrank at once";
}

// Fault mended: a user who opened Practice before ever pressing Activate, with the default voice missing and a voice
// built here, got "Could not convert this take: artifactMissing(...)" where Activate would have gone live. Converted
// playback falls back as Activate does: the take plays in the voice that loads, the setting follows, one log line.
TEST_F(PracticeViewScreen, ConvertedPlaybackFallsBackToTheVoiceActivateWouldUse) {
    realConverters_ = [](bool) -> std::unique_ptr<VoiceConverter> {
        return std::make_unique<StreamingS2SConverter>(std::make_unique<StubEncoder>(), std::make_unique<StubAdapter>(),
                                                       std::make_unique<KNNMatcher>(), std::make_unique<StubVocoder>());
    };
    openPractice();
    app_->engine().setVoice(QStringLiteral("mavik"));
    VoicePoolWriter pool("voice-1a2b3c4d", voicesDirectoryURL());
    pool.append({std::vector<float>(1024, 0.5f)});
    pool.finish();
    app_->engine().registry().add({QStringLiteral("voice-1a2b3c4d"), QStringLiteral("Nana"),
                                   QStringLiteral("Built from 1 recording"), QStringLiteral("New")});
    takeToGrading();
    scoreTake(gradingOf(90, {}, ""), gradingOf(90, {}, ""));
    ASSERT_TRUE(clickOn(item("convertedButton")));
    ASSERT_TRUE(processUntil([&] { return !view()->playback()->preparing(); }));
    EXPECT_EQ(view()->playback()->error(), std::nullopt);
    EXPECT_EQ(view()->playback()->playing(), Mode::converted);
    EXPECT_EQ(app_->engine().voice(), QStringLiteral("voice-1a2b3c4d"));
    const QString line = QStringLiteral("voice mavik has no files here — using voice voice-1a2b3c4d\n");
    EXPECT_EQ(app_->engine().log().count(line), 1) << app_->engine().log().toStdString();

    // The same voice again: no second line.
    ASSERT_TRUE(clickOn(item("convertedButton")));  // stops
    ASSERT_TRUE(clickOn(item("convertedButton")));
    ASSERT_TRUE(processUntil([&] { return view()->playback()->playing() == Mode::converted; }));
    EXPECT_EQ(app_->engine().log().count(line), 1);

    // With no voice that loads, the error line is a sentence.
    app_->engine().registry().remove(QStringLiteral("voice-1a2b3c4d"));
    app_->engine().setVoice(QStringLiteral("mavik"));
    ASSERT_TRUE(clickOn(item("convertedButton")));  // stops
    ASSERT_TRUE(clickOn(item("convertedButton")));
    ASSERT_TRUE(processUntil([&] { return !view()->playback()->preparing(); }));
    EXPECT_EQ(view()->playback()->error(),
              QStringLiteral("Could not convert this take: the voice “mavik” is not on this computer, and no other "
                             "voice loads."));
    EXPECT_EQ(app_->engine().voice(), QStringLiteral("mavik"));
}

TEST_F(PracticeViewScreen, ConvertedPlaybackUsesTheEngineSettingsOfTheClick) {
    openPractice();
    app_->engine().setKindRaw(QStringLiteral("freevc"));
    takeToGrading();
    scoreTake(gradingOf(90, {}, ""), gradingOf(90, {}, ""));
    ASSERT_TRUE(clickOn(item("convertedButton")));
    ASSERT_TRUE(processUntil([&] { return converters_.waiting(); }));
    EXPECT_EQ(converters_.asked(), std::vector<bool>{true});
}

}  // namespace
}  // namespace vantorelle
