// The rendered Live screen with the engine stopped: the live demo's sheet and spotlight, the demo left on after a
// stop, scrolling at the minimum size, the voice picker, the engine choice, the input list off the main thread, the
// camera card's buttons, texts from outside shown as typed, and a computer with nothing installed. Clicks, hovers and
// keys go through QTest on the offscreen platform.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <QSignalSpy>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio/driver_installation.h"
#include "tests/practice/qt_printers.h"
#include "tests/screens/live/live_screen_support.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::findNamed;
using testing::LiveScreenTest;
using testing::processFor;
using testing::processUntil;
using testing::storedSettings;

class LiveScreenStopped : public LiveScreenTest {
protected:
    // A press of a key on the window.
    void press(Qt::Key key) {
        QTest::keyClick(window(), key);
        QCoreApplication::processEvents();
    }
    void hover(QQuickItem* target) {
        ASSERT_TRUE(target);
        testing::moveTo(window(), centreOf(target));
    }
    static QPoint centreOf(QQuickItem* target) { return testing::centreOf(target); }
    bool sheetOpen() {
        auto* sheet = window()->findChild<QObject*>(QStringLiteral("demoWarningSheet"));
        return sheet && sheet->property("opened").toBool();
    }
};

TEST_F(LiveScreenStopped, TheSheetAsksBeforeTheDemoAndRemembersWhenTold) {
    startLive(true);
    // The switch is off and inert while the engine is stopped.
    EXPECT_FALSE(item(QStringLiteral("demoSwitch"))->isEnabled());

    view().demoToggleSet(true);
    ASSERT_TRUE(processUntil([&] { return sheetOpen(); }));
    EXPECT_FALSE(engine().demoMode());
    EXPECT_FALSE(item(QStringLiteral("demoSwitch"))->property("checked").toBool());

    // Cancel changes nothing, whatever the checkbox says; the box keeps its tick while the screen lives.
    clickOn(item(QStringLiteral("dontWarnAgain")));
    EXPECT_TRUE(view().dontWarnAgain());
    clickOn(item(QStringLiteral("cancelDemo")));
    ASSERT_TRUE(processUntil([&] { return !sheetOpen(); }));
    EXPECT_FALSE(view().showDemoWarning());
    EXPECT_FALSE(engine().demoMode());
    EXPECT_FALSE(storedSettings().value(QStringLiteral("skipDemoWarning")).toBool());

    // Escape closes it like Cancel.
    view().demoToggleSet(true);
    ASSERT_TRUE(processUntil([&] { return sheetOpen(); }));
    EXPECT_TRUE(view().dontWarnAgain());
    press(Qt::Key_Escape);
    ASSERT_TRUE(processUntil([&] { return !sheetOpen(); }));
    EXPECT_FALSE(view().showDemoWarning());
    EXPECT_FALSE(engine().demoMode());

    // Start with the box ticked: the demo is asked for and settings.json remembers not to ask again.
    view().demoToggleSet(true);
    ASSERT_TRUE(processUntil([&] { return sheetOpen(); }));
    clickOn(item(QStringLiteral("startDemo")));
    ASSERT_TRUE(processUntil([&] { return !sheetOpen(); }));
    EXPECT_TRUE(engine().demoMode());
    EXPECT_TRUE(storedSettings().value(QStringLiteral("skipDemoWarning")).toBool());

    // Off, then on again: at once, no sheet.
    view().demoToggleSet(false);
    EXPECT_FALSE(engine().demoMode());
    view().demoToggleSet(true);
    processFor(100ms);
    EXPECT_FALSE(sheetOpen());
    EXPECT_TRUE(engine().demoMode());
}

// A demo confirmed after the engine stopped left the demo on (and the camera capturing) with every control that
// could end it disabled: its switch stays usable while the demo is on.
TEST_F(LiveScreenStopped, ADemoLeftOnAfterAStopCanBeTurnedOff) {
    startLive(true);
    view().demoToggleSet(true);
    ASSERT_TRUE(processUntil([&] { return sheetOpen(); }));
    clickOn(item(QStringLiteral("startDemo")));
    ASSERT_TRUE(processUntil([&] { return engine().demoMode(); }));
    ASSERT_TRUE(shows(QStringLiteral("demoCard")));
    QQuickItem* toggle = item(QStringLiteral("demoSwitch"));
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_TRUE(toggle->property("checked").toBool());

    // Below the window's edge: scroll to it as a user would, then click it.
    auto* main = item(QStringLiteral("mainColumn"));
    ASSERT_TRUE(main->property("scrolls").toBool());
    main->setProperty("contentY", main->property("contentHeight").toDouble() - main->height());
    processFor(50ms);
    clickOn(toggle);
    EXPECT_TRUE(processUntil([&] { return !engine().demoMode(); }));
    EXPECT_FALSE(toggle->property("checked").toBool());
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("demoCard"))->isVisible());
}

