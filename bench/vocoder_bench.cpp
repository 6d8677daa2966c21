// One vocoder call per iteration on full-size generated weights: 24 frames (8 of context and 16 new), the size the
// native converter passes in steady state, at 8, 2 and 1 threads (one thread: the kernels alone, whatever the load).
// "rtf" is compute time over the 16 new frames' audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "engine/cpu/compute_pool.h"
#include "engine/cpu_vocoder.h"
#include "tests/support/engine_archives.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vantorelle;

CpuVocoder& vocoder() {
    static testing::TempDir dir;
    static std::unique_ptr<CpuVocoder> made;
    if (!made) {
        testing::ScopedEnv env("VANTORELLE_RESOURCES", dir.path().string());
        testing::vocoderArchive({}).write(dir / "vocoder_weights");
        made = std::make_unique<CpuVocoder>();
    }
    return *made;
}

void BM_Vocode(benchmark::State& state) {
    cpu::ComputePool::shared().setThreads(static_cast<int>(state.range(0)));
    CpuVocoder& v = vocoder();
    testing::WeightGenerator gen(5);
    Frames frames;
    for (int i = 0; i < 24; ++i) frames.push_back(gen.uniform(kFrameDim, 1.0f));
    constexpr int64_t kFrom = 8 * 320 - 1;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(v.vocodeFrom(frames, kFrom));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["threads"] = cpu::ComputePool::shared().threads();
    state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * 16 * 320 / 16000.0);
}
BENCHMARK(BM_Vocode)->Arg(8)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
