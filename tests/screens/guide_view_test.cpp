// The guide: when each step counts as done, which rows a listener marks, one row open at a time, the camera steps
// following the camera controller of a real engine; and in the real window on the test sound server, a call app that
// starts and stops listening, and a crowd of listeners with long names.

#include "screens/guide/guide_view.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

#include <QDesktopServices>
#include <memory>

#include "app/sidebar_item.h"
#include "platform/camera/camera_device_setup.h"
#include "platform/desktop/desktop.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/camera/fake_camera_bus.h"
#include "tests/screens/screen_support.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::findNamed;
using testing::processFor;
using testing::processUntil;
using Status = CameraSyncController::Status;
using Step = GuideView::Step;
using Live = GuideView::Live;

TEST(GuideViewSteps, EachStepIsDoneOnItsOwn) {
    const QStringList one{QStringLiteral("zoom.us")};
    struct Case {
        const char* what;
        Live live;
        std::array<int, 6> done;  // voice 1-3, camera 1-3
        bool button;
    };
    const auto live = EngineState::live;
    const auto stopped = EngineState::stopped;
    for (const Case& c : {
             Case{"stopped, nobody, silent", {stopped, {}, 0, Status::notInstalled}, {0, 0, 0, 0, 0, 0}, true},
             Case{"live, nobody", {live, {}, 0.9f, Status::notInstalled}, {1, 0, 0, 0, 0, 0}, true},
             Case{"a listener while stopped", {stopped, one, 0, Status::notInstalled}, {0, 1, 0, 0, 0, 0}, true},
             Case{"level exactly 0.05", {live, one, 0.05f, Status::notInstalled}, {1, 1, 0, 0, 0, 0}, true},
             Case{"level 0.051", {live, one, 0.051f, Status::notInstalled}, {1, 1, 1, 0, 0, 0}, true},
             Case{"loud, nobody listening", {live, {}, 0.9f, Status::notInstalled}, {1, 0, 0, 0, 0, 0}, true},
             Case{"awaiting approval", {stopped, {}, 0, Status::awaitingApproval}, {0, 0, 0, 0, 0, 0}, true},
             Case{"failed", {stopped, one, 0, Status::failed}, {0, 1, 0, 0, 0, 0}, true},
             Case{"installed", {stopped, {}, 0, Status::installed}, {0, 0, 0, 1, 0, 0}, false},
             Case{"syncing, nobody", {stopped, {}, 0, Status::syncing}, {0, 0, 0, 1, 1, 0}, false},
             Case{"syncing with a listener", {stopped, one, 0, Status::syncing}, {0, 1, 0, 1, 1, 1}, false},
         }) {
        SCOPED_TRACE(c.what);
        for (int step = 0; step < 6; ++step)
            EXPECT_EQ(GuideView::stepDone(static_cast<Step>(step), c.live), c.done[step] == 1) << "step " << step;
        EXPECT_EQ(GuideView::showsSettingsButton(c.live), c.button);
    }
}

TEST(GuideViewListening, ARowIsMarkedWhenAListenerNamesItsApp) {
    struct Case {
        QStringList listeners;
        std::vector<const char*> marked;
    };
    for (const Case& c : {
             Case{{}, {}},
             Case{{"zoom.us", "Discord"}, {"Zoom", "Discord"}},
             Case{{"ZOOM.US"}, {"Zoom"}},
             Case{{"Microsoft Teams (work or school)"}, {"Microsoft Teams"}},
             Case{{"cord"}, {"Discord"}},
             Case{{"Google Chrome"}, {}},
             Case{{"meet"}, {"Google Meet"}},
             // Qt finds "" in every text: an empty name marks nothing.
             Case{{""}, {}},
             Case{{"", "Firefox"}, {}},
         }) {
        SCOPED_TRACE(c.listeners.join(QStringLiteral(" | ")).toStdString());
        for (const char* app : {"Zoom", "Google Meet", "Microsoft Teams", "Discord"}) {
            const bool expected = std::find(c.marked.begin(), c.marked.end(), std::string_view(app)) != c.marked.end();
            EXPECT_EQ(GuideView::appListens(QString::fromLatin1(app), c.listeners), expected) << app;
        }
    }
    // An app name without a word matches nothing, however the listeners are named.
    for (const char* name : {"", "   "}) {
        EXPECT_EQ(GuideView::lastWord(QString::fromLatin1(name)), QString());
        EXPECT_FALSE(GuideView::appListens(QString::fromLatin1(name), {QStringLiteral("zoom.us"), QString()}));
    }
    EXPECT_EQ(GuideView::lastWord(QStringLiteral(" Google  Meet ")), QStringLiteral("Meet"));
}

