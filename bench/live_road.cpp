// The live road on a busy computer: the audio service converts a microphone into the virtual microphone for a while,
// with the native engine (full-size generated weights and voice) or the pass-through converter, and reports the delay
// the road adds and how often its output ran dry. With --stress it runs `stress-ng --cpu N` beside itself for the
// whole run (two busy processes a core is the busy computer of the figures); --no-priority leaves out the priority
// requests, to measure what they are worth.
//
// Like vantorelle_audio_delay it starts a private sound server (PulseAudio, or PipeWire with --server pipewire: a pipe
// source as the microphone, a null sink as the speaker) and stops it at the end, so it never touches the desktop's.
//
//     build/bench/vantorelle_live_road [--engine native|passthrough] [--seconds 60] [--threads N] [--stress N]
//                                      [--no-priority] [--server pulseaudio|pipewire]
//
// The delay is measured at every converted chunk: the newest sample the converter has given stands for the input
// heard that long ago (the converter's own delay included, 321 samples native); it reaches the listener once the
// output FIFO in front of it has played, plus the playback stream's buffering. Underruns are render requests the
// FIFO could not fill once audio flowed; each one is a gap, then a fresh cushion.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_service.h"
#include "audio/driver_installation.h"
#include "engine/cpu/compute_pool.h"
#include "engine/passthrough_converter.h"
#include "engine/resource_locations.h"
#include "engine/streaming_s2s_converter.h"
#include "platform/desktop/thread_priority.h"
#include "platform/sound_server/audio_devices.h"
#include "tests/support/engine_archives.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

using namespace vantorelle;
using Clock = std::chrono::steady_clock;

namespace {

// The playback stream's buffering ahead of the server (the audio service asks for 40 ms).
constexpr double kOutputBuffering = 0.04;

// Passes everything to the real converter and times each chunk's newest output against the microphone's clock.
class TimedConverter final : public VoiceConverter {
public:
    TimedConverter(std::shared_ptr<VoiceConverter> inner) : inner_(std::move(inner)) {}

    double sampleRate() const override { return inner_->sampleRate(); }
    void load(const std::string& voice) override { inner_->load(voice); }
    void reset() override { inner_->reset(); }
    double chunkSeconds() const override { return inner_->chunkSeconds(); }
    double cushionSeconds() const override { return inner_->cushionSeconds(); }

    std::vector<float> process(std::span<const float> samples) override {
        const auto now = Clock::now();
        // The newest output so far is output sample `given_`, which stands for input sample `given_` (the converters
        // run behind by exactly the samples they have not given yet); it is heard once the FIFO has played.
        const AudioService* service = service_.load();
        const testing::MicrophoneFeed* feed = feed_.load();
        if (service && feed && given_ > 0) {
            const double captured = std::chrono::duration<double>(feed->started().time_since_epoch()).count() +
                                    static_cast<double>(given_) / kEngineSampleRate;
            const double heard = std::chrono::duration<double>(now.time_since_epoch()).count() +
                                 static_cast<double>(service->outputQueued()) / kEngineSampleRate + kOutputBuffering;
            std::lock_guard lock(mutex_);
            delays_.push_back(heard - captured);
        }
        std::vector<float> out = inner_->process(samples);
        given_ += static_cast<int64_t>(out.size());
        return out;
    }

    void watch(const AudioService* service, const testing::MicrophoneFeed* feed) {
        service_ = service;
        feed_ = feed;
    }
    std::vector<double> delays() {
        std::lock_guard lock(mutex_);
        return delays_;
    }

private:
    std::shared_ptr<VoiceConverter> inner_;
    std::atomic<const AudioService*> service_{nullptr};
    std::atomic<const testing::MicrophoneFeed*> feed_{nullptr};
    int64_t given_ = 0;
    std::mutex mutex_;
    std::vector<double> delays_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// `stress-ng --cpu N` for as long as the object lives, in its own process group.
class Stress {
public:
    explicit Stress(int workers) {
        std::vector<std::string> args{"stress-ng", "--cpu", std::to_string(workers), "--quiet"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // Its complaint at being stopped early is no news.
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "stress-ng", &files, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
    }
    ~Stress() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::map<std::string, std::string> o{
        {"engine", "native"}, {"seconds", "60"}, {"stress", "0"}, {"server", "pulseaudio"}};
    bool priority = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-priority")
            priority = false;
        else if (a.rfind("--", 0) == 0 && i + 1 < argc)
            o[a.substr(2)] = argv[++i];
        else
            return std::fprintf(stderr, "unknown argument %s\n", a.c_str()), 2;
    }
    const std::string engine = o["engine"];
    const int seconds = std::max(5, std::atoi(o["seconds"].c_str()));
    if (o.count("threads")) cpu::ComputePool::shared().setThreads(std::atoi(o["threads"].c_str()));
    setThreadPriorityRequests(priority);

