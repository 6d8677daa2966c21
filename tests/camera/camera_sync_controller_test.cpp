// The camera controller: activation answers played by a scripted system-extension service, the watchdog, the status
// and diagnostics files, the system-log lines, and capture decisions over a fake camera bus with the synthetic
// camera.

#include "camera/camera_sync_controller.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

#include "platform/camera/camera_frames.h"
#include "tests/camera/camera_test_env.h"
#include "tests/camera/fake_camera_bus.h"
#include "tests/support/scripted_extension_activator.h"
#include "tests/support/synthetic_camera.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::FakeCameraBus;
using testing::processFor;
using testing::processUntil;
using testing::ScriptedExtensionActivator;
using testing::SyntheticCamera;
using Status = CameraSyncController::Status;

// Drives a CameraSyncController against scripted surroundings: an activator that answers requests
// on cue, a fake bus that plays the extension and its device, a camera whose frames carry a
// capture stamp, and a runner that records privileged commands. Many results arrive through the Qt
// event loop, so a test acts, lets events run with processUntil or processFor, and then reads the
// status, texts, files and counters. Capture needs the installed status first, which in turn needs
// a bus with a video device. Several replacements are made through free functions instead of on
// the controller, so they have to be undone after use.
const std::string kSubmitLine = "[Vantorelle] submitting activation request for durezu.quorvan.vantorelle.app.camera";

class CameraControllerTest : public testing::CameraTestEnvironment {
protected:
    // The activator is shared before a test body can build a controller. Its member initializer
    // stands further down the class but still runs before this body.
    CameraControllerTest() { ExtensionActivator::setShared(activator); }