TEST(GuideViewRows, OneRowIsOpenAtATime) {
    GuideView guide;
    const auto& rows = guide.entries();
    ASSERT_EQ(rows.size(), 4);
    auto open = [&] {
        QStringList names;
        for (const CallAppEntry* row : rows)
            if (row->open()) names << row->name();
        return names;
    };
    rows[0]->toggle();
    EXPECT_EQ(open(), QStringList{QStringLiteral("Zoom")});
    rows[1]->toggle();
    EXPECT_EQ(open(), QStringList{QStringLiteral("Google Meet")});
    EXPECT_EQ(guide.expanded(), QStringLiteral("Google Meet"));
    rows[1]->toggle();
    EXPECT_EQ(open(), QStringList());
    EXPECT_EQ(guide.expanded(), QString());
    EXPECT_EQ(rows[1]->helpLabel(), QStringLiteral("Open Google Meet help"));
}

// Fault mended: the guide listed FaceTime, "use the Video menu in the menu bar", which this system does not have, and
// its privacy statement spoke of sharing that was on, with a switch in Account, in a build that sends nothing and
// shows none. The apps are ones people call with here, their steps name the microphone as the sound server lists it,
// and the statement follows what the build can do.
TEST(GuideViewTexts, SpeakOfThisSystemAndThisBuild) {
    GuideView guide;
    QStringList names;
    for (const CallAppEntry* row : guide.entries()) {
        names << row->name();
        SCOPED_TRACE(row->name().toStdString());
        EXPECT_TRUE(row->howTo().contains(QStringLiteral("Vantorelle Microphone")));
        EXPECT_TRUE(row->howTo().contains(QStringLiteral("Vantorelle Camera")));
        for (const char* foreign : {"menu bar", "FaceTime", "Mac"})
            EXPECT_FALSE(row->howTo().contains(QString::fromLatin1(foreign))) << foreign;
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("Zoom"), QStringLiteral("Google Meet"),
                                  QStringLiteral("Microsoft Teams"), QStringLiteral("Discord")}));

    const auto statement = [](bool canShare) {
        QString text;
        for (const QVariant& p : GuideView::privacyParagraphs(canShare)) {
            const QVariantMap m = p.toMap();
            text += m.value(QStringLiteral("title")).toString() + u'\n' + m.value(QStringLiteral("text")).toString() +
                    u'\n';
        }
        return text;
    };
    const QString none = statement(false);
    EXPECT_TRUE(none.contains(QStringLiteral("This build of Vantorelle sends no audio anywhere")))
        << none.toStdString();
    EXPECT_TRUE(none.contains(QStringLiteral("Account shows no switch")));
    for (const char* claim : {"Sharing practice takes is on", "switch it off in Account", "with sharing on"})
        EXPECT_FALSE(none.contains(QString::fromLatin1(claim))) << claim;
    const QString sharing = statement(true);
    for (const char* claim : {"Sharing practice takes is on", "switch it off in Account", "with sharing on"})
        EXPECT_TRUE(sharing.contains(QString::fromLatin1(claim))) << claim;

    // The statement the screen shows is the one for the build's upload address.
    testing::ScopedEnv noAddress("VANTORELLE_UPLOAD_BASE_URL", "");
    EXPECT_EQ(guide.privacyParagraphs(), GuideView::privacyParagraphs(false));
    testing::ScopedEnv address("VANTORELLE_UPLOAD_BASE_URL", "https://127.0.0.1:1/Prod/");
    EXPECT_EQ(guide.privacyParagraphs(), GuideView::privacyParagraphs(true));
}

// The guide on a real engine controller, whose camera's activation the test answers.
class GuideViewEngine : public ::testing::Test {
protected:
    GuideViewEngine() { ExtensionActivator::setShared(activator_); }
    ~GuideViewEngine() override {
        engine_.reset();
        ExtensionActivator::setShared(nullptr);
    }

