// The per-block costs of the stages around the models: matching a native block (16 frames) against a voice pool,
// resampling one FreeVC window, the squelch and gain control of a block, and embedding a recording during a voice
// build. Counters give the real-time factor (compute time / audio time) where the stage runs live.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>

#include "engine/knn_matcher.h"
#include "engine/resource_locations.h"
#include "engine/running_agc.h"
#include "engine/sinc_resampler.h"
#include "engine/speaker_encoder.h"
#include "engine/squelch.h"
#include "engine/tensor_archive.h"
#include "engine/voice_pool.h"
#include "tests/support/archive_writer.h"
#include "tests/support/speaker_archive.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vantorelle;

// Compute time over audio time, from the wall time of the whole timing loop.
class RealTimeFactor {
public:
    explicit RealTimeFactor(double audioSeconds) : audio_(audioSeconds) {}
    void report(benchmark::State& state) const {
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        state.counters["rtf"] = spent / (audio_ * static_cast<double>(state.iterations()));
    }

private:
    double audio_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void reportPeakMemory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One native block: 5120 samples, 16 frames, k = 4. Pools of 10 000 rows are about 3 minutes of speech.
void BM_KNNMatchBlock(benchmark::State& state) {
    testing::TempDir dir;
    testing::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    testing::ScopedEnv resources("VANTORELLE_RESOURCES", (dir / "none").string());
    testing::WeightGenerator gen(3);
    {
        VoicePoolWriter w("bench", voicesDirectoryURL());
        for (int64_t done = 0; done < state.range(0); done += 1000) {
            Frames rows;
            for (int r = 0; r < 1000; ++r) rows.push_back(gen.uniform(kFrameDim, 1.0f));
            w.append(rows);
        }
        w.finish();
    }
    KNNMatcher matcher;
    matcher.load("bench");
    Frames block;
    for (int j = 0; j < 16; ++j) block.push_back(gen.uniform(kFrameDim, 1.0f));
    const RealTimeFactor rtf(0.32);
    for (auto _ : state) benchmark::DoNotOptimize(matcher.match(block, 4));
    rtf.report(state);
    reportPeakMemory(state);
}
BENCHMARK(BM_KNNMatchBlock)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// One FreeVC window: 0.8 s synthesized at 24 kHz, turned into 16 kHz.
void BM_ResampleFreeVCWindow(benchmark::State& state) {
    const SincResampler resampler(24000, 16000);
    const std::vector<float> window = testing::WeightGenerator(4).uniform(19200, 0.5f);
    const RealTimeFactor rtf(0.8);
    for (auto _ : state) benchmark::DoNotOptimize(resampler.resample(window));
    rtf.report(state);
}
BENCHMARK(BM_ResampleFreeVCWindow)->Unit(benchmark::kMicrosecond);

void BM_SquelchAndGainBlock(benchmark::State& state) {
    Squelch squelch;
    RunningAGC agc;
    const std::vector<float> input = testing::WeightGenerator(5).uniform(5120, 0.05f);
    std::vector<float> block(input.size());
    const RealTimeFactor rtf(0.32);
    for (auto _ : state) {
        block = input;
        const auto result = squelch.process(block);
        agc.process(block, result.speech);
        benchmark::DoNotOptimize(block.data());
    }
    rtf.report(state);
}
BENCHMARK(BM_SquelchAndGainBlock)->Unit(benchmark::kMicrosecond);

// A voice build embeds each recording once; the argument is its length in seconds.
void BM_SpeakerEmbed(benchmark::State& state) {
    testing::WeightGenerator gen(6);
    testing::TempDir dir;
    testing::speakerEncoderArchive().write(dir / "speaker_encoder");
    const SpeakerEncoder encoder(TensorArchive(dir / "speaker_encoder.json", dir / "speaker_encoder.bin"));
    const std::vector<float> speech = gen.uniform(static_cast<size_t>(state.range(0) * 16000), 0.1f);
    const RealTimeFactor rtf(static_cast<double>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encoder.embed(speech));
    rtf.report(state);
    reportPeakMemory(state);
}
BENCHMARK(BM_SpeakerEmbed)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