    // The status file holds one line: the date, the UTC offset and the status text.
    void expectStatusFile(const CameraSyncController& camera) {
        const QString text = QString::fromStdString(statusFile());
        // The offset is fixed at +0000, so a local time with another offset fails. The dot does
        // not match a line break, which also holds the status text to one line.
        static const QRegularExpression line(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000 (.*)\n$"));
        const auto match = line.match(text);
        // An ASSERT in a helper returns from the helper only; the calling test goes on after this
        // failure.
        ASSERT_TRUE(match.hasMatch()) << text.toStdString();
        EXPECT_EQ(match.captured(1), camera.statusText());
    }
    // Cameras made through the factory, newest last; each lives as long as its pipeline.
    void useSyntheticCameras() {
        // The caller of the factory owns the camera, and the list keeps a bare pointer that
        // nothing here removes. Use an entry only while its pipeline still exists.
        setCaptureSourceFactory([this] {
            auto camera = std::make_unique<SyntheticCamera>();
            cameras.push_back(camera.get());
            return camera;
        });
    }
    // A controller that found the virtual camera at construction.
    std::unique_ptr<CameraSyncController> installedCamera() {
        // Needs a fake bus with a video device to exist already, since no activation request is
        // made here. A timeout is recorded with EXPECT and the controller is returned all the
        // same, so the caller's own checks still run.
        auto camera = std::make_unique<CameraSyncController>();
        EXPECT_TRUE(processUntil([&] { return camera->status() == Status::installed; }, 3s));
        return camera;
    }

    std::shared_ptr<ScriptedExtensionActivator> activator =
        std::make_shared<ScriptedExtensionActivator>(dir_ / "bundle");
    std::vector<SyntheticCamera*> cameras;
};

TEST_F(CameraControllerTest, TheServicesAnswersMoveTheStatusAndAreLogged) {
    struct Case {
        const char* what;
        std::function<void(ScriptedExtensionActivator&)> answer;
        Status status;
        QString text;
        std::string line;
    };
    const ActivationError error{"OSSystemExtensionErrorDomain", 8, "The extension is invalid."};
    // No fake bus exists during this loop, so not even result 0 can reach installed. Results 0 and
    // 7 leave the status waiting, while 1 becomes a failure that asks for a restart. An error is
    // told in two forms: "[domain code] message" for the user and the longer Error Domain form for
    // the log.
    for (const auto& c : {
             // The extension runs, but without its video device no call app sees the camera: still waiting.
             Case{"finished",
                  [](auto& s) { s.finish(0); },
                  Status::awaitingApproval,
                  {},
                  "[Vantorelle] activation finished: 0"},
             Case{"finished after a restart", [](auto& s) { s.finish(1); }, Status::failed,
                  QStringLiteral("Installed — restart your computer to finish enabling the camera."),
                  "[Vantorelle] activation finished: 1"},
             Case{"finished, another result",
                  [](auto& s) { s.finish(7); },
                  Status::awaitingApproval,
                  {},
                  "[Vantorelle] activation finished: 7"},
             Case{"failed", [&](auto& s) { s.fail(error); }, Status::failed,
                  QStringLiteral("[OSSystemExtensionErrorDomain 8] The extension is invalid."),
                  "[Vantorelle] activation failed: Error Domain=OSSystemExtensionErrorDomain Code=8 \"The extension is "
                  "invalid.\""},
         }) {
        SCOPED_TRACE(c.what);
        // The log is compared as a whole list below, so lines from the previous case must go
        // first.
        log_.clear();
        CameraSyncController camera;
        camera.activate();
        // Checked before any event runs: the status has to change inside activate itself.
        EXPECT_EQ(camera.status(), Status::awaitingApproval) << "at once";
        EXPECT_EQ(activator->lastIdentifier(), "durezu.quorvan.vantorelle.app.camera");
        c.answer(*activator);
        // A fixed wait and not processUntil, because two of the cases expect the status to stay as
        // it is, and a wait for that would succeed before the answer had been handled.
        processFor(50ms);
        EXPECT_EQ(camera.status(), c.status);
        EXPECT_EQ(camera.failureText(), c.text);
        expectStatusFile(camera);
        std::vector<std::string> lines{kSubmitLine};
        if (!c.line.empty()) lines.push_back(c.line);
        EXPECT_EQ(systemLogLines(), lines);
    }
    // The service saying approval is needed takes a failed status back to waiting.
    {
        CameraSyncController camera;
        camera.activate();
        activator->fail(error);
        ASSERT_TRUE(processUntil([&] { return camera.status() == Status::failed; }, 1s));
        activator->needsApproval();
        EXPECT_TRUE(processUntil([&] { return camera.status() == Status::awaitingApproval; }, 1s));
    }
    // Approval later brings the finished answer, and with the extension writing its device the camera is installed;
    // a question about an older copy is answered with replace.
    FakeCameraBus bus(FakeCameraBus::virtualCamera());
    // The bus is already there, but the request goes out before any event runs. Needing approval
    // and the question about the older copy are steps on the way; only the finished answer settles
    // the request.
    CameraSyncController camera;
    camera.activate();
    activator->needsApproval();
    activator->askReplacement();
    activator->finish(0);
    processFor(50ms);
    EXPECT_EQ(activator->replacementAnswer(), ExtensionActivationDelegate::ReplacementAction::replace);
    EXPECT_EQ(camera.status(), Status::installed);
}

TEST_F(CameraControllerTest, AnUnansweredRequestFailsAfterTheWatchdogUnlessTheDeviceAppeared) {
    // A system without the module: the watchdog says what is missing (the texts of each road are tested below).
    testing::TempDir bare;
    setSystemRootForCameraDevice(bare.path());
    // A destructor resets the root even when an ASSERT leaves the test early. Declared after
    // `bare`, it runs before the temporary folder is removed, so the root does not point at a
    // deleted folder.
    struct Restore {
        ~Restore() { setSystemRootForCameraDevice({}); }
    } restore;
    {
        CameraSyncController camera;
        camera.setActivationWatchdogInterval(300ms);
        camera.activate();
        // Being told that approval is needed does not call off the watchdog: the request still
        // fails when the interval ends.
        activator->needsApproval();  // and then nothing
        // Half the interval, to show that the failure does not come early.
        processFor(150ms);
        EXPECT_EQ(camera.status(), Status::awaitingApproval);
        ASSERT_TRUE(processUntil([&] { return camera.status() == Status::failed; }, 2s));
        EXPECT_EQ(camera.failureText(), CameraSyncController::kModuleMissingText);
        // The log text says 8s even though this test shortened the interval to 300 ms.
        EXPECT_EQ(systemLogLines().back(), "[Vantorelle] no delegate callback after 8s");
        expectStatusFile(camera);
        // A late answer still moves it on once the device is there.
        FakeCameraBus bus(FakeCameraBus::virtualCamera());
        activator->finish(0);
        EXPECT_TRUE(processUntil([&] { return camera.status() == Status::installed; }, 1s));
    }
    // The second half starts without a bus, so the controller cannot find the device at
    // construction, and the device appears only after the request is out.
    CameraSyncController camera;
    camera.setActivationWatchdogInterval(300ms);
    camera.submitActivationRequest();
    FakeCameraBus bus(FakeCameraBus::virtualCamera());  // the device shows up while the request waits
    // Twice the interval, so the watchdog's time has passed. The test sends neither an answer nor
    // a poll, so the status stays at waiting instead of moving to installed.
    processFor(600ms);
    EXPECT_EQ(camera.status(), Status::awaitingApproval) << "the watchdog leaves a request whose device is there";
}

TEST_F(CameraControllerTest, TheWatchdogWaitsEightSeconds) {
    CameraSyncController camera;
    camera.activate();
    // Together the two waits place the failure between 7.5 and 9 seconds after the request, with
    // the interval left at its default.
    processFor(7500ms);
    EXPECT_EQ(camera.status(), Status::awaitingApproval);
    EXPECT_TRUE(processUntil([&] { return camera.status() == Status::failed; }, 1500ms));
}

TEST_F(CameraControllerTest, TheDiagnosticsNameTheBundleAndEachExtensionsId) {
    {
        CameraSyncController camera;
        camera.activate();
        const std::string bundle = (dir_ / "bundle").string();
        // The extensions folder does not exist yet. That is reported as an empty list and does not
        // stop the file from being written.
        EXPECT_EQ(diagnosticsFile(), "bundlePath: " + bundle +
                                         "\nbundleID: durezu.quorvan.vantorelle.app\nsysext dir: " + bundle +
                                         "/SystemExtensions\nitems: []\n");
    }
    const auto folder = dir_ / "bundle" / "SystemExtensions";
    std::filesystem::create_directories(folder / "durezu.quorvan.vantorelle.app.camera");
    std::ofstream(folder / "durezu.quorvan.vantorelle.app.camera" / "info.json")
        << R"({"id": "durezu.quorvan.vantorelle.app.camera", "executable": "vantorelle-camera"})";
    // Made before "unreadable" but expected after it, so the listing must be sorted by name and
    // not follow the folder's own order. The quotes in the name have to be escaped in the items
    // list, yet appear as they are in the line below it.
    std::filesystem::create_directories(folder / "without \"info\"");
    std::filesystem::create_directories(folder / "unreadable");
    // Cut-off JSON is treated like a missing file: the folder is still listed, with nil as its id.
    std::ofstream(folder / "unreadable" / "info.json") << "{\"id\": 12";
    CameraSyncController camera;
    camera.activate();
    const std::string bundle = (dir_ / "bundle").string();
    EXPECT_EQ(diagnosticsFile(),
              "bundlePath: " + bundle + "\nbundleID: durezu.quorvan.vantorelle.app\nsysext dir: " + bundle +
                  "/SystemExtensions\nitems: [\"durezu.quorvan.vantorelle.app.camera\", \"unreadable\", \"without "
                  "\\\"info\\\"\"]\n  durezu.quorvan.vantorelle.app.camera -> id durezu.quorvan.vantorelle.app.camera\n"
                  "  unreadable -> id nil\n  without \"info\" -> id nil\n");
}

TEST_F(CameraControllerTest, CaptureFollowsTheMarkerAndTheDemoWhileInstalled) {
    useSyntheticCameras();
    std::optional<FakeCameraBus> bus;
    // Holds the function, not its result, so each script() call gives a fresh description that a
    // case can alter.
    auto script = FakeCameraBus::virtualCamera;
    struct Case {
        const char* what;
        FakeCameraBus::Script bus;
        bool marker, force, cameraThere;
        Status status;
        QString text;
        int starts, stops;
    };
    // The usual virtual camera with another size of sink memory. Size 0 stands for a refusal and
    // is expected to show -3 in the text; half the right size is expected to show EBADMSG.
    auto withSink = [&](size_t bytes) {
        auto s = script();
        s.sinkMemoryBytes = bytes;
        return s;
    };
    const QString sinkError = QStringLiteral("could not open the camera sink stream (%1)");
    // The starts and stops tell how far a capture got. Bad sink memory or a device with one stream
    // fails before the sink starts, giving 0 and 0. A missing camera is noticed only after the
    // sink has started, giving 1 and 1. In the case with two devices, ours is known by its uid and
    // not by its place in the list: the uids differ in the last digit, and 7 is the one to use.
    for (const auto& c : {
             Case{"a call app watches", script(), true, false, true, Status::syncing, {}, 1, 0},
             Case{"the live demo", script(), false, true, true, Status::syncing, {}, 1, 0},
             Case{"nobody", script(), false, false, true, Status::installed, {}, 0, 0},
             Case{"ours is the second device",
                  {.devices = {3, 7},
                  .uids = {{3, "8C6A2E5B-4A31-4BE0-9F0A-DEE9C7A11000"}, {7, "8C6A2E5B-4A31-4BE0-9F0A-DEE9C7A11001"}},
                  .streams = {{3, {4, 5}}, {7, {8, 9}}},
                  .videoDevice = "/dev/video7"},
                  true,
                  false,
                  true,
                  Status::syncing,
                  {},
                  1,
                  0},
             Case{"a device with one stream",
                  {.devices = {7},
                  .uids = {{7, "8C6A2E5B-4A31-4BE0-9F0A-DEE9C7A11001"}},
                  .streams = {{7, {8}}},
                  .videoDevice = "/dev/video7"},
                  true,
                  false,
                  true,
                  Status::failed,
                  CameraSyncController::kNotReachableText,
                  0,
                  0},
             Case{"the sink memory refused", withSink(0), true, false, true, Status::failed, sinkError.arg(-3), 0, 0},
             Case{"sink memory of the wrong size", withSink(camera::SinkQueueLayout::kBytes / 2), true, false, true,
                  Status::failed, sinkError.arg(EBADMSG), 0, 0},
             Case{"no camera", script(), true, false, false, Status::failed,
                  QStringLiteral("no camera available (check camera permission)"), 1, 1},
         }) {
        SCOPED_TRACE(c.what);
        bus.reset();
        bus.emplace(c.bus);
        setMarker(c.marker);
        // The factory answers with a null camera, as on a machine without one. It must be replaced
        // before refresh asks for a camera, and the end of the loop puts the synthetic one back
        // for the next case.
        if (!c.cameraThere) setCaptureSourceFactory([] { return std::unique_ptr<CaptureSource>(); });
        auto camera = installedCamera();
        camera->refresh(c.force);
        // No events run between refresh and this check, so a capture starts or fails within the
        // call.
        EXPECT_EQ(camera->status(), c.status);
        EXPECT_EQ(camera->failureText(), c.text);
        // Only the marker counts as use by a call app. The live demo captures as well, but leaves
        // this false.
        EXPECT_EQ(camera->cameraInUse(), c.marker);
        EXPECT_EQ(bus->sinkStarts(), c.starts);
        EXPECT_EQ(bus->sinkStops(), c.stops) << "a failed start stops the sink again";
        expectStatusFile(*camera);
        // A failed status is left alone by the next polls.
        camera->refreshInstallState();
        camera->refresh(c.force);
        processFor(30ms);
        EXPECT_EQ(camera->status(), c.status);
        // The same count covers two rules: a running capture is not started a second time, and a
        // failed one is not tried again by the poll.
        EXPECT_EQ(bus->sinkStarts(), c.starts);
        useSyntheticCameras();
    }
}

TEST_F(CameraControllerTest, TheMarkerCountsBeforeApprovalButCaptureWaitsForInstalled) {
    useSyntheticCameras();
    setMarker(true);
    CameraSyncController camera;
    camera.activate();
    // Made after the controller and its request, so that the marker is seen while the status is
    // still waiting.
    FakeCameraBus bus(FakeCameraBus::virtualCamera());
    int inUseChanges = 0;
    QObject::connect(&camera, &CameraSyncController::cameraInUseChanged, [&] { ++inUseChanges; });
    camera.refresh(false);
    EXPECT_TRUE(camera.cameraInUse());
    EXPECT_EQ(inUseChanges, 1);
    camera.refresh(false);
    EXPECT_EQ(inUseChanges, 1) << "no change, no notification";
    EXPECT_EQ(camera.status(), Status::awaitingApproval);
    // Before approval the poll may look at the marker, but it must not reach for the sink stream.
    EXPECT_EQ(bus.sinkCopies(), 0);

    // Installed: the next poll captures, the preview follows; the call app leaves: capture stops at the next poll.
    ASSERT_TRUE(processUntil(
        [&] {
            camera.refreshInstallState();
            return camera.status() == Status::installed;
        },
        2s));
    camera.refresh(false);
    EXPECT_EQ(camera.status(), Status::syncing);
    ASSERT_TRUE(processUntil([&] { return !camera.previewImage().isNull(); }, 3s));
    // A quarter of the frame in each direction: 1280 / 4 by 720 / 4.
    EXPECT_EQ(camera.previewImage().size(), QSize(320, 180));
    setMarker(false);
    camera.refresh(false);
    EXPECT_FALSE(camera.cameraInUse());
    EXPECT_EQ(camera.status(), Status::installed);
    EXPECT_TRUE(camera.previewImage().isNull());
    EXPECT_EQ(bus.sinkStops(), 1);
    // Long enough for a preview already queued in the event loop to be handled, which is when a
    // late one would show up again.
    processFor(200ms);
    EXPECT_TRUE(camera.previewImage().isNull()) << "a preview queued before the stop does not come back";
    expectStatusFile(camera);
}

// Reads what the controller enqueues into the fake bus's sink memory, as the extension would, and measures how old
// each frame was when it arrived.
class SinkWatcher {
public:
    explicit SinkWatcher(std::shared_ptr<camera::SharedMemory> memory) : queue_(std::move(memory)) {}
    // Ages in milliseconds of the frames that arrive within `span`, and after it until there are `atLeast` (for at
    // most eight seconds more: a loaded machine may starve the pump for a while, which is no fault of the delay's).
    std::vector<double> ages(std::chrono::milliseconds span, size_t atLeast = 0) {
        std::vector<double> found;
        const auto until = std::chrono::steady_clock::now() + span;
        const auto limit = until + std::chrono::seconds(8);
        // Goes on while the span lasts or too few frames were found, and ends at the limit in
        // either case, so callers must check the size before indexing. Nothing here runs the Qt
        // event loop; frames have to reach the sink from other threads while the test thread sits
        // in this loop.
        for (auto now = std::chrono::steady_clock::now(); (now < until || found.size() < atLeast) && now < limit;
             now = std::chrono::steady_clock::now()) {
            std::shared_ptr<camera::PixelBuffer> frame;
            // Taking the oldest first keeps the ages in order of arrival, so the last entry
            // belongs to the frame that arrived last. Any other outcome counts as nothing ready
            // and is tried again after a short sleep.
            if (queue_.takeOldest(pool_, frame) != camera::SinkQueueReader::Take::taken) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            // A frame whose stamp cannot be read is dropped and does not count towards `atLeast`.
            // Nanoseconds become milliseconds here: a frame 500,000,000 ns old is recorded as
            // 500.0.
            if (auto stamp = testing::readSyntheticStamp(frame->data(), frame->size()))
                found.push_back(double(testing::monotonicNs() - stamp->capturedNs) / 1e6);
        }
        return found;
    }

private:
    camera::SinkQueueReader queue_;
    camera::PixelBufferPool pool_{camera::kFrameWidth, camera::kFrameHeight, camera::kPixelFormatBGRA};
};

TEST_F(CameraControllerTest, TurningTheHoldBackOffAndOnTakesEffectAtOnce) {
    useSyntheticCameras();
    FakeCameraBus bus(FakeCameraBus::virtualCamera());
    setMarker(true);
    auto camera = installedCamera();
    // Set before the refresh that starts the capture, so the hold-back is in force from the first
    // frame.
    camera->setDelayProvider([] { return 500; });
    camera->refresh(false);
    ASSERT_EQ(camera->status(), Status::syncing);
    ASSERT_TRUE(processUntil([&] { return bus.sinkMemory() != nullptr; }, 1s));
    SinkWatcher sink(bus.sinkMemory());

    auto held = sink.ages(1500ms, 20);
    ASSERT_GE(held.size(), 20u);
    // The first five frames are left out as start-up, which is valid only because at least 20 were
    // required above. The limit of 495 allows 5 ms of inaccuracy below the 500 ms delay.
    EXPECT_GE(*std::min_element(held.begin() + 5, held.end()), 495.0);
    camera->setDelayEnabled(false);
    auto fresh = sink.ages(500ms);
    ASSERT_FALSE(fresh.empty());
    // Only the last frame is judged: earlier ones in this window may have been enqueued before the
    // switch, with the old delay.
    EXPECT_LT(fresh.back(), 300.0) << "the newest frame";
    camera->setDelayEnabled(true);
    auto again = sink.ages(500ms);
    ASSERT_FALSE(again.empty());
    EXPECT_GE(again.back(), 495.0);
}

TEST_F(CameraControllerTest, AnExtensionThatDiesMidCaptureStopsItAndRetryAsksAgain) {
    useSyntheticCameras();
    FakeCameraBus bus(FakeCameraBus::virtualCamera());
    setMarker(true);
    auto camera = installedCamera();
    camera->refresh(false);
    ASSERT_EQ(camera->status(), Status::syncing);
    // Frames must be flowing first, otherwise this would test a capture that fails while starting.
    ASSERT_TRUE(processUntil([&] { return cameras.back()->framesDelivered() > 3; }, 2s));

    // Closes the open connections while the fake bus itself stays. That is why the retry further
    // down can reach installed again without a new bus.
    bus.dropConnections();
    ASSERT_TRUE(processUntil([&] { return camera->status() == Status::failed; }, 2s));
    EXPECT_EQ(camera->failureText(), CameraSyncController::kNotReachableText);
    // The camera is let go (its light goes off), the marker that the dead extension left changes nothing.
    const auto delivered = cameras.back()->framesDelivered();
    // If the camera were still running, its counter would move during this wait.
    processFor(200ms);
    EXPECT_EQ(cameras.back()->framesDelivered(), delivered);
    camera->refreshInstallState();
    camera->refresh(false);
    processFor(30ms);
    EXPECT_EQ(camera->status(), Status::failed);

    const int requests = activator->requestCount();
    camera->submitActivationRequest();
    // Exactly one new request, and the status leaves failed at once, before any answer. The marker
    // is still set, so after the finished answer a single poll is enough to capture again.
    EXPECT_EQ(activator->requestCount(), requests + 1);
    EXPECT_EQ(camera->status(), Status::awaitingApproval);
    activator->finish(0);
    ASSERT_TRUE(processUntil([&] { return camera->status() == Status::installed; }, 1s));
    camera->refresh(false);
    EXPECT_EQ(camera->status(), Status::syncing);
}

TEST_F(CameraControllerTest, ACameraThatGoesAwayEndsTheCapture) {
    useSyntheticCameras();
    FakeCameraBus bus(FakeCameraBus::virtualCamera());
    auto camera = installedCamera();
    // Forced as by the live demo, with no marker, so the end of this capture can come only from
    // the camera.
    camera->refresh(true);
    ASSERT_EQ(camera->status(), Status::syncing);
    cameras.back()->unplug();
    ASSERT_TRUE(processUntil([&] { return camera->status() == Status::failed; }, 2s));
    EXPECT_EQ(camera->failureText(), QStringLiteral("no camera available (check camera permission)"));
    EXPECT_TRUE(camera->previewImage().isNull());
    // Waited for separately, since the sink's stop may reach the bus after the status has already
    // changed.
    EXPECT_TRUE(processUntil([&] { return bus.sinkStops() == 1; }, 1s)) << "the sink stream stops with it";
}

// The system's approval here: the camera device, set up through one fixed privileged command that the test scripts.
class CameraDeviceSetupTest : public CameraControllerTest {
protected:
    CameraDeviceSetupTest() {
        // pkexec on the PATH (the runner below stands for it), and a helper only root can change.
        std::filesystem::create_directories(root / "bin");
        // Only its presence on the PATH matters. Commands go to the runner below, so this script's
        // exit code plays no part in the outcomes.
        std::ofstream(root / "bin" / "pkexec") << "#!/bin/sh\nexit 1\n";
        std::filesystem::permissions(root / "bin" / "pkexec", std::filesystem::perms(0755));
        setCameraDeviceSetupHelper(kRootsHelper);
        setSystemRootForCameraDevice(root.path());
        setModuleInstalled(true);
        setPrivilegedRunner([this](const PrivilegedCommand& command, std::function<void(PrivilegedOutcome)> done) {
            commands.push_back(command);
            // Copied now, because the callback runs later from the event loop, when a test may
            // have changed `answer` already. The queued call also lets the controller return from
            // the click in its waiting status before the outcome arrives.
            const PrivilegedOutcome outcome = answer;
            // The administrator's command loaded the module: the extension finds its device within a second.
            if (outcome.started && outcome.exitCode == 0) bus->setVideoDevice("/dev/video4");
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [done, outcome] { done(outcome); }, Qt::QueuedConnection);
        });
    }
    // The runner holds a pointer to this fixture, so it has to be taken out before the fixture is
    // gone.
    ~CameraDeviceSetupTest() override {
        setPrivilegedRunner({});
        setSystemRootForCameraDevice({});
        setCameraDeviceSetupHelper({});
    }
    void SetUp() override {
        // The check also depends on how the machine lays out its system folders. Where it refuses
        // this program, the prompts expected below could not come, so the tests skip instead of
        // failing.
        if (!onlyRootCanChange(kRootsHelper)) GTEST_SKIP() << kRootsHelper << " is not root's alone here";
    }
    // A program of the system's that only root can change, standing for the installed helper.
    static inline const std::filesystem::path kRootsHelper = "/usr/bin/env";
    // Writes the module list for the running kernel's release, under the test's root. The file is
    // replaced whole on each call, so false removes an earlier entry; the unrelated camera driver
    // stays listed to show that a list without our module is not enough.
    void setModuleInstalled(bool installed) {
        utsname names{};
        ::uname(&names);
        const auto dep = root / "lib/modules" / names.release / "modules.dep";
        std::filesystem::create_directories(dep.parent_path());
        std::ofstream(dep) << "kernel/drivers/media/usb/uvc/uvcvideo.ko: kernel/drivers/media/mc/mc.ko\n"
                           << (installed
                                   ? "updates/dkms/v4l2loopback.ko.xz: kernel/drivers/media/v4l2-core/videodev.ko\n"
                                   : "");
    }
    // A controller whose request was answered (the extension runs) while there is no device.
    std::unique_ptr<CameraSyncController> waitingCamera(std::chrono::milliseconds watchdog = 8000ms) {
        // Needs a bus that reports no video device: with one, the finished answer would lead to
        // installed. The watchdog interval has to be set before activate sends the request.
        auto camera = std::make_unique<CameraSyncController>();
        camera->setActivationWatchdogInterval(watchdog);
        camera->activate();
        activator->finish(0);
        processFor(50ms);
        EXPECT_EQ(camera->status(), Status::awaitingApproval);
        return camera;
    }

