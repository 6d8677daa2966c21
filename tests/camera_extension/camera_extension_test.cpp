// The extension's objects in one process: property answers, the frame timer on a fake clock, the placeholder, the
// marker and the consume loop, driven by hand through a fake client and a hand-run scheduler.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "camera_extension/camera_device_source.h"
#include "camera_extension/camera_provider_source.h"
#include "camera_extension/camera_sink_stream_source.h"
#include "camera_extension/camera_stream_source.h"
#include "tests/camera_extension/camera_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vantorelle::camera {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Drives the extension's objects by direct calls, so a case can decide for itself what the clock
// reads, when a delayed job runs and how the client answers. Frames enter through setAppFrame or a
// completed consume request; tick then sends the kept frame or the placeholder to the source
// stream, where SentFrames collects it. Frame cases compare image pointers rather than pixels.
// Loop cases count client requests plus queued jobs, which together stay at one while the loop
// runs. Cases that start the real timer must cancel it or release the device before they end.
constexpr int64_t kSecond = 1'000'000'000;

// ---- property answers ----

std::string text(std::string_view s) {
    // A string_view does not turn into a std::string by itself, so the tables below need this
    // explicit copy.
    return std::string(s);
}

// The four objects have differently named methods, so a table of callables lets one set of checks
// run over them all.
TEST(CameraProperties, EachObjectAnswersOnlyWhatWasRequestedAndSetsChangeNothing) {
    auto providerSource = CameraProviderSource::create();
    auto device = providerSource->deviceSource();
    struct Object {
        const char* name;
        std::function<PropertySet()> available;
        std::function<PropertyAnswers(const PropertySet&)> answers;
        std::function<bool(const PropertyAnswers&)> set;
        PropertyAnswers expected;  // everything it values when asked for all of its keys
        // Keys the object lists as available but leaves out of its answers.
        PropertySet neverValued;
    };
    // The callables capture the test's locals by reference, so the table must not outlive this
    // test body.
    const std::vector<Object> objects = {
        {"provider",
         [&] { return providerSource->availableProperties(); },
         [&](const PropertySet& r) { return providerSource->providerProperties(r); },
         [&](const PropertyAnswers& v) { return providerSource->setProviderProperties(v); },
         {{text(kPropertyProviderManufacturer), text("Quorvan Durezu")}},
         {}},
        {"device",
         [&] { return device->availableProperties(); },
         [&](const PropertySet& r) { return device->deviceProperties(r); },
         [&](const PropertyAnswers& v) { return device->setDeviceProperties(v); },
         {{text(kPropertyDeviceTransportType), int64_t(0x76697274)},
          {text(kPropertyDeviceModel), text("Vantorelle Camera")},
          {text(kPropertyDeviceVideoDevice), text("")}},  // no video device in this test
         {}},
        {"source stream",
         [&] { return device->sourceStream()->availableProperties(); },
         [&](const PropertySet& r) { return device->sourceStream()->streamProperties(r); },
         [&](const PropertyAnswers& v) { return device->sourceStream()->setStreamProperties(v); },
         {{text(kPropertyStreamActiveFormatIndex), int64_t(0)}, {text(kPropertyStreamFrameDuration), MediaTime{1, 30}}},
         {}},
        {"sink stream",
         [&] { return device->sinkStream()->availableProperties(); },
         [&](const PropertySet& r) { return device->sinkStream()->streamProperties(r); },
         [&](const PropertyAnswers& v) { return device->sinkStream()->setStreamProperties(v); },
         {{text(kPropertyStreamActiveFormatIndex), int64_t(0)},
          {text(kPropertyStreamFrameDuration), MediaTime{1, 30}},
          {text(kPropertyStreamSinkBufferQueueSize), int64_t(8)},
          {text(kPropertyStreamSinkBuffersRequiredForStartup), int64_t(1)}},
         {text(kPropertyStreamSinkBufferUnderrunCount), text(kPropertyStreamSinkEndOfData)}},
    };
    for (const auto& object : objects) {
        SCOPED_TRACE(object.name);
        const PropertySet available = object.available();
        // Available keys must be exactly the valued ones plus the never-valued ones. A property
        // added to an object therefore fails here until it is placed in one of the two lists.
        PropertySet expectedKeys = object.neverValued;
        for (const auto& [key, value] : object.expected) expectedKeys.insert(key);
        EXPECT_EQ(available, expectedKeys);

        EXPECT_TRUE(object.answers({}).empty());
        // A real key with a space added must not match, so lookup has to be by the whole name.
        EXPECT_TRUE(object.answers({"no_such_property", text(kPropertyProviderManufacturer) + " "}).empty());
        EXPECT_EQ(object.answers(available), object.expected);  // the never-valued keys stay out
        for (const auto& key : available) {
            SCOPED_TRACE(key);
            // Asking for one key at a time shows that an answer carries nothing beyond the
            // request, which the full request above cannot show.
            const auto one = object.answers({key});
            if (object.neverValued.count(key)) {
                EXPECT_TRUE(one.empty());
            } else {
                ASSERT_EQ(one.size(), 1u);
                EXPECT_EQ(one.at(key), object.expected.at(key));
            }
        }
        PropertyAnswers changes;
        // The value 99 goes to text properties too, so the set call has to accept a wrong type and
        // an unknown key, report success and still leave the answers as they were.
        for (const auto& key : available) changes[key] = int64_t(99);
        changes["no_such_property"] = text("x");
        EXPECT_TRUE(object.set(changes));
        EXPECT_EQ(object.answers(available), object.expected);
    }
}