    testing::PrivateFolders folders_;
    std::shared_ptr<testing::ScriptedExtensionActivator> activator_ =
        std::make_shared<testing::ScriptedExtensionActivator>();
    std::unique_ptr<EngineController> engine_ = std::make_unique<EngineController>(testing::passThroughFactory());
};

TEST_F(GuideViewEngine, TheCameraStepsFollowTheCameraControllersStatus) {
    GuideView guide;
    guide.setEngine(engine_.get());
    const auto& steps = guide.steps();
    EXPECT_EQ(engine_->camera().status(), Status::awaitingApproval);
    EXPECT_FALSE(steps[3]->done());
    EXPECT_TRUE(guide.showsSettingsButton()) << "no device yet: the set-up is offered";

    // The extension answers and writes its video device.
    testing::FakeCameraBus bus(testing::FakeCameraBus::virtualCamera());
    activator_->finish(0);
    ASSERT_TRUE(processUntil([&] { return engine_->camera().status() == Status::installed; }));
    EXPECT_TRUE(steps[3]->done());
    EXPECT_FALSE(steps[4]->done());
    EXPECT_FALSE(guide.showsSettingsButton());

    engine_->camera().submitActivationRequest();
    activator_->fail({"OSSystemExtensionErrorDomain", 8, "The extension is invalid."});
    ASSERT_TRUE(processUntil([&] { return engine_->camera().status() == Status::failed; }));
    EXPECT_FALSE(steps[3]->done());
    EXPECT_TRUE(guide.showsSettingsButton());
}

TEST_F(GuideViewEngine, TheSetUpButtonAsksTheSystemForTheCameraDevice) {
    testing::TempDir root;
    utsname names{};
    ::uname(&names);
    std::filesystem::create_directories(root / "lib/modules" / names.release);
    std::ofstream(root / "lib/modules" / names.release / "modules.dep") << "updates/dkms/v4l2loopback.ko:\n";
    // Put back on every path out of the test, an early one too.
    struct Restore {
        ~Restore() {
            setPrivilegedRunner({});
            setSystemRootForCameraDevice({});
            setCameraDeviceSetupHelper({});
        }
    } restore;
    setSystemRootForCameraDevice(root.path());
    // pkexec on the PATH (the runner stands for it), and a helper only root can change.
    std::filesystem::create_directories(root / "bin");
    std::ofstream(root / "bin" / "pkexec") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(root / "bin" / "pkexec", std::filesystem::perms(0755));
    testing::ScopedEnv path("PATH", (root / "bin").string() + ":" + std::getenv("PATH"));
    setCameraDeviceSetupHelper("/usr/bin/env");
    if (!onlyRootCanChange("/usr/bin/env")) GTEST_SKIP() << "/usr/bin/env is not root's alone here";
    std::vector<PrivilegedCommand> prompts;
    std::function<void(PrivilegedOutcome)> answer;
    setPrivilegedRunner([&](const PrivilegedCommand& command, std::function<void(PrivilegedOutcome)> done) {
        prompts.push_back(command);
        answer = std::move(done);
    });
    GuideView guide;
    guide.setEngine(engine_.get());
    EXPECT_EQ(guide.settingsButtonLabel(), QStringLiteral("Set up the camera device"));
    EXPECT_TRUE(guide.setUpOutcome().isEmpty()) << "nothing to say before the button is pressed";
    guide.openSettings();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].program, QStringLiteral("pkexec"));
    EXPECT_TRUE(guide.steps()[3]->text().contains(QStringLiteral("administrator's password")));
    // The outcome shows on the guide itself: the wait, then what to do.
    EXPECT_EQ(guide.setUpOutcome(), QStringLiteral("Waiting for the administrator's password…"));
    answer({true, 126});
    EXPECT_EQ(engine_->camera().status(), Status::failed);
    EXPECT_EQ(engine_->camera().failureText(), CameraSyncController::setupNotDoneText());
    EXPECT_EQ(guide.setUpOutcome(),
              QStringLiteral("The camera device was not set up. Run this in a terminal, then press Retry:"));
    EXPECT_EQ(guide.setUpCommand(), QStringLiteral("sudo '/usr/bin/env'"));

    // Where no prompt can come (a helper in a folder others can change), no password is promised and none is asked.
    testing::TempDir mine;
    std::filesystem::copy_file("/usr/bin/env", mine / "vantorelle-camera-setup");
    setCameraDeviceSetupHelper(mine / "vantorelle-camera-setup");
    guide.openSettings();
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_FALSE(engine_->camera().setUpPrompts());
    EXPECT_FALSE(guide.steps()[3]->text().contains(QStringLiteral("password")));
    EXPECT_TRUE(
        guide.setUpOutcome().startsWith(QStringLiteral("This copy of Vantorelle is not installed for the system")));
    EXPECT_EQ(guide.setUpCommand(), QStringLiteral("sudo '") +
                                        QString::fromStdString((mine / "vantorelle-camera-setup").string()) +
                                        QLatin1Char('\''));
}