    // Declared ahead of `path`, whose initializer uses it. Members are built in this order, so the
    // two must not be swapped.
    testing::TempDir root;
    testing::ScopedEnv path{"PATH", (root / "bin").string() + ":" +
                                        std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    // Optional, so that a test can drop the bus to play an extension that has died, and later put
    // a new one in its place.
    std::optional<FakeCameraBus> bus{std::in_place, FakeCameraBus::withoutVideoDevice()};
    std::vector<PrivilegedCommand> commands;
    // The default outcome is a command that started and ended with exit code 0; a test changes it
    // before the click.
    PrivilegedOutcome answer{true, 0};
};

TEST_F(CameraDeviceSetupTest, TheSetUpButtonRunsTheOneCommandAndTheDeviceBringsReadyWithoutAClick) {
    auto camera = waitingCamera(300ms);
    camera->refreshInstallState();
    // Longer than the 300 ms given to the watchdog, so the wait for a device has already failed
    // without anyone touching the button.
    processFor(400ms);
    ASSERT_EQ(camera->status(), Status::failed) << "the extension alone is not a camera call apps see";
    EXPECT_EQ(camera->failureText(), CameraSyncController::kNoResponseText);
    EXPECT_TRUE(commands.empty()) << "no prompt without the user's click";

    camera->setUpVideoDevice();
    EXPECT_EQ(camera->status(), Status::awaitingApproval) << "waiting for the administrator";
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].program, QStringLiteral("pkexec"));
    // The helper's path is the only argument. Anything added here would become part of what an
    // administrator is asked to approve.
    EXPECT_EQ(commands[0].arguments, QStringList{QString::fromStdString(kRootsHelper.string())});
    // The engine's poll, once a second, finds the device the extension now writes.
    ASSERT_TRUE(processUntil(
        [&] {
            camera->refreshInstallState();
            return camera->status() == Status::installed;
        },
        2s));
    expectStatusFile(*camera);
}

