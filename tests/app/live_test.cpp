// The shell against the test sound server: installing the virtual microphone from the alert, the tray icon through a
// whole start and stop, the widget while converting, and Quit while live. The virtual microphone is installed into a
// private configuration folder; the pipe microphone is fed; parecord plays the call app.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTimer>
#include <cstdio>
#include <string>

#include "app/menu_bar_extra.h"
#include "app/menu_widget.h"
#include "tests/app/screenshot_support.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/sound_server.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using State = AccountSession::State;
using testing::findNamed;
using testing::processUntil;

// How many playback and recording streams of this process the sound server holds.
int streamsOfThisProcess() {
    int count = 0;
    const std::string ours = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    for (const char* kind : {"sink-inputs", "source-outputs"}) {
        FILE* out = popen((std::string("pactl list ") + kind).c_str(), "r");
        if (!out) continue;
        char line[512];
        while (fgets(line, sizeof line, out))
            if (std::string(line).find(ours) != std::string::npos) ++count;
        pclose(out);
    }
    return count;
}

class LiveShellTest : public testing::ScreenshotTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SOUND_SERVER();
        // The virtual microphone loaded in the server and its definition in this test's folder.
        ASSERT_TRUE(testing::virtualMicrophoneLoaded());
        if (!driverInstalled()) {
            std::filesystem::create_directories(installedDriverPath().parent_path());
            std::filesystem::copy_file(*shippedDriverPath(), installedDriverPath());
        }
    }

    static std::string virtualMicrophoneSource() {
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.uid == kDriverDeviceUID) return d.sourceName;
        return {};
    }

    // Starts the engine of `app` on the pass-through converter and waits until it converts.
    void goLive(VantorelleApp& app) {
        ASSERT_TRUE(processUntil([&] { return app.engine().driverLoaded(); }));
        app.engine().start();
        ASSERT_TRUE(processUntil([&] { return app.engine().state() == EngineState::live; }, 10s))
            << app.engine().lastError().value_or(QString()).toStdString();
    }

    testing::MicrophoneFeed feed_{std::vector<float>(16000 * 30, 0.1f)};
};

TEST_F(LiveShellTest, InstallFromTheAlertLoadsTheVirtualMicrophone) {
    // Start from a server and a folder without it.
    testing::unloadVirtualMicrophone();
    std::filesystem::remove(installedDriverPath());
    ASSERT_TRUE(testing::eventually([] { return !testing::virtualMicrophoneReady(); }));

    auto& app = startApp(State::loggedIn, false);
    QQuickItem* install = nullptr;
    ASSERT_TRUE(processUntil([&] {
        return (install = findNamed(app.mainWindow(), QStringLiteral("alertButton0"))) != nullptr &&
               install->isVisible();
    }));
    testing::click(app.mainWindow(), testing::centreOf(install));
    EXPECT_FALSE(app.contentView()->showInstallPrompt());
    EXPECT_TRUE(testing::eventually(testing::virtualMicrophoneReady));
    EXPECT_TRUE(driverInstalled());
    EXPECT_TRUE(processUntil([&] { return app.engine().driverInstalled() && app.engine().driverLoaded(); }));
}

TEST_F(LiveShellTest, TheTrayIconFollowsTheEngineThroughAStartAndAStop) {
    auto& app = startApp(State::loggedIn, true);
    MenuBarExtra extra(app.engine());
    // Each state the engine passes through, and the icon shown in it.
    QStringList states{QStringLiteral("0")};
    QStringList seen{extra.iconName()};
    QObject::connect(&app.engine(), &EngineController::changed, [&] {
        const QString state = QString::number(static_cast<int>(app.engine().state()));
        if (states.isEmpty() || states.last() != state) {
            states.append(state);
            seen.append(extra.iconName());
        }
    });
    goLive(app);
    EXPECT_EQ(extra.iconName(), QStringLiteral("waveform"));
    EXPECT_EQ(extra.toggleAction()->text(), QStringLiteral("Deactivate"));
    app.engine().stop();
    processUntil([] { return false; }, 100ms);
    EXPECT_EQ(extra.iconName(), QStringLiteral("waveform.slash"));
    // stopped, loading, live, stopped: the icon only shows the waveform while live.
    EXPECT_EQ(states,
              (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("0")}));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("waveform.slash"), QStringLiteral("waveform.slash"),
                                 QStringLiteral("waveform"), QStringLiteral("waveform.slash")}));
}

TEST_F(LiveShellTest, TheWidgetWhileConverting) {
    auto& app = startApp(State::loggedIn, true);
    goLive(app);
    app.toggleWidget();
    QQuickWindow* widget = app.widgetWindow();
    ASSERT_TRUE(widget && QTest::qWaitForWindowExposed(widget));
    ASSERT_TRUE(processUntil([&] { return app.engine().latencyMs().has_value(); }));
    EXPECT_EQ(app.menuWidget()->stateText(), QStringLiteral("Converting"));
    EXPECT_EQ(app.menuWidget()->latencyText(), QString::number(*app.engine().latencyMs()) + QStringLiteral(" ms"));
    EXPECT_EQ(app.menuWidget()->listenerRows().value(0).toMap().value(QStringLiteral("value")).toString(),
              QStringLiteral("No app yet — pick Vantorelle"));
    EXPECT_TRUE(findNamed(widget, QStringLiteral("stateDot"))->property("active").toBool());
    const QImage live = shoot(*widget, "widget-live");
    // The button is filled while live.
    const auto* button = findNamed(widget, QStringLiteral("activateButton"));
    const QPoint inside = button->mapToScene(QPointF(6, 6)).toPoint();
    EXPECT_TRUE(close(pixel(live, inside.x(), inside.y()), DS::teal50().rgb() & 0xffffff));

    // A call app whose name is markup: shown as typed.
    testing::Recorder callApp(virtualMicrophoneSource(), "<b>Zoom</b>");
    ASSERT_TRUE(
        processUntil([&] { return app.engine().listeners() == QStringList{QStringLiteral("<b>Zoom</b>")}; }, 8s));
    processUntil([] { return false; }, 100ms);
    auto* row = findNamed(widget, QStringLiteral("listenerRow"));
    ASSERT_TRUE(row);
    auto* label = findNamed(row, QStringLiteral("infoLabel"));
    EXPECT_EQ(label->property("text").toString(), QStringLiteral("<b>Zoom</b>"));
    EXPECT_EQ(label->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(findNamed(row, QStringLiteral("infoValue"))->property("text").toString(), QStringLiteral("Listening ✓"));
    shoot(*widget, "widget-listeners");
    app.engine().stop();
}

TEST_F(LiveShellTest, QuitWhileLiveStopsTheEngineAndEndsTheLoop) {
    auto& app = startApp(State::loggedIn, true);
    goLive(app);
    ASSERT_GT(streamsOfThisProcess(), 0) << "live, yet no stream of ours on the server";
    app.toggleWidget();
    ASSERT_TRUE(app.widgetWindow() && QTest::qWaitForWindowExposed(app.widgetWindow()));
    QTimer::singleShot(0, [&] {
        testing::click(app.widgetWindow(),
                       testing::centreOf(findNamed(app.widgetWindow(), QStringLiteral("quitButton"))));
    });
    QTimer::singleShot(8000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "Quit did not end the main loop";
    EXPECT_EQ(app.engine().state(), EngineState::stopped);
    EXPECT_TRUE(testing::eventually([] { return streamsOfThisProcess() == 0; }, 3s)) << "streams of ours outlived Quit";
}

}  // namespace
}  // namespace vantorelle
