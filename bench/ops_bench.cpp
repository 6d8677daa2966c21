// The heavy ops one by one, over the same shape table the op tests check (odd sizes, then the models' shapes),
// on the engine's compute pool at its thread count (one per core, at most 8). Kernels are made before timing.
#include <benchmark/benchmark.h>

#include "engine/cpu/dnnl_ops.h"
#include "tests/engine/cpu/op_shapes.h"
#include "tests/support/weight_generator.h"

namespace {

using namespace vantorelle;

// Each call makes a new generator from the count it is asked for, so a buffer's contents do not
// depend on which cases ran before it.
std::vector<float> values(size_t n) {
    return testing::WeightGenerator(n).uniform(n, 0.5f);
}

template <class Conv>
void runConv(benchmark::State& state, const testing::ConvCase& c) {
    const cpu::ConvParams& p = c.p;
    // A group's outputs see only that group's inputs: 8 in, 8 out, 4 groups and a kernel of 3 take
    // 8 * (8 / 4) * 3 = 48 weights. An empty vector means no bias.
    Conv conv(p, values(p.out * (p.in / p.groups) * p.kernel), c.bias ? values(p.out) : std::vector<float>{});
    const auto x = values(c.batch * p.in * c.length);
    std::vector<float> y(c.batch * p.out * conv.outputLength(c.length));
    // Must get the same batch and length as run below, or the loop would time a shape that was not
    // prepared.
    conv.prepare(c.batch, c.length);
    for (auto _ : state) {
        conv.run(x.data(), y.data(), c.batch, c.length);
        benchmark::ClobberMemory();
    }
}

void runLinear(benchmark::State& state, const testing::LinearCase& c) {
    cpu::Linear lin(values(c.out * c.in), c.bias ? values(c.out) : std::vector<float>{}, c.out, c.in,
                    {.activation = c.act, .accumulate = c.accumulate});
    const auto x = values(c.rows * c.in);
    // Starts as zeros and is not cleared between iterations, which matters for cases that set
    // accumulate.
    std::vector<float> y(c.rows * c.out);
    lin.prepare(c.rows);
    for (auto _ : state) {
        lin.run(cpu::ConstMatrixView(x.data(), c.rows, c.in), cpu::MatrixView(y.data(), c.rows, c.out));
        benchmark::ClobberMemory();
    }
}

// Initializing this constant registers the cases before main runs. Each lambda copies its case
// because it is called after the loop has ended.
const bool kRegistered = [] {
    for (const auto& c : testing::convCases())
        benchmark::RegisterBenchmark(("BM_Conv1d/" + testing::describe(c)).c_str(),
                                     [c](benchmark::State& s) { runConv<cpu::Conv1d>(s, c); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    // Wall time is used because the calling thread's CPU time would miss work done on the pool's
    // other threads.
    for (const auto& c : testing::transposedConvCases())
        benchmark::RegisterBenchmark(("BM_ConvTranspose1d/" + testing::describe(c)).c_str(),
                                     [c](benchmark::State& s) { runConv<cpu::ConvTranspose1d>(s, c); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    for (const auto& c : testing::linearCases())
        benchmark::RegisterBenchmark(("BM_Linear/" + testing::describe(c)).c_str(),
                                     [c](benchmark::State& s) { runLinear(s, c); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    return true;
}();

}  // namespace