TEST_F(CameraDeviceSetupTest, EachOutcomeOfTheSetUpSaysWhatToDo) {
    const QString typed = CameraSyncController::setupNotDoneText();
    EXPECT_EQ(typed, QStringLiteral("The camera device was not set up. To set it up yourself, run in a terminal: sudo "
                                    "'/usr/bin/env' — then press Retry."));
    const QString noPkexec = CameraSyncController::setupByHandText(CameraSetupRoad::noPkexec);
    EXPECT_TRUE(noPkexec.startsWith(QStringLiteral("This system has no pkexec"))) << noPkexec.toStdString();
    EXPECT_TRUE(CameraSyncController::kModuleMissingText.contains(QStringLiteral("v4l2loopback-dkms")));
    struct Case {
        const char* what;
        bool moduleInstalled;
        PrivilegedOutcome outcome;
        size_t prompts;
        QString text;
    };
    // Without the module in the list the controller gives up before asking. The outcome set for
    // that case would succeed, so a count of 0 prompts shows that the check comes first. In the
    // other cases one prompt comes, and its outcome alone picks the text: 126 and 127 are pkexec's
    // own codes for a dismissed prompt and a missing authorization, and they share one text.
    for (const auto& c : {
             Case{"the package is not installed", false, {true, 0}, 0, CameraSyncController::kModuleMissingText},
             Case{"pkexec went before it could start", true, {false, -1}, 1, noPkexec},
             Case{"the prompt was dismissed", true, {true, 126}, 1, typed},
             Case{"not authorized", true, {true, 127}, 1, typed},
             Case{"the helper found no module",
                  true,
                  {true, kSetupModuleMissing},
                  1,
                  CameraSyncController::kModuleMissingText},
             Case{"another program's v4l2loopback",
                  true,
                  {true, kSetupModuleBusy},
                  1,
                  QStringLiteral("v4l2loopback is already loaded for another program. Unload it (sudo modprobe -r "
                                 "v4l2loopback), then press Retry.")},
         }) {
        SCOPED_TRACE(c.what);
        commands.clear();
        setModuleInstalled(c.moduleInstalled);
        // Has to be set before the click, which is when the runner copies it.
        answer = c.outcome;
        auto camera = waitingCamera();
        camera->setUpVideoDevice();
        ASSERT_TRUE(processUntil([&] { return camera->status() == Status::failed; }, 1s));
        EXPECT_EQ(camera->failureText(), c.text);
        // A command to type is shown whole on a line of its own, and can be copied from there.
        EXPECT_EQ(camera->failureCommand(),
                  c.text.contains(QStringLiteral("sudo '")) ? QStringLiteral("sudo '/usr/bin/env'") : QString());
        // One click leads to one prompt at most; a failure does not ask again by itself.
        EXPECT_EQ(commands.size(), c.prompts);
        expectStatusFile(*camera);
        // The device set up by hand later: the next poll clears the failure.
        bus->setVideoDevice("/dev/video4");
        camera->refreshInstallState();
        EXPECT_TRUE(processUntil([&] { return camera->status() == Status::installed; }, 1s));
        bus->setVideoDevice("");
    }
}

