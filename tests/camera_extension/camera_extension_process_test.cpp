// The camera extension as its own process, the way the system runs it: private runtime and data folders for each
// test, the camera tool as the application (feed) and as a call app (watch), and the extension stopped by its
// process id at the end.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/camera/camera_bus_client.h"
#include "tests/camera_extension/camera_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tools/numbered_frame.h"

namespace vantorelle::camera {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

class CameraExtensionProcess : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> startExtension(const char* program = VANTORELLE_CAMERA_EXTENSION,
                                                 std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), program);
        auto extension = std::make_unique<ChildProcess>(arguments, dir / "extension.out", dir / "extension.err");
        for (int i = 0; i < 500; ++i) {
            if (auto identity = CameraBusClient().identity(); identity && identity->pid == extension->pid())
                return extension;
            if (extension->wait(10ms)) break;
        }
        ADD_FAILURE() << "the extension did not come up: " << readFile(dir / "extension.err");
        return extension;
    }
    std::unique_ptr<ChildProcess> tool(const std::vector<std::string>& args, const std::string& name) {
        std::vector<std::string> argv{VANTORELLE_CAMERA_VIEW};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, dir / (name + ".out"), dir / (name + ".err"));
    }
    // The `key=value` words of a tool's output.
    std::map<std::string, long> values(const std::string& name) {
        std::map<std::string, long> found;
        std::istringstream words(readFile(dir / (name + ".out")));
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) found[word.substr(0, equals)] = std::stol(word.substr(equals + 1));
        }
        return found;
    }
    template <class F>
    bool eventually(F condition, std::chrono::milliseconds timeout = 3s) {
        for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }

    TempDir dir;
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
};

TEST_F(CameraExtensionProcess, FeedAndWatchShowLiveFramesInOrderThenThePlaceholder) {
    auto extension = startExtension();
    auto watch = tool({"watch", "--seconds", "4.5"}, "watch");
    std::this_thread::sleep_for(300ms);
    auto feed = tool({"feed", "--seconds", "2"}, "feed");
    EXPECT_EQ(feed->wait(10s), 0) << readFile(dir / "feed.err");
    EXPECT_EQ(watch->wait(10s), 0) << readFile(dir / "watch.err");

    auto fed = values("feed");
    auto seen = values("watch");
    EXPECT_GE(fed["enqueued"], 55);
    EXPECT_EQ(fed["full"], 0) << "the extension drains the queue as fast as it is filled";
    EXPECT_EQ(seen["in_order"], 1);
    // 30 frames a second for 4.5 s; two seconds of about 30 distinct numbers; the placeholder before the feed and
    // from a second after it. The extension shows the newest frame at each tick of its own 30 Hz clock, so when the
    // feed's clock runs in step with it, a late tick lets two fed frames arrive between ticks and the first of them
    // is never shown: on a busy machine over a third of them. A tick late by a whole frame would be needed to lose
    // two in a row, so short of a stall more than half show.
    EXPECT_GE(seen["frames"], 110);
    EXPECT_LE(seen["frames"], 140);
    EXPECT_GT(seen["distinct"], fed["enqueued"] / 2);
    EXPECT_LE(seen["distinct"], fed["enqueued"]);
    EXPECT_GE(seen["live"], seen["distinct"]);
    EXPECT_GE(seen["placeholder"], 20);
    EXPECT_EQ(seen["live"] + seen["placeholder"], seen["frames"]);
    EXPECT_EQ(extension->stop(), 0);
}

TEST_F(CameraExtensionProcess, ThePlaceholderReturnsOneSecondAfterTheLastFrame) {
    auto extension = startExtension();
    CameraSourceReader reader;
    ASSERT_TRUE(reader.start());
    auto feed = tool({"feed", "--seconds", "1"}, "feed");
    CameraFrame frame;
    std::optional<uint32_t> lastNumber;
    std::chrono::steady_clock::time_point lastNumberFirstSeen, placeholderAt;
    bool placeholderAfterLive = false;
    for (auto until = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < until;) {
        if (!reader.read(frame, 100ms)) continue;
        const auto now = std::chrono::steady_clock::now();
        if (auto number = readFrameNumber(frame.pixels.data(), frame.bytesPerRow)) {
            if (number != lastNumber) lastNumberFirstSeen = now;
            lastNumber = number;
        } else if (lastNumber && isPlaceholderFrame(frame.pixels.data(), frame.bytesPerRow)) {
            placeholderAt = now;
            placeholderAfterLive = true;
            break;
        }
    }
    ASSERT_TRUE(lastNumber) << "no live frame was seen";
    ASSERT_TRUE(placeholderAfterLive);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(placeholderAt - lastNumberFirstSeen);
    EXPECT_GE(gap, 850ms);
    EXPECT_LE(gap, 2000ms);
    EXPECT_EQ(feed->wait(5s), 0);
}

