// The screenshot program's pictures of the sign-in, Account and guide screens: the whole main window at its minimum
// size (and the two scrolling screens at their full height), each state reached as a user would, with a fake account
// session; the guide with everything done runs the engine on the test sound server and plays the camera's side with
// the camera controller's test stand-ins. Each checks a few of its pixels.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

#include "app/sidebar_item.h"
#include "platform/camera/camera_capture.h"
#include "platform/camera/camera_device_setup.h"
#include "screens/guide/guide_view.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/camera/fake_camera_bus.h"
#include "tests/screens/screen_support.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/sound_server.h"
#include "tests/support/synthetic_camera.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::findNamed;
using testing::processFor;
using testing::processUntil;
using State = AccountSession::State;

#define EXPECT_PIXEL_NEAR(image, at, expected)                                                                  \
    EXPECT_TRUE(close(pixel(image, (at).x(), (at).y()), expected))                                              \
        << "pixel (" << (at).x() << ", " << (at).y() << ") is " << std::hex << pixel(image, (at).x(), (at).y()) \
        << " instead of about " << (expected)

class ScreensScreenshot : public testing::ScreenTest {
protected:
    // A point `inside` pixels into the named item, in the window.
    QPoint corner(const char* name, int inside = 3) {
        QQuickItem* item = shown(name);
        return item ? item->mapToScene(QPointF(inside, inside)).toPoint() : QPoint(-1, -1);
    }
    QPoint middle(QQuickItem* item) { return item ? testing::centreOf(item) : QPoint(-1, -1); }
    // The window as tall as the screen's whole column, for a picture of all of it.
    void showWhole(const char* scroller) {
        const int height = static_cast<int>(std::ceil(shown(scroller)->property("contentHeight").toReal()));
        resizeTo(std::max(660, height));
    }
    static QRgb paper() { return DS::paper().rgb() & 0xffffff; }
    // The pointer rests in the window's corner, so no button shows its hover wash in the picture.
    QImage picture(const char* name) {
        testing::moveTo(window(), QPoint(1, 1));
        return shoot(*window(), name);
    }
};

class LoginViewScreenshot : public ScreensScreenshot {};
class AccountViewScreenshot : public ScreensScreenshot {};
class GuideViewScreenshot : public ScreensScreenshot {};

TEST_F(LoginViewScreenshot, SignInAndCreate) {
    startApp(State::loggedOut, true);
    ASSERT_TRUE(shown("primaryButton"));
    QImage image = picture("signin-signin");
    EXPECT_PIXEL_NEAR(image, QPoint(20, 20), paper());
    EXPECT_PIXEL_NEAR(image, corner("primaryButton", 0) + QPoint(20, 0), over(DS::accent(), 0.55, DS::paper()))
        << "the outline, at the disabled button's opacity";

    ASSERT_TRUE(clickOn("modeSwitch"));
    image = picture("signin-create");
    EXPECT_EQ(shown("headline")->property("text").toString(), QStringLiteral("Begin with your voice."));
    EXPECT_FALSE(findNamed(window(), QStringLiteral("forgotPassword"))->isVisible());
}

TEST_F(LoginViewScreenshot, SignInBusy) {
    startApp(State::loggedOut, true);
    typeInto("emailInput", QStringLiteral("ada@example.com"));
    typeInto("passwordInput", QStringLiteral("correct horse"));
    ASSERT_TRUE(clickOn("primaryButton"));
    ASSERT_TRUE(account_->operationUnderWay());
    const QImage image = picture("signin-busy");
    EXPECT_EQ(shown("primaryLabel")->property("text").toString(), QStringLiteral("Signing in…"));
    EXPECT_PIXEL_NEAR(image, corner("primaryButton", 0) + QPoint(20, 0), over(DS::accent(), 0.55, DS::paper()));
}

TEST_F(LoginViewScreenshot, SignInErrorAndNotice) {
    startApp(State::loggedOut, true);
    typeInto("emailInput", QStringLiteral("ada@example.com"));
    ASSERT_TRUE(clickOn("forgotPassword"));
    account_->finish(/*accepted=*/true);
    ASSERT_TRUE(shown("resetNotice"));
    account_->setLastError(QStringLiteral("Wrong email or password."));
    ASSERT_TRUE(shown("errorBox"));
    const QImage image = picture("signin-error-notice");
    EXPECT_PIXEL_NEAR(image, corner("errorBox", 4), over(DS::accent(), 0.05, DS::paper()));
    EXPECT_PIXEL_NEAR(image, corner("errorBox", 0) + QPoint(20, 0), DS::teal200().rgb() & 0xffffff);
}