TEST_F(LiveScreenStopped, TheLinkSpotlightsTheRowForAMomentUnlessThePointerStays) {
    startLive(true);
    QQuickItem* link = item(QStringLiteral("demoLink"));
    // Used while stopped: only the spotlight changes, and 1.2 s later it is gone.
    clickOn(link);
    EXPECT_TRUE(view().demoSpotlight());
    EXPECT_FALSE(view().showDemoWarning());
    EXPECT_FALSE(engine().demoMode());
    EXPECT_EQ(view().demoRow().opacity, 1.0);
    // The pointer leaves before the time is up: the hover's end clears it already.
    testing::moveTo(window(), QPoint(5, 5));
    EXPECT_FALSE(view().demoSpotlight());

    // Clicked, then left alone away from the link: it stays for 1.2 s, then clears.
    QSignalSpy flags(&view(), &LiveView::flagsChanged);
    view().demoLinkTapped();
    processFor(900ms);
    EXPECT_TRUE(view().demoSpotlight());
    EXPECT_TRUE(processUntil([&] { return !view().demoSpotlight(); }, 1s));
    EXPECT_EQ(view().demoRow().opacity, 0.6);

    // With the pointer resting on the link the clearing passes it by; leaving ends it.
    hover(link);
    EXPECT_TRUE(view().demoLinkHover());
    clickOn(link);
    processFor(1500ms);
    EXPECT_TRUE(view().demoSpotlight());
    EXPECT_TRUE(item(QStringLiteral("demoLinkText"))->property("font").value<QFont>().underline());
    testing::moveTo(window(), QPoint(5, 5));
    EXPECT_FALSE(view().demoSpotlight());
    EXPECT_FALSE(view().demoLinkHover());
}

TEST_F(LiveScreenStopped, AFreshScreenStartsWithItsFlagsCleared) {
    auto& app = startLive(true);
    view().setDontWarnAgain(true);
    view().demoLinkTapped();
    view().demoToggleSet(true);
    ASSERT_TRUE(processUntil([&] { return sheetOpen(); }));
    view().cancelDemoWarning();
    QPointer<LiveView> first = liveView();
    app.contentView()->select(SidebarItem::practice);
    ASSERT_TRUE(processUntil([&] { return first.isNull(); }));
    app.contentView()->select(SidebarItem::live);
    ASSERT_TRUE(processUntil([&] { return liveView() != nullptr; }));
    // Past the first screen's clearing time: nothing of it reaches the new one.
    processFor(1300ms);
    const LiveFlags flags = view().flags();
    EXPECT_FALSE(flags.showDemoWarning);
    EXPECT_FALSE(flags.dontWarnAgain);
    EXPECT_FALSE(flags.demoLinkHover);
    EXPECT_FALSE(flags.demoSpotlight);
    EXPECT_FALSE(sheetOpen());
}

// The Activate button's dot stands 14 from its title, with no room of its own around it, and the label keeps 30 from
// the outline on either side.
TEST_F(LiveScreenStopped, TheActivateDotStandsFourteenFromItsTitle) {
    startLive(true);
    testing::settle(window());
    const auto sceneRect = [](QQuickItem* found) {
        return found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
    };
    QQuickItem* button = item(QStringLiteral("activateButton"));
    QQuickItem* dot = item(QStringLiteral("activateDot"));
    QQuickItem* title = item(QStringLiteral("activateTitle"));
    ASSERT_TRUE(button && dot && title);
    ASSERT_TRUE(dot->isVisible());
    const QRectF outline = sceneRect(button), dotBox = sceneRect(dot), titleBox = sceneRect(title);
    EXPECT_NEAR(dotBox.width(), 10, 0.01);
    EXPECT_NEAR(titleBox.left() - dotBox.right(), 14, 0.01);
    EXPECT_NEAR(dotBox.left() - outline.left(), 30, 0.01);
    EXPECT_NEAR(outline.right() - titleBox.right(), 30, 0.01);
    EXPECT_NEAR(dotBox.center().y(), titleBox.center().y(), 0.5);  // centring rounds to whole pixels
}