TEST_F(CameraExtensionProcess, TheMarkerFollowsTheReadersEvenOneKilled) {
    const auto marker = dir / "data" / std::string(kExtensionID) / "client_active";
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker) << '\x01';  // left behind by a crash
    auto extension = startExtension();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a leftover marker goes when the extension starts";

    auto watch = tool({"watch", "--seconds", "30"}, "watch");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(readFile(marker), std::string(1, '\x01'));
    watch->signal(SIGKILL);
    watch->wait(5s);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(marker); })) << "a reader killed has stopped";
    EXPECT_EQ(extension->stop(), 0);
}

TEST_F(CameraExtensionProcess, OneExtensionPerUserAndAStaleSocketIsReplaced) {
    // A socket file nobody listens on, left by a crash.
    ASSERT_TRUE(ensureCameraBusFolder());
    const auto socket = cameraBusSocketPath();
    {
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    auto first = startExtension();
    struct stat before {};
    ASSERT_EQ(::stat(socket.c_str(), &before), 0);

    ChildProcess second({VANTORELLE_CAMERA_EXTENSION});
    EXPECT_EQ(second.wait(3s), 0) << "a live extension answers: the second leaves at once";
    struct stat after {};
    ASSERT_EQ(::stat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "and never touches the live socket";
    EXPECT_EQ(CameraBusClient().identity()->pid, first->pid());
    EXPECT_EQ(first->stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket)) << "an orderly end takes its socket file along";
}

TEST_F(CameraExtensionProcess, ItLeavesWhenItsSocketFileGoes) {
    auto extension = startExtension();
    std::filesystem::remove(cameraBusSocketPath());
    EXPECT_EQ(extension->wait(5s), 0);
}

std::string sha256Of(const std::filesystem::path& file) {
    const std::string bytes = readFile(file);
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

TEST_F(CameraExtensionProcess, ItTellsItsIdAndDigestAndStopsWhenAsked) {
    auto extension = startExtension();
    CameraBusClient bus;
    const auto identity = bus.identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->id, "durezu.quorvan.vantorelle.app.camera");
    EXPECT_EQ(identity->sha256, sha256Of(VANTORELLE_CAMERA_EXTENSION));
    EXPECT_EQ(identity->pid, extension->pid());
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::path(VANTORELLE_CAMERA_EXTENSION).parent_path() / "info.json"));

    EXPECT_TRUE(bus.stopExtension());
    EXPECT_EQ(extension->wait(1s), 0);
}

TEST_F(CameraExtensionProcess, TheToolsHelpGoesToStdoutAndWatchFailsWhenTheExtensionGoes) {
    auto help = tool({"--help"}, "help");
    EXPECT_EQ(help->wait(5s), 0);
    EXPECT_EQ(readFile(dir / "help.out").rfind("usage: vantorelle-camera-view watch", 0), 0u);

    auto extension = startExtension();
    auto watch = tool({"watch", "--seconds", "30"}, "watch");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(clientActiveMarkerPath()); }));
    extension->signal(SIGKILL);
    EXPECT_EQ(watch->wait(5s), 1) << "a watch that outlived its extension by seconds";
    // The extension marks a client as it starts the stream, before its reply: killed in between (a loaded machine
    // holds it there), the watch never started and says the camera cannot be reached. Either way it says why.
    const std::string said = readFile(dir / "watch.err");
    EXPECT_TRUE(said.find("the camera extension went away") != std::string::npos ||
                said.find("the virtual camera cannot be reached") != std::string::npos)
        << said;
}

// Whether this machine has a video device with our card name (then the next test has nothing to show).
bool machineHasOurVideoDevice() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/video4linux", ec))
        if (readFile(entry.path() / "name").find("Vantorelle") != std::string::npos) return true;
    return false;
}

TEST_F(CameraExtensionProcess, WithoutAVideoDeviceItSaysSoOnceAndOnTheBusAndKeepsServing) {
    if (machineHasOurVideoDevice()) GTEST_SKIP() << "this machine has a Vantorelle video device";
    auto extension = startExtension();
    std::this_thread::sleep_for(2500ms);  // two more looks for a device
    CameraBusClient bus;
    const auto camera = findVirtualCamera(bus);
    ASSERT_TRUE(camera);
    const auto answers = bus.properties(camera->device, {std::string(kPropertyDeviceVideoDevice)});
    ASSERT_EQ(answers.count(kPropertyDeviceVideoDevice), 1u);
    EXPECT_EQ(std::get<std::string>(answers.at(std::string(kPropertyDeviceVideoDevice))), "");
    const std::string err = readFile(dir / "extension.err");
    const auto first = err.find("no v4l2loopback device named \"Vantorelle\"");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("no v4l2loopback device", first + 1), std::string::npos) << "said once, not every second";
    EXPECT_TRUE(bus.stopExtension());
    EXPECT_EQ(extension->wait(1s), 0);
}

