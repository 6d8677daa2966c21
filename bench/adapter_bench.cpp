// The feature adapter on one native block (16 frames) with full-size generated weights, at 8 and 1 threads: the
// products that do not depend on the state run for all 16 frames at once, the two hidden-to-hidden ones frame by
// frame, each spread over the engine's threads.
#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/cpu/compute_pool.h"
#include "engine/gru_adapter.h"
#include "tests/support/engine_archives.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vantorelle;

void BM_Adapt(benchmark::State& state) {
    cpu::ComputePool::shared().setThreads(static_cast<int>(state.range(0)));
    testing::TempDir dir;
    testing::ScopedEnv env("VANTORELLE_RESOURCES", dir.path().string());
    testing::adapterArchive().write(dir / "adapter");
    testing::WeightGenerator gen(4);
    GRUAdapter adapter("adapter");

    Frames frames;
    for (int f = 0; f < 16; ++f) frames.push_back(gen.uniform(1024, 1.0f));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(adapter.adapt(frames));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Compute time over the 0.32 s of audio the 16 frames stand for.
    state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * 0.32);
    state.counters["threads"] = cpu::ComputePool::shared().threads();
}
BENCHMARK(BM_Adapt)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
