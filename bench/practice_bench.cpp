// Grading must stay quick however long a transcript a recognizer returns: the alignment table is the sentence's
// words times the transcript's. This grades one practice sentence against transcripts of growing length.
#include <benchmark/benchmark.h>

#include <QStringList>

#include "practice/grading.h"

namespace {

using namespace vantorelle;

void BM_GradeTranscript(benchmark::State& state) {
    const QString prompt = QStringLiteral("The birch canoe slid on the smooth planks.");
    const QStringList pool = {"the", "birch,", "Canoe", "slid", "on", "smooth", "planks.", "café", "l'eau", "42"};
    QStringList words;
    for (int64_t i = 0; i < state.range(0); ++i) words.append(pool[i % pool.size()]);
    const QString heard = words.join(' ');
    for (auto _ : state) benchmark::DoNotOptimize(Grading::grade(prompt, heard).score);
    state.counters["words"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_GradeTranscript)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