TEST_F(CameraExtensionProcess, WithoutAVideoDeviceItLeavesOnceNoProgramIsConnected) {
    if (machineHasOurVideoDevice()) GTEST_SKIP() << "this machine has a Vantorelle video device";
    auto extension = startExtension(VANTORELLE_CAMERA_EXTENSION, {"--idle-seconds", "0.5"});
    {
        // The application stays connected while it runs: the extension stays with it.
        CameraBusClient application;
        ASSERT_TRUE(application.identity());
        EXPECT_FALSE(extension->wait(2s)) << readFile(dir / "extension.err");
        ASSERT_TRUE(application.identity());
    }
    // The application has quit: nothing is left to serve.
    EXPECT_EQ(extension->wait(3s), 0);
    EXPECT_NE(readFile(dir / "extension.err").find("no video device and no program connected"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(cameraBusSocketPath())) << "an orderly end takes its socket file along";

    ChildProcess wrong({VANTORELLE_CAMERA_EXTENSION, "--idle-seconds", "soon"}, {}, dir / "wrong.err");
    EXPECT_EQ(wrong.wait(3s), 1);
    EXPECT_NE(readFile(dir / "wrong.err").find("usage: vantorelle-camera"), std::string::npos);
}

TEST_F(CameraExtensionProcess, AFatalStopSaysWhyAndExitsWithOne) {
    // Someone else's file where the private bus folder belongs.
    std::filesystem::create_directories(dir / "run");
    std::ofstream(dir / "run" / std::string(kExtensionID)) << "not a folder";
    ChildProcess extension({VANTORELLE_CAMERA_EXTENSION}, dir / "extension.out", dir / "extension.err");
    EXPECT_EQ(extension.wait(5s), 1);
    EXPECT_NE(readFile(dir / "extension.err").find("vantorelle-camera: the camera bus folder is not private"),
              std::string::npos);
}

TEST_F(CameraExtensionProcess, AForgedSlotHeaderIsDroppedUnderAddressSanitizer) {
    auto extension = startExtension(VANTORELLE_CAMERA_EXTENSION_ASAN);
    RawBusConnection app(cameraBusSocketPath());
    const auto ids = findCameraIDs(app);
    ASSERT_TRUE(ids);
    UniqueFd fd;
    ASSERT_TRUE(app.call({.op = BusOp::copySinkQueue, .object = ids->sink}, &fd));
    auto queue = SharedMemory::adopt(std::move(fd), SinkQueueLayout::kBytes, true);
    ASSERT_TRUE(queue);
    ASSERT_TRUE(app.call({.op = BusOp::startStream, .object = ids->sink, .device = ids->device})->ok);
    CameraSourceReader reader;
    ASSERT_TRUE(reader.start());

    // Rows said to be 64 KiB apart: read as written, the copy would run 46 MB past the slot.
    SlotHeader header{};
    header.width = 1280;
    header.height = 720;
    header.pixelFormat = kPixelFormatBGRA;
    header.bytesPerRow = 65536;
    drawNumberedFrame(queue->data() + SinkQueueLayout::slotOffset(0) + kSlotDataOffset, 5120, 666);
    forgeSinkSlot(*queue, 0, header);
    ASSERT_TRUE(eventually([&] { return sinkConsumed(*queue) == 1; }));
    CameraFrame frame;
    for (auto until = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < until;) {
        if (reader.read(frame, 100ms)) {
            EXPECT_TRUE(isPlaceholderFrame(frame.pixels.data(), frame.bytesPerRow));
        }
    }

    header.bytesPerRow = 5120;
    drawNumberedFrame(queue->data() + SinkQueueLayout::slotOffset(1) + kSlotDataOffset, 5120, 7);
    forgeSinkSlot(*queue, 1, header);
    bool shown = false;
    for (auto until = std::chrono::steady_clock::now() + 3s; !shown && std::chrono::steady_clock::now() < until;)
        shown = reader.read(frame, 100ms) && readFrameNumber(frame.pixels.data(), frame.bytesPerRow) == 7u;
    EXPECT_TRUE(shown);
    reader.stop();
    EXPECT_EQ(extension->stop(), 0);
    const std::string errors = readFile(dir / "extension.err");
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

}  // namespace
}  // namespace vantorelle::camera
