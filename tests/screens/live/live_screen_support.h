#pragma once

// What the Live screen's suites share: the application on the Live section at its minimum size, with a scripted
// system-extension service (the camera's answers are the test's), a private runtime folder for the camera bus, a
// fake desktop opener, and helpers that find, read and click the screen's items by name.

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <QFile>
#include <QUrl>
#include <cmath>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/settings.h"
#include "platform/camera/camera_capture.h"
#include "platform/camera/camera_device_setup.h"
#include "platform/camera/extension_activator.h"
#include "platform/desktop/desktop.h"
#include "screens/live/input_device_list.h"
#include "screens/live/live_view.h"
#include "screens/live/voice_dropdown.h"
#include "tests/app/screenshot_support.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/scripted_extension_activator.h"
#include "tests/support/temp_dir.h"

namespace vantorelle::testing {

// What settings.json holds now.
inline QVariantMap storedSettings() {
    QFile file(Settings::filePath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return Settings::decode(file.readAll()).value_or(QVariantMap());
}

class LiveScreenTest : public ScreenshotTest {
protected:
    LiveScreenTest() {
        ExtensionActivator::setShared(activator);
        setDesktopOpener([this](const QUrl& address) {
            opened.push_back(address);
            return true;
        });
        // The camera device's set-up: a kernel that has the module, and an administrator prompt the test answers
        // (dismissed unless it says otherwise), never pkexec itself.
        utsname names{};
        ::uname(&names);
        const auto dep = systemRoot_ / "lib/modules" / names.release / "modules.dep";
        std::filesystem::create_directories(dep.parent_path());
        std::ofstream(dep) << "updates/dkms/v4l2loopback.ko.xz:\n";
        setSystemRootForCameraDevice(systemRoot_.path());
        // pkexec on the PATH (the runner below stands for it) and a helper only root can change: the prompt's road.
        std::filesystem::create_directories(systemRoot_ / "bin");
        std::ofstream(systemRoot_ / "bin" / "pkexec") << "#!/bin/sh\nexit 1\n";
        std::filesystem::permissions(systemRoot_ / "bin" / "pkexec", std::filesystem::perms(0755));
        setCameraDeviceSetupHelper("/usr/bin/env");
        setPrivilegedRunner([this](const PrivilegedCommand& command, std::function<void(PrivilegedOutcome)> done) {
            prompts.push_back(command);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [done, answer = promptAnswer] { done(answer); }, Qt::QueuedConnection);
        });
    }
    ~LiveScreenTest() override {
        app_.reset();
        ExtensionActivator::setShared(nullptr);
        setPrivilegedRunner({});
        setSystemRootForCameraDevice({});
        setCameraDeviceSetupHelper({});
        setDesktopOpener({});
        InputDeviceList::setSource({});
        setCaptureSourceFactory({});
    }

    // The application signed in, its main window on the Live screen.
    VantorelleApp& startLive(bool installed, EngineController::ConverterFactory factory = {}) {
        auto& app = startApp(State::loggedIn, installed, std::move(factory));
        EXPECT_TRUE(processUntil([&] { return liveView() != nullptr; })) << "the Live screen did not show";
        return app;
    }

    LiveView* liveView() {
        return app_ ? findNamed<LiveView>(app_->mainWindow(), QStringLiteral("liveView")) : nullptr;
    }
    LiveView& view() { return *liveView(); }
    EngineController& engine() { return app_->engine(); }
    QQuickWindow* window() { return app_->mainWindow(); }

    QQuickItem* item(const QString& name) { return findNamed(window(), name); }
    // The first item named `name` inside the item named `within`.
    QQuickItem* item(const QString& within, const QString& name) { return findNamed(item(within), name); }
    // Every item named `name` that shows, in the order a depth-first walk meets them (Repeater rows included).
    QList<QQuickItem*> shownItems(const QString& name) {
        QList<QQuickItem*> found;
        collect(window()->contentItem(), name, found);
        return found;
    }
    QString textOf(QQuickItem* found) { return found ? found->property("text").toString() : QStringLiteral("<none>"); }
    // Scrolls the column that holds `target` until all of it is in the window, as a user would, then clicks it.
    void clickOn(QQuickItem* target) {
        ASSERT_TRUE(target);
        settle(window());
        QQuickItem* flickable = target->parentItem();
        while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
        if (flickable) {
            const QRectF box = target->mapRectToItem(flickable, QRectF(0, 0, target->width(), target->height()));
            const qreal y = flickable->property("contentY").toReal();
            if (box.bottom() > flickable->height())
                flickable->setProperty("contentY", y + box.bottom() - flickable->height());
            else if (box.top() < 0)
                flickable->setProperty("contentY", y + box.top());
            settle(window());
        }
        click(window(), centreOf(target));
    }
    // Waits until the item named `name` exists and shows.
    bool shows(const QString& name, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return processUntil(
            [&] {
                QQuickItem* found = item(name);
                return found && found->isVisible();
            },
            limit);
    }

    static void collect(QQuickItem* at, const QString& name, QList<QQuickItem*>& found) {
        if (at->objectName() == name && at->isVisible()) found.append(at);
        for (QQuickItem* child : at->childItems()) collect(child, name, found);
    }

    // The scripted service answers nothing unless told: the camera waits for approval.
    std::shared_ptr<ScriptedExtensionActivator> activator = std::make_shared<ScriptedExtensionActivator>();
    std::vector<QUrl> opened;
    TempDir systemRoot_;
    ScopedEnv pathEnv_{"PATH", (systemRoot_ / "bin").string() + ":" +
                                   std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<PrivilegedCommand> prompts;
    PrivilegedOutcome promptAnswer{true, 126};

    // The test microphone's pipe is in the sound server's runtime folder; the camera bus gets a private one.
    std::string microphonePipe_ = testMicrophonePipe();
    TempDir runtime_;
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

// The same on the test sound server, with the virtual microphone loaded in it and installed (the shipped definition)
// in this test's configuration folder, as a user has it once the microphone's card said READY.
class LiveSoundTest : public LiveScreenTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SOUND_SERVER();
        ASSERT_TRUE(virtualMicrophoneLoaded());
        installShippedDefinition();
    }

    static void installShippedDefinition() {
        std::filesystem::create_directories(installedDriverPath().parent_path());
        std::filesystem::copy_file(*shippedDriverPath(), installedDriverPath(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // What a call app records from: the virtual microphone's input side.
    static std::string virtualMicrophoneSource() {
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.uid == kDriverDeviceUID) return d.sourceName;
        return {};
    }
    // A tone at 440 Hz of this peak, for the test microphone.
    static std::vector<float> tone(float peak, double seconds = 30) {
        std::vector<float> samples(static_cast<size_t>(seconds * 16000));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = peak * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
        return samples;
    }

    // Activate on a computer without model weights (the real engines, an empty resource folder); returns once the
    // engine has given up.
    void activateWithoutWeights() {
        noResources_.emplace("VANTORELLE_RESOURCES", emptyFolder_.path().string());
        startLive(false, buildConverter);
        ASSERT_TRUE(processUntil([&] { return view().activateEnabled(); }));
        clickOn(item(QStringLiteral("activateButton")));
        ASSERT_TRUE(processUntil([&] { return engine().lastError().has_value(); }, std::chrono::seconds(10)));
    }

    // Activate, as the user clicks it; returns once the engine converts.
    void goLive() {
        ASSERT_TRUE(processUntil([&] { return engine().driverLoaded() && view().activateEnabled(); }));
        clickOn(item(QStringLiteral("activateButton")));
        ASSERT_TRUE(processUntil([&] { return engine().state() == EngineState::live; }, std::chrono::seconds(10)))
            << engine().lastError().value_or(QString()).toStdString();
    }

    TempDir emptyFolder_;
    std::optional<ScopedEnv> noResources_;
};

}  // namespace vantorelle::testing
