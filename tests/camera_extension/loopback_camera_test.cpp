// The v4l2loopback road without the kernel module: the conversion, the device search over a made-up sysfs, the write
// path into a plain file, the set-up calls over a fake device, a device that comes and goes while the camera runs,
// and the reader scan over a process that holds a plain file open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "camera_extension/camera_device_source.h"
#include "camera_extension/camera_stream_source.h"
#include "camera_extension/loopback_camera.h"
#include "tests/camera_extension/camera_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vantorelle::camera {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A v4l2loopback device as its driver (0.12.7) answers the writer's set-up: a plain file stands for the node, and the
// calls through the seam say it is character device `number`, answer QUERYCAP, S_FMT and STREAMON, and note each
// request in order. Anything else (the readers' event) it does not know, unless `events` makes it a later driver's
// (0.13 on), which hands out the readers' counts the test queues.
struct FakeVideoDevice {
    explicit FakeVideoDevice(dev_t number, bool offersOutput = true) : number(number), offersOutput(offersOutput) {}
    dev_t number;
    bool offersOutput;
    bool events = false;
    std::mutex mutex;
    std::vector<unsigned long> requests;
    std::vector<int> streamTypes;
    std::deque<uint32_t> counts;  // the driver's client-usage events not yet taken

    void driverCounts(uint32_t readers) {
        std::lock_guard lock(mutex);
        counts.push_back(readers);
    }

    std::vector<unsigned long> seen() {
        std::lock_guard lock(mutex);
        return requests;
    }
    VideoDeviceCalls calls() {
        VideoDeviceCalls calls;
        calls.fstat = [this](int fd, struct stat* st) {
            if (::fstat(fd, st) != 0) return -1;
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = number;
            return 0;
        };
        calls.ioctl = [this](int, unsigned long request, void* argument) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            if (request == VIDIOC_QUERYCAP) {
                auto* capability = static_cast<v4l2_capability*>(argument);
                std::strcpy(reinterpret_cast<char*>(capability->driver), "v4l2 loopback");
                std::strcpy(reinterpret_cast<char*>(capability->card), "Vantorelle Camera");
                // exclusive_caps=1: output while no writer holds it, else capture alone.
                capability->device_caps = V4L2_CAP_STREAMING | V4L2_CAP_READWRITE |
                                          (offersOutput ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE);
                capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
                return 0;
            }
            if (request == VIDIOC_S_FMT) return 0;  // takes the format as asked
            if (request == VIDIOC_STREAMON) {
                streamTypes.push_back(*static_cast<int*>(argument));
                return 0;
            }
            if (events && request == VIDIOC_SUBSCRIBE_EVENT) return 0;
            if (events && request == VIDIOC_DQEVENT) {
                if (counts.empty()) {
                    errno = ENOENT;
                    return -1;
                }
                auto* event = static_cast<v4l2_event*>(argument);
                *event = {};
                event->type = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;
                std::memcpy(event->u.data, &counts.front(), sizeof(uint32_t));
                counts.pop_front();
                return 0;
            }
            errno = ENOTTY;
            return -1;
        };
        return calls;
    }
};

TEST(LoopbackCamera, AWriterSetsTheFormatThenStartsOutputStreamingSoTheNextWriterCanOpenTheDevice) {
    TempDir dir;
    const auto node = dir / "video4";
    std::ofstream(node).close();
    FakeVideoDevice device{makedev(81, 4)};
    auto output = LoopbackOutput::open({node, makedev(81, 4), "Vantorelle Camera"}, device.calls());
    ASSERT_TRUE(output);
    EXPECT_EQ(device.seen(), (std::vector<unsigned long>{VIDIOC_QUERYCAP, VIDIOC_S_FMT, VIDIOC_STREAMON}));
    EXPECT_EQ(device.streamTypes, (std::vector<int>{V4L2_BUF_TYPE_VIDEO_OUTPUT}));

    struct Case {
        const char* what;
        dev_t claimed;      // what fstat says
        dev_t sysfs;        // what sysfs gave
        bool offersOutput;  // another writer holds it, or an earlier one left it announcing capture alone
    };
    for (const auto& c : {Case{"not a V4L2 device (another major)", makedev(189, 4), makedev(189, 4), true},
                          Case{"not the number sysfs gave", makedev(81, 5), makedev(81, 4), true},
                          Case{"no output offered", makedev(81, 4), makedev(81, 4), false}}) {
        SCOPED_TRACE(c.what);
        FakeVideoDevice other{c.claimed, c.offersOutput};
        EXPECT_FALSE(LoopbackOutput::open({node, c.sysfs, "Vantorelle Camera"}, other.calls()));
        for (unsigned long request : other.seen()) EXPECT_NE(request, VIDIOC_S_FMT) << "set up a device it refused";
    }
    EXPECT_EQ(std::filesystem::file_size(node), 0u);
}