TEST_F(AccountViewScreenshot, AccountWithANameAndWhole) {
    testing::ScopedEnv uploads("VANTORELLE_UPLOAD_BASE_URL", "https://127.0.0.1:1/Prod/");  // every setting shows
    auto& app = startApp(State::loggedIn, true);
    account_->name = QStringLiteral("Ada Lovelace");
    account_->email = QStringLiteral("ada@example.com");
    app.contentView()->select(SidebarItem::account);
    ASSERT_TRUE(shown("accountCard"));
    QImage image = picture("account-name");
    EXPECT_EQ(shown("accountStatus")->property("text").toString(), QStringLiteral("Ada Lovelace"));
    EXPECT_PIXEL_NEAR(image, corner("accountCard", 4), over(DS::accent(), 0.05, DS::paper()));

    showWhole("accountScroller");
    image = picture("account-name-full");
    EXPECT_GT(image.height(), 660);
    const QPoint label = shown("versionLabel")->mapToScene(QPointF(0, 0)).toPoint();
    EXPECT_LT(label.y(), image.height()) << "the version label is in the picture";
}

TEST_F(AccountViewScreenshot, AccountWithAnEmailAndALoginError) {
    std::ofstream(folders_.path() / "config" / "autostart") << "a file where the folder should be";
    auto& app = startApp(State::loggedIn, true);
    account_->email = QStringLiteral("ada@example.com");
    app.contentView()->select(SidebarItem::account);
    ASSERT_TRUE(clickOn(inside(shown("loginItemRow"), "switch")));
    ASSERT_TRUE(shown("loginError"));
    const QImage image = picture("account-email-login-error");
    EXPECT_EQ(shown("accountStatus")->property("text").toString(), QStringLiteral("ada@example.com"));
    // The switch is off: grey track at its left end.
    EXPECT_PIXEL_NEAR(image, corner("loginItemRow") + QPoint(shown("loginItemRow")->width() - 9, 7),
                      DS::grey300().rgb() & 0xffffff);
}

TEST_F(GuideViewScreenshot, GuideAtTheStart) {
    auto& app = startApp(State::loggedIn, true);
    app.contentView()->select(SidebarItem::guide);
    ASSERT_TRUE(shown("callApps"));
    QImage image = picture("guide-start");
    EXPECT_TRUE(findNamed(window(), QStringLiteral("settingsButton"))->isVisible()) << "no camera device yet";
    EXPECT_PIXEL_NEAR(image, QPoint(970, 330), paper());
    showWhole("guideScroller");
    image = picture("guide-start-full");
    EXPECT_GT(image.height(), 1000);
}

// The guide's set-up button where no prompt can come (a helper in a folder others can change): its outcome and the
// command to type show under it, whole and with Copy, and the first camera step promises no password.
TEST_F(GuideViewScreenshot, GuideCameraSetUpByHand) {
    // A kernel with the module, and the helper in a folder of the test's.
    testing::TempDir mine;
    utsname names{};
    ::uname(&names);
    std::filesystem::create_directories(mine / "lib/modules" / names.release);
    std::ofstream(mine / "lib/modules" / names.release / "modules.dep") << "updates/dkms/v4l2loopback.ko.xz:\n";
    setSystemRootForCameraDevice(mine.path());
    std::filesystem::copy_file("/usr/bin/env", mine / "vantorelle-camera-setup");
    setCameraDeviceSetupHelper(mine / "vantorelle-camera-setup");
    // A pkexec on the PATH: the helper is what stops the prompt.
    std::filesystem::create_directories(mine / "bin");
    std::ofstream(mine / "bin" / "pkexec") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(mine / "bin" / "pkexec", std::filesystem::perms(0755));
    testing::ScopedEnv path("PATH", (mine / "bin").string() + ":" + std::getenv("PATH"));
    struct Restore {
        ~Restore() {
            setCameraDeviceSetupHelper({});
            setSystemRootForCameraDevice({});
        }
    } restore;
    auto& app = startApp(State::loggedIn, true);
    app.contentView()->select(SidebarItem::guide);
    ASSERT_TRUE(shown("callApps"));
    ASSERT_TRUE(clickOn("settingsButton"));
    QQuickItem* command = shown("setUpCommand");
    ASSERT_TRUE(command);
    processFor(100ms);
    scrollIntoView(shown("setUpCommandRow"));
    const QImage image = picture("guide-camera-by-hand");
    EXPECT_TRUE(shown("setUpOutcome")
                    ->property("text")
                    .toString()
                    .startsWith(QStringLiteral("This copy of Vantorelle is not installed for the system")));
    EXPECT_EQ(command->property("text").toString(), app.engine().camera().failureCommand());
    EXPECT_EQ(command->property("lineCount").toInt(), 1) << "the command wrapped";
    const QPointF right = command->mapToScene(QPointF(command->width(), 0));
    EXPECT_LT(right.x(), 1000) << "the command runs out of the window";
    EXPECT_TRUE(shown("copySetUpCommand"));
}

