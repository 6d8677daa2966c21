// The Voices screen in each state worth a picture, the whole main window at its minimum size, written into
// screenshots/ of the build folder. Fakes only: presets with sparse pool files, a built voice put into the bank, build
// steps that stand in for the encoding, an engine held in `loading`. No service is needed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/design/component_rules.h"
#include "engine/resource_locations.h"
#include "tests/app/screenshot_support.h"
#include "tests/screens/file_drag.h"
#include "tests/screens/voices_fixtures.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::findNamed;
using testing::processUntil;

// `at` and `expected` are pasted in more than once, so pass expressions without side effects. The
// coordinates print in decimal; std::hex then stays in force, so both colours print in hex.
#define EXPECT_PIXEL_NEAR(image, at, expected)                                                                  \
    EXPECT_TRUE(close(pixel(image, (at).x(), (at).y()), expected))                                              \
        << "pixel (" << (at).x() << ", " << (at).y() << ") is " << std::hex << pixel(image, (at).x(), (at).y()) \
        << " instead of about " << (expected)

// Each test opens the main window through openVoices(), brings the screen into one state, waits
// for it, takes the picture and then samples pixels at places computed from the items' own
// rectangles.
class VoicesViewScreenshot : public testing::ScreenshotTest {
protected:
    static void SetUpTestSuite() { testing::processResources(); }

    // The order matters: the engine stops before the held loads are let go, the application goes
    // before the pool is waited for, and the built voices leave the shared registry last, so the
    // next test starts without them. app_ is null when a test ended before startApp().
    void TearDown() override {
        if (app_) app_->engine().stop();
        loads_.release();
        app_.reset();
        QThreadPool::globalInstance()->waitForDone();
        // A condition that never holds keeps the event loop turning for the full 50 ms, which
        // delivers what the finished threads posted.
        processUntil([] { return false; }, 50ms);
        testing::removeBuiltVoices();
    }

    // The application on the Voices screen with the built voices named, the first of them active.
    void openVoices(const QStringList& built = {"Grandpa"}) {
        const fs::path voices = voicesDirectoryURL();
        for (qsizetype i = 0; i < built.size(); ++i) {
            // Eight hex digits padded with zeros, and toUpper() covers the prefix too: i = 0 gives
            // VOICE-000000B0, i = 8 gives VOICE-000000B8.
            const QString id = QStringLiteral("voice-%1").arg(0xB0 + i, 8, 16, QLatin1Char('0')).toUpper();
            // Sizes differ by row: 2 MiB for the first voice, 3 MiB for the second, and so on.
            testing::writePool(voices, id.toStdString(), (2u + static_cast<unsigned>(i)) << 20);
            VoiceRegistry::shared().add({id, built[i], "Built from 3 recordings", "New"});
            if (i == 0) firstBuilt_ = id;
        }
        auto& app = startApp(State::loggedIn, true, loads_.factory());
        window_ = app.mainWindow();
        // With an empty list firstBuilt_ stays empty, so the engine keeps the voice it started
        // with.
        if (!built.isEmpty()) app.engine().setVoice(firstBuilt_);
        app.contentView()->select(SidebarItem::voices);
        ASSERT_TRUE(processUntil([&] { return view() != nullptr; }));
    }
    VoicesView* view() const { return testing::voicesViewIn(window_); }
    QQuickItem* item(const QString& name) const { return findNamed(window_, name); }
    // In window coordinates, which shoot() can use as pixel positions because the picture has the
    // window's size. A missing item gives an empty rectangle.
    QRect sceneRect(const QString& name) const {
        QQuickItem* found = item(name);
        return found ? found->mapRectToScene(QRectF(0, 0, found->width(), found->height())).toRect() : QRect();
    }
    QImage shoot(const char* name) {
        QImage image = ScreenshotTest::shoot(*window_, name);
        EXPECT_EQ(image.size(), QSize(1000, 660));
        return image;
    }
    QQuickItem* scroller() const { return findNamed<QQuickItem>(window_, QStringLiteral("voicesScroller")); }
    void scrollToEnd() { testing::scrollVoicesToEnd(window_); }
    // The card hands the files to its job on a later turn of the event loop, so callers wait for
    // the outcome with processUntil().
    void dropOnCard(const fs::path& file) {
        testing::FileDrag(window_, {QUrl::fromLocalFile(QString::fromStdString(file.string()))})
            .dropAt(sceneRect("buildCard").center());
    }
    // QColor::rgb() sets the top byte to opaque; the mask leaves 0xRRGGBB.
    static QRgb paper() { return DS::paper().rgb() & 0xffffff; }

