// The audio service's conversion road without a sound server: blocks are handed to the tap as the capture thread
// would, and the output FIFO is read as the render thread would.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_service.h"
#include "audio/audio_service_impl.h"

namespace vantorelle {

struct AudioServiceProbe {
    static AudioService::Impl& of(AudioService& s) { return *s.impl_; }
};

namespace {

// Hands back its input, or nothing for the chunks it is told to hold back, and counts what it is asked to do.
class ScriptedConverter : public VoiceConverter {
public:
    explicit ScriptedConverter(double cushion) : cushion_(cushion) {}
    double sampleRate() const override { return 16000; }
    void load(const std::string&) override {}
    std::vector<float> process(std::span<const float> samples) override {
        const int call = calls++;
        if (call == 0 && firstCallGate) firstCallGate->wait();
        if (call < silentCalls) return {};
        return {samples.begin(), samples.end()};
    }
    void reset() override { resetsAfterCalls.push_back(calls); }
    double chunkSeconds() const override { return 0.32; }
    double cushionSeconds() const override { return cushion_; }

    std::atomic<int> calls{0};
    int silentCalls = 0;
    std::shared_future<void>* firstCallGate = nullptr;
    std::vector<int> resetsAfterCalls;

private:
    double cushion_;
};

// Loud noise of this peak: no periodicity the gate would take for a buzz.
std::vector<float> block(float peak, size_t n = AudioService::kTapFrames) {
    std::vector<float> b(n);
    uint32_t seed = 12345;
    for (auto& v : b) {
        seed = seed * 1664525u + 1013904223u;
        v = peak * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f);
    }
    return b;
}

class AudioServiceProcessing : public ::testing::Test {
protected:
    void make(double cushion) {
        converter_ = std::make_shared<ScriptedConverter>(cushion);
        service_ = std::make_unique<AudioService>(converter_);
        impl().resampler = std::make_unique<ChunkResampler>(AudioFormat{16000, 1});
    }
    AudioService::Impl& impl() { return AudioServiceProbe::of(*service_); }
    void tap(const std::vector<float>& b) {
        impl().tap(b);
        impl().queue.sync([] {});
    }
    std::vector<float> drain() {
        std::vector<float> out(impl().fifo.size());
        impl().fifo.take(out);
        return out;
    }

    std::shared_ptr<ScriptedConverter> converter_;
    std::unique_ptr<AudioService> service_;
};

TEST_F(AudioServiceProcessing, TheFirstChunkComesBehindTheConvertersCushion) {
    struct Case {
        double cushionSeconds;
        size_t zeros;
    };
    for (const auto c : {Case{0.35, 5600}, Case{0.05, 800}}) {
        SCOPED_TRACE(c.zeros);
        make(c.cushionSeconds);
        const auto b = block(0.3f);
        tap(b);
        tap(b);  // the FIFO is not empty now: no second cushion
        const auto out = drain();
        ASSERT_EQ(out.size(), c.zeros + 2 * b.size());
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + c.zeros, [](float v) { return v == 0.0f; }));
        EXPECT_EQ(std::vector<float>(out.begin() + c.zeros, out.begin() + c.zeros + b.size()), b);
        // Run dry, then the next chunk brings a fresh cushion.
        std::vector<float> more(10);
        impl().fifo.take(more);
        tap(b);
        EXPECT_EQ(drain().size(), c.zeros + b.size());
    }
}

TEST_F(AudioServiceProcessing, LevelIsSixTimesThePeakAtMostOne) {
    make(0.05);
    std::vector<float> levels;
    service_->setOnLevel([&](float level) { levels.push_back(level); });
    struct Case {
        float peak;
        float level;
    };
    for (const auto c :
         {Case{0.1f, 0.6f}, Case{-0.1f, 0.6f}, Case{1.0f / 6.0f, 1.0f}, Case{0.9f, 1.0f}, Case{0.0f, 0.0f}}) {
        SCOPED_TRACE(c.peak);
        std::vector<float> b(AudioService::kTapFrames, 0.0f);
        b[17] = c.peak;
        levels.clear();
        tap(b);
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_FLOAT_EQ(levels[0], c.level);
    }
}

