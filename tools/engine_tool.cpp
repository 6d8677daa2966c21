// vantorelle-engine: runs the conversion engine outside the application, to check and measure it.
//
//     vantorelle-engine convert --engine native|freevc|passthrough --voice ID --in IN.wav --out OUT.wav [--chunk N]
//     vantorelle-engine bench --engine native|freevc [--threads T] [--seconds S] [--voice ID] [--generated]
//
// convert feeds a 16 kHz mono recording to the converter in chunks of N samples (1600 by default, as the live road
// does) and writes everything it returned as 16 kHz mono float32. bench converts S seconds of generated speech-like
// input block by block and prints the real-time factor (compute time over audio time) of the steady-state blocks,
// the first block's, and peak memory. Weights and voices come from VANTORELLE_RESOURCES and XDG_DATA_HOME as in the
// application; with --generated, from full-size generated weights and a generated voice in a private folder.
// Every failure prints one line on stderr and exits non-zero (2 for a wrong command line).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cpu/compute_pool.h"
#include "engine/cpu/dnnl_ops.h"
#include "engine/free_vc_stream_converter.h"
#include "engine/ml_stage_error.h"
#include "engine/passthrough_converter.h"
#include "engine/resource_locations.h"
#include "engine/sealed_file.h"
#include "engine/streaming_s2s_converter.h"
#include "engine/voice_pool.h"
#include "tests/support/engine_archives.h"
#include "tests/support/temp_dir.h"
#include "tools/wav_file.h"

namespace {

using namespace vantorelle;

constexpr const char* kUsage =
    "usage: vantorelle-engine convert --engine native|freevc|passthrough --voice ID --in IN.wav --out OUT.wav "
    "[--chunk N]\n"
    "       vantorelle-engine bench --engine native|freevc [--threads T] [--seconds S] [--voice ID] [--generated]";

// A failure that ends the run: its message is the one line printed.
struct Failure : std::runtime_error {
    int code;
    Failure(const std::string& what, int c = 1) : std::runtime_error(what), code(c) {}
};

struct Options {
    std::string command;
    std::map<std::string, std::string> values;
    bool generated = false;