    // The lengths of the runs of drawn and of blank pixels along row `y` from x0 to x1.
    static std::pair<std::vector<int>, std::vector<int>> dashRuns(const QImage& image, int y, int x0, int x1) {
        std::vector<int> on, off;
        bool drawn = false;
        int run = 0;
        for (int x = x0; x <= x1; ++x) {
            // The wide tolerance of 24 counts faint, smoothed dash edges as blank.
            const bool here = !close(pixel(image, x, y), paper(), 24);
            // The first pixel only sets the starting state, as no run has ended yet.
            if (x > x0 && here != drawn) {
                (drawn ? on : off).push_back(run);
                run = 0;
            }
            drawn = here;
            ++run;
        }
        // The run still open at x1 is left out, since x1 may cut it short: two drawn, three blank,
        // one drawn gives {2} and {3}. The first run may be cut by x0 but is kept; the median
        // absorbs it.
        return {on, off};
    }
    // Takes a copy, so sorting leaves the caller's list alone. An even count gives the upper
    // middle value: {4, 5} gives 5.
    static int median(std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }

    QQuickWindow* window_ = nullptr;
    QString firstBuilt_;
    // Destroyed before the base class's app_, whose engine loads through it; hence TearDown()
    // resets app_ itself.
    testing::HeldLoads loads_;
};

// Presets and an active built voice; the card's outline dashed 5 on, 4 off.
TEST_F(VoicesViewScreenshot, List) {
    openVoices();
    const QImage image = shoot("voices-list");
    const QRect active = sceneRect("voiceRow:" + firstBuilt_);
    EXPECT_PIXEL_NEAR(image, QPoint(active.left() + 6, active.center().y()), over(DS::accent(), 0.06, DS::paper()));
    const QRect preset = sceneRect("voiceRow:alder");
    EXPECT_PIXEL_NEAR(image, QPoint(preset.left() + 6, preset.center().y()), paper());
    EXPECT_FALSE(item("removeButton:alder")->isVisible());
    EXPECT_TRUE(item("removeButton:" + firstBuilt_)->isVisible());

    const QRect card = sceneRect("buildCard");
    // The inset of 12 keeps the rounded corners out of the measured row.
    const auto [on, off] = dashRuns(image, card.top(), card.left() + 12, card.right() - 12);
    // A solid outline would never change state and give no runs at all. At 9 pixels a period,
    // twenty dashes need about 180 pixels.
    ASSERT_GE(on.size(), 20u);
    EXPECT_NEAR(median(on), 5, 1);
    EXPECT_NEAR(median(off), 4, 1);
}

// The engine loading: the note, the list and the card dimmed.
TEST_F(VoicesViewScreenshot, Locked) {
    openVoices();
    testing::startLoading(app_->engine());
    ASSERT_TRUE(processUntil([&] { return view()->locked(); }));
    const QImage image = shoot("voices-locked");
    EXPECT_TRUE(item("lockNote")->isVisible());
    const QRect active = sceneRect("voiceRow:" + firstBuilt_);
    // The row's 0.06 tint is dimmed by the lock's 0.55 opacity, leaving 0.033 of accent over the
    // paper.
    EXPECT_PIXEL_NEAR(image, QPoint(active.left() + 6, active.center().y()),
                      over(DS::accent(), 0.06 * 0.55, DS::paper()));
}

TEST_F(VoicesViewScreenshot, RemoveDialog) {
    openVoices();
    testing::click(window_, testing::centreOf(item("removeButton:" + firstBuilt_)));
    ASSERT_TRUE(processUntil([&] { return view()->removing(); }));
    const QImage image = shoot("voices-remove-dialog");
    EXPECT_PIXEL_NEAR(image, QPoint(500, 330), paper());
    // This corner lies outside the dialog: the shade at 0.6 over paper comes first, then the
    // dialog's ink veil at 0.25 on top.
    EXPECT_PIXEL_NEAR(image, QPoint(20, 640),
                      over(DS::ink(), 0.25, QColor::fromRgb(over(DS::paperShade(), 0.6, DS::paper()))));
    // "Remove voice" is drawn in the destructive colour, Cancel in the accent: they never look alike.
    auto* dialog = findNamed<QObject>(window_, QStringLiteral("removeDialog"));
    // The dialog is a QObject and no item, so the search for its buttons starts from its content
    // item.
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    const auto drawnIn = [&](const QString& button, const QColor& color) {
        QQuickItem* found = findNamed(content, button);
        // -1 fails both kinds of check below, more than 40 and exactly 0, so a missing button
        // cannot pass.
        if (!found) return -1;
        const QRect area = found->mapRectToScene(QRectF(0, 0, found->width(), found->height())).toRect();
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (close(pixel(image, x, y), color.rgb() & 0xffffff, 6)) ++count;
        return count;
    };
    EXPECT_GT(drawnIn(QStringLiteral("alertButton0"), DS::destructiveColor()), 40);
    EXPECT_EQ(drawnIn(QStringLiteral("alertButton0"), DS::accent()), 0);
    EXPECT_GT(drawnIn(QStringLiteral("alertButton1"), DS::accent()), 40);
    EXPECT_EQ(drawnIn(QStringLiteral("alertButton1"), DS::destructiveColor()), 0);
}

