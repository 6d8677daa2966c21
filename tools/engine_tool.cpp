// vantorelle-engine: runs the conversion engine outside the application, to check and measure it.
//
//     vantorelle-engine convert --engine native|freevc|passthrough --voice ID --in IN.wav --out OUT.wav [--chunk N]
//                               [--stream]
//     vantorelle-engine bench --engine native|freevc [--threads T] [--seconds S] [--voice ID] [--generated]
//
// convert feeds a 16 kHz mono recording to the converter in chunks of N samples (1600 by default, as the live road
// does) and writes the whole recording converted, as 16 kHz mono float32: silence is fed after the input until every
// input sample has come out, the stream's delay is dropped, and the output holds as many samples as the input, sample
// t converted from input sample t. With --stream it writes what the converter returned instead, as the live road
// would play it: behind by the stream's delay and missing what had not come out yet. bench converts S seconds of
// generated speech-like
// input block by block and prints the real-time factor (compute time over audio time) of the steady-state blocks,
// the first block's, and peak memory. Weights and voices come from VANTORELLE_RESOURCES and XDG_DATA_HOME as in the
// application; with --generated, from full-size generated weights and a generated voice in a private folder.
// Every failure prints one line on stderr and exits non-zero (2 for a wrong command line).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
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
#include "engine/speaker_encoder.h"
#include "engine/streaming_s2s_converter.h"
#include "engine/tensor_archive.h"
#include "engine/voice_pool.h"
#include "platform/base/wav_file.h"
#include "tests/support/engine_archives.h"
#include "tests/support/temp_dir.h"
#include "tools/tool_options.h"

namespace {

using namespace vantorelle;

constexpr const char* kUsage =
    "usage: vantorelle-engine convert --engine native|freevc|passthrough --voice ID --in IN.wav --out OUT.wav "
    "[--chunk N] [--stream]\n"
    "       vantorelle-engine bench --engine native|freevc [--threads T] [--seconds S] [--voice ID] [--generated]";

using tools::Failure;

struct Options {
    std::string command;
    std::map<std::string, std::string> values;
    bool generated = false;
    bool stream = false;

