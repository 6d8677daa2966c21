// The delay ring and the pump on a clock the test moves: frames pushed 30 a second by a camera the test drives, a
// sink that records what it is given, ticks run by hand.

#include "camera/capture_delay_pipeline.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/product_error.h"
#include "tests/support/synthetic_camera.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureDelayPipeline::Clock;
using testing::readSyntheticStamp;
using testing::writeSyntheticStamp;

// Records each frame it takes by the number in its stamp (0 for an unstamped picture) and its pixels' address.
struct RecordingSink final : VirtualCameraSink {
    struct Shared {
        std::vector<uint32_t> numbers;
        std::vector<const uint8_t*> data;
        int consumed = 0;
        bool connected = true;
        int stops = 0;
    };
    explicit RecordingSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    int count() const override { return int(shared_->numbers.size()) - shared_->consumed; }
    int capacity() const override { return camera::kSinkQueueSize; }
    bool enqueue(const camera::FrameView& frame) override {
        const auto stamp = readSyntheticStamp(frame.data, frame.bytesPerRow * size_t(frame.height));
        shared_->numbers.push_back(stamp ? stamp->number : 0);
        shared_->data.push_back(frame.data);
        return true;
    }
    bool connected() const override { return shared_->connected; }
    void stopStream() override { ++shared_->stops; }
    std::shared_ptr<Shared> shared_;
};

// Delivers the frames the test pushes, on the test's thread.
struct PushedCamera final : CaptureSource {
    struct Shared {
        FrameHandler onFrame;
        EndHandler onEnd;
        int starts = 0;
        int stops = 0;
    };
    explicit PushedCamera(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    bool start(FrameHandler onFrame, EndHandler onEnd) override {
        ++shared_->starts;
        shared_->onFrame = std::move(onFrame);
        shared_->onEnd = std::move(onEnd);
        return true;
    }
    void stop() override { ++shared_->stops; }
    std::shared_ptr<Shared> shared_;
};

class PipelineTest : public ::testing::Test {
protected:
    std::unique_ptr<CaptureDelayPipeline> make() {
        auto pipeline = std::make_unique<CaptureDelayPipeline>(
            7, 9,
            CaptureDelayPipeline::Parts{
                .now = [this] { return now; },
                .openSink = [this](uint32_t, uint32_t) { return std::make_unique<RecordingSink>(sink); },
                .openCamera = [this] { return std::make_unique<PushedCamera>(camera); },
                .pumpPeriod = Clock::duration::zero()});
        pipeline->setDelayProvider([this] { return delay; });
        return pipeline;
    }
    // One camera frame now, numbered.
    void push(uint32_t number) {
        auto image = pool.makeBuffer();
        writeSyntheticStamp(image->data(), {number, 0});
        lastPushed = image->data();
        camera->onFrame({image, {number, 30}, {1, 30}});
    }
    // A frame arrives every 1/30 s and the pump ticks half a period after each; what each tick sent (-1: nothing).
    std::vector<long> run(CaptureDelayPipeline& pipeline, uint32_t& next, int ticks) {
        std::vector<long> sent;
        for (int i = 0; i < ticks; ++i) {
            push(next++);
            now += CaptureDelayPipeline::kPumpPeriod / 2;
            const size_t before = sink->numbers.size();
            pipeline.pumpNow();
            sent.push_back(sink->numbers.size() > before ? long(sink->numbers.back()) : -1);
            sink->consumed = int(sink->numbers.size());  // the extension keeps up
            now += CaptureDelayPipeline::kPumpPeriod / 2;
        }
        return sent;
    }

    Clock::time_point now = Clock::time_point() + 1000s;
    double delay = 0;
    std::shared_ptr<RecordingSink::Shared> sink = std::make_shared<RecordingSink::Shared>();
    std::shared_ptr<PushedCamera::Shared> camera = std::make_shared<PushedCamera::Shared>();
    camera::PixelBufferPool pool{camera::kFrameWidth, camera::kFrameHeight, camera::kPixelFormatBGRA, 100};
    const uint8_t* lastPushed = nullptr;
};

TEST_F(PipelineTest, FramesLeaveAsOldAsTheDelayWhichMayJumpBackOrSkipForward) {
    auto pipeline = make();
    pipeline->start();
    delay = 0.5;
    uint32_t next = 1;
    // Frame n arrives at (n - 1)/30 s; the tick at 0.5 s finds frame 1 just old enough.
    auto sent = run(*pipeline, next, 16);
    EXPECT_EQ(sent[15], 1);
    sent = run(*pipeline, next, 30);
    EXPECT_EQ(sent.back(), 31) << "half a second behind frame 46";

    // The delay grows to 1.5 s: the next frame sent is a second older, and until the new delay has passed the same
    // older frames go out again.
    delay = 1.5;
    sent = run(*pipeline, next, 1);
    EXPECT_EQ(sent[0], 2);
    sent = run(*pipeline, next, 30);
    EXPECT_EQ(sent.back(), 32);
    // Shrinking skips forward at once.
    delay = 0.5;
    sent = run(*pipeline, next, 1);
    EXPECT_EQ(sent[0], 63);

    // Without the hold-back the newest frame goes at the next tick, and the hold-back comes back as soon.
    pipeline->setDelayEnabled(false);
    sent = run(*pipeline, next, 1);
    EXPECT_EQ(sent[0], 79);
    pipeline->setDelayEnabled(true);
    sent = run(*pipeline, next, 1);
    EXPECT_EQ(sent[0], 80 - 15);
}

TEST_F(PipelineTest, ADelayOfThreeSecondsOrMoreFindsNoFrame) {
    auto pipeline = make();
    pipeline->start();
    uint32_t next = 1;
    for (double d : {2.9, 3.05, 3.5, 1e9, -1.0}) {
        SCOPED_TRACE(d);
        delay = d;
        const auto sent = run(*pipeline, next, 120).back();
        const long newest = long(next - 1);
        if (d < 0) {
            EXPECT_EQ(sent, newest) << "no negative hold-back";
        } else if (d < 3.0) {
            EXPECT_EQ(sent, newest - 87);
        } else {
            EXPECT_EQ(sent, -1) << "the ring keeps three seconds";
        }
    }
}

TEST_F(PipelineTest, AQueueNobodyDrainsIsFullAfterEightTicks) {
    auto pipeline = make();
    pipeline->start();
    push(1);
    for (int i = 0; i < 12; ++i) {
        pipeline->pumpNow();
        now += CaptureDelayPipeline::kPumpPeriod;
    }
    // The same frame went out eight times; the ticks after that sent nothing.
    EXPECT_EQ(sink->numbers, std::vector<uint32_t>(8, 1u));
}

TEST_F(PipelineTest, NothingLeavesAfterStopAndTheSinkStreamStops) {
    auto pipeline = make();
    pipeline->start();
    push(1);
    pipeline->pumpNow();
    ASSERT_EQ(sink->numbers.size(), 1u);
    pipeline->stop();
    EXPECT_EQ(sink->stops, 1);
    EXPECT_EQ(camera->stops, 1);
    pipeline->pumpNow();
    EXPECT_EQ(sink->numbers.size(), 1u);
    pipeline.reset();
    EXPECT_EQ(sink->stops, 1) << "stopped once, not again when dropped";
}

void expectStartError(CaptureDelayPipeline& pipeline, int code, const QString& text) {
    try {
        pipeline.start();
        ADD_FAILURE() << "started";
    } catch (const ProductError& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.localizedDescription(), text);
    }
}