TEST_F(LiveScreenStopped, TheMainColumnScrollsOnlyWhenItsContentIsTaller) {
    startLive(true);
    auto* main = item(QStringLiteral("mainColumn"));
    auto* flick = item(QStringLiteral("mainColumn"), QStringLiteral("flick"));
    ASSERT_TRUE(main && flick);
    // At the minimum size the cards do not fit under the figures.
    ASSERT_TRUE(main->property("scrolls").toBool());
    EXPECT_TRUE(item(QStringLiteral("mainColumn"), QStringLiteral("scrollIndicator"))->isVisible());

    // The side column is drawn the same whatever the main column's scroll: nothing of the main column reaches it.
    const QRect side(571, 0, 429, 660);
    const QImage before = window()->grabWindow().copy(side);
    QTest::mouseMove(window(), QPoint(400, 400));
    QWheelEvent wheel(QPointF(400, 400), QPointF(400, 400), QPoint(), QPoint(0, -360), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window(), &wheel);
    ASSERT_TRUE(processUntil([&] { return main->property("contentY").toDouble() > 0; }));
    processFor(300ms);
    EXPECT_EQ(window()->grabWindow().copy(side), before);
    // The last card is reachable: its bottom is inside the window.
    QQuickItem* demoRow = item(QStringLiteral("demoRow"));
    processUntil([&] { return demoRow->mapToScene(QPointF(0, demoRow->height())).y() <= 660; });
    EXPECT_LE(demoRow->mapToScene(QPointF(0, demoRow->height())).y(), 660);

    // Taller than its content, the column neither scrolls nor shows an indicator, and the cards sit at the bottom.
    window()->resize(1000, 1100);
    ASSERT_TRUE(processUntil([&] { return !main->property("scrolls").toBool(); }));
    EXPECT_FALSE(item(QStringLiteral("mainColumn"), QStringLiteral("scrollIndicator"))->isVisible());
    EXPECT_EQ(main->property("contentY").toDouble(), 0);
    QCoreApplication::sendEvent(window(), &wheel);
    processFor(300ms);
    EXPECT_EQ(main->property("contentY").toDouble(), 0);
    EXPECT_NEAR(demoRow->mapToScene(QPointF(0, demoRow->height())).y(), 1100 - 30, 1);
}

TEST_F(LiveScreenStopped, TheVoicePickerChoosesFromTheVoiceBank) {
    startLive(true);
    VoiceRegistry& bank = engine().registry();
    bank.add({QStringLiteral("voice-1a2b3c4d"), QStringLiteral("<b>Anna</b>"),
              QStringLiteral("Built from 3 recordings"), QStringLiteral("New")});
    auto* picker = findNamed<VoiceDropdown>(window(), QStringLiteral("voiceDropdown"));
    ASSERT_TRUE(picker);
    EXPECT_EQ(textOf(item(QStringLiteral("voiceText"))), QStringLiteral("Mavik"));

    clickOn(item(QStringLiteral("voicePicker")));
    ASSERT_TRUE(processUntil([&] { return picker->open() && !shownItems(QStringLiteral("voiceRow")).isEmpty(); }));
    // Names as typed, not markup.
    QStringList shown;
    for (QQuickItem* name : shownItems(QStringLiteral("voiceName"))) {
        shown << textOf(name);
        EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
    }
    EXPECT_TRUE(shown.contains(QStringLiteral("<b>Anna</b>"))) << shown.join(QLatin1Char(',')).toStdString();

    // A voice added while the list is open appears in it.
    bank.add({QStringLiteral("voice-99999999"), QStringLiteral("Bea"), QStringLiteral("Built from 1 recording"),
              QStringLiteral("New")});
    ASSERT_TRUE(processUntil([&] { return picker->rows().size() == bank.voices().size(); }));
    QQuickItem* bea = nullptr;
    ASSERT_TRUE(processUntil([&] {
        for (QQuickItem* name : shownItems(QStringLiteral("voiceName")))
            if (textOf(name) == QStringLiteral("Bea")) bea = name;
        return bea != nullptr;
    }));

    // A choice writes activeVoice and closes the list.
    clickOn(bea);
    EXPECT_TRUE(processUntil([&] { return !picker->open(); }));
    EXPECT_EQ(storedSettings().value(QStringLiteral("activeVoice")).toString(), QStringLiteral("voice-99999999"));
    EXPECT_EQ(textOf(item(QStringLiteral("voiceText"))), QStringLiteral("Bea"));

    // A click elsewhere closes it without a choice.
    clickOn(item(QStringLiteral("voicePicker")));
    ASSERT_TRUE(processUntil([&] { return picker->open(); }));
    testing::click(window(), QPoint(700, 620));
    EXPECT_TRUE(processUntil([&] { return !picker->open(); }));
    EXPECT_EQ(engine().voice(), QStringLiteral("voice-99999999"));
    // A click on the control itself closes it too.
    clickOn(item(QStringLiteral("voicePicker")));
    ASSERT_TRUE(processUntil([&] { return picker->open(); }));
    clickOn(item(QStringLiteral("voicePicker")));
    EXPECT_TRUE(processUntil([&] { return !picker->open(); }));

    // The voice bank is the process's: leave it as it was for whatever runs next here.
    bank.remove(QStringLiteral("voice-1a2b3c4d"));
    bank.remove(QStringLiteral("voice-99999999"));
}

