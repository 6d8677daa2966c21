// The cameras on GStreamer: a test source in place of a device's element, every input leaving as 1280 x 720 BGRA,
// the end of a stream reported once, no camera on a machine without one; and the copy out of a camera's buffer.

#include "platform/camera/camera_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorelle {
namespace {

using namespace std::chrono_literals;

// Runs GStreamer pipelines built from test-source descriptions and checks what reaches the frame
// callback, then checks the choice of a camera by name and the copy out of a raw buffer without a
// pipeline. The start helper ties a source's two callbacks to one Collected, whose mutex guards
// both lists because the test thread reads them while callbacks may still append. A capture test
// waits on those lists with a deadline, stops the source, and only then holds the lock for its
// detailed checks. Holding it across the stop would deadlock if stopping waits for a callback in
// progress.
struct Collected {
    std::mutex mutex;
    std::vector<CapturedFrame> frames;
    std::vector<std::string> ends;
    size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

// Both callbacks keep a reference to `into`, so it must outlive the last call. The capture tests
// declare it after the source, which destroys it first, so stop has to come before the scope ends.
bool start(CaptureSource& source, Collected& into) {
    return source.start(
        [&into](CapturedFrame frame) {
            // From the fifth frame on, an entry has a null image but real times: counts and time
            // order cover the whole run, while only the first four images can be read.
            std::lock_guard lock(into.mutex);
            // Keep the first few only: the pool's buffers should go back to it.
            if (into.frames.size() < 4)
                into.frames.push_back(std::move(frame));
            else
                into.frames.push_back({nullptr, frame.presentation, frame.duration});
        },
        [&into](const std::string& why) {
            std::lock_guard lock(into.mutex);
            into.ends.push_back(why);
        });
}

// The predicate runs without any lock held here, so it must take the one it needs.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

TEST(CameraCapture, ATestSourceDeliversAboutThirtyFramesASecondAndStopsCleanly) {
    // A live source paces its buffers by the clock; without is-live the count over two seconds
    // would mean nothing.
    auto source = makeGstCaptureSource("videotestsrc is-live=true");
    Collected collected;
    ASSERT_TRUE(start(*source, collected));
    ASSERT_TRUE(waitFor([&] { return collected.count() >= 1; }, 10s)) << "no first frame";
    // The baseline is taken after the first frame, so the pipeline's start-up time stays out of
    // the rate. Two seconds at 30 frames give 60, and the limits allow 15 either way.
    const size_t first = collected.count();
    std::this_thread::sleep_for(2s);
    source->stop();
    const size_t stopped = collected.count();
    EXPECT_GE(stopped - first, 45u);
    EXPECT_LE(stopped - first, 75u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(collected.count(), stopped) << "nothing after stop";

    // count() locks this same non-recursive mutex, so it must not be called from here on.
    std::lock_guard lock(collected.mutex);
    EXPECT_TRUE(collected.ends.empty());
    const auto& frame = collected.frames.front();
    ASSERT_TRUE(frame.image);
    EXPECT_EQ(frame.image->width(), 1280);
    EXPECT_EQ(frame.image->height(), 720);
    EXPECT_EQ(frame.image->pixelFormat(), camera::kPixelFormatBGRA);
    EXPECT_EQ(frame.presentation.timescale, 1'000'000'000);
    // One thirtieth of a second in nanoseconds, rounded down.
    EXPECT_EQ(frame.duration, (camera::MediaTime{33'333'333, 1'000'000'000}));
    for (size_t i = 1; i < collected.frames.size(); ++i)
        EXPECT_GT(collected.frames[i].presentation.value, collected.frames[i - 1].presentation.value);
}

TEST(CameraCapture, EveryInputLeavesAs1280x720BgraWithSquarePixels) {
    struct Case {
        const char* caps;
        bool pillarboxed;  // a narrower picture gets black bars at its sides rather than being stretched
    };
    // Scaled to 720 rows, 640 x 480 becomes 960 wide and leaves 160 black columns on each side.
    // 400 x 100 is wider than 16:9, so its spare room lies above and below, and the middle row
    // still shows the pattern.
    for (const auto& c :
         {Case{"format=I420,width=640,height=480", true}, Case{"format=YUY2,width=1920,height=1080", false},
          Case{"format=RGB,width=333,height=217", true}, Case{"format=RGBx,width=400,height=100", false},
          Case{"format=NV12,width=1280,height=720", false}}) {
        SCOPED_TRACE(c.caps);
        auto source =
            makeGstCaptureSource(std::string("videotestsrc is-live=true ! capsfilter caps=video/x-raw,") + c.caps);
        Collected collected;
        ASSERT_TRUE(start(*source, collected));
        ASSERT_TRUE(waitFor([&] { return collected.count() >= 1; }, 10s));
        source->stop();
        std::lock_guard lock(collected.mutex);
        const auto& image = *collected.frames.front().image;
        EXPECT_EQ(image.width(), 1280);
        EXPECT_EQ(image.height(), 720);
        // The test pattern's first bar is light grey; a bar added for the aspect is black.
        const uint8_t* left = image.data() + 360 * image.bytesPerRow() + 4 * 4;
        // The sample is column 4 of row 360, well inside a side bar. Blue, green and red are
        // summed, at most 765, so small conversion errors do not matter.
        if (c.pillarboxed)
            EXPECT_LT(left[0] + left[1] + left[2], 30);
        else
            EXPECT_GT(left[0] + left[1] + left[2], 300);
        EXPECT_EQ(left[3], 255);
    }
}

TEST(CameraCapture, TheEndOfAStreamIsReportedOnceAndABrokenSourceDoesNotStart) {
    // num-buffers makes the source end its own stream after five frames.
    auto source = makeGstCaptureSource("videotestsrc is-live=true num-buffers=5");
    Collected collected;
    ASSERT_TRUE(start(*source, collected));
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(collected.mutex);
            return !collected.ends.empty();
        },
        10s));
    // Leaves time for a second report to arrive before the ends are counted.
    std::this_thread::sleep_for(100ms);
    source->stop();
    std::lock_guard lock(collected.mutex);
    EXPECT_EQ(collected.ends.size(), 1u);
    EXPECT_EQ(collected.frames.size(), 5u);

    for (const char* broken : {"no-such-element", "videotestsrc ! video/x-raw,width=0"}) {
        SCOPED_TRACE(broken);
        Collected none;
        // The source is a temporary and is gone at the end of this statement, before `none` is.
        EXPECT_FALSE(start(*makeGstCaptureSource(broken), none));
    }
}

TEST(CameraCapture, AMachineWithoutACameraHasNoneToOpen) {
    if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a video device";
    EXPECT_EQ(openCaptureSource(), nullptr);
}

// Our name counts in any letter case and anywhere in a camera's name. The result is an index into
// the full list: with our camera first and a webcam second it is 1, not 0.
TEST(CameraCapture, TheFirstCameraThatIsNotOursIsChosen) {
    struct Case {
        std::vector<std::string> names;
        std::optional<size_t> chosen;
    };
    for (const auto& c :
         {Case{{}, std::nullopt}, Case{{"Vantorelle Camera"}, std::nullopt},
          Case{{"VANTORELLE camera", "HD Webcam", "Other"}, 1}, Case{{"HD Webcam", "Vantorelle Camera"}, 0},
          Case{{"my vantorelle", "vAnToReLlE"}, std::nullopt}}) {
        SCOPED_TRACE(c.names.size());
        EXPECT_EQ(firstUsableCamera(c.names), c.chosen);
    }
}

TEST(CameraCapture, AFrameIsCopiedRowByRowOnlyWhenItIsWhatWeTake) {
    constexpr size_t kRow = camera::kFrameBytesPerRow;
    camera::PixelBufferPool pool(1280, 720, camera::kPixelFormatBGRA);
    // Rows padded to 5184 bytes, each filled with its row number; the padding is 0xEE.
    std::vector<uint8_t> padded(5184 * 720, 0xEE);
    // The row number wraps at 256, so row 719 is filled with 207. A copy that stepped by the wrong
    // stride would bring in 0xEE or a neighbour's number.
    for (int row = 0; row < 720; ++row) std::memset(padded.data() + size_t(row) * 5184, row & 0xFF, kRow);
    const RawVideoFrame good{.data = padded.data(),
                             .size = padded.size(),
                             .width = 1280,
                             .height = 720,
                             .stride = 5184,
                             .pixelFormat = camera::kPixelFormatBGRA,
                             .presentationNs = 2'000'000'000,
                             .durationNs = 33'000'000};
    const auto copied = copyCapturedFrame(good, pool);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->image->bytesPerRow(), kRow);
    for (int row : {0, 1, 255, 719}) {
        SCOPED_TRACE(row);
        const uint8_t* line = copied->image->data() + size_t(row) * kRow;
        EXPECT_EQ(std::count(line, line + kRow, uint8_t(row & 0xFF)), long(kRow));
    }
    EXPECT_EQ(copied->presentation, (camera::MediaTime{2'000'000'000, 1'000'000'000}));
    EXPECT_EQ(copied->duration, (camera::MediaTime{33'000'000, 1'000'000'000}));

    // Missing times do not reject a frame; they become zero.
    auto timeless = good;
    timeless.presentationNs.reset();
    timeless.durationNs.reset();
    const auto zero = copyCapturedFrame(timeless, pool);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->presentation, kZeroTime);
    EXPECT_EQ(zero->duration, kZeroTime);

    struct Bad {
        const char* what;
        RawVideoFrame frame;
    };
    // Each variant differs from the good frame in what its change sets and still points into
    // `padded`.
    auto with = [&](auto change) {
        RawVideoFrame f = good;
        change(f);
        return f;
    };
    // The smallest size that fits is 719 full strides plus one unpadded row: 3,727,296 + 5,120 =
    // 3,732,416 bytes, 64 fewer than the whole buffer.
    for (const auto& bad : {Bad{"short by one byte", with([](auto& f) { f.size = 5184 * 719 + kRow - 1; })},
                            Bad{"the last row without padding fits", with([](auto& f) { f.size = 5184 * 719 + kRow; })},
                            Bad{"rows narrower than the picture", with([](auto& f) { f.stride = kRow - 4; })},
                            Bad{"another size", with([](auto& f) { f.width = 640; })},
                            Bad{"another format", with([](auto& f) { f.pixelFormat = 0x32315659; })},
                            Bad{"no data", with([](auto& f) { f.data = nullptr; })}}) {
        SCOPED_TRACE(bad.what);
        const bool fits = std::string(bad.what) == "the last row without padding fits";
        EXPECT_EQ(copyCapturedFrame(bad.frame, pool).has_value(), fits);
    }
}

}  // namespace
}  // namespace vantorelle
