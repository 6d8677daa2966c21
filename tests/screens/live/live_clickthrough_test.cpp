// A user's way through the rendered Live screen on the test sound server: Activate, the figures moving with a tone on
// the test microphone, a call app (parecord) listening to the virtual microphone, another microphone chosen while
// live, Deactivate; the live demo and its warning; the virtual microphone's card installing, loading and updating;
// Activate without weights. The converter is the pass-through one unless a test says otherwise.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <fstream>

#include "tests/camera/fake_camera_bus.h"
#include "tests/practice/qt_printers.h"
#include "tests/screens/live/live_screen_support.h"
#include "tests/support/synthetic_camera.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::findNamed;
using testing::MicrophoneFeed;
using testing::processFor;
using testing::processUntil;
using testing::storedSettings;

// The whole number in a percentage text ("45%"), or -1.
int percent(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^(\\d+)%$"));
    const auto match = form.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

class LiveViewClickThrough : public testing::LiveSoundTest {
protected:
    QString figure(const char* name) { return textOf(item(QString::fromLatin1(name), QStringLiteral("figureValue"))); }
    QString cardText(const char* card, const char* part) {
        return textOf(item(QString::fromLatin1(card), QString::fromLatin1(part)));
    }
    bool sheetOpen() {
        auto* sheet = window()->findChild<QObject*>(QStringLiteral("demoWarningSheet"));
        return sheet && sheet->property("opened").toBool();
    }
    // The live-demo switch sits below the window's edge at the minimum size: scroll the main column to it first.
    void clickDemoSwitch() {
        auto* main = item(QStringLiteral("mainColumn"));
        main->setProperty("contentY", std::max(0.0, main->property("contentHeight").toDouble() - main->height()));
        processFor(50ms);
        clickOn(item(QStringLiteral("demoSwitch")));
    }
};

TEST_F(LiveViewClickThrough, ActivateListenSwitchTheMicrophoneAndDeactivate) {
    MicrophoneFeed feed(tone(0.05f), microphonePipe_);
    ASSERT_TRUE(feed.open()) << "no test microphone";
    startLive(false);
    EXPECT_EQ(textOf(item(QStringLiteral("headline"))), QStringLiteral("Ready when you are."));
    EXPECT_EQ(figure("latencyFigure"), QStringLiteral("—"));

    // Every title the button shows on the way.
    QStringList titles;
    QObject::connect(&view(), &LiveView::changed, [&] {
        const QString title = textOf(item(QStringLiteral("activateTitle")));
        if (titles.isEmpty() || titles.last() != title) titles << title;
    });
    goLive();
    ASSERT_TRUE(processUntil([&] { return textOf(item(QStringLiteral("headline"))) == "You are speaking."; }));
    EXPECT_TRUE(titles.contains(QStringLiteral("Warming up…"))) << titles.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(textOf(item(QStringLiteral("activateTitle"))), QStringLiteral("Deactivate"));
    EXPECT_TRUE(item(QStringLiteral("activateDot"))->property("active").toBool());

    // A latency in ms, and a signal that follows the tone: six times its peak.
    ASSERT_TRUE(processUntil([&] { return figure("latencyFigure").endsWith(QStringLiteral(" ms")); }));
    EXPECT_EQ(figure("latencyFigure"), QString::number(*engine().latencyMs()) + QStringLiteral(" ms"));
    EXPECT_TRUE(processUntil([&] { return std::abs(percent(figure("signalFigure")) - 30) <= 4; }, 5s))
        << figure("signalFigure").toStdString();
    feed.play(tone(0.1f));
    EXPECT_TRUE(processUntil([&] { return std::abs(percent(figure("signalFigure")) - 60) <= 6; }, 5s))
        << figure("signalFigure").toStdString();
    // The meter's bars rise with it, each by its own factor from its own height (bar 8's factor is 1).
    std::vector<QQuickItem*> bars;
    for (QQuickItem* child : item(QStringLiteral("meter"))->childItems())
        if (child->property("barScale").isValid()) bars.push_back(child);
    ASSERT_EQ(bars.size(), 18u);
    EXPECT_EQ(bars[1]->height(), 17);
    EXPECT_EQ(bars[5]->height(), 15);
    EXPECT_TRUE(processUntil([&] { return std::abs(bars[8]->property("barScale").toDouble() - 0.6) < 0.08; }))
        << bars[8]->property("barScale").toDouble();
    EXPECT_EQ(cardText("microphoneCard", "cardStatus"), QStringLiteral("Installed · live"));
    EXPECT_EQ(cardText("microphoneCard", "badgeText"), QStringLiteral("LIVE"));
    EXPECT_EQ(textOf(item(QStringLiteral("noListenerRow"), QStringLiteral("listenerHint"))),
              QStringLiteral("Select Vantorelle in your call app"));

    // While live the voice picker and the engine options take no clicks.
    clickOn(item(QStringLiteral("voicePicker")));
    clickOn(item(QStringLiteral("engineOption1")));
    processFor(100ms);
    EXPECT_FALSE(findNamed<VoiceDropdown>(window(), QStringLiteral("voiceDropdown"))->open());
    EXPECT_EQ(item(QStringLiteral("voicePicker"))->opacity(), 0.55);
    EXPECT_EQ(engine().kindRaw(), QStringLiteral("native"));

    // A call app starts recording from the virtual microphone.
    testing::Recorder callApp(virtualMicrophoneSource(), "Call <b>App</b>");
    ASSERT_TRUE(processUntil(
        [&] { return cardText("microphoneCard", "cardStatus") == QStringLiteral("Installed · an app is listening"); },
        8s));
    EXPECT_EQ(textOf(item(QStringLiteral("listenerRow"), QStringLiteral("listenerName"))),
              QStringLiteral("Call <b>App</b>"));
    EXPECT_EQ(item(QStringLiteral("listenerRow"), QStringLiteral("listenerName"))->property("textFormat").toInt(),
              Qt::PlainText);
    EXPECT_EQ(item(QStringLiteral("microphoneCard"), QStringLiteral("cardSymbol"))->property("name").toString(),
              QStringLiteral("mic.fill"));
    EXPECT_TRUE(item(QStringLiteral("microphoneCard"), QStringLiteral("cardIcon"))->property("active").toBool());

    // Another microphone, chosen while live: the audio moves to it at once.
    testing::ScopedInput second("vantorelle_live_second", "Second Microphone");
    ASSERT_TRUE(second.loaded());
    QQuickItem* row = nullptr;
    ASSERT_TRUE(processUntil(
        [&] {
            for (QQuickItem* name : shownItems(QStringLiteral("inputName")))
                if (textOf(name) == QStringLiteral("Second Microphone")) row = name;
            return row != nullptr;
        },
        3s));
    clickOn(row);
    ASSERT_TRUE(
        processUntil([&] { return textOf(item(QStringLiteral("messageLine"))).startsWith("Now listening on"); }));
    EXPECT_EQ(textOf(item(QStringLiteral("messageLine"))), QStringLiteral("Now listening on Second Microphone"));
    EXPECT_EQ(engine().state(), EngineState::live);

    clickOn(item(QStringLiteral("activateButton")));
    ASSERT_TRUE(processUntil([&] { return textOf(item(QStringLiteral("headline"))) == "Ready when you are."; }));
    EXPECT_EQ(figure("latencyFigure"), QStringLiteral("—"));
    EXPECT_EQ(figure("signalFigure"), QStringLiteral("—"));
    EXPECT_EQ(textOf(item(QStringLiteral("activateTitle"))), QStringLiteral("Activate"));
    // The last real-time factor stays after the stop.
    EXPECT_TRUE(textOf(item(QStringLiteral("rtfLine"))).startsWith(QStringLiteral("rtf ")));
}

TEST_F(LiveViewClickThrough, TheDemoSwitchAsksFirstThenRemembers) {
    MicrophoneFeed feed(tone(0.05f), microphonePipe_);
    startLive(false);
    goLive();

    clickDemoSwitch();
    ASSERT_TRUE(processUntil([&] { return sheetOpen(); }));
    EXPECT_FALSE(engine().demoMode());
    EXPECT_FALSE(item(QStringLiteral("demoSwitch"))->property("checked").toBool());
    // The first bullet names the measured latency.
    ASSERT_TRUE(engine().latencyMs().has_value());
    EXPECT_EQ(textOf(item(QStringLiteral("bulletText"))).section(QLatin1Char('.'), 0, 0),
              QStringLiteral("Conversion takes about ") + QString::number(*engine().latencyMs()) + " ms");
    clickOn(item(QStringLiteral("cancelDemo")));
    ASSERT_TRUE(processUntil([&] { return !sheetOpen(); }));
    EXPECT_FALSE(engine().demoMode());

    clickDemoSwitch();
    ASSERT_TRUE(processUntil([&] { return sheetOpen(); }));
    clickOn(item(QStringLiteral("dontWarnAgain")));
    clickOn(item(QStringLiteral("startDemo")));
    ASSERT_TRUE(processUntil([&] { return engine().demoMode(); })) << engine().log().toStdString();
    EXPECT_TRUE(storedSettings().value(QStringLiteral("skipDemoWarning")).toBool());
    EXPECT_EQ(view().demoRow().status, QStringLiteral("Playing what callers hear"));
    EXPECT_TRUE(item(QStringLiteral("demoCard"))->isVisible());
    EXPECT_EQ(textOf(item(QStringLiteral("demoLinkText"))), QStringLiteral("Live demo is on — click to turn it off"));

    // Off and on again: no second question.
    clickDemoSwitch();
    ASSERT_TRUE(processUntil([&] { return !engine().demoMode(); }));
    clickDemoSwitch();
    ASSERT_TRUE(processUntil([&] { return engine().demoMode(); }));
    EXPECT_FALSE(sheetOpen());

    // The side column's link turns it off while live, and spotlights the row.
    clickOn(item(QStringLiteral("demoLink")));
    EXPECT_TRUE(processUntil([&] { return !engine().demoMode(); }));
    EXPECT_TRUE(view().demoSpotlight());

    // Deactivate ends the demo and takes the card away.
    clickOn(item(QStringLiteral("demoLink")));
    ASSERT_TRUE(processUntil([&] { return engine().demoMode(); }));
    engine().stop();
    processFor(50ms);
    EXPECT_FALSE(item(QStringLiteral("demoCard"))->isVisible());
}

// A demo confirmed after the engine stopped behind the sheet: the engine keeps demoMode on, so its poll keeps the
// real camera capturing with conversion off. The switch stays usable while the demo is on, and turning it off lets
// the capture stop.
TEST_F(LiveViewClickThrough, ADemoConfirmedAfterTheEngineStoppedCanStillBeEnded) {
    MicrophoneFeed feed(tone(0.05f), microphonePipe_);
    testing::FakeCameraBus bus(testing::FakeCameraBus::virtualCamera());
    setCaptureSourceFactory([] { return std::make_unique<testing::SyntheticCamera>(); });
    activator->setAutoFinish(ExtensionActivationDelegate::kCompleted);
    startLive(false);
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == CameraSyncController::Status::installed; }));
    goLive();

    clickDemoSwitch();
    ASSERT_TRUE(processUntil([&] { return sheetOpen(); }));
    engine().stop();  // from the menu-bar widget, say
    clickOn(item(QStringLiteral("startDemo")));
    ASSERT_TRUE(processUntil([&] { return engine().demoMode(); }));
    EXPECT_EQ(engine().state(), EngineState::stopped);
    // The poll keeps the camera running for the demo.
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == CameraSyncController::Status::syncing; }, 3s));
    EXPECT_TRUE(item(QStringLiteral("demoSwitch"))->isEnabled());

    clickDemoSwitch();
    ASSERT_TRUE(processUntil([&] { return !engine().demoMode(); }));
    EXPECT_TRUE(
        processUntil([&] { return engine().camera().status() == CameraSyncController::Status::installed; }, 3s));
    EXPECT_FALSE(item(QStringLiteral("demoSwitch"))->isEnabled());
}