TEST_F(LiveScreenStopped, EngineOptionsAndInputRowsWriteTheirSettingsOnly) {
    InputDeviceList::setSource([] { return QStringList{QStringLiteral("Built-in"), QStringLiteral("USB Mic")}; });
    startLive(true);
    ASSERT_TRUE(processUntil([&] { return view().inputRows().size() == 2; }));
    // The rows are made anew whenever the list changes: look them up each time.
    const auto status = [&](int row) {
        const auto rows = shownItems(QStringLiteral("inputRow"));
        return row < rows.size() ? textOf(findNamed(rows[row], QStringLiteral("inputStatus"))) : QString();
    };
    ASSERT_EQ(shownItems(QStringLiteral("inputRow")).size(), 2);
    EXPECT_EQ(status(0), QStringLiteral("Selected"));
    EXPECT_EQ(status(1), QStringLiteral("Available"));

    clickOn(shownItems(QStringLiteral("inputRow"))[1]);
    EXPECT_EQ(storedSettings().value(QStringLiteral("inputDevice")).toString(), QStringLiteral("USB Mic"));
    ASSERT_TRUE(processUntil([&] { return status(1) == QStringLiteral("Selected"); }));
    EXPECT_EQ(status(0), QStringLiteral("Available"));
    EXPECT_EQ(engine().state(), EngineState::stopped);

    clickOn(item(QStringLiteral("engineOption1")));
    EXPECT_EQ(storedSettings().value(QStringLiteral("engineKind")).toString(), QStringLiteral("freevc"));
    EXPECT_TRUE(view().engineOptions().value(1).toMap().value(QStringLiteral("marked")).toBool());
    clickOn(item(QStringLiteral("engineOption0")));
    EXPECT_EQ(storedSettings().value(QStringLiteral("engineKind")).toString(), QStringLiteral("native"));
    EXPECT_EQ(engine().state(), EngineState::stopped);
}

TEST_F(LiveScreenStopped, TheInputListIsReadOffTheMainThread) {
    // A sound server that stalls: the first read waits until the test lets it go.
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    std::atomic<bool> plugged{false};
    InputDeviceList::setSource([&] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return release; });
        QStringList names{QStringLiteral("Built-in")};
        if (plugged) names << QStringLiteral("USB Mic");
        return names;
    });
    startLive(true);
    // The screen drew and answers while the read hangs.
    clickOn(item(QStringLiteral("engineOption1")));
    EXPECT_EQ(engine().kindRaw(), QStringLiteral("freevc"));
    EXPECT_TRUE(view().inputRows().isEmpty());

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    wake.notify_all();
    ASSERT_TRUE(processUntil([&] { return view().inputRows().size() == 1; }, 2s));
    // A microphone plugged in shows within a second.
    QSignalSpy rowsChanged(&view(), &LiveView::inputRowsChanged);
    plugged = true;
    ASSERT_TRUE(processUntil([&] { return view().inputRows().size() == 2; }, 1500ms));
    // Published when it differs, not at every read.
    processFor(2500ms);
    EXPECT_EQ(rowsChanged.count(), 1);
    QStringList names;
    ASSERT_TRUE(processUntil([&] {
        names.clear();
        for (QQuickItem* row : shownItems(QStringLiteral("inputName"))) names << textOf(row);
        return names.size() == 2;
    }));
    EXPECT_EQ(names, (QStringList{QStringLiteral("Built-in"), QStringLiteral("USB Mic")}));
}