// Files dragged over the card, not yet dropped.
TEST_F(VoicesViewScreenshot, DropTarget) {
    openVoices();
    // The drag lives until the test ends, so it is still over the card when the picture is taken.
    // Nothing is dropped, so the file need not exist.
    testing::FileDrag drag(window_, {QUrl::fromLocalFile("/tmp/take.wav")});
    const QRect card = sceneRect("buildCard");
    EXPECT_TRUE(drag.enter(card.center()));
    drag.move(card.center());
    ASSERT_TRUE(view()->card()->dropTargeted());
    const QImage image = shoot("voices-drop-target");
    EXPECT_PIXEL_NEAR(image, QPoint(card.left() + 20, card.top() + 20), over(DS::accent(), 0.06, DS::paper()));
}

TEST_F(VoicesViewScreenshot, Working) {
    openVoices();
    view()->card()->job().setBuildStep(testing::FakeBuilds::holdAt(0.42));
    const fs::path take = folders_.path() / "take.wav";
    std::ofstream(take) << "RIFF";
    dropOnCard(take);
    ASSERT_TRUE(processUntil([&] { return view()->card()->percentText() == "42%"; }));
    const QImage image = shoot("voices-working");
    const QRect bar = sceneRect("progressBar");
    // The build is held at 42%, so a tenth of the way along is filled and six tenths is still bare
    // track.
    EXPECT_PIXEL_NEAR(image, QPoint(bar.left() + bar.width() / 10, bar.top() + 1), DS::teal400().rgb() & 0xffffff);
    EXPECT_PIXEL_NEAR(image, QPoint(bar.left() + bar.width() * 6 / 10, bar.top() + 1),
                      over(DS::grey300(), 0.4, DS::paper()));
    // Ends the held build before TearDown() waits for the thread pool.
    view()->card()->cancelBuild();
}

TEST_F(VoicesViewScreenshot, Failed) {
    openVoices();
    const fs::path notes = folders_.path() / "notes.txt";
    std::ofstream(notes) << "words";
    // A text file is refused before any building, so no build step needs to be set.
    dropOnCard(notes);
    ASSERT_TRUE(processUntil([&] { return view()->card()->showsFailure(); }));
    scrollToEnd();
    shoot("voices-failed");
    EXPECT_TRUE(item("buildFailure")->isVisible());
    EXPECT_LE(sceneRect("buildFailure").bottom(), 660);
    EXPECT_TRUE(item("dropTitle")->isVisible());
}

// A finished build with its remarks under the card.
TEST_F(VoicesViewScreenshot, Built) {
    // Without other built voices, the new one is the only row after the presets.
    openVoices({});
    VoiceBuilder::Report report;
    // One source of each sort: refused with a message, used with a clipping note, and used without
    // remark.
    report.sources = {{"voicemail-2019.m4a", 0.02, {}, "Too short to use."},
                      {"birthday.mov", 95, {VoiceAudio::Note::clipped(0.05)}, std::nullopt},
                      {"memo.wav", 25, {}, std::nullopt}};
    report.speechSeconds = 120;
    report.worksWithFreeVC = false;
    view()->card()->job().setBuildStep(testing::FakeBuilds::succeed(report, voicesDirectoryURL(), 3u << 20));
    // Set before the drop, since the build takes its name from this field and a success empties
    // it.
    view()->card()->setName("Grandpa");
    const fs::path take = folders_.path() / "memo.wav";
    std::ofstream(take) << "RIFF";
    dropOnCard(take);
    ASSERT_TRUE(processUntil([&] { return view()->card()->showsSuccess(); }));
    scrollToEnd();
    shoot("voices-built");
    EXPECT_TRUE(item("readyLine")->isVisible());
    EXPECT_LE(sceneRect("readyLine").bottom(), 660);
    EXPECT_TRUE(view()->rows().last()->active());
}

// A dozen voices: the column scrolls, and a turn of the wheel brings the card into view.
TEST_F(VoicesViewScreenshot, ManyVoicesScrollToTheCard) {
    openVoices({"Grandpa", "Nana", "Uncle Joe", "Aunt May", "Dad", "Mum", "Grandpa 2", "Cousin Ann", "Old Tom"});
    // The column is interactive only when taller than the window, so this proves there is
    // something to scroll.
    ASSERT_TRUE(scroller()->property("interactive").toBool());
    scrollToEnd();
    const QRect card = sceneRect("buildCard");
    EXPECT_LE(card.bottom(), 660);
    EXPECT_GE(card.top(), 0);
    shoot("voices-many");
}

}  // namespace
}  // namespace vantorelle