    testing::TempDir dir;
    testing::PrivateSoundServer server(o["server"]);
    if (!server.started()) return std::fprintf(stderr, "the private %s did not start\n", o["server"].c_str()), 1;
    server.use();
    // The virtual microphone's definition is installed into a private configuration folder, never the user's.
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    installDriver();
    bool loaded = false;
    for (int i = 0; i < 100 && !loaded; ++i) {
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            loaded = loaded || (d.uid == kDriverDeviceUID && d.inputChannels > 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!loaded) return std::fprintf(stderr, "the virtual microphone did not load\n"), 1;

    std::shared_ptr<VoiceConverter> inner;
    if (engine == "native") {
        testing::writeNativeArchives(dir.path() / "resources");
        testing::ScopedEnv resources("VANTORELLE_RESOURCES", (dir.path() / "resources").string());
        testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
        testing::writeGeneratedPool(voicesDirectoryURL(), "generated");
        inner = makeNativeConverter();
        inner->load("generated");
    } else if (engine == "passthrough") {
        inner = std::make_shared<PassthroughConverter>();
    } else {
        return std::fprintf(stderr, "--engine native or passthrough\n"), 2;
    }
    auto timed = std::make_shared<TimedConverter>(inner);

    std::optional<Stress> stress;
    if (const int workers = std::atoi(o["stress"].c_str()); workers > 0) {
        stress.emplace(workers);
        if (!stress->started()) return std::fprintf(stderr, "stress-ng did not start\n"), 1;
    }
    AudioService service(timed);
    service.start(QStringLiteral("Vantorelle"), std::nullopt);
    // The pipe microphone gives nothing until the feed writes, and this feed puts no cushion of silence first: the
    // first sample captured is the signal's first.
    testing::MicrophoneFeed feed(testing::speechLikeSignal(int64_t{kEngineSampleRate} * (seconds + 5), 23),
                                 (server.runtimeDir() / "microphone.fifo").string(), 16000, 1,
                                 std::chrono::milliseconds(0));
    if (!feed.open()) return std::fprintf(stderr, "cannot write the microphone\n"), 1;
    timed->watch(&service, &feed);

    // The first seconds settle the stream (the FIFO is empty until the first chunk): underruns count from then on.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t underrunsBefore = service.outputUnderruns();
    const size_t delaysBefore = timed->delays().size();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const uint64_t underruns = service.outputUnderruns() - underrunsBefore;
    const std::vector<double> all = timed->delays();
    const std::vector<double> delays(all.begin() + static_cast<std::ptrdiff_t>(std::min(delaysBefore, all.size())),
                                     all.end());
    const AudioService::Priorities granted = service.priorities();
    service.stop();

    // The road's target: the pass-through road's (the cushion, one capture block and 30 ms of the sound server's
    // buffering, as vantorelle_audio_delay's goal), and for the native engine the block it waits for, the 321 samples
    // its output runs behind, and the block's conversion at the goal's real-time factor of 0.5.
    const double block = static_cast<double>(AudioService::kTapFrames) / kEngineSampleRate;
    const double chunk = engine == "native" ? inner->chunkSeconds() : 0.0;
    const double target = inner->cushionSeconds() + block + 0.03 +
                          (engine == "native" ? chunk + 321.0 / kEngineSampleRate + 0.5 * chunk : 0);
    const double limit = target + std::max(block, chunk);
    const double worst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    std::printf("engine %s, %d compute threads, priority requests %s, stress-ng --cpu %s, %d s\n", engine.c_str(),
                cpu::ComputePool::shared().threads(), priority ? "on" : "off", o["stress"].c_str(), seconds);
    std::printf("granted: capture %s, playback %s, conversion %s, compute threads %s\n", describe(granted.capture),
                describe(granted.playback), describe(granted.conversion), describe(granted.compute));
    std::printf(
        "delay over %zu chunks: median %.0f ms, p95 %.0f ms, max %.0f ms (target %.0f ms, plus one block %.0f ms)\n",
        delays.size(), 1000 * percentile(delays, 0.5), 1000 * percentile(delays, 0.95), 1000 * worst, 1000 * target,
        1000 * limit);
    std::printf("underruns: %llu (%.1f a minute); overruns: %llu samples\n", static_cast<unsigned long long>(underruns),
                static_cast<double>(underruns) * 60.0 / seconds,
                static_cast<unsigned long long>(service.outputOverruns()));
    std::printf("held: %s\n", worst <= limit && underruns * 60 <= static_cast<uint64_t>(seconds) ? "yes" : "no");
    return 0;
}