TEST(LoopbackCamera, ADeviceThatAppearsAfterTheStartIsUsedAtOnceAndOneThatGoesIsLetGo) {
    TempDir sysfs, dev;
    FakeVideoDevice device{makedev(81, 4)};
    auto source = CameraDeviceSource::create("Vantorelle Camera");
    std::mutex mutex;
    std::vector<std::filesystem::path> changes;
    LoopbackCamera::Options options{.sysfsRoot = sysfs.path(),
                                    .devRoot = dev.path(),
                                    .calls = device.calls(),
                                    .lookPeriod = 50ms,
                                    .onDeviceChanged = [&](const std::filesystem::path& path) {
                                        std::lock_guard lock(mutex);
                                        changes.push_back(path);
                                    }};
    LoopbackCamera camera(source->sourceStream()->stream(), source->placeholderBuffer(), options);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(camera.devicePath(), "");

    // The module is loaded: its device shows in sysfs and /dev.
    std::ofstream(dev / "video4").close();
    std::filesystem::create_directories(sysfs / "video4");
    std::ofstream(sysfs / "video4" / "name") << "Vantorelle Camera\n";
    std::ofstream(sysfs / "video4" / "dev") << "81:4\n";
    ASSERT_TRUE(eventually([&] { return camera.devicePath() == dev / "video4"; }, 2s));
    // The first picture is there at once, and every frame sent goes there too.
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(dev / "video4") >= 1280u * 720 * 2; }, 1s));
    source->tick();
    EXPECT_EQ(std::filesystem::file_size(dev / "video4"), 2u * 1280 * 720 * 2);

    // The module is unloaded: the device is let go, and nothing more is written.
    std::filesystem::remove_all(sysfs / "video4");
    ASSERT_TRUE(eventually([&] { return camera.devicePath().empty(); }, 2s));
    source->tick();
    EXPECT_EQ(std::filesystem::file_size(dev / "video4"), 2u * 1280 * 720 * 2);
    // The change is told on the watching thread just after the device was let go.
    const auto told = [&] {
        std::lock_guard lock(mutex);
        return changes.size() == 2;
    };
    EXPECT_TRUE(eventually(told, 1s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(changes, (std::vector<std::filesystem::path>{dev / "video4", ""}));
}

// The device's readers start the camera only when they are the user's own processes: a later driver's event counts
// any user's reader, and another user merely reading the device must not start the user's real camera.
TEST(LoopbackCamera, OnlyTheUsersOwnProcessesCountAsReadersWhateverTheDriverCounts) {
    TempDir sysfs, dev, data;
    ScopedEnv home("XDG_DATA_HOME", data.path().string());
    ASSERT_TRUE(ensurePrivateFolder(extensionHomePath()));
    std::ofstream(dev / "video4").close();
    std::filesystem::create_directories(sysfs / "video4");
    std::ofstream(sysfs / "video4" / "name") << "Vantorelle Camera\n";
    std::ofstream(sysfs / "video4" / "dev") << "81:4\n";
    for (const bool events : {true, false}) {
        SCOPED_TRACE(events ? "a driver with the readers' event" : "a driver without it");
        FakeVideoDevice device{makedev(81, 4)};
        device.events = events;
        std::mutex mutex;
        std::set<pid_t> own;  // the user's processes that hold the device open
        auto source = CameraDeviceSource::create("Vantorelle Camera");
        LoopbackCamera camera(source->sourceStream()->stream(), source->placeholderBuffer(),
                              {.sysfsRoot = sysfs.path(),
                               .devRoot = dev.path(),
                               .calls = device.calls(),
                               .lookPeriod = 40ms,
                               .readersOf = [&](const std::filesystem::path& path) {
                                   EXPECT_EQ(path, dev / "video4");
                                   std::lock_guard lock(mutex);
                                   return own;
                               }});
        ASSERT_TRUE(eventually([&] { return camera.devicePath() == dev / "video4"; }, 2s));

        // Another user's program reads: the driver counts it, but none of the user's processes holds the device.
        device.driverCounts(1);
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(source->timerRunning()) << "another user's reader started the camera";
        EXPECT_FALSE(std::filesystem::exists(clientActiveMarkerPath()));

        // The user's call app opens it too, and stays.
        {
            std::lock_guard lock(mutex);
            own = {4242};
        }
        EXPECT_TRUE(eventually([&] { return source->timerRunning(); }, 2s));
        EXPECT_TRUE(std::filesystem::exists(clientActiveMarkerPath()));
        if (events) {
            // The driver says nobody streams any more: that is taken at once, whoever still holds the device.
            device.driverCounts(0);
            EXPECT_TRUE(eventually([&] { return !source->timerRunning(); }, 500ms));
        } else {
            std::lock_guard lock(mutex);
            own.clear();
        }
        EXPECT_TRUE(eventually([&] { return !source->timerRunning(); }, 2s));
    }
}

TEST(LoopbackCamera, ConvertsBGRAToLimitedRangeYUYV) {
    struct Case {
        const char* name;
        uint8_t left[4], right[4];  // BGRA
        uint8_t yuyv[4];
    };
    const Case cases[] = {
        {"black", {0, 0, 0, 255}, {0, 0, 0, 255}, {16, 128, 16, 128}},
        {"white", {255, 255, 255, 255}, {255, 255, 255, 255}, {235, 128, 235, 128}},
        {"red", {0, 0, 255, 255}, {0, 0, 255, 255}, {82, 90, 82, 240}},
        {"blue", {255, 0, 0, 255}, {255, 0, 0, 255}, {41, 240, 41, 110}},
        // Two pixels share the average of their chroma; each keeps its own brightness.
        {"black and white", {0, 0, 0, 255}, {255, 255, 255, 255}, {16, 128, 235, 128}},
        {"red and green", {0, 0, 255, 255}, {0, 255, 0, 255}, {82, 72, 144, 137}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows of two pixels, each row padded: the strides must be followed.
        uint8_t bgra[2 * 12] = {}, yuyv[2 * 6] = {};
        for (int row = 0; row < 2; ++row) {
            std::copy(c.left, c.left + 4, bgra + row * 12);
            std::copy(c.right, c.right + 4, bgra + row * 12 + 4);
        }
        convertBGRAToYUYV(bgra, 12, 2, 2, yuyv, 6);
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(std::vector<uint8_t>(yuyv + row * 6, yuyv + row * 6 + 4),
                      std::vector<uint8_t>(c.yuyv, c.yuyv + 4));
            EXPECT_EQ(yuyv[row * 6 + 4], 0) << "padding untouched";
        }
    }
}

TEST(LoopbackCamera, FindsOnlyVideoDevicesWhoseCardNameHoldsTheProductWord) {
    TempDir sysfs;
    auto device = [&](const std::string& node, std::optional<std::string> name, std::optional<std::string> number) {
        std::filesystem::create_directories(sysfs / node);
        if (name) std::ofstream(sysfs / node / "name") << *name << "\n";
        if (number) std::ofstream(sysfs / node / "dev") << *number << "\n";
    };
    device("video0", "Integrated Camera: Integrated C", "81:0");
    device("video3", "Vantorelle Camera", "81:3");
    device("video5", "OBS Virtual Camera", "81:5");
    device("video7", "vantorelle camera", "81:7");  // the card name must hold the word as written
    device("video8", std::nullopt, "81:8");
    device("video9", "Vantorelle Camera", std::nullopt);  // no device number: nothing to check the node against
    device("v4l-subdev0", "Vantorelle Camera", "81:20");
    device("video11", "Vantorelle Camera 2", "81:11");

    const auto found = findLoopbackDevices(sysfs.path(), "/dev");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, "/dev/video11");
    EXPECT_EQ(found[0].number, makedev(81, 11));
    EXPECT_EQ(found[1].path, "/dev/video3");
    EXPECT_EQ(found[1].number, makedev(81, 3));
    EXPECT_TRUE(findLoopbackDevices(sysfs / "missing").empty());
}

