// The whole camera road, with the real parts: the system-extension service starts the extension of this build from
// the build folder, a call app (a source reader on the bus) starts the virtual camera, the controller's poll starts
// capture from the synthetic camera, and the call app receives badged frames held back by the engine's 500 ms.
// Private runtime and data folders; the extension is stopped by its process id at the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <thread>

#include "camera/camera_sync_controller.h"
#include "platform/camera/camera_bus_client.h"
#include "tests/camera/camera_test_env.h"
#include "tests/support/synthetic_camera.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using testing::SyntheticCamera;
using Status = CameraSyncController::Status;

// A call app on its own thread: what it saw of the synthetic camera's frames.
class CallApp {
public:
    struct Seen {
        double ageMs;
        bool badged;
    };
    CallApp() {
        started_ = reader_.start();
        if (started_) thread_ = std::thread([this] { run(); });
    }
    ~CallApp() { leave(); }
    bool started() const { return started_; }
    void leave() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        reader_.stop();
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void run() {
        camera::CameraFrame frame;
        while (!stop_) {
            if (!reader_.read(frame, 100ms)) continue;
            const auto stamp = testing::readSyntheticStamp(frame.pixels.data(), frame.pixels.size());
            if (!stamp) continue;
            // The live pill between the mark and the microphone, 72 rows above the bottom.
            const uint8_t* pill = frame.pixels.data() + size_t(720 - 72) * frame.bytesPerRow + 653 * 4;
            std::lock_guard lock(mutex_);
            seen_.push_back({double(testing::monotonicNs() - stamp->capturedNs) / 1e6, pill[2] > 160 && pill[0] < 80});
        }
    }
    camera::CameraSourceReader reader_;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

class CameraEndToEnd : public testing::CameraTestEnvironment {
protected:
    CameraEndToEnd() {
        // The real service starts the real extension (and the destructor stops it). This machine loads no kernel
        // module, so the extension has no video device: its bus answering counts as installed here.
        ExtensionActivator::setShared(std::make_shared<SystemExtensionActivator>());
        CameraSyncController::setVideoDeviceRequired(false);
        setCaptureSourceFactory([this] {
            auto camera = std::make_unique<SyntheticCamera>();
            cameras_.push_back(camera.get());
            return camera;
        });
        camera_.setDelayProvider([] { return 500; });
        camera_.setWatermarkText([] { return std::optional<QString>(QStringLiteral("Vantorelle · voice augmented")); });
        camera_.setWatermarkLive([] { return true; });
        // The engine's one-second poll.
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            camera_.refreshInstallState();
            camera_.refresh(false);
        });
        poll_.start(1000);
    }
    ~CameraEndToEnd() override {
        CameraSyncController::setVideoDeviceRequired(true);
        poll_.stop();
        // The service first, so that no request still under way starts another extension after the look below (one
        // it has started and not yet seen answer, it stops itself), then every extension of this test's folder,
        // whether it answers on the bus or not.
        ExtensionActivator::setShared(nullptr);
        testing::stopCameraExtensionsIn(dir_ / "run");
    }
    static void stopExtension(int64_t pid, int signal = SIGTERM) {
        ::kill(pid_t(pid), signal);
        for (int i = 0; i < 300 && !camera::processEnded(pid); ++i) std::this_thread::sleep_for(10ms);
    }
    bool statusBecomes(Status status, std::chrono::milliseconds limit) {
        return processUntil([&] { return camera_.status() == status; }, limit);
    }

    CameraSyncController camera_;
    QTimer poll_;
    std::vector<SyntheticCamera*> cameras_;
};

TEST_F(CameraEndToEnd, ACallAppSeesBadgedFramesHeldBackUntilItLeaves) {
    camera_.activate();
    ASSERT_TRUE(statusBecomes(Status::installed, 10s)) << camera_.statusText().toStdString();
    CallApp callApp;
    ASSERT_TRUE(callApp.started());
    // Within two polls of the marker.
    ASSERT_TRUE(statusBecomes(Status::syncing, 2200ms));
    EXPECT_TRUE(camera_.cameraInUse());
    testing::processFor(3s);

    const auto seen = callApp.seen();
    ASSERT_GE(seen.size(), 40u);
    std::vector<double> ages;
    for (const auto& s : seen) ages.push_back(s.ageMs);
    std::sort(ages.begin(), ages.end());
    EXPECT_GE(ages.front(), 500.0) << "never earlier than the voice";
    EXPECT_LE(ages[ages.size() / 2], 650.0);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.badged; }));
    EXPECT_FALSE(camera_.previewImage().isNull());

    callApp.leave();
    ASSERT_TRUE(statusBecomes(Status::installed, 2200ms));
    EXPECT_FALSE(camera_.cameraInUse());
    EXPECT_TRUE(camera_.previewImage().isNull());
    const auto delivered = cameras_.back()->framesDelivered();
    testing::processFor(200ms);
    EXPECT_EQ(cameras_.back()->framesDelivered(), delivered) << "the camera is let go";
}

TEST_F(CameraEndToEnd, AnExtensionKilledMidCaptureFailsTheCaptureAndRetryStartsItAgain) {
    camera_.activate();
    ASSERT_TRUE(statusBecomes(Status::installed, 10s));
    CallApp callApp;
    ASSERT_TRUE(callApp.started());
    ASSERT_TRUE(statusBecomes(Status::syncing, 2200ms));
    const auto first = camera::CameraBusClient().identity();
    ASSERT_TRUE(first);

    stopExtension(first->pid, SIGKILL);
    ASSERT_TRUE(statusBecomes(Status::failed, 2s));
    EXPECT_EQ(camera_.failureText(), CameraSyncController::kNotReachableText);
    callApp.leave();

    camera_.submitActivationRequest();  // Retry
    ASSERT_TRUE(statusBecomes(Status::installed, 10s)) << camera_.statusText().toStdString();
    const auto second = camera::CameraBusClient().identity();
    ASSERT_TRUE(second);
    EXPECT_NE(second->pid, first->pid);
    CallApp again;
    ASSERT_TRUE(again.started());
    EXPECT_TRUE(statusBecomes(Status::syncing, 2200ms));
}

}  // namespace
}  // namespace vantorelle