TEST_F(AudioServiceProcessing, AClosedGateSilencesTheOutputButTheConverterStillRuns) {
    make(0.05);
    service_->setElGate(true);
    tap(block(0.3f));
    EXPECT_EQ(converter_->calls, 1);
    const auto out = drain();
    ASSERT_EQ(out.size(), 800 + AudioService::kTapFrames);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    service_->setElGate(false);
    tap(block(0.3f));
    const auto open = drain();
    ASSERT_EQ(open.size(), 800 + AudioService::kTapFrames) << "the emptied FIFO takes a cushion again";
    EXPECT_EQ(std::vector<float>(open.begin() + 800, open.end()), block(0.3f)) << "with the gate off the output passes";
}

TEST_F(AudioServiceProcessing, ChunksWithoutOutputCarryTheirTimeIntoTheNextReport) {
    make(0.05);
    converter_->silentCalls = 2;
    std::vector<std::pair<double, double>> reports;
    service_->setOnChunk([&](double compute, double audio) { reports.emplace_back(compute, audio); });
    for (int i = 0; i < 4; ++i) tap(block(0.2f));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_DOUBLE_EQ(reports[0].second, 0.3);
    EXPECT_DOUBLE_EQ(reports[1].second, 0.1);
    EXPECT_GE(reports[0].first, 0.0);
    EXPECT_EQ(drain().size(), 800 + 2 * AudioService::kTapFrames);
}

TEST_F(AudioServiceProcessing, TheMonitorKeepsTheLatestSecondOnlyWhileWanted) {
    make(0.05);
    tap(block(0.2f));
    EXPECT_EQ(impl().monitorFifo.size(), 0u);
    service_->setMonitorOn(true);
    for (int i = 0; i < 15; ++i) tap(block(0.2f));
    EXPECT_EQ(impl().monitorFifo.size(), AudioService::kMonitorLimit);
}

// Fault: chunks queued for conversion before stop() were still converted after it and reached the FIFO, so the next
// start played stale speech first and, its FIFO not being empty, went without its cushion.
TEST_F(AudioServiceProcessing, ChunksQueuedBeforeStopNeverReachTheFifo) {
    make(0.05);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    converter_->firstCallGate = &gate;
    for (int i = 0; i < 5; ++i) impl().tap(block(0.3f));  // the first is being converted, four wait behind it
    while (converter_->calls == 0) std::this_thread::yield();

    const uint64_t before = impl().generation;
    std::thread stopper([&] { service_->stop(); });
    while (impl().generation == before) std::this_thread::yield();
    release.set_value();  // the chunk in flight finishes only after stop() began
    stopper.join();

    EXPECT_EQ(converter_->calls, 1) << "the four queued chunks were converted after stop()";
    EXPECT_EQ(converter_->resetsAfterCalls, std::vector<int>{1}) << "reset() overlapped or preceded process()";
    EXPECT_EQ(impl().fifo.size(), 0u);
    impl().queue.sync([] {});
    EXPECT_EQ(impl().fifo.size(), 0u);

    // The next start begins clean: its first chunk comes behind the cushion and nothing older.
    ++impl().generation;
    tap(block(0.5f));
    const auto out = drain();
    ASSERT_EQ(out.size(), 800 + AudioService::kTapFrames);
    EXPECT_EQ(std::vector<float>(out.begin() + 800, out.end()), block(0.5f));
}

// Fault: stop() emptied the monitor FIFO before the chunk being converted was done, and that chunk then landed in it,
// so the next monitor start played stale audio. Here the chunk finishes only once stop() waits on the queue.
TEST_F(AudioServiceProcessing, TheChunkInFlightAtStopNeverReachesTheMonitor) {
    make(0.05);
    service_->setMonitorOn(true);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    converter_->firstCallGate = &gate;
    impl().tap(block(0.3f));
    while (converter_->calls == 0) std::this_thread::yield();

    std::thread stopper([&] { service_->stop(); });
    while (impl().queue.waitingJobs() == 0) std::this_thread::yield();  // stop() waits behind the chunk
    release.set_value();
    stopper.join();
    EXPECT_EQ(impl().monitorFifo.size(), 0u);
    EXPECT_EQ(impl().fifo.size(), 0u);
}

}  // namespace
}  // namespace vantorelle