    std::optional<std::string> get(const std::string& key) const {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    std::string require(const std::string& key) const {
        if (auto v = get(key)) return *v;
        throw Failure("missing --" + key, 2);
    }
    // The option's value, which must be all digits (no blanks, no sign) and within [least, most].
    int64_t number(const std::string& key, int64_t fallback, int64_t least,
                   int64_t most = std::numeric_limits<int64_t>::max()) const {
        const auto v = get(key);
        if (!v) return fallback;
        const std::optional<int64_t> n = tools::wholeNumber(*v, least, most);
        if (!n) {
            const std::string range = most == std::numeric_limits<int64_t>::max()
                                          ? "of at least " + std::to_string(least)
                                          : "from " + std::to_string(least) + " to " + std::to_string(most);
            throw Failure("--" + key + " needs a whole number " + range + ", not \"" + *v + "\"", 2);
        }
        return *n;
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
    o.values = tools::parseOptions(std::vector<std::string>(argv + 2, argv + argc), known,
                                   {o.command == "convert" ? "stream" : "generated"});
    o.generated = o.values.erase("generated") > 0;
    o.stream = o.values.erase("stream") > 0;
    return o;
}

// A pair of files an engine reads: a weight archive, a voice pool or a speaker embedding.
struct FilePair {
    std::filesystem::path json, bin;
    bool pool = false;
};

void addBundlePair(std::vector<FilePair>& files, const std::string& name) {
    const auto json = bundleResourceURL(name, "json"), bin = bundleResourceURL(name, "bin");
    if (json && bin) files.push_back({*json, *bin});
}

// The weight archives the engine's construction reads, in that order, as far as the resource folders have them.
std::vector<FilePair> weightFiles(const std::string& engine) {
    std::vector<FilePair> files;
    const std::vector<std::string> names =
        engine == "freevc"
            ? std::vector<std::string>{"encoder_upper_weights", "encoder_weights", "freevc_adapter", "freevc_weights"}
            : std::vector<std::string>{"encoder_weights", "adapter", "vocoder_weights"};
    for (const std::string& name : names) addBundlePair(files, name);
    return files;
}

// The files loading a voice reads: its pool for the native engine, its speaker embedding for FreeVC.
std::vector<FilePair> voiceFiles(const std::string& engine, const std::string& voice) {
    std::vector<FilePair> files;
    if (engine != "freevc") {
        if (const auto pool = poolFiles(voice)) files.push_back({pool->json, pool->bin, true});
        return files;
    }
    addBundlePair(files, "freevc_speakers");
    if (isSafeVoiceIdentifier(voice)) {
        const SpeakerFiles speaker = speakerFileURLs(voice);
        std::error_code ec;
        if (std::filesystem::exists(speaker.json, ec) && std::filesystem::exists(speaker.bin, ec))
            files.push_back({speaker.json, speaker.bin});
    }
    return files;
}

std::string errorText(const std::exception& e) {
    if (const auto* stage = dynamic_cast<const MLStageError*>(&e)) return stage->description();
    return e.what();
}

// Which file a failure came from. The engine's errors say what is wrong (a JSON decoder's complaint, a failed
// authentication, a tensor out of bounds) but not where: the files are read again, one by one in the engine's order,
// and the first that fails names itself. A tensor the models found wrong is looked up in the manifests.
std::optional<std::string> badFile(const std::vector<FilePair>& files, const std::exception& failure) {
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) return std::nullopt;  // it names its file
    for (const FilePair& f : files) {
        for (const auto& path : {f.json, f.bin}) {
            try {
                readArtifactData(path);
            } catch (const std::exception& e) {
                return path.string() + ": " + errorText(e);
            }
        }
        try {
            if (f.pool)
                VoicePool::load(f.bin, f.json);
            else
                TensorArchive opened(f.json, f.bin);
        } catch (const MLStageError& e) {
            return (e.text() == "pool blob too small" ? f.bin : f.json).string() + ": " + e.description();
        } catch (const std::exception& e) {
            return f.json.string() + ": " + e.what();
        }
    }
    const auto* stage = dynamic_cast<const MLStageError*>(&failure);
    if (!stage || stage->kind() != MLStageError::Case::badArtifact) return std::nullopt;
    for (const FilePair& f : files) {
        if (f.pool) continue;
        const TensorArchive archive(f.json, f.bin);
        for (const auto& [name, entry] : archive.entries()) {
            if (!stage->text().starts_with(name + " ")) continue;
            const bool blob = stage->text().ends_with(" out of bounds");
            return (blob ? f.bin : f.json).string() + ": " + stage->description();
        }
    }
    return std::nullopt;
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
        throw Failure("cannot build the " + engine +
                      " engine: " + badFile(weightFiles(engine), e).value_or(e.description()));
    } catch (const std::exception& e) {
        throw Failure("cannot build the " + engine + " engine: " + badFile(weightFiles(engine), e).value_or(e.what()));
    }
}

void loadVoice(VoiceConverter& converter, const std::string& engine, const std::string& voice) {
    try {
        converter.load(voice);
    } catch (const MLStageError& e) {
        // The FreeVC engine says itself what is missing and what to do about it.
        if (e.kind() == MLStageError::Case::artifactMissing && dynamic_cast<FreeVCStreamConverter*>(&converter))
            throw Failure(e.text());
        if (e.kind() == MLStageError::Case::artifactMissing)
            throw Failure("voice \"" + voice + "\" not found (no pool files for it)");
        throw Failure("cannot load voice \"" + voice +
                      "\": " + badFile(voiceFiles(engine, voice), e).value_or(e.description()));
    } catch (const std::exception& e) {
        throw Failure("cannot load voice \"" + voice +
                      "\": " + badFile(voiceFiles(engine, voice), e).value_or(e.what()));
    }
}

// How far behind the input an engine's output stream runs in position: output sample t + delay is converted from
// input sample t. The native engine emits late but in place (its first block comes out 321 samples short).
int64_t streamDelay(const std::string& engine) {
    return engine == "freevc" ? FreeVCStreamConverter::delay : 0;
}

int convert(const Options& o) {
    const std::string engine = o.require("engine");
    const std::optional<std::string> voice = o.get("voice");
    if (!voice && engine != "passthrough") throw Failure("missing --voice", 2);
    const std::string in = o.require("in"), out = o.require("out");
    const int64_t chunk = o.number("chunk", 1600, 1);

    WavAudio audio;
    try {
        audio = readWav(in);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    if (audio.sampleRate != kEngineSampleRate)
        throw Failure(in + ": sample rate " + std::to_string(audio.sampleRate) + " Hz, expected 16000 Hz");
    if (audio.channels != 1) throw Failure(in + ": " + std::to_string(audio.channels) + " channels, expected mono");
    if (audio.samples.empty()) throw Failure(in + ": no audio");

    std::unique_ptr<VoiceConverter> converter = makeConverter(engine);
    if (voice) loadVoice(*converter, engine, *voice);
    std::vector<float> result;
    const std::span<const float> samples(audio.samples);
    const auto step = static_cast<size_t>(chunk);
    for (size_t at = 0; at < samples.size(); at += step) {
        const std::vector<float> part = converter->process(samples.subspan(at, std::min(step, samples.size() - at)));
        result.insert(result.end(), part.begin(), part.end());
    }
    if (!o.stream) {
        // Silence after the input pushes its last samples through. A converter that gives nothing for that long
        // (a model that failed) leaves the rest silent.
        const auto delay = static_cast<size_t>(streamDelay(engine));
        const size_t wanted = delay + samples.size();
        const auto block = static_cast<size_t>(converter->chunkSeconds() * kEngineSampleRate);
        const std::vector<float> silence(std::min(step, block));
        const size_t missing = wanted - std::min(result.size(), wanted);
        for (size_t fed = 0; result.size() < wanted && fed < missing + 3 * block; fed += silence.size()) {
            const std::vector<float> part = converter->process(silence);
            result.insert(result.end(), part.begin(), part.end());
        }
        result.resize(std::max(result.size(), wanted), 0.0f);
        result.erase(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(delay));
        result.resize(samples.size());
    }
    try {
        writeWavFloat(out, result, kEngineSampleRate);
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
    const int64_t threads = o.number("threads", cpu::ComputePool::shared().threads(), 1, 1024);
    const int64_t seconds = o.number("seconds", 20, 4, 3600);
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
    if (voice) loadVoice(*converter, engine, *voice);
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