// pkexec is handed only a helper that nobody but root can change: it runs as root once an administrator approves.
TEST_F(CameraDeviceSetupTest, OnlyAHelperNobodyButRootCanChangeGoesToPkexec) {
    EXPECT_TRUE(onlyRootCanChange(kRootsHelper));
    // The place itself must be one that others cannot change, so that the folders above the helper
    // do not decide the result.
    const auto place = testing::folderOnlyTheUserCanChange();
    ASSERT_TRUE(place);
    testing::TempDir folder(*place);
    const auto helper = folder / "lib" / "vantorelle-camera-setup";
    std::filesystem::create_directories(helper.parent_path());
    std::filesystem::copy_file(kRootsHelper, helper);
    // Modes are set outright, because those of new folders depend on the umask of whoever runs the
    // test. From here each case spoils one thing.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(helper.parent_path(), std::filesystem::perms(0755));
    std::filesystem::permissions(helper, std::filesystem::perms(0755));
    // Run as root in a folder of root's, this copy is as safe as the system's; for anyone else it is theirs.
    EXPECT_EQ(onlyRootCanChange(helper), ::geteuid() == 0);
    std::filesystem::create_symlink(kRootsHelper, folder / "lib" / "link");
    struct Case {
        const char* what;
        std::filesystem::path file;
        std::function<void()> change;
    };
    // The cases share the same files and run in order: the folder goes to 0777, then 0775, and is
    // put back to 0755 before the file itself becomes writable by its group. Run as root, the mode
    // is then the only reason to refuse; for another user the ownership already is.
    for (const auto& c : {
             Case{"a relative path", "usr/bin/env", [] {}},
             Case{"a path through ..", "/usr/bin/../bin/env", [] {}},
             Case{"a link to root's program", folder / "lib" / "link", [] {}},
             Case{"a folder others can write", helper,
                  [&] { std::filesystem::permissions(helper.parent_path(), std::filesystem::perms(0777)); }},
             Case{"a folder its group can write", helper,
                  [&] { std::filesystem::permissions(helper.parent_path(), std::filesystem::perms(0775)); }},
             Case{"a file its group can write", helper,
                  [&] {
                      std::filesystem::permissions(helper.parent_path(), std::filesystem::perms(0755));
                      std::filesystem::permissions(helper, std::filesystem::perms(0775));
                  }},
             Case{"a folder under the system's temporary folder", testing::TempDir().path() / "x", [] {}},
         }) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_FALSE(onlyRootCanChange(c.file));
    }
    // On systems where /bin is a link to /usr/bin, the same program is refused by this path and
    // accepted by its real one.
    if (std::filesystem::is_symlink("/bin")) {
        EXPECT_FALSE(onlyRootCanChange("/bin/env")) << "a folder above it is a link";
    }

    // The controller with that helper: no prompt at all, and the command to type, whole.
    std::filesystem::permissions(helper.parent_path(), std::filesystem::perms(0777));
    setCameraDeviceSetupHelper(helper);
    auto camera = waitingCamera();
    // Tells beforehand whether a click would bring up a prompt, so the card can be worded to
    // match.
    EXPECT_FALSE(camera->setUpPrompts());
    camera->setUpVideoDevice();
    EXPECT_TRUE(commands.empty()) << "pkexec was handed a helper others can change";
    // No events run after the click: with nothing to start, the failure is there as soon as the
    // call returns.
    ASSERT_EQ(camera->status(), Status::failed);
    const QString command = QStringLiteral("sudo '") + QString::fromStdString(helper.string()) + QLatin1Char('\'');
    EXPECT_EQ(camera->failureCommand(), command);
    EXPECT_TRUE(camera->failureText().contains(QStringLiteral("run in a terminal: ") + command))
        << camera->failureText().toStdString();
    // The brief text leaves the command out, since failureCommand carries it for a line of its
    // own; the full text has both.
    EXPECT_FALSE(camera->failureBrief().contains(command));
    EXPECT_TRUE(camera->failureBrief().endsWith(QStringLiteral("Run this in a terminal, then press Retry:")));
    EXPECT_FALSE(camera->failureText().contains(QStringLiteral("asks for an administrator's password")))
        << "no password is promised";
}

