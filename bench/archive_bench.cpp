// Opening weight archives happens once per engine start, but a sealed FreeVC archive is hundreds of megabytes:
// this keeps an eye on what unsealing costs next to a plain read.
#include <benchmark/benchmark.h>

#include "engine/tensor_archive.h"
#include "tests/support/archive_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vantorelle;

void BM_OpenArchive(benchmark::State& state) {
    const bool sealed = state.range(1) != 0;
    testing::TempDir dir;
    testing::WeightGenerator gen(1);
    testing::ArchiveWriter w;
    const int64_t megabytes = state.range(0);
    w.addRandom("w", {megabytes, 1 << 18}, gen, 0.1f);
    w.write(dir / "a", {.sealManifest = sealed, .sealBlob = sealed});
    testing::ScopedTestKey key;
    for (auto _ : state) {
        TensorArchive a(dir / "a.json", dir / "a.bin");
        benchmark::DoNotOptimize(a.data().data());
    }
    state.SetBytesProcessed(state.iterations() * megabytes * (1 << 20));
}
BENCHMARK(BM_OpenArchive)->Args({64, 0})->Args({64, 1})->Unit(benchmark::kMillisecond);

}  // namespace