TEST(LoopbackCamera, WritesEachFrameWholeAsYUYVAndOpensNothingButTheDevice) {
    TempDir dir;
    const auto file = dir / "video";
    std::ofstream(file).close();
    // A plain file in the device's place is refused: not a character device of the expected number.
    EXPECT_FALSE(LoopbackOutput::open({file, makedev(81, 3), "Vantorelle Camera"}));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);

    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd);
    LoopbackOutput output(std::move(fd));
    auto camera = CameraDeviceSource::create("Vantorelle Camera");
    ASSERT_TRUE(output.write(*camera->placeholderBuffer()));
    PixelBuffer wrongSize(640, 480, kPixelFormatBGRA);
    EXPECT_FALSE(output.write(wrongSize));
    ASSERT_TRUE(output.write(*camera->placeholderBuffer()));

    const std::string bytes = readFile(file);
    ASSERT_EQ(bytes.size(), 2u * 1280 * 720 * 2);
    // The placeholder's fill (B 33, G 35, R 27) at the top, its teal band at row 358.
    const auto at = [&](size_t frame, int row, int x) {
        std::vector<int> pixels;
        for (int i = 0; i < 4; ++i) pixels.push_back(uint8_t(bytes[frame * 1843200 + row * 2560 + x * 2 + i]));
        return pixels;
    };
    EXPECT_EQ(at(0, 0, 0), (std::vector<int>{44, 128, 44, 125}));
    EXPECT_EQ(at(0, 358, 640), (std::vector<int>{105, 134, 105, 93}));
    EXPECT_EQ(at(1, 719, 1278), at(0, 0, 0));
}