// Retry promises a password only where a prompt will come: elsewhere the card says at once what to do.
TEST_F(CameraDeviceSetupTest, WhereNoPromptCanComeNoPasswordIsPromised) {
    struct Case {
        const char* what;
        bool pkexec;
        bool module;
        QString begins;
        bool command;
    };
    for (const auto& c : {
             Case{"a prompt comes", true, true, CameraSyncController::kNoResponseText, false},
             Case{"no pkexec", false, true,
                  QStringLiteral("No camera device yet. This system has no pkexec to ask for an administrator's "
                                 "password."),
                  true},
             Case{"no module", true, false, CameraSyncController::kModuleMissingText, false},
         }) {
        SCOPED_TRACE(c.what);
        // A PATH of the test's alone: the machine's own pkexec, if it has one, is not on it.
        std::optional<testing::ScopedEnv> onlyOurs;
        // The stub is deleted and PATH is narrowed to its folder until the end of this turn. The
        // stub is not put back, so a case that needs a prompt has to come before this one.
        if (!c.pkexec) {
            std::filesystem::remove(root / "bin" / "pkexec");
            onlyOurs.emplace("PATH", (root / "bin").string());
        }
        setModuleInstalled(c.module);
        auto camera = waitingCamera(200ms);
        // A prompt needs both pkexec and an installed module; lacking either is enough to rule it
        // out.
        EXPECT_EQ(camera->setUpPrompts(), c.pkexec && c.module);
        // Nobody clicks here: the failure comes from the 200 ms watchdog, and its text already
        // depends on what the machine has.
        ASSERT_TRUE(processUntil([&] { return camera->status() == Status::failed; }, 1s));
        EXPECT_TRUE(camera->failureText().startsWith(c.begins)) << camera->failureText().toStdString();
        EXPECT_EQ(camera->failureCommand().isEmpty(), !c.command);
        EXPECT_TRUE(commands.empty());
        if (!c.pkexec) {
            // Clicking anyway runs nothing and moves the text from "no camera device yet" to the
            // reason, with the command to type still offered.
            camera->setUpVideoDevice();
            EXPECT_TRUE(commands.empty()) << "no pkexec to run";
            EXPECT_TRUE(camera->failureText().startsWith(QStringLiteral("This system has no pkexec")));
            EXPECT_EQ(camera->failureCommand(), QStringLiteral("sudo '/usr/bin/env'"));
        }
    }
}

