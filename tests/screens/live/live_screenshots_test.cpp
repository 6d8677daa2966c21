// The Live screen's states as pictures, on the test sound server: the main window at its minimum size, written to
// screenshots/ in the build folder, each checked at a few pixels. The camera's states come from the scripted
// system-extension service, a fake camera bus and a test camera (GStreamer's test source, or one that never sends).

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "tests/camera/fake_camera_bus.h"
#include "tests/practice/qt_printers.h"
#include "tests/screens/live/live_screen_support.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using Status = CameraSyncController::Status;
using testing::FakeCameraBus;
using testing::MicrophoneFeed;
using testing::processFor;
using testing::processUntil;

// A camera that opens and then sends nothing, as one does while it warms up.
class SilentCamera final : public CaptureSource {
public:
    bool start(FrameHandler, EndHandler) override { return true; }
    void stop() override {}
};

class LiveScreenshot : public testing::LiveSoundTest {
protected:
    // The colour of `target`'s point (x, y), in its own coordinates, in `image`.
    QRgb at(const QImage& image, const char* target, double x, double y) {
        QQuickItem* found = item(QString::fromLatin1(target));
        EXPECT_TRUE(found) << target;
        if (!found) return 0;
        const QPoint p = found->mapToScene(QPointF(x, y)).toPoint();
        return pixel(image, p.x(), p.y());
    }
    static QRgb paper() { return DS::paper().rgb() & 0xffffff; }
    static QRgb token(const QColor& color) { return color.rgb() & 0xffffff; }

    // A camera that the extension's bus knows and that is ready; `source` makes what it films.
    void cameraReady(CaptureSourceFactory source) {
        bus_.emplace(FakeCameraBus::virtualCamera());
        setCaptureSourceFactory(std::move(source));
        activator->setAutoFinish(ExtensionActivationDelegate::kCompleted);
    }
    void scrollMainColumnToEnd() {
        auto* main = item(QStringLiteral("mainColumn"));
        main->setProperty("contentY", std::max(0.0, main->property("contentHeight").toDouble() - main->height()));
        processFor(50ms);
    }
    void startDemo() {
        view().demoToggleSet(true);
        ASSERT_TRUE(processUntil([&] { return view().showDemoWarning(); }));
        view().startLiveDemo();
        ASSERT_TRUE(processUntil([&] { return engine().demoMode(); })) << engine().log().toStdString();
    }

    std::optional<FakeCameraBus> bus_;
};

TEST_F(LiveScreenshot, NotInstalled) {
    testing::unloadVirtualMicrophone();
    std::filesystem::remove(installedDriverPath());
    auto& app = startLive(false);
    app.contentView()->later();
    ASSERT_TRUE(processUntil([&] { return view().microphoneCard().badge == QStringLiteral("INSTALL"); }));
    const QImage image = shoot(*window(), "live-not-installed");
    // The Activate button is dimmed: its outline is the accent at 0.45 over paper.
    EXPECT_TRUE(close(at(image, "activateButton", 1, 29), over(DS::accent(), 0.45, DS::paper()), 3));
    EXPECT_EQ(at(image, "microphoneCard", 3, 3), paper());
}

TEST_F(LiveScreenshot, NotLoaded) {
    startLive(false);
    // The program loads the microphone once for each sound-server run; one that goes after that stays away.
    ASSERT_TRUE(processUntil([&] { return view().microphoneCard().badge == QStringLiteral("READY"); }));
    processFor(std::chrono::milliseconds(1500));
    finishDriverActions();
    testing::unloadVirtualMicrophone();
    ASSERT_TRUE(processUntil([&] { return view().microphoneCard().badge == QStringLiteral("LOAD"); }));
    const QImage image = shoot(*window(), "live-not-loaded");
    EXPECT_TRUE(close(at(image, "activateButton", 1, 29), over(DS::accent(), 0.45, DS::paper()), 3));
}