// A frame sent again is written again from its earlier conversion; any other frame is converted afresh.
TEST(LoopbackCamera, AFrameSentAgainIsWrittenAgainAndAnotherIsConverted) {
    TempDir dir;
    const auto file = dir / "video";
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    LoopbackOutput output(std::move(fd));
    auto camera = CameraDeviceSource::create("Vantorelle Camera");
    const std::shared_ptr<PixelBuffer> placeholder = camera->placeholderBuffer();
    auto white = std::make_shared<PixelBuffer>(1280, 720, kPixelFormatBGRA);
    std::memset(white->data(), 0xFF, size_t(white->bytesPerRow()) * 720);
    for (const auto& frame : {placeholder, placeholder, white, placeholder}) ASSERT_TRUE(output.write(frame));

    const std::string bytes = readFile(file);
    ASSERT_EQ(bytes.size(), 4u * 1843200);
    const auto frame = [&](size_t i) { return bytes.substr(i * 1843200, 1843200); };
    EXPECT_EQ(frame(1), frame(0));
    EXPECT_NE(frame(2), frame(0));
    EXPECT_EQ(uint8_t(frame(2)[0]), 235) << "white's luma";
    EXPECT_EQ(frame(3), frame(0));
}

TEST(LoopbackCamera, AReaderCountsAfterTwoLooksAndStopsAtTheFirstMiss) {
    TempDir dir;
    const auto file = dir / "video";
    std::ofstream(file).close();
    // This process holds it open too, and never counts: the extension itself holds its device.
    UniqueFd own(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(processesHolding(file).empty());

    auto reader =
        std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", "exec sleep 30 <\"$0\"", file});
    std::set<pid_t> holders;
    for (int i = 0; i < 200 && holders.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holders = processesHolding(file);
    }
    EXPECT_EQ(holders, std::set<pid_t>{reader->pid()});

    ReaderScan scan;
    EXPECT_FALSE(scan.look(holders)) << "one look is not enough: a camera list opens every device briefly";
    EXPECT_TRUE(scan.look(holders));
    EXPECT_TRUE(scan.look(holders));
    reader.reset();
    EXPECT_TRUE(processesHolding(file).empty());
    EXPECT_FALSE(scan.look(processesHolding(file)));
    // A process that comes and goes between looks never counts.
    EXPECT_FALSE(scan.look({4242}));
    EXPECT_FALSE(scan.look({}));
    EXPECT_FALSE(scan.look({4242}));
}

}  // namespace
}  // namespace vantorelle::camera