TEST_F(LiveViewClickThrough, TheMicrophoneCardInstallsLoadsAndUpdates) {
    // Missing altogether: a click anywhere on the card installs it.
    testing::unloadVirtualMicrophone();
    std::filesystem::remove(installedDriverPath());
    ASSERT_TRUE(eventually([] { return !testing::virtualMicrophoneReady(); }));
    auto& app = startLive(false);
    app.contentView()->later();
    const auto status = [&] { return cardText("microphoneCard", "cardStatus"); };
    ASSERT_TRUE(processUntil([&] { return status() == QStringLiteral("Not installed — click to add it"); }));
    EXPECT_EQ(cardText("microphoneCard", "badgeText"), QStringLiteral("INSTALL"));
    clickOn(item(QStringLiteral("microphoneCard"), QStringLiteral("cardTitle")));
    ASSERT_TRUE(processUntil([&] { return status() == QStringLiteral("Installed · idle until you start"); }, 8s));
    EXPECT_EQ(cardText("microphoneCard", "badgeText"), QStringLiteral("READY"));
    EXPECT_TRUE(item(QStringLiteral("activateButton"))->isEnabled());

    // Taken out of the sound server: the card loads it again.
    testing::unloadVirtualMicrophone();
    ASSERT_TRUE(processUntil([&] {
        return status() == QStringLiteral("Installed, but the sound server didn't load it — click to load it");
    }));
    EXPECT_EQ(cardText("microphoneCard", "badgeText"), QStringLiteral("LOAD"));
    EXPECT_FALSE(item(QStringLiteral("activateButton"))->isEnabled());
    clickOn(item(QStringLiteral("microphoneCard")));
    ASSERT_TRUE(processUntil([&] { return status() == QStringLiteral("Installed · idle until you start"); }, 8s));

    // An older definition: Update replaces it; a click beside the button does nothing.
    std::ofstream(installedDriverPath(), std::ios::app) << "# an older copy\n";
    ASSERT_TRUE(processUntil([&] { return status() == QStringLiteral("An update is available for the microphone"); }));
    EXPECT_TRUE(item(QStringLiteral("updateButton"))->isVisible());
    EXPECT_FALSE(item(QStringLiteral("microphoneBadge"))->isVisible());
    clickOn(item(QStringLiteral("microphoneCard"), QStringLiteral("cardTitle")));
    finishDriverActions();
    processFor(1500ms);
    EXPECT_TRUE(driverNeedsUpdate());
    clickOn(item(QStringLiteral("updateButton")));
    ASSERT_TRUE(processUntil([&] { return status() == QStringLiteral("Installed · idle until you start"); }, 8s));
    EXPECT_FALSE(driverNeedsUpdate());
    EXPECT_TRUE(testing::virtualMicrophoneReady());
}

TEST_F(LiveViewClickThrough, ActivateWithoutWeightsShowsTheEnginesError) {
    activateWithoutWeights();
    EXPECT_EQ(engine().state(), EngineState::stopped);
    ASSERT_TRUE(processUntil([&] { return textOf(item(QStringLiteral("messageLine"))) == *engine().lastError(); }));
    EXPECT_TRUE(engine().lastError()->startsWith(QStringLiteral("Couldn't load the voice engine: ")));
    EXPECT_EQ(item(QStringLiteral("messageLine"))->property("color").value<QColor>(), DS::teal800());
    EXPECT_EQ(textOf(item(QStringLiteral("activateTitle"))), QStringLiteral("Activate"));
    EXPECT_EQ(textOf(item(QStringLiteral("headline"))), QStringLiteral("Ready when you are."));
}

}  // namespace
}  // namespace vantorelle