TEST_F(LiveScreenStopped, TheCameraCardsButtonsSetUpTheDeviceAndRetry) {
    startLive(true);
    // The request made at launch waits for an answer, and no prompt came unasked.
    ASSERT_TRUE(
        processUntil([&] { return engine().camera().status() == CameraSyncController::Status::awaitingApproval; }));
    EXPECT_TRUE(prompts.empty());
    ASSERT_TRUE(shows(QStringLiteral("cameraButton")));
    clickOn(item(QStringLiteral("cameraButton")));
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].program, QStringLiteral("pkexec"));
    // The prompt dismissed: the card says what to type instead, with Retry.
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == CameraSyncController::Status::failed; }));
    processFor(50ms);
    EXPECT_EQ(engine().camera().failureText(), CameraSyncController::setupNotDoneText());
    EXPECT_EQ(textOf(item(QStringLiteral("cameraCard"), QStringLiteral("cardStatus"))),
              QStringLiteral("The camera device was not set up. Run this in a terminal, then press Retry:"));
    // The command on a line of its own, whole and selectable, and copied in one click.
    QQuickItem* command = item(QStringLiteral("cameraCard"), QStringLiteral("cardCommand"));
    ASSERT_TRUE(command && command->isVisible());
    EXPECT_EQ(command->property("text").toString(), QStringLiteral("sudo '/usr/bin/env'"));
    EXPECT_TRUE(command->property("selectByMouse").toBool());
    EXPECT_EQ(command->property("lineCount").toInt(), 1) << "the command wrapped";
    QGuiApplication::clipboard()->clear();
    auto* main = item(QStringLiteral("mainColumn"));
    main->setProperty("contentY", std::max(0.0, main->property("contentHeight").toDouble() - main->height()));
    processFor(50ms);
    clickOn(item(QStringLiteral("cameraCard"), QStringLiteral("cardCopyCommand")));
    EXPECT_TRUE(
        processUntil([&] { return QGuiApplication::clipboard()->text() == QStringLiteral("sudo '/usr/bin/env'"); }, 2s))
        << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(opened.empty()) << "no page of another system is handed to the desktop";

    // A failure with markup in its text: shown as typed, with Retry, which asks again.
    activator->fail({"Vantorelle", kExtensionCouldNotStart, "the camera extension could not start: <b>gone</b>"});
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == CameraSyncController::Status::failed; }));
    processFor(50ms);
    QQuickItem* status = item(QStringLiteral("cameraCard"), QStringLiteral("cardStatus"));
    EXPECT_EQ(textOf(status), QStringLiteral("[Vantorelle 11] the camera extension could not start: <b>gone</b>"));
    EXPECT_EQ(status->property("textFormat").toInt(), Qt::PlainText);
    // Retry asks again, and while no device exists it offers the set-up again.
    const int requests = activator->requestCount();
    clickOn(item(QStringLiteral("cameraButton")));
    EXPECT_EQ(activator->requestCount(), requests + 1);
    EXPECT_EQ(prompts.size(), 2u);
    // Dismissed again: the card says so again.
    ASSERT_TRUE(
        processUntil([&] { return engine().camera().failureText() == CameraSyncController::setupNotDoneText(); }));
}