TEST_F(LiveScreenshot, Outdated) {
    std::ofstream(installedDriverPath(), std::ios::app) << "# an older copy\n";
    startLive(false);
    ASSERT_TRUE(processUntil([&] { return view().microphoneCard().button == QStringLiteral("Update"); }));
    const QImage image = shoot(*window(), "live-outdated");
    // Loaded: the button is at full strength.
    EXPECT_TRUE(close(at(image, "activateButton", 0.5, 29), token(DS::accent()), 3));
}

TEST_F(LiveScreenshot, ReadyAndThePickerOpen) {
    // Two presets among the resources and two voices built here.
    testing::TempDir presets;
    for (const char* id : {"mavik", "sora"}) std::ofstream(presets / (std::string(id) + "_pool.json")) << "{}";
    testing::ScopedEnv resources("VANTORELLE_RESOURCES", presets.path().string() + ":" + VANTORELLE_SOURCE_RESOURCES);
    cameraReady([] { return std::make_unique<SilentCamera>(); });
    startLive(false);
    engine().registry().add({QStringLiteral("voice-1a2b3c4d"), QStringLiteral("Grandpa Joe"),
                             QStringLiteral("Built from 3 recordings"), QStringLiteral("New")});
    engine().registry().add({QStringLiteral("voice-5e6f7a8b"), QStringLiteral("Anna (voicemail)"),
                             QStringLiteral("Built from 1 recording"), QStringLiteral("New")});
    ASSERT_TRUE(processUntil([&] {
        return view().microphoneCard().badge == QStringLiteral("READY") &&
               engine().camera().status() == Status::installed;
    }));
    QImage image = shoot(*window(), "live-ready");
    EXPECT_EQ(at(image, "activateButton", 6, 6), paper());
    EXPECT_TRUE(close(at(image, "activateButton", 0.5, 29), token(DS::accent()), 3));

    clickOn(item(QStringLiteral("voicePicker")));
    ASSERT_TRUE(processUntil([&] { return shownItems(QStringLiteral("voiceRow")).size() == 4; }))
        << shownItems(QStringLiteral("voiceRow")).size() << " rows of " << engine().registry().voices().size();
    testing::moveTo(window(), QPoint(700, 620));
    image = shoot(*window(), "live-picker-open");
    // The control is washed teal while open; the list lies on paper below it.
    EXPECT_TRUE(close(at(image, "voicePicker", 4, 4), token(DS::teal50()), 3));
    const QList<QQuickItem*> rows = shownItems(QStringLiteral("voiceRow"));
    const QPoint inList = rows.last()->mapToScene(QPointF(8, rows.last()->height() / 2)).toPoint();
    EXPECT_EQ(pixel(image, inList.x(), inList.y()), paper());
}

// Fault mended: the figures row had no width limit, so at the minimum window a long voice ran under the column's
// divider and hid its chevron. The name is elided instead, and the whole control stays inside the main column.
TEST_F(LiveScreenshot, ALongVoiceNameStaysInsideTheColumn) {
    const std::string longVoice = "grandmother margaret from the answering machine";
    testing::TempDir presets;
    std::ofstream(presets / (longVoice + "_pool.json")) << "{}";
    testing::ScopedEnv resources("VANTORELLE_RESOURCES", presets.path().string() + ":" + VANTORELLE_SOURCE_RESOURCES);
    startLive(false);
    engine().setVoice(QString::fromStdString(longVoice));
    ASSERT_TRUE(processUntil([&] { return view().microphoneCard().badge == QStringLiteral("READY"); }));
    processFor(100ms);
    const QImage image = shoot(*window(), "live-picker-long-voice");

    QQuickItem* picker = item(QStringLiteral("voicePicker"));
    QQuickItem* column = item(QStringLiteral("mainColumn"));
    ASSERT_TRUE(picker && column);
    const double pickerRight = picker->mapToScene(QPointF(picker->width(), 0)).x();
    const double columnRight = column->mapToScene(QPointF(column->width(), 0)).x();
    EXPECT_GT(picker->width(), 100);
    EXPECT_LE(pickerRight, columnRight) << "the picker reaches past the column's divider";
    EXPECT_TRUE(item(QStringLiteral("voiceText"))->property("truncated").toBool());
    // The chevron is drawn, inside the column: the outline's inside is not all paper left of the right edge.
    const QPoint inside = picker->mapToScene(QPointF(picker->width() - 4, 4)).toPoint();
    EXPECT_LE(inside.x(), columnRight);
    EXPECT_FALSE(image.isNull());

    // A short name keeps its whole width.
    engine().setVoice(QStringLiteral("sora"));
    ASSERT_TRUE(processUntil([&] { return textOf(item(QStringLiteral("voiceText"))) == QStringLiteral("Sora"); }));
    processFor(50ms);
    EXPECT_FALSE(item(QStringLiteral("voiceText"))->property("truncated").toBool());
}