TEST_F(PipelineTest, AFailedStartLeavesNothingRunning) {
    // No sink queue: error 2, and no camera was opened.
    auto pipeline = std::make_unique<CaptureDelayPipeline>(
        7, 9,
        CaptureDelayPipeline::Parts{.openSink = [](uint32_t, uint32_t) -> std::unique_ptr<VirtualCameraSink> {
                                        throw ProductError(2, CaptureDelayPipeline::sinkErrorText(-3));
                                    },
                                    .openCamera = [this] { return std::make_unique<PushedCamera>(camera); }});
    expectStartError(*pipeline, 2, QStringLiteral("could not open the camera sink stream (-3)"));
    EXPECT_EQ(camera->starts, 0);

    // No camera: error 3, and the sink that was started is stopped again.
    pipeline = std::make_unique<CaptureDelayPipeline>(
        7, 9,
        CaptureDelayPipeline::Parts{
            .openSink = [this](uint32_t, uint32_t) { return std::make_unique<RecordingSink>(sink); },
            .openCamera = [] { return std::unique_ptr<CaptureSource>(); }});
    expectStartError(*pipeline, 3, QStringLiteral("no camera available (check camera permission)"));
    EXPECT_EQ(sink->stops, 1);
}

TEST_F(PipelineTest, ACameraOrSinkThatGoesAwayEndsTheCaptureOnce) {
    struct Case {
        const char* what;
        bool cameraEnds;
        QString text;
    };
    for (const auto& c : {Case{"camera", true, QStringLiteral("no camera available (check camera permission)")},
                          Case{"sink", false, CaptureDelayPipeline::extensionGoneText()}}) {
        SCOPED_TRACE(c.what);
        sink = std::make_shared<RecordingSink::Shared>();
        auto pipeline = make();
        std::vector<QString> ends;
        pipeline->setOnEnd([&](QString text) { ends.push_back(text); });
        pipeline->start();
        push(1);
        pipeline->pumpNow();
        if (c.cameraEnds)
            camera->onEnd("unplugged");
        else
            sink->connected = false;
        push(2);
        pipeline->pumpNow();
        pipeline->pumpNow();
        EXPECT_EQ(ends, std::vector<QString>{c.text});
        // The last frame is not sent on for ever.
        EXPECT_EQ(sink->numbers, std::vector<uint32_t>{1u});
    }
}

TEST_F(PipelineTest, FramesAreBadgedWhileThereIsATextAndPreviewedTenTimesASecond) {
    auto pipeline = make();
    std::optional<QString> text;
    pipeline->setWatermarkText([&] { return text; });
    pipeline->setWatermarkLive([] { return true; });
    std::vector<QImage> previews;
    pipeline->setOnFrame([&](QImage image) { previews.push_back(image); });
    pipeline->start();
    uint32_t next = 1;

    // No text: the camera's own buffer leaves.
    run(*pipeline, next, 1);
    EXPECT_EQ(sink->data.back(), lastPushed);
    text = QStringLiteral("Vantorelle · voice augmented");
    run(*pipeline, next, 29);
    EXPECT_NE(sink->data.back(), lastPushed) << "a stamped copy";
    EXPECT_EQ(sink->numbers.back(), next - 1) << "with the camera's picture";

    // One preview every 0.08 s or more: ten in a second of ticks, each a quarter of the frame as it was sent.
    EXPECT_EQ(previews.size(), 10u);
    const QImage& last = previews.back();
    EXPECT_EQ(last.size(), QSize(320, 180));
    const QRgb badge = last.pixel(163, 162);  // the pill between the mark and the microphone, at a quarter size
    const QRgb below = last.pixel(10, 162);
    EXPECT_GT(qRed(badge), 120) << "gold";
    EXPECT_EQ(qRed(below), 0) << "the camera's black picture";
}

}  // namespace
}  // namespace vantorelle
