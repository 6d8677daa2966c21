// One content-encoder call per iteration on full-size generated weights: the native window (37120 samples, six
// layers) and the FreeVC window (38400 samples, 24 layers and a final norm), at 8 and 2 threads.
//
// The converters hand the encoder windows a hop apart (5120 samples native, 12800 FreeVC); the benchmark does
// the same, so each call pays for the new frames of the extractor and the transformer, as in real use (the native
// converter keeps the newest 16 frames, so the last layer works on those alone).
// "rtf" is compute time over the audio one hop stands for.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "engine/cpu/compute_pool.h"
#include "engine/cpu/dnnl_ops.h"
#include "engine/cpu_encoder.h"
#include "tests/support/encoder_archive.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vantorelle;

constexpr int64_t kFfn = 4096;

// Builds the weights and the encoder once per configuration; the archive folder lives as long as the process.
CpuEncoder& encoderFor(bool freeVC) {
    static testing::TempDir dir;
    static std::map<bool, std::unique_ptr<CpuEncoder>> made;
    auto& e = made[freeVC];
    if (!e) {
        testing::ScopedEnv env("VANTORELLE_RESOURCES", dir.path().string());
        const CpuEncoder::Config config = freeVC ? CpuEncoder::freeVC() : CpuEncoder::native();
        // Values only matter where they could change the cost; the transformer layers are zeros, which keeps the
        // archive small (the encoder's own copies are full-size all the same).
        testing::encoderArchive({.frames = config.frames,
                                 .layers = config.layers,
                                 .ffn = kFfn,
                                 .randomLayers = 0,
                                 .finalNorm = config.finalNorm})
            .write(dir / config.archives.front());
        // The FreeVC encoder takes everything from its upper archive here; the lower one must still be there.
        if (config.archives.size() > 1)
            testing::ArchiveWriter().addZeros("unused", {1}).write(dir / config.archives[1]);
        e = std::make_unique<CpuEncoder>(config);
    }
    return *e;
}

void BM_Encode(benchmark::State& state) {
    const bool freeVC = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    cpu::ComputePool::shared().setThreads(threads);
    CpuEncoder& encoder = encoderFor(freeVC);
    const int64_t window = encoder.windowSamples();

    const int64_t hop = freeVC ? 12800 : 5120;
    // What the converter keeps of each window: the newest 16 frames native, all of them FreeVC.
    const int64_t kept = freeVC ? 0 : encoder.frames() - 16;

    testing::WeightGenerator gen(42);
    const std::vector<float> stream = gen.uniform(window + 64 * hop, 0.3f);
    int64_t end = window;
    encoder.encode(std::span(stream).first(end));  // first run: primitives and every frame of the extractor
    double seconds = 0;
    for (auto _ : state) {
        end += hop;
        if (end > static_cast<int64_t>(stream.size())) end = window;
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(encoder.encodeFrom(std::span(stream).subspan(end - window, window), kept));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["threads"] = cpu::ComputePool::shared().threads();
    state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * hop / 16000.0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetLabel(freeVC ? "freevc" : "native");
}

// What makes the figures comparable across machines, printed in the report's header.
const bool kContext = [] {
    benchmark::AddCustomContext("onednn_isa", cpu::isaName());
    benchmark::AddCustomContext("threading", "the engine's compute pool (set per benchmark)");
    benchmark::AddCustomContext("build_flags", VANTORELLE_BUILD_FLAGS);
    return true;
}();
BENCHMARK(BM_Encode)
    ->ArgNames({"freevc", "threads"})
    ->Args({0, 8})
    ->Args({0, 2})
    ->Args({1, 8})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