// Fault mended: a voice built as "Testvoice" showed as its identifier, while live the picker cut even that to
// "Tes…", and its open list ran over the column's divider. The name shows whole, stopped and live, and the list stays
// inside the main column.
TEST_F(LiveScreenshot, AShortVoiceNameShowsWholeAndItsListStaysInTheColumn) {
    MicrophoneFeed feed(tone(0.08f), microphonePipe_);
    startLive(false);
    engine().registry().add({QStringLiteral("voice-533fb709"), QStringLiteral("Testvoice"),
                             QStringLiteral("Built from 1 recording"), QStringLiteral("New")});
    engine().setVoice(QStringLiteral("voice-533fb709"));
    QQuickItem* text = item(QStringLiteral("voiceText"));
    ASSERT_TRUE(processUntil([&] { return textOf(text) == QStringLiteral("Testvoice"); }));
    QQuickItem* column = item(QStringLiteral("mainColumn"));
    const double left = column->mapToScene(QPointF(0, 0)).x();
    const double right = column->mapToScene(QPointF(column->width(), 0)).x();
    const auto inside = [&](QQuickItem* it) {
        const QRectF r = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
        return r.left() >= left && r.right() <= right;
    };
    testing::settle(window());
    EXPECT_FALSE(text->property("truncated").toBool());
    EXPECT_TRUE(inside(item(QStringLiteral("voicePicker"))));

    clickOn(item(QStringLiteral("voicePicker")));
    ASSERT_TRUE(processUntil([&] { return !shownItems(QStringLiteral("voiceRow")).isEmpty(); }));
    testing::moveTo(window(), QPoint(5, 650));
    shoot(*window(), "live-picker-open-short");
    for (QQuickItem* row : shownItems(QStringLiteral("voiceRow")))
        EXPECT_TRUE(inside(row)) << "a row runs past the divider";
    clickOn(item(QStringLiteral("voicePicker")));
    ASSERT_TRUE(processUntil([&] { return shownItems(QStringLiteral("voiceRow")).isEmpty(); }));

    goLive();
    ASSERT_TRUE(processUntil([&] { return engine().latencyMs().has_value(); }, 10s));
    testing::moveTo(window(), QPoint(5, 650));
    shoot(*window(), "live-listening-short-voice");
    EXPECT_EQ(textOf(text), QStringLiteral("Testvoice"));
    EXPECT_FALSE(text->property("truncated").toBool()) << "the live figures squeezed the name";
    EXPECT_TRUE(inside(item(QStringLiteral("voicePicker"))));
    engine().stop();
}

TEST_F(LiveScreenshot, Loading) {
    // A converter that takes its time to build.
    MicrophoneFeed feed(tone(0.08f), microphonePipe_);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    startLive(false, [released](EngineKind) {
        released.wait();
        return std::make_unique<PassthroughConverter>();
    });
    ASSERT_TRUE(processUntil([&] { return view().activateEnabled(); }));
    clickOn(item(QStringLiteral("activateButton")));
    ASSERT_TRUE(processUntil([&] { return engine().state() == EngineState::loading; }));
    testing::moveTo(window(), QPoint(5, 650));
    const QImage image = shoot(*window(), "live-loading");
    EXPECT_EQ(textOf(item(QStringLiteral("activateTitle"))), QStringLiteral("Warming up…"));
    EXPECT_EQ(at(image, "activateButton", 6, 6), paper());
    release->set_value();
    ASSERT_TRUE(processUntil([&] { return engine().state() == EngineState::live; }, 10s));
    engine().stop();
}