    std::optional<std::string> get(const std::string& key) const {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    std::string require(const std::string& key) const {
        if (auto v = get(key)) return *v;
        throw Failure("missing --" + key, 2);
    }
    int64_t number(const std::string& key, int64_t fallback, int64_t least) const {
        const auto v = get(key);
        if (!v) return fallback;
        size_t used = 0;
        int64_t n = 0;
        try {
            n = std::stoll(*v, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != v->size() || n < least)
            throw Failure(
                "--" + key + " needs a whole number of at least " + std::to_string(least) + ", not \"" + *v + "\"", 2);
        return n;
    }
};

Options parse(int argc, char** argv) {
    if (argc < 2) throw Failure(kUsage, 2);
    Options o;
    o.command = argv[1];
    if (o.command != "convert" && o.command != "bench") throw Failure("unknown command \"" + o.command + "\"", 2);
    const std::vector<std::string> known = o.command == "convert"
                                               ? std::vector<std::string>{"engine", "voice", "in", "out", "chunk"}
                                               : std::vector<std::string>{"engine", "threads", "seconds", "voice"};
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (o.command == "bench" && a == "--generated") {
            o.generated = true;
            continue;
        }
        if (a.rfind("--", 0) != 0 || std::find(known.begin(), known.end(), a.substr(2)) == known.end())
            throw Failure("unknown option \"" + a + "\"", 2);
        if (i + 1 >= argc) throw Failure(a + " needs a value", 2);
        o.values[a.substr(2)] = argv[++i];
    }
    return o;
}

// Builds the converter the way the engine controller does, with a readable line for each way that can fail.
std::unique_ptr<VoiceConverter> makeConverter(const std::string& engine) {
    if (engine == "passthrough") return std::make_unique<PassthroughConverter>();
    if (engine != "native" && engine != "freevc")
        throw Failure("unknown engine \"" + engine + "\" (native, freevc or passthrough)", 2);
    try {
        if (engine == "freevc") return makeFreeVCConverter();
        return makeNativeConverter();
    } catch (const MLStageError& e) {
        if (e.kind() == MLStageError::Case::artifactMissing)
            throw Failure("model archive " + e.text() + " not found in the resource folders");
        throw Failure("cannot build the " + engine + " engine: " + e.description());
    } catch (const std::exception& e) {
        throw Failure("cannot build the " + engine + " engine: " + e.what());
    }
}

void loadVoice(VoiceConverter& converter, const std::string& voice) {
    try {
        converter.load(voice);
    } catch (const MLStageError& e) {
        // The FreeVC engine says itself what is missing and what to do about it.
        if (e.kind() == MLStageError::Case::artifactMissing && dynamic_cast<FreeVCStreamConverter*>(&converter))
            throw Failure(e.text());
        if (e.kind() == MLStageError::Case::artifactMissing)
            throw Failure("voice \"" + voice + "\" not found (no pool files for it)");
        throw Failure("cannot load voice \"" + voice + "\": " + e.description());
    } catch (const std::exception& e) {
        throw Failure("cannot load voice \"" + voice + "\": " + e.what());
    }
}

int convert(const Options& o) {
    const std::string engine = o.require("engine");
    const std::optional<std::string> voice = o.get("voice");
    if (!voice && engine != "passthrough") throw Failure("missing --voice", 2);
    const std::string in = o.require("in"), out = o.require("out");
    const int64_t chunk = o.number("chunk", 1600, 1);

    tool::WavAudio audio;
    try {
        audio = tool::readWav(in);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    if (audio.sampleRate != kEngineSampleRate)
        throw Failure(in + ": sample rate " + std::to_string(audio.sampleRate) + " Hz, expected 16000 Hz");
    if (audio.channels != 1) throw Failure(in + ": " + std::to_string(audio.channels) + " channels, expected mono");

    std::unique_ptr<VoiceConverter> converter = makeConverter(engine);
    if (voice) loadVoice(*converter, *voice);
    std::vector<float> result;
    const std::span<const float> samples(audio.samples);
    for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(chunk)) {
        const std::vector<float> part =
            converter->process(samples.subspan(at, std::min<size_t>(static_cast<size_t>(chunk), samples.size() - at)));
        result.insert(result.end(), part.begin(), part.end());
    }
    try {
        tool::writeWavFloat(out, result, kEngineSampleRate);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    std::printf("%s: %zu samples in, %zu samples out\n", out.c_str(), samples.size(), result.size());
    return 0;
}

// Resident memory now and its high-water mark since the last resetPeakMemory(), in MiB (/proc/self/status).
struct Memory {
    double now = 0, peak = 0;
};
Memory memory() {
    Memory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        const auto value = [&] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0; };
        if (line.rfind("VmRSS:", 0) == 0) m.now = value();
        if (line.rfind("VmHWM:", 0) == 0) m.peak = value();
    }
    return m;
}
void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What the engine holds as weights and voice, in MiB: every tensor of its archives as float32, and the pool's rows as
// float32 with their norms.
double weightsAndPool(const std::string& engine, const std::optional<std::string>& voice) {
    double bytes = 0;
    const std::vector<std::string> archives =
        engine == "freevc"
            ? std::vector<std::string>{"encoder_upper_weights", "encoder_weights", "freevc_adapter", "freevc_weights"}
            : std::vector<std::string>{"encoder_weights", "adapter", "vocoder_weights"};
    std::set<std::string> seen;  // the FreeVC encoder takes a tensor from the first archive that holds it
    for (const std::string& name : archives) {
        const auto json = bundleResourceURL(name, "json");
        if (!json) continue;
        const std::vector<uint8_t> text = readArtifactData(*json);
        const nlohmann::json manifest = nlohmann::json::parse(text.begin(), text.end());
        for (const auto& t : manifest.at("tensors")) {
            if (!seen.insert(t.at("name").get<std::string>()).second) continue;
            double count = 4;
            for (const auto& d : t.at("shape")) count *= d.get<double>();
            bytes += count;
        }
    }
    if (engine != "freevc" && voice)
        if (const auto files = poolFiles(*voice)) {
            const std::vector<uint8_t> text = readArtifactData(files->json);
            const auto rows = nlohmann::json::parse(text.begin(), text.end()).at("rows").get<double>();
            bytes += rows * (kFrameDim + 1) * 4;
        }
    return bytes / (1024.0 * 1024.0);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double at = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

int bench(const Options& o) {
    const std::string engine = o.require("engine");
    if (engine == "passthrough") throw Failure("bench measures the native or freevc engine", 2);
    const int64_t threads = o.number("threads", cpu::ComputePool::shared().threads(), 1);
    const int64_t seconds = o.number("seconds", 20, 4);
    cpu::ComputePool::shared().setThreads(static_cast<int>(threads));

    std::optional<testing::TempDir> dir;
    std::optional<testing::ScopedEnv> resources, data;
    std::optional<std::string> voice = o.get("voice");
    if (o.generated) {
        dir.emplace();
        if (engine == "freevc")
            testing::writeFreeVCArchives(dir->path() / "resources");  // its speaker archive holds "generated"
        else
            testing::writeNativeArchives(dir->path() / "resources");
        resources.emplace("VANTORELLE_RESOURCES", (dir->path() / "resources").string());
        data.emplace("XDG_DATA_HOME", (dir->path() / "data").string());
        if (engine != "freevc") testing::writeGeneratedPool(voicesDirectoryURL(), "generated");
        if (!voice) voice = "generated";
    }

    // What writing the generated files left on the heap goes back first, so that the figures below are the engine's.
    malloc_trim(0);
    resetPeakMemory();
    const Memory before = memory();
    using Clock = std::chrono::steady_clock;
    const auto loadStart = Clock::now();
    std::unique_ptr<VoiceConverter> converter = makeConverter(engine);
    if (voice) loadVoice(*converter, *voice);
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
    const Memory loaded = memory();

    // One conversion step of the engine per block: the native block or the FreeVC window.
    const int64_t kBlock = engine == "freevc" ? FreeVCStreamConverter::window : StreamingS2SConverter::block;
    // From this block on every window is full-size and its kernels are built: the steady state the live road runs in.
    const int64_t firstSteady = engine == "freevc" ? 3 : 7;
    const int64_t blocks = seconds * kEngineSampleRate / kBlock;
    const std::vector<float> input = testing::speechLikeSignal(blocks * kBlock, 17);
    const double blockSeconds = static_cast<double>(kBlock) / kEngineSampleRate;
    std::vector<double> rtf;
    size_t produced = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        const auto start = Clock::now();
        produced += converter->process(std::span(input).subspan(b * kBlock, kBlock)).size();
        rtf.push_back(std::chrono::duration<double>(Clock::now() - start).count() / blockSeconds);
    }
    const std::vector<double> steady(rtf.begin() + std::min<int64_t>(firstSteady, blocks - 1), rtf.end());
    const double median = percentile(steady, 0.5);
    const Memory streamed = memory();
    converter.reset();
    const Memory after = memory();
    const double weights = weightsAndPool(engine, voice);
    std::printf("engine %s, %lld compute threads, isa %s, weights %s, voice %s\n", engine.c_str(),
                static_cast<long long>(threads), cpu::isaName(),
                o.generated ? "generated (full size)" : "from the resource folders", voice ? voice->c_str() : "(none)");
    std::printf("load %.2f s; %lld blocks of %.2f s converted into %zu samples\n", loadSeconds,
                static_cast<long long>(blocks), blockSeconds, produced);
    std::printf("first block rtf %.3f (%.1fx the steady median)\n", rtf.front(), rtf.front() / median);
    std::printf("steady blocks (%zu, from block %lld): rtf median %.3f, p95 %.3f, max %.3f\n", steady.size(),
                static_cast<long long>(firstSteady + 1), median, percentile(steady, 0.95),
                *std::max_element(steady.begin(), steady.end()));
    std::printf(
        "memory: weights and pool %.0f MiB; resident %.0f MiB before the converter, %.0f MiB loaded, peak %.0f "
        "MiB while loading and %.0f MiB in all (%.2fx the weights and pool); %.0f MiB once it is gone\n",
        weights, before.now, loaded.now, loaded.peak, streamed.peak, streamed.peak / weights, after.now);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        return o.command == "convert" ? convert(o) : bench(o);
    } catch (const Failure& f) {
        std::fprintf(stderr, "vantorelle-engine: %s\n", f.what());
        return f.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantorelle-engine: %s\n", e.what());
        return 1;
    }
}