TEST_F(LiveScreenStopped, TextsFromOutsideShowAsTypedAndALongLogStaysUsable) {
    InputDeviceList::setSource([] { return QStringList{QStringLiteral("<h1>Studio</h1> & <i>mic</i>")}; });
    startLive(true);
    ASSERT_TRUE(processUntil([&] { return view().inputRows().size() == 1; }));
    QQuickItem* device = item(QStringLiteral("inputName"));
    ASSERT_TRUE(processUntil([&] { return textOf(device) == QStringLiteral("<h1>Studio</h1> & <i>mic</i>"); }));
    EXPECT_EQ(device->property("textFormat").toInt(), Qt::PlainText);

    // The log at its full 6000 characters, markup and one very long line among them.
    engine().appendLog(QStringLiteral("<b>bold</b> <a href='x'>link</a>\n") + QString(7000, QLatin1Char('x')));
    ASSERT_EQ(engine().log().size(), 6000);
    clickOn(item(QStringLiteral("logDisclosure")));
    ASSERT_TRUE(shows(QStringLiteral("logView")));
    QQuickItem* log = item(QStringLiteral("logText"));
    EXPECT_EQ(textOf(log), engine().log());
    EXPECT_EQ(log->property("textFormat").toInt(), Qt::PlainText);
    // It scrolls inside its 100 points, by hand only.
    QQuickItem* logView = item(QStringLiteral("logView"));
    EXPECT_EQ(logView->height(), 100);
    EXPECT_TRUE(logView->property("scrolls").toBool());
    EXPECT_EQ(logView->property("contentY").toDouble(), 0);
    engine().appendLog(QStringLiteral("one more line\n"));
    processFor(50ms);
    EXPECT_EQ(logView->property("contentY").toDouble(), 0);
    // The screen still answers.
    clickOn(item(QStringLiteral("engineOption1")));
    EXPECT_EQ(engine().kindRaw(), QStringLiteral("freevc"));
}

// No virtual microphone, no sound server, no camera extension, no weights, no voices.
class NothingInstalled : public LiveScreenStopped {
protected:
    testing::ScopedEnv server_{"PULSE_SERVER", (runtime_.path() / "no-server").string()};
    testing::TempDir resources_;
    testing::ScopedEnv bundle_{"VANTORELLE_RESOURCES", resources_.path().string()};
};

TEST_F(NothingInstalled, EveryControlDoesWhatItSaysAndNothingBreaks) {
    auto& app = startLive(false);
    app.contentView()->later();
    processFor(1500ms);
    EXPECT_EQ(view().microphoneCard().status, QStringLiteral("Not installed — click to add it"));
    EXPECT_FALSE(item(QStringLiteral("activateButton"))->isEnabled());
    clickOn(item(QStringLiteral("activateButton")));
    EXPECT_EQ(engine().state(), EngineState::stopped);
    EXPECT_TRUE(view().inputRows().isEmpty());
    EXPECT_EQ(view().listenerRows(), QStringList());

    // The picker reads the stored identifier over an empty list.
    EXPECT_EQ(textOf(item(QStringLiteral("voiceText"))), QStringLiteral("Mavik"));
    auto* picker = findNamed<VoiceDropdown>(window(), QStringLiteral("voiceDropdown"));
    clickOn(item(QStringLiteral("voicePicker")));
    ASSERT_TRUE(processUntil([&] { return picker->open(); }));
    EXPECT_TRUE(picker->rows().isEmpty());
    press(Qt::Key_Escape);
    EXPECT_TRUE(processUntil([&] { return !picker->open(); }));

    // The card installs nothing it cannot: without resources there is no definition to copy, and it says so.
    clickOn(item(QStringLiteral("microphoneCard")));
    finishDriverActions();
    processFor(1200ms);
    EXPECT_FALSE(driverInstalled());
    EXPECT_FALSE(engine().driverLoaded());
    EXPECT_TRUE(view().message().contains(QStringLiteral("Vantorelle.driver, was not found")))
        << view().message().toStdString();
    EXPECT_TRUE(view().message().contains(QString::fromStdString(resources_.path().string())));
    shoot(*window(), "live-definition-missing");

    // Installed, with no sound server to load it into: the card says that.
    std::filesystem::create_directories(installedDriverPath().parent_path());
    std::ofstream(installedDriverPath()) << "# an installed definition\n";
    EXPECT_TRUE(processUntil(
        [&] { return view().microphoneCard().status == QStringLiteral("Installed · no sound server is running"); }));
    EXPECT_TRUE(view().message().isEmpty()) << "the install's problem went with it";
    shoot(*window(), "live-no-sound-server");
    std::filesystem::remove(installedDriverPath());

    // The rest of the screen still works.
    clickOn(item(QStringLiteral("demoLink")));
    EXPECT_TRUE(view().demoSpotlight());
    clickOn(item(QStringLiteral("engineOption1")));
    EXPECT_EQ(engine().kindRaw(), QStringLiteral("freevc"));
    clickOn(item(QStringLiteral("logDisclosure")));
    ASSERT_TRUE(shows(QStringLiteral("logView")));
    // Its one line is what the failed install said.
    EXPECT_TRUE(textOf(item(QStringLiteral("logText"))).startsWith(QStringLiteral("The microphone's definition")));
}

}  // namespace
}  // namespace vantorelle
