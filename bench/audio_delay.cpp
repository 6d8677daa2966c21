// Measures the delay the live audio road adds: a click played into a microphone comes out of the virtual microphone,
// through the audio service and the pass-through converter, and is timed on the wall clock by a second client that
// reads the virtual microphone the way a call app does (its own buffering subtracted).
//
// It starts a private sound server of its own, PulseAudio (the default) or PipeWire, as scripts/test does (a pipe
// source as the microphone, a null sink as the speaker, in a temporary folder), and stops it at the end, so it never
// touches the desktop's sound server.
//
//     build/bench/vantorelle_audio_delay [--server pulseaudio|pipewire] [clicks]

#include <pulse/error.h>
#include <pulse/simple.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_service.h"
#include "audio/driver_installation.h"
#include "engine/passthrough_converter.h"
#include "platform/sound_server/audio_devices.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/temp_dir.h"

using namespace vantorelle;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A program reading one input the way a call app does, with small reads so that its own buffering is small and known,
// and timing each click it hears on the wall clock.
class ClickListener {
public:
    explicit ClickListener(const std::string& source) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 16000, 1};
        const pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                  static_cast<uint32_t>(-1), 80 * sizeof(float)};
        int error = 0;
        reader_ = pa_simple_new(nullptr, "delay probe", PA_STREAM_RECORD, source.c_str(), "probe", &spec, nullptr,
                                &attr, &error);
        if (!reader_) std::fprintf(stderr, "cannot read %s: %s\n", source.c_str(), pa_strerror(error));
    }
    ~ClickListener() {
        if (reader_) pa_simple_free(reader_);
    }
    ClickListener(const ClickListener&) = delete;
    ClickListener& operator=(const ClickListener&) = delete;
    bool open() const { return reader_ != nullptr; }

    // How long after it entered the microphone's pipe each click (a sample index of the feed's signal) was heard. A
    // click belongs to the last one written before it was heard (clicks are further apart than any delay; the reader's
    // own latency is an estimate, so "before" allows it 30 ms), and one that is missed on a busy machine does not
    // shift the others.
    std::vector<double> delays(const testing::MicrophoneFeed& feed, const std::vector<size_t>& onsets,
                               Clock::time_point end) {
        std::vector<double> delays;
        size_t matched = 0;
        std::vector<float> block(80);
        bool inBurst = false;
        int error = 0;
        while (Clock::now() < end && matched < onsets.size()) {
            if (pa_simple_read(reader_, block.data(), block.size() * sizeof(float), &error) < 0) break;
            const auto now = Clock::now();
            const pa_usec_t buffered = pa_simple_get_latency(reader_, &error);
            for (size_t i = 0; i < block.size(); ++i) {
                const bool loud = std::fabs(block[i]) > 0.05f;
                if (loud && !inBurst) {
                    // When this sample reached the reader, and when its click entered the pipe.
                    const auto heard = now - std::chrono::microseconds(buffered) -
                                       std::chrono::microseconds((block.size() - i) * 1'000'000 / 16000);
                    const auto written = [&](size_t click) {
                        return feed.started() + std::chrono::microseconds(onsets[click] / 160 * 10'000);
                    };
                    const auto margin = std::chrono::milliseconds(30);
                    size_t click = matched;
                    while (click + 1 < onsets.size() && written(click + 1) <= heard + margin) ++click;
                    if (written(click) <= heard + margin) {
                        delays.push_back(std::chrono::duration<double, std::milli>(heard - written(click)).count());
                        matched = click + 1;
                    }
                }
                if (loud) inBurst = true;
                if (!loud && inBurst && i + 1 == block.size()) inBurst = false;
            }
            if (inBurst && std::all_of(block.begin(), block.end(), [](float v) { return std::fabs(v) <= 0.05f; }))
                inBurst = false;
        }
        return delays;
    }

private:
    pa_simple* reader_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string kind = "pulseaudio";
    int clicks = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--server" && i + 1 < argc) {
            kind = argv[++i];
        } else if (arg.find_first_not_of("0123456789") == std::string::npos && arg.size() < 6 && std::stoi(arg) > 0) {
            clicks = std::stoi(arg);
        } else {
            return std::fprintf(stderr, "usage: %s [--server pulseaudio|pipewire] [clicks]\n", argv[0]), 2;
        }
    }
    if (kind != "pulseaudio" && kind != "pipewire")
        return std::fprintf(stderr, "--server takes pulseaudio or pipewire, not %s\n", kind.c_str()), 2;
    testing::PrivateSoundServer server(kind);
    if (!server.started()) return std::fprintf(stderr, "the private %s did not start\n", kind.c_str()), 1;
    server.use();
    // The virtual microphone's definition is installed into a private configuration folder, never the user's.
    testing::TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    installDriver();
    std::string virtualMicrophone;
    for (int i = 0; i < 100 && virtualMicrophone.empty(); ++i) {
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.uid == kDriverDeviceUID && d.inputChannels > 0) virtualMicrophone = d.sourceName;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (virtualMicrophone.empty()) return std::fprintf(stderr, "the virtual microphone did not load\n"), 1;

    auto converter = std::make_shared<PassthroughConverter>();
    AudioService service(converter);
    service.start(QStringLiteral("Vantorelle"), std::nullopt);

    // The call app on the virtual microphone.
    ClickListener callApp(virtualMicrophone);
    if (!callApp.open()) return 1;

    // A 5 ms burst of 1 kHz every 0.37 s (not a multiple of the 0.1 s capture block, so clicks land all over it).
    const size_t period = 5920, burst = 80, lead = 8000;
    std::vector<float> signal(lead + period * static_cast<size_t>(clicks), 0.0f);
    std::vector<size_t> onsets;
    for (int c = 0; c < clicks; ++c) {
        const size_t at = lead + period * static_cast<size_t>(c);
        onsets.push_back(at);
        for (size_t i = 0; i < burst; ++i)
            signal[at + i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * (i + 1) / 16000.0));
    }
    // No cushion in the pipe: the figure is the road's delay, not the test microphone's.
    testing::MicrophoneFeed feed(signal, testing::testMicrophonePipe(), 16000, 1, std::chrono::milliseconds(0));
    if (!feed.open()) return std::fprintf(stderr, "cannot write the test microphone\n"), 1;

    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(signal.size() / 16) + 1500);
    const std::vector<double> delays = callApp.delays(feed, onsets, end);
    service.stop();

    if (delays.empty()) return std::fprintf(stderr, "no click came through\n"), 1;
    const double goal = converter->cushionSeconds() * 1000 + 1000.0 * AudioService::kTapFrames / 16000 + 30;
    std::printf("sound server: private %s\n", kind.c_str());
    std::printf("clicks heard: %zu of %d\n", delays.size(), clicks);
    std::printf("delay added, microphone to virtual microphone: median %.1f ms, min %.1f ms, max %.1f ms\n",
                median(delays), *std::min_element(delays.begin(), delays.end()),
                *std::max_element(delays.begin(), delays.end()));
    std::printf("goal: at most %.0f ms (cushion %.0f ms + one capture block %.0f ms + 30 ms)\n", goal,
                converter->cushionSeconds() * 1000, 1000.0 * AudioService::kTapFrames / 16000);
    return 0;
}