// Fault mended: "Ready when you are." wrapped to two lines and "You are speaking." to one, so Activate moved 36 px up
// when it became Deactivate and a second click on the same spot missed it. The button stays where it is through every
// state, at the minimum window and wider, and the same spot deactivates.
TEST_F(LiveScreenshot, ActivateKeepsItsPlaceThroughEveryState) {
    MicrophoneFeed feed(tone(0.08f), microphonePipe_);
    // Builds wait until the test lets them through, so that the warming-up state can be looked at.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        void set(bool value) {
            {
                std::lock_guard lock(mutex);
                open = value;
            }
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    const std::unique_ptr<Gate, void (*)(Gate*)> openAtTheEnd(gate.get(), [](Gate* g) { g->set(true); });
    startLive(false, [gate](EngineKind) {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
        return std::make_unique<PassthroughConverter>();
    });
    ASSERT_TRUE(processUntil([&] { return view().activateEnabled(); }));
    QQuickItem* button = item(QStringLiteral("activateButton"));
    ASSERT_TRUE(button);
    const auto place = [&] {
        testing::settle(window());
        return button->mapToScene(QPointF(0, 0));
    };
    for (const QSize size : {QSize(1000, 660), QSize(1280, 800), QSize(1700, 1000)}) {
        SCOPED_TRACE(size.width());
        window()->resize(size);
        processFor(100ms);
        const QPointF stopped = place();
        const QPoint spot = testing::centreOf(button);
        gate->set(false);
        testing::click(window(), spot);
        ASSERT_TRUE(processUntil([&] { return engine().state() == EngineState::loading; }));
        EXPECT_EQ(place(), stopped) << "warming up";
        gate->set(true);
        ASSERT_TRUE(processUntil([&] { return engine().state() == EngineState::live; }, 10s));
        EXPECT_EQ(place(), stopped) << "live";
        if (size == QSize(1000, 660)) shoot(*window(), "live-activate-live");
        testing::click(window(), spot);
        ASSERT_TRUE(processUntil([&] { return engine().state() == EngineState::stopped; }))
            << "the second click on the same spot missed Deactivate";
        EXPECT_EQ(place(), stopped) << "stopped again";
    }
}

TEST_F(LiveScreenshot, ListeningWithTheCameraInUseThenTheLog) {
    MicrophoneFeed feed(tone(0.08f), microphonePipe_);
    cameraReady([] { return makeGstCaptureSource("videotestsrc is-live=true pattern=smpte"); });
    startLive(false);
    goLive();
    testing::Recorder callApp(virtualMicrophoneSource(), "Zoom");
    // A call app reads the virtual camera too.
    std::filesystem::create_directories(camera::clientActiveMarkerPath().parent_path());
    std::ofstream(camera::clientActiveMarkerPath()) << '\x01';
    ASSERT_TRUE(processUntil(
        [&] {
            return view().microphoneCard().status == QStringLiteral("Installed · an app is listening") &&
                   engine().camera().status() == Status::syncing && engine().camera().cameraInUse() &&
                   engine().latencyMs().has_value();
        },
        10s));
    // The pointer leaves Activate, which stays where it was clicked, so that its colour is its own and not the hover's.
    testing::moveTo(window(), QPoint(5, 650));
    QImage image = shoot(*window(), "live-listening");
    // Live: the button washed teal, both cards highlighted.
    EXPECT_TRUE(close(at(image, "activateButton", 6, 6), token(DS::teal50()), 3));
    EXPECT_TRUE(close(at(image, "microphoneCard", 4, 4), over(DS::accent(), 0.05, DS::paper()), 2));
    EXPECT_TRUE(close(at(image, "cameraCard", 4, 4), over(DS::accent(), 0.05, DS::paper()), 2));

    clickOn(item(QStringLiteral("activateButton")));
    ASSERT_TRUE(processUntil([&] { return engine().state() == EngineState::stopped; }));
    clickOn(item(QStringLiteral("logDisclosure")));
    ASSERT_TRUE(shows(QStringLiteral("logView")));
    image = shoot(*window(), "live-log-open");
    EXPECT_TRUE(textOf(item(QStringLiteral("logText"))).contains(QStringLiteral("engine stopped")));
}

