#pragma once

// The audio service's inner state, shared by its source file and its tests (which drive captured blocks and the
// render callback directly). Nothing else includes it.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "audio/audio_service.h"
#include "audio/chunk_resampler.h"
#include "audio/electrolarynx_gate.h"
#include "audio/sample_fifo.h"
#include "platform/base/serial_queue.h"
#include "platform/sound_server/audio_streams.h"

namespace vantorelle {

struct AudioService::Impl {
    explicit Impl(std::shared_ptr<VoiceConverter> c);

    // A callback that one thread may replace while another calls it: callers take a reference under the lock and
    // call it outside, so a replacement never frees it mid-call.
    template <class F>
    struct Callback {
        std::mutex mutex;
        std::shared_ptr<const F> fn;
        void set(F f) {
            auto made = f ? std::make_shared<const F>(std::move(f)) : nullptr;
            std::lock_guard lock(mutex);
            fn.swap(made);
        }
        std::shared_ptr<const F> get() {
            std::lock_guard lock(mutex);
            return fn;
        }
    };

    // Capture thread: one block in the microphone's format.
    void tap(std::span<const float> interleaved);
    // Conversion queue: one chunk of 16 kHz samples.
    void process(const std::vector<float>& chunk);
    // Output render thread.
    void render(std::span<float> out) noexcept { fifo.take(out); }
    void renderMonitor(std::span<float> out) noexcept {
        if (monitorSilenced.load(std::memory_order_relaxed))
            std::fill(out.begin(), out.end(), 0.0f);
        else
            monitorFifo.take(out);
    }
    void configurationChanged();
    // Asks for the road's priorities (see AudioService::Priorities); on the owner's thread, after the streams started.
    void raisePriorities();
    // Monitor stream's thread: the server moved the monitor.
    void monitorMoved();

    std::shared_ptr<VoiceConverter> converter;
    size_t cushion;
    // Ten seconds: far more than a stream that keeps up ever holds. Rings whose storage is made once: the render
    // threads never wait for the conversion queue.
    SampleFifo fifo{16000 * 10};
    SampleFifo monitorFifo{2 * kMonitorLimit};
    std::atomic<bool> elGate{false};
    std::atomic<bool> monitorOn{false};
    // The monitor landed on the virtual microphone: it plays silence until it is started again.
    std::atomic<bool> monitorSilenced{false};
    // Each start and stop begins a new one; a chunk queued under an older one is dropped unconverted.
    std::atomic<uint64_t> generation{0};

    Callback<std::function<void(double, double)>> onChunk;
    Callback<std::function<void(float)>> onLevel;
    Callback<std::function<void()>> onConfigurationChange;
    Callback<std::function<void(const QString&)>> onMonitorStopped;

    // Touched only on the conversion queue.
    ElectrolarynxGate gate;
    double accCompute = 0;
    double accAudio = 0;

    // Made by each start while capture is stopped, then used only on the capture thread.
    std::unique_ptr<ChunkResampler> resampler;

    // What the priority requests obtained; the conversion's is written on the conversion queue.
    std::atomic<PriorityGranted> captureGranted{PriorityGranted::none}, playbackGranted{PriorityGranted::none},
        conversionGranted{PriorityGranted::none}, computeGranted{PriorityGranted::none};
    bool conversionAsked = false;

    std::optional<QString> inputFallbackNote;
    std::optional<QString> resolvedInputName;

    AudioPlayback outEngine;
    AudioCapture inEngine;
    AudioPlayback monitorEngine;
    // Last, so it is the first to go: its destructor still runs queued jobs, which use everything above.
    SerialQueue queue{"durezu.quorvan.vantorelle.convert"};
};

}  // namespace vantorelle