// The guide in the real window, with the test sound server's call apps.
class GuideViewClickThrough : public testing::ScreenTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SOUND_SERVER();
        ASSERT_TRUE(testing::virtualMicrophoneLoaded());
    }
    VantorelleApp& openGuide() {
        auto& app = startApp(State::loggedIn, true);
        app.contentView()->select(SidebarItem::guide);
        EXPECT_TRUE(shown("callApps"));
        return app;
    }
    static std::string virtualMicrophone() {
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.uid == kDriverDeviceUID) return d.sourceName;
        return {};
    }
    QQuickItem* voiceStep(int number) { return inside(shown("voiceSteps"), ("step" + std::to_string(number)).c_str()); }
    bool stepDone(int number) { return inside(voiceStep(number), "checkMark")->isVisible(); }
    bool zoomMarked() { return inside(shown("headerZoom"), "listeningMark")->isVisible(); }

    using State = AccountSession::State;
};

TEST_F(GuideViewClickThrough, ACallAppOnTheVirtualMicrophoneMarksStepTwoAndItsRow) {
    openGuide();
    EXPECT_FALSE(stepDone(2));
    EXPECT_FALSE(zoomMarked());
    EXPECT_FALSE(findNamed(window(), QStringLiteral("listeningLine"))->isVisible());
    {
        testing::Recorder zoom(virtualMicrophone(), "zoom.us");
        ASSERT_TRUE(processUntil([&] { return stepDone(2); }, 8s));
        EXPECT_EQ(shown("listeningLine")->property("text").toString(), QStringLiteral("Listening now: zoom.us"));
        EXPECT_TRUE(zoomMarked());
        EXPECT_FALSE(inside(shown("headerDiscord"), "listeningMark")->isVisible());
        EXPECT_FALSE(stepDone(1)) << "the engine is stopped";
    }
    EXPECT_TRUE(processUntil([&] { return !zoomMarked(); }, 8s));
    EXPECT_FALSE(stepDone(2));
    EXPECT_FALSE(findNamed(window(), QStringLiteral("listeningLine"))->isVisible());
}

TEST_F(GuideViewClickThrough, FiftyListenersOrALongNameLeaveTheGuideUsable) {
    openGuide();
    std::vector<std::unique_ptr<testing::Recorder>> apps;
    apps.push_back(std::make_unique<testing::Recorder>(virtualMicrophone(), std::string(500, 'W')));
    for (int i = 1; i < 50; ++i)
        apps.push_back(std::make_unique<testing::Recorder>(virtualMicrophone(), "caller-" + std::to_string(i)));
    ASSERT_TRUE(processUntil([&] { return shown("listeningLine") && stepDone(2); }, 15s));
    ASSERT_TRUE(
        processUntil([&] { return shown("listeningLine")->property("text").toString().count(',') == 49; }, 15s));
    // The line wraps inside the column instead of widening it (once laid out), and the rows below still open.
    QQuickItem* line = shown("listeningLine");
    EXPECT_TRUE(processUntil([&] { return line->mapToScene(QPointF(line->width(), 0)).x() <= window()->width(); }, 2s))
        << "the line reaches x = " << line->mapToScene(QPointF(line->width(), 0)).x();
    EXPECT_GT(line->height(), 100) << "the long name takes several lines";
    EXPECT_LE(shown("callApps")->width(), 640);
    ASSERT_TRUE(clickOn(shown("headerZoom")));
    EXPECT_TRUE(processUntil([&] { return inside(shown("rowZoom"), "helpLink")->isVisible(); }));
}

}  // namespace
}  // namespace vantorelle