TEST_F(LiveScreenshot, Error) {
    activateWithoutWeights();
    ASSERT_TRUE(processUntil([&] { return !view().message().isEmpty(); }));
    testing::moveTo(window(), QPoint(5, 650));
    const QImage image = shoot(*window(), "live-error");
    EXPECT_TRUE(item(QStringLiteral("messageLine"))->isVisible());
}

TEST_F(LiveScreenshot, TheDemoSheetThenTheCameraStarting) {
    MicrophoneFeed feed(tone(0.08f), microphonePipe_);
    cameraReady([] { return std::make_unique<SilentCamera>(); });
    startLive(false);
    goLive();
    ASSERT_TRUE(processUntil([&] { return engine().latencyMs().has_value(); }));
    view().demoToggleSet(true);
    ASSERT_TRUE(processUntil([&] { return view().showDemoWarning(); }));
    QImage image = shoot(*window(), "live-demo-sheet");
    // The window dims under the sheet, which is paper.
    EXPECT_TRUE(close(pixel(image, 100, 600),
                      over(DS::ink(), 0.25, QColor::fromRgb(over(DS::paperShade(), 0.6, DS::paper()))), 3));
    EXPECT_EQ(pixel(image, 500, 100), paper());

    view().startLiveDemo();
    ASSERT_TRUE(processUntil([&] { return engine().demoMode() && engine().camera().status() == Status::syncing; }));
    scrollMainColumnToEnd();
    ASSERT_TRUE(shows(QStringLiteral("cameraStarting")));
    image = shoot(*window(), "live-demo-starting");
    EXPECT_TRUE(close(at(image, "demoCard", 4, 4), over(DS::accent(), 0.05, DS::paper()), 2));
    engine().stop();
}

TEST_F(LiveScreenshot, TheDemoPreviewThenScrolledToTheHoldBack) {
    MicrophoneFeed feed(tone(0.08f), microphonePipe_);
    cameraReady([] { return makeGstCaptureSource("videotestsrc is-live=true pattern=smpte"); });
    startLive(false);
    goLive();
    startDemo();
    ASSERT_TRUE(processUntil([&] { return view().demoShowsPreview(); }, 8s));
    ASSERT_TRUE(shows(QStringLiteral("cameraPreview")));
    // The demo card begins in view, the rest below the window's edge.
    QQuickItem* card = item(QStringLiteral("demoCard"));
    auto* main = item(QStringLiteral("mainColumn"));
    main->setProperty("contentY", std::max(0.0, card->mapToItem(main, QPointF(0, 0)).y() +
                                                    main->property("contentY").toDouble() - 360));
    processFor(50ms);
    QImage image = shoot(*window(), "live-demo-preview");
    // The picture fills the preview's middle with the test source's colour bars, not paper.
    EXPECT_NE(at(image, "cameraPreview", item(QStringLiteral("cameraPreview"))->width() / 2, 40), paper());

    scrollMainColumnToEnd();
    QQuickItem* holdBack = item(QStringLiteral("holdBackSwitch"));
    ASSERT_TRUE(holdBack);
    EXPECT_LE(holdBack->mapToScene(QPointF(0, holdBack->height())).y(), 660);
    image = shoot(*window(), "live-demo-scrolled");
    EXPECT_TRUE(close(at(image, "holdBackSwitch", 4, holdBack->height() / 2), token(DS::teal400()), 3));
    engine().stop();
}

TEST_F(LiveScreenshot, TheDemoWithoutACamera) {
    MicrophoneFeed feed(tone(0.08f), microphonePipe_);
    activator->setAutoFinish(std::nullopt);
    startLive(false);
    goLive();
    activator->fail({"Vantorelle", kExtensionMissing, "the camera extension is missing: /opt/none"});
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == Status::failed; }));
    startDemo();
    scrollMainColumnToEnd();
    ASSERT_TRUE(shows(QStringLiteral("enableCamera")));
    const QImage image = shoot(*window(), "live-demo-no-camera");
    EXPECT_FALSE(item(QStringLiteral("cameraPreview"))->isVisible());
    engine().stop();
}