// ---- the frame timer ----

// A device source on a clock the test moves, whose sent frames are collected.
struct TimerFixture {
    // Declared before the camera because the camera's clock reads it: members are destroyed in
    // reverse order, so the clock value outlives its reader.
    std::atomic<int64_t> now{1000 * kSecond};
    // The clock captures this, so a fixture must stay where it was built. The runLater hook is
    // left empty because the timer cases start no consume loop.
    std::shared_ptr<CameraDeviceSource> camera =
        CameraDeviceSource::create("Vantorelle Camera", {.clock = [this] { return now.load(); }, .runLater = {}});
    // Attached before any tick, so index 0 is the first frame the device sends.
    SentFrames sent{camera->sourceStream()->stream()};

    std::shared_ptr<PixelBuffer> appFrame(uint8_t shade) {
        auto frame = std::make_shared<PixelBuffer>(kFrameWidth, kFrameHeight, kPixelFormatBGRA);
        std::fill(frame->data(), frame->data() + frame->size(), shade);
        return frame;
    }
};

TEST(CameraFrameTimer, PlaceholderUntilTheFirstFrameArrives) {
    TimerFixture f;
    f.camera->tick();
    // Integer division gives a step of 33,333,333 ns, one frame at 30 a second.
    f.now += kSecond / 30;
    f.camera->tick();
    ASSERT_EQ(f.sent.count(), 2u);
    EXPECT_EQ(f.sent.at(0).image, f.camera->placeholderBuffer());
    EXPECT_EQ(f.sent.at(1).image, f.camera->placeholderBuffer());
}

TEST(CameraFrameTimer, AFrameIsShownWhileYoungerThanOneSecond) {
    struct Case {
        int64_t ageNs;
        bool live;
    };
    // The limit is strict: at an age of 999,999,999 ns the frame is still live, at 1,000,000,000
    // ns the placeholder takes over.
    for (auto c : {Case{0, true}, {990'000'000, true}, {kSecond - 1, true}, {kSecond, false}, {5 * kSecond, false}}) {
        SCOPED_TRACE(c.ageNs);
        // A new fixture for each case keeps the clock and the kept frame of one age from reaching
        // the next.
        TimerFixture f;
        auto frame = f.appFrame(7);
        f.camera->setAppFrame(frame);
        f.now += c.ageNs;
        f.camera->tick();
        ASSERT_EQ(f.sent.count(), 1u);
        EXPECT_EQ(f.sent.at(0).image, c.live ? frame : f.camera->placeholderBuffer());
    }
}

