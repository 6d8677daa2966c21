// vantorelle-practice bench-whisper: the Whisper listener's speed on weights of base.en's size, generated into a
// private temporary folder (no download, no model needed), printed as
//
//     encoder_seconds_per_window: 0.812
//     decoder_ms_per_token: 21.4
//
// The encoder figure is one 30 s window through the front end, the encoder and the decoder's cross-attention keys
// and values (everything a window costs before its first token); the decoder figure is one greedy step, the median
// over the steps of a few windows. Random weights rarely choose <|endoftext|>, so each window decodes the full
// max_target_positions / 2 tokens.
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/cpu/compute_pool.h"
#include "engine/cpu/dnnl_ops.h"
#include "engine/whisper_model.h"
#include "tests/support/temp_dir.h"
#include "tests/support/weight_generator.h"
#include "tests/support/whisper_model_writer.h"
#include "tools/practice_tool.h"

namespace vantorelle::practice_tool {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

}  // namespace

int benchWhisper(const std::vector<std::string>& args) {
    const auto options = parseOptions(args, {"threads"});
    int threads = omp_get_max_threads();
    if (options.count("threads")) {
        const auto count = tools::wholeNumber(options.at("threads"), 1, 256);
        if (!count) throw Failure("--threads takes a count from 1 to 256", 2);
        threads = static_cast<int>(*count);
    }
    omp_set_num_threads(threads);
    cpu::ComputePool::shared().setThreads(threads);  // the engine's products and convolutions

    testing::TempDir dir;
    const auto writeStart = Clock::now();
    testing::writeRandomWhisperModel(dir / "base.en", testing::WhisperDimensions::baseEn(), 1);
    const double writeSeconds = seconds(writeStart);
    const auto loadStart = Clock::now();
    WhisperModel model(dir / "base.en");
    const double loadSeconds = seconds(loadStart);

    constexpr int kWindows = 4;
    std::vector<double> encoder, decoder;
    size_t tokens = 0;
    for (int w = 0; w < kWindows; ++w) {
        const std::vector<float> window = testing::WeightGenerator(100 + w).uniform(WhisperModel::kWindowSamples, 0.3f);
        const auto start = Clock::now();
        model.encode(model.logMel(window));
        // The first window makes whatever kernels the construction did not: it shows the cold cost, not the steady one.
        if (w > 0) encoder.push_back(seconds(start));
        const auto decodeStart = Clock::now();
        const size_t n = model.decode().size();
        tokens += n;
        if (w > 0 && n > 0) decoder.push_back(seconds(decodeStart) * 1000.0 / static_cast<double>(n));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s, %d threads, isa %s; weights of base.en's size written in %.1f s, loaded in %.1f s\n",
                cpuModel().c_str(), threads, cpu::isaName(), writeSeconds, loadSeconds);
    std::printf("%d windows after a first one, %zu tokens decoded; peak memory %.0f MB\n", kWindows - 1, tokens,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("encoder_seconds_per_window: %.3f\n", median(encoder));
    std::printf("decoder_ms_per_token: %.1f\n", median(decoder));
    return 0;
}

}  // namespace vantorelle::practice_tool