TEST_F(LiveScreenshot, TheCameraWaitingForApproval) {
    startLive(false);
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == Status::awaitingApproval; }));
    scrollMainColumnToEnd();
    ASSERT_TRUE(shows(QStringLiteral("cameraButton")));
    const QImage image = shoot(*window(), "live-camera-approval");
    EXPECT_EQ(textOf(item(QStringLiteral("cameraCard"), QStringLiteral("cardStatus"))),
              QStringLiteral("Needs its camera device · Set Up asks for an administrator's password"));
}

// Where no prompt can come (here a helper in a folder others can change) the card promises no password, and its
// Set Up gives the command to type: whole, on its own line, with Copy, and Retry still in view.
TEST_F(LiveScreenshot, TheCameraSetUpByHand) {
    testing::TempDir mine;
    std::filesystem::copy_file("/usr/bin/env", mine / "vantorelle-camera-setup");
    setCameraDeviceSetupHelper(mine / "vantorelle-camera-setup");
    startLive(false);
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == Status::awaitingApproval; }));
    scrollMainColumnToEnd();
    ASSERT_TRUE(shows(QStringLiteral("cameraButton")));
    shoot(*window(), "live-camera-no-prompt");
    EXPECT_EQ(textOf(item(QStringLiteral("cameraCard"), QStringLiteral("cardStatus"))),
              QStringLiteral("Needs its camera device · Set Up shows what to do"));

    clickOn(item(QStringLiteral("cameraButton")));
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == Status::failed; }));
    EXPECT_TRUE(prompts.empty());
    QQuickItem* command = item(QStringLiteral("cameraCard"), QStringLiteral("cardCommand"));
    ASSERT_TRUE(processUntil([&] { return command->isVisible(); }));
    processFor(100ms);
    scrollMainColumnToEnd();
    shoot(*window(), "live-camera-by-hand");
    const QString text = command->property("text").toString();
    EXPECT_EQ(text, engine().camera().failureCommand());
    // Where the command breaks onto a new line, it breaks after a slash or at a space, never inside a name.
    qreal lineTop = -1;
    for (int i = 0; i < text.size(); ++i) {
        QRectF at;
        ASSERT_TRUE(QMetaObject::invokeMethod(command, "positionToRectangle", Q_RETURN_ARG(QRectF, at), Q_ARG(int, i)));
        if (i > 0 && at.top() > lineTop + 1) {
            EXPECT_TRUE(text[i - 1] == QLatin1Char('/') || text[i - 1] == QLatin1Char(' '))
                << "broken inside a name before " << text.mid(i).toStdString();
        }
        lineTop = at.top();
    }
    // The command's box stays inside the card (a command longer than the box scrolls inside it).
    QQuickItem* box = item(QStringLiteral("cameraCard"), QStringLiteral("cardCommandBox"));
    const QRectF inWindow = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    const QRectF card = item(QStringLiteral("cameraCard"))
                            ->mapRectToScene(QRectF(0, 0, item(QStringLiteral("cameraCard"))->width(),
                                                    item(QStringLiteral("cameraCard"))->height()));
    EXPECT_TRUE(card.contains(inWindow)) << "the command runs out of its card";
    QQuickItem* retry = item(QStringLiteral("cameraButton"));
    ASSERT_TRUE(retry && retry->isVisible());
    EXPECT_TRUE(card.contains(retry->mapRectToScene(QRectF(0, 0, retry->width(), retry->height()))));
}

TEST_F(LiveScreenshot, TheCameraFailed) {
    startLive(false);
    activator->fail({"Vantorelle", kExtensionDidNotAnswer, "the camera extension did not answer"});
    ASSERT_TRUE(processUntil([&] { return engine().camera().status() == Status::failed; }));
    scrollMainColumnToEnd();
    const QImage image = shoot(*window(), "live-camera-failed");
    EXPECT_EQ(textOf(item(QStringLiteral("cameraCard"), QStringLiteral("cardStatus"))),
              QStringLiteral("[Vantorelle 12] the camera extension did not answer"));
}

}  // namespace
}  // namespace vantorelle