TEST(CameraFrameTimer, SendsOnlyTheNewestFrameAndRepeatsItWithNewTimes) {
    TimerFixture f;
    auto older = f.appFrame(1), newer = f.appFrame(2);
    f.camera->setAppFrame(older);
    // No tick comes between the two calls, so the older frame must be dropped rather than queued.
    f.camera->setAppFrame(newer);
    const int64_t first = f.now;
    f.camera->tick();
    f.now += kSecond / 30;
    f.camera->tick();
    ASSERT_EQ(f.sent.count(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& sample = f.sent.at(i);
        EXPECT_EQ(sample.image, newer);
        // With the clock starting at 1000 s, the second sample is expected at 1,000,033,333,333.
        // The time scale is one billion, so the presentation value is the host time in
        // nanoseconds.
        const int64_t expected = first + int64_t(i) * (kSecond / 30);
        EXPECT_EQ(sample.timing.presentation, (MediaTime{expected, 1'000'000'000}));
        EXPECT_EQ(sample.timing.duration, (MediaTime{1, 30}));
        EXPECT_FALSE(sample.timing.decode.valid());
        EXPECT_EQ(f.sent.hostTime(i), uint64_t(expected));
        EXPECT_EQ(sample.format, (VideoFormat{kPixelFormatBGRA, 1280, 720}));
    }
    // A new frame replaces the repeated one at the next tick.
    auto newest = f.appFrame(3);
    f.camera->setAppFrame(newest);
    // The clock has not moved since the last tick: a new frame is taken up without any time
    // passing.
    f.camera->tick();
    EXPECT_EQ(f.sent.at(2).image, newest);
}

TEST(CameraFrameTimer, PlaceholderIsTheFillWithItsBandAcrossRows358To361) {
    TimerFixture f;
    auto placeholder = f.camera->placeholderBuffer();
    ASSERT_TRUE(placeholder);
    ASSERT_EQ(placeholder->width(), 1280);
    ASSERT_EQ(placeholder->height(), 720);
    EXPECT_EQ(f.camera->placeholderBuffer(), placeholder) << "drawn once and reused";
    const uint8_t fill[4] = {33, 35, 27, 255}, band[4] = {115, 130, 47, 255};
    // Wrong bytes are counted and checked once at the end, since a failed check for each one could
    // print millions of lines.
    int wrong = 0;
    for (int y = 0; y < 720; ++y) {
        // Four band rows leave 358 fill rows above (0 to 357) and 358 below (362 to 719), so the
        // band is centred.
        const uint8_t* expected = y >= 358 && y <= 361 ? band : fill;
        // Rows are found by bytesPerRow, not by width times four, because a buffer may pad its
        // rows.
        const uint8_t* row = placeholder->data() + size_t(y) * placeholder->bytesPerRow();
        for (int x = 0; x < 1280; ++x)
            for (int c = 0; c < 4; ++c)
                if (std::abs(int(row[x * 4 + c]) - int(expected[c])) > 1) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(CameraFrameTimer, TheTimerTicksUntilCancelledAndNeverAfterTheDeviceGoes) {
    // No options are given here, so this case runs on real time and has to wait with sleeps.
    auto camera = CameraDeviceSource::create("Vantorelle Camera");
    // Held apart from the camera so that frames can still be counted after the camera is released.
    auto stream = camera->sourceStream()->stream();
    SentFrames sent{stream};
    camera->startStreaming();
    EXPECT_TRUE(camera->timerRunning());
    ASSERT_TRUE(sent.waitFor(5, std::chrono::seconds(5)));
    // Had this added a timer, the single cancel below could leave one running and the count would
    // go on rising.
    camera->startStreaming();  // a second start replaces the timer instead of adding one
    camera->cancelTimer();
    EXPECT_FALSE(camera->timerRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a tick already begun may still finish
    const size_t afterCancel = sent.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent.count(), afterCancel);

    camera->startStreaming();
    ASSERT_TRUE(sent.waitFor(afterCancel + 2, std::chrono::seconds(5)));
    // Drops the test's own reference while the timer is still running, with no cancel first.
    camera.reset();  // the timer's handler holds the device source weakly
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t afterRelease = sent.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent.count(), afterRelease);
}

// ---- the marker ----

TEST(CameraMarker, SourceStartWritesOneByteOverAnyOlderFileAndStopRemovesIt) {
    TempDir dir;
    // Set before any path is asked for, so the marker lands in the temporary folder and not in the
    // user's own data.
    ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    ASSERT_TRUE(ensurePrivateFolder(extensionHomePath()));
    const auto marker = clientActiveMarkerPath();
    auto camera = CameraDeviceSource::create("Vantorelle Camera");
    auto source = camera->sourceStream();

    // Longer than one byte and readable by others, so a start that wrote over it without
    // truncating, or kept its mode, would fail the checks below.
    std::ofstream(marker) << "an older, longer file";
    ::chmod(marker.c_str(), 0644);
    EXPECT_TRUE(source->startStream());
    EXPECT_EQ(readFile(marker), std::string(1, '\x01'));
    struct stat st {};
    // With lstat the entry itself is examined; stat would follow a link and report on its target.
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(camera->timerRunning());

    EXPECT_TRUE(source->stopStream());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(camera->timerRunning());
    EXPECT_TRUE(source->stopStream()) << "stopping without a marker still succeeds";

    // A link planted at the marker's place is replaced, never written through.
    const auto elsewhere = dir / "elsewhere";
    std::ofstream(elsewhere) << "keep";
    std::filesystem::create_symlink(elsewhere, marker);
    EXPECT_TRUE(source->startStream());
    EXPECT_EQ(readFile(elsewhere), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(marker));
    EXPECT_EQ(readFile(marker), std::string(1, '\x01'));
    source->stopStream();

    // A FIFO planted there would hold the start until someone read it: it is replaced as well, at once.
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the start runs on another
    // thread and this one stays free to time out.
    auto started = std::async(std::launch::async, [&] { return source->startStream(); });
    if (started.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        // Without this the test would hang instead of failing, because the future from std::async
        // waits in its destructor for the stuck start.
        UniqueFd reader(::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the stuck open go
        started.wait();
        FAIL() << "the start waited on a FIFO at the marker's place";
    }
    EXPECT_TRUE(started.get());
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(marker), std::string(1, '\x01'));
    source->stopStream();
}

// ---- the consume loop ----

// A client whose consume requests wait for the test to complete them.
class FakeClient : public ExtensionClient {
public:
    // The completion is stored, not called, so a request stays outstanding for as long as a test
    // needs.
    void consumeSampleBuffer(ObjectID, ConsumeCompletion completion) override {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(completion));
    }
    size_t pending() {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    // Answers the oldest request; nullopt stands for an answer without a frame. The completion is
    // moved out and called after the lock is released, since one that asked for the next buffer
    // straight away would lock the same mutex again and deadlock.
    void complete(std::optional<SampleBuffer> sample) {
        ConsumeCompletion completion;
        {
            std::lock_guard lock(mutex_);
            // In a helper this assertion leaves only the helper: the test is marked failed but its
            // next line still runs.
            ASSERT_FALSE(pending_.empty());
            completion = std::move(pending_.front());
            pending_.pop_front();
        }
        completion(std::move(sample), 0);
    }

private:
    std::mutex mutex_;
    std::deque<ConsumeCompletion> pending_;
};

// Delayed jobs that run only when the test says so.
struct HandRunScheduler {
    std::vector<std::function<void()>> jobs;
    // The runner captures this, so the scheduler must outlive the device that holds it.
    DelayedRunner runner() {
        return [this](std::chrono::nanoseconds delay, std::function<void()> job) {
            // The only delayed job expected is the consume loop's re-arm, 5 ms after an answer.
            EXPECT_EQ(delay, std::chrono::milliseconds(5));
            jobs.push_back(std::move(job));
        };
    }
    void runAll() {
        // The list is emptied before the jobs run, so a job that schedules another adds to a fresh
        // list. The new job waits for the next call, and the loop does not walk a vector that is
        // growing.
        auto due = std::move(jobs);
        jobs.clear();
        for (auto& job : due) job();
    }
};

struct LoopFixture {
    TempDir dir;
    // The folder, the environment and the scheduler come before the camera, so they are still
    // there while it is destroyed.
    ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
    HandRunScheduler later;
    std::shared_ptr<CameraDeviceSource> camera =
        CameraDeviceSource::create("Vantorelle Camera", {.clock = hostTimeNow, .runLater = later.runner()});
    std::shared_ptr<CameraSinkStreamSource> sink = camera->sinkStream();
    std::shared_ptr<CameraStreamSource> source = camera->sourceStream();
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();

    // Source starts run the real timer. This stops it even when a failed assertion leaves the test
    // early.
    ~LoopFixture() { camera->cancelTimer(); }
    std::optional<SampleBuffer> frame() {
        auto image = std::make_shared<PixelBuffer>(kFrameWidth, kFrameHeight, kPixelFormatBGRA);
        return makeSampleBuffer(image, *makeFormatDescription(*image), {});
    }
};

TEST(CameraConsumeLoop, NoClientNoRequest) {
    LoopFixture f;
    // Both starts succeed without a client; they just have nobody to ask. The sink stays started,
    // which is why a source start alone is enough further down.
    EXPECT_TRUE(f.sink->startStream());
    EXPECT_TRUE(f.source->startStream());
    EXPECT_EQ(f.client->pending(), 0u);
    EXPECT_TRUE(f.later.jobs.empty());
    // Once authorized, the next source start issues the first request.
    f.source->stopStream();
    ASSERT_TRUE(f.sink->authorizedToStartStream(f.client));
    f.source->startStream();
    EXPECT_EQ(f.client->pending(), 1u);
    f.source->stopStream();
}

TEST(CameraConsumeLoop, SourceStartsAndStopsNeverAddASecondLoop) {
    LoopFixture f;
    ASSERT_TRUE(f.sink->authorizedToStartStream(f.client));
    f.sink->startStream();
    ASSERT_EQ(f.client->pending(), 1u);
    // Each source start may begin the loop, as the case above shows, so each must notice the
    // request already outstanding.
    for (int i = 0; i < 10; ++i) {
        f.source->startStream();
        f.source->stopStream();
    }
    EXPECT_EQ(f.client->pending(), 1u) << "one request outstanding, whatever the source did";
    EXPECT_TRUE(f.later.jobs.empty());

    // The same while a re-arm is pending instead of a request.
    f.client->complete(f.frame());
    // The answer turned the outstanding request into a queued job. Starts must respect this state
    // too, or the loop would double once the job runs.
    ASSERT_EQ(f.later.jobs.size(), 1u);
    for (int i = 0; i < 10; ++i) {
        f.source->startStream();
        f.source->stopStream();
    }
    EXPECT_EQ(f.client->pending(), 0u);
    EXPECT_EQ(f.later.jobs.size(), 1u);
    f.later.runAll();
    EXPECT_EQ(f.client->pending(), 1u);

    // Each answer, a frame or nothing, re-arms the one loop.
    for (int i = 0; i < 5; ++i) {
        // Rounds 0, 2 and 4 answer with nothing, rounds 1 and 3 with a frame.
        f.client->complete(i % 2 ? f.frame() : std::nullopt);
        ASSERT_EQ(f.later.jobs.size(), 1u);
        f.later.runAll();
        ASSERT_EQ(f.client->pending(), 1u);
    }
}

TEST(CameraConsumeLoop, AfterTheSinkStopsTheOutstandingRequestCompletesOnceAndTheClientStays) {
    LoopFixture f;
    ASSERT_TRUE(f.sink->authorizedToStartStream(f.client));
    f.sink->startStream();
    ASSERT_EQ(f.client->pending(), 1u);
    // Stopping does not withdraw the request: it stays with the client until it is completed
    // below.
    f.sink->stopStream();
    EXPECT_FALSE(f.sink->consuming());

    // The source is never started here, so no timer adds frames and index 0 is the tick made by
    // hand.
    SentFrames sent{f.source->stream()};
    auto last = f.frame();
    f.client->complete(last);
    EXPECT_TRUE(f.later.jobs.empty()) << "no re-arm after the stop";
    EXPECT_EQ(f.client->pending(), 0u);
    // This fixture uses the real clock, so the tick must follow the answer within a second or the
    // placeholder would be sent.
    f.camera->tick();
    EXPECT_EQ(sent.at(0).image, last->image) << "the last answer's frame was still kept";

    EXPECT_EQ(f.sink->client(), f.client);
    f.sink->startStream();  // no new authorization: the same client
    EXPECT_EQ(f.client->pending(), 1u);
}

TEST(CameraConsumeLoop, AStopAndStartWhileARequestIsOutstandingKeepsOneLoop) {
    LoopFixture f;
    ASSERT_TRUE(f.sink->authorizedToStartStream(f.client));
    f.sink->startStream();
    f.sink->stopStream();
    // The restart finds the first request still outstanding and has to adopt it. A second request
    // here would mean two loops, each re-arming itself.
    f.sink->startStream();
    EXPECT_EQ(f.client->pending(), 1u);
    f.client->complete(std::nullopt);
    EXPECT_EQ(f.later.jobs.size(), 1u) << "the loop goes on: the sink runs again";
    f.later.runAll();
    EXPECT_EQ(f.client->pending(), 1u);
}

}  // namespace
}  // namespace vantorelle::camera