// Everything done: the engine live on the pass-through converter, a call app named zoom.us listening to the virtual
// microphone, the microphone hearing something, and the camera sending frames to a call app (the camera bus, the
// extension's answer and the camera are the controller's test stand-ins).
TEST_F(GuideViewScreenshot, GuideWithEverythingDoneOnTheSoundServer) {
    SKIP_WITHOUT_SOUND_SERVER();
    ASSERT_TRUE(testing::virtualMicrophoneLoaded());
    testing::MicrophoneFeed feed(std::vector<float>(16000 * 60, 0.2f), microphonePipe_);
    std::filesystem::create_directories(folders_.path() / "run");
    testing::FakeCameraBus bus(testing::FakeCameraBus::virtualCamera());
    setCaptureSourceFactory([] { return std::make_unique<testing::SyntheticCamera>(); });
    const auto marker = camera::clientActiveMarkerPath();
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker) << '\x01';

    auto& app = startApp(State::loggedIn, true);
    activator_->finish(0);
    EngineController& engine = app.engine();
    ASSERT_TRUE(processUntil([&] { return engine.driverLoaded(); }));
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }, 10s))
        << engine.lastError().value_or(QString()).toStdString();
    std::string source;
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID) source = d.sourceName;
    testing::Recorder zoom(source, "zoom.us");
    app.contentView()->select(SidebarItem::guide);
    ASSERT_TRUE(shown("callApps"));
    GuideView* guide = findNamed<QQuickItem>(window(), QStringLiteral("guideScroller"))
                           ->parentItem()
                           ->property("view")
                           .value<GuideView*>();
    ASSERT_TRUE(guide);
    ASSERT_TRUE(processUntil(
        [&] { return std::all_of(guide->steps().begin(), guide->steps().end(), [](auto* s) { return s->done(); }); },
        15s))
        << "camera " << engine.camera().statusText().toStdString() << ", level " << engine.inputLevel();
    ASSERT_TRUE(clickOn(shown("headerZoom")));
    ASSERT_TRUE(processUntil([&] { return inside(shown("rowZoom"), "helpLink")->isVisible(); }));
    processFor(300ms);
    scrollIntoView(shown("rowZoom"));

    // At the minimum size the window shows the open row, scrolled to; the whole column shows every mark.
    QImage image = picture("guide-all-done");
    QQuickItem* mark = inside(shown("headerZoom"), "listeningMark");
    EXPECT_TRUE(mark->isVisible());
    EXPECT_GT(middle(mark).y(), 0);
    EXPECT_LT(middle(mark).y(), 660);
    showWhole("guideScroller");
    image = picture("guide-all-done-full");
    EXPECT_GT(image.height(), 1000);
    for (const char* list : {"voiceSteps", "cameraSteps"})
        for (const char* step : {"step1", "step2", "step3"}) {
            SCOPED_TRACE(std::string(list) + " " + step);
            // The disc above the check's stroke.
            EXPECT_PIXEL_NEAR(image, middle(inside(inside(shown(list), step), "checkMark")) - QPoint(0, 5),
                              DS::teal600().rgb() & 0xffffff);
        }
    EXPECT_FALSE(findNamed(window(), QStringLiteral("settingsButton"))->isVisible()) << "the camera runs";

    engine.stop();
    app_.reset();
    setCaptureSourceFactory({});
}

}  // namespace
}  // namespace vantorelle