TEST_F(CameraDeviceSetupTest, RetryAsksTheSystemOnlyWhileNoDeviceExists) {
    auto camera = waitingCamera();
    const int requests = activator->requestCount();
    // One retry does two things while no device exists: it asks for the extension again and runs
    // the set-up command.
    camera->retry();
    EXPECT_EQ(activator->requestCount(), requests + 1);
    EXPECT_EQ(commands.size(), 1u);

    // With our card in sysfs (the extension may just not have been running), Retry only asks for the extension.
    std::filesystem::create_directories(root / "sys/class/video4linux/video4");
    std::ofstream(root / "sys/class/video4linux/video4/name") << "Vantorelle Camera\n";
    camera->retry();
    EXPECT_EQ(activator->requestCount(), requests + 2);
    EXPECT_EQ(commands.size(), 1u);
}

TEST_F(CameraDeviceSetupTest, AReadyThatNothingStandsBehindFails) {
    bus->setVideoDevice("/dev/video4");
    auto camera = installedCamera();
    // The module unloaded: the extension lets its device go, and the card offers the set-up again.
    bus->setVideoDevice("");
    // Installed is not kept for good: each poll checks it again, and the loss of the device alone
    // turns it into a failure. This kind clears by itself, as the device's return shows a few
    // steps below.
    camera->refreshInstallState();
    ASSERT_TRUE(processUntil([&] { return camera->status() == Status::failed; }, 1s));
    EXPECT_EQ(camera->failureText(), CameraSyncController::kNoResponseText);
    bus->setVideoDevice("/dev/video4");
    camera->refreshInstallState();
    ASSERT_TRUE(processUntil([&] { return camera->status() == Status::installed; }, 1s));

    // The extension dies while no capture runs: its connection closes, and Ready does not stay.
    bus.reset();
    // With the bus gone altogether the text is a different one from that for a missing device, and
    // so is the way out of it.
    camera->refreshInstallState();
    ASSERT_TRUE(processUntil([&] { return camera->status() == Status::failed; }, 1s));
    EXPECT_EQ(camera->failureText(), CameraSyncController::kNotReachableText);
    // Only Retry leaves this failure: the extension's return alone does not bring Ready back unasked.
    bus.emplace(FakeCameraBus::virtualCamera());
    camera->refreshInstallState();
    // A fixed wait, because the expected result is no change: it gives a wrong recovery the time
    // to show itself.
    processFor(50ms);
    EXPECT_EQ(camera->status(), Status::failed);
}

}  // namespace
}  // namespace vantorelle
