#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sound_server/audio_streams.h"
#include "platform/sound_server/pulse_connection.h"

namespace vantorelle {

namespace {

constexpr std::chrono::milliseconds kServerTimeout(1000);
// How often the capture stream hands recorded audio over: small, so re-blocking adds no more than this.
constexpr pa_usec_t kCaptureFragmentUsec = 10'000;

// The live streams' connection: it can also tell which server it speaks to.
class StreamLoop : public PulseConnection<AudioStreamError> {
public:
    StreamLoop()
        : PulseConnection({.noThread = "the sound server's thread could not be made",
                           .noConnection = "the sound server's connection could not be made",
                           .threadDidNotStart = "the sound server's thread did not start"},
                          kServerTimeout) {}

    // With the loop's lock held, once connected: whether the server is PipeWire's pulse server rather than
    // PulseAudio. Asked of the server here, as only the playback stream needs it: a server that does not answer
    // counts as PulseAudio.
    bool onPipeWire() {
        struct Answer {
            bool done = false;
            bool pipewire = false;
            pa_threaded_mainloop* loop;
        } answer{.loop = loop()};
        pa_operation* op = pa_context_get_server_info(
            context(),
            [](pa_context*, const pa_server_info* i, void* self) {
                auto* answer = static_cast<Answer*>(self);
                answer->pipewire = i && i->server_name && std::strstr(i->server_name, "PipeWire");
                answer->done = true;
                pa_threaded_mainloop_signal(answer->loop, 0);
            },
            &answer);
        if (!op) return false;
        if (!waitUntil([&] { return answer.done; })) pa_operation_cancel(op);
        pa_operation_unref(op);
        return answer.pipewire;
    }
};

// What both kinds of stream share: their loop, the running flag and the configuration-change report.
struct StreamCore {
    StreamLoop loop;
    std::atomic<bool> running{false};
    std::atomic<pid_t> loopThread{0};  // the thread that runs the stream's callbacks, learned from the first of them
    std::function<void()> onConfigurationChange;

    void changed() {
        if (onConfigurationChange) onConfigurationChange();
    }

    // A ready stream that fails (its device went away, the server died) is a configuration change.
    static void onState(pa_stream* s, void* self) {
        auto* core = static_cast<StreamCore*>(self);
        core->loopThread.store(gettid(), std::memory_order_relaxed);
        pa_threaded_mainloop_signal(core->loop.loop(), 0);
        const auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY) core->running = true;
        if (!PA_STREAM_IS_GOOD(state) && core->running.exchange(false)) core->changed();
    }
    static void onMoved(pa_stream*, void* self) { static_cast<StreamCore*>(self)->changed(); }
    static void onSuspended(pa_stream* s, void* self) {
        if (pa_stream_is_suspended(s) == 1) static_cast<StreamCore*>(self)->changed();
    }

    void watch(pa_stream* s) {
        pa_stream_set_state_callback(s, &StreamCore::onState, this);
        pa_stream_set_moved_callback(s, &StreamCore::onMoved, this);
        pa_stream_set_suspended_callback(s, &StreamCore::onSuspended, this);
    }

    void stop() {
        running = false;
        loop.close();
        loopThread = 0;
    }
};

}  // namespace

// ---- capture ----------------------------------------------------------------------------------------------------

struct AudioCapture::Impl : StreamCore {
    std::string source;
    size_t blockFrames = 0;
    int channels = 0;
    std::vector<float> block;  // one block being filled, made before recording begins
    size_t filled = 0;         // frames in `block`
    Tap tap;
    bool defaultChangeReported = false;

    // Copies `frames` recorded frames (or, for a hole in the recording, silence) into blocks of the asked size.
    void feed(const float* data, size_t frames) {
        while (frames > 0) {
            const size_t take = std::min(frames, blockFrames - filled);
            float* to = block.data() + filled * static_cast<size_t>(channels);
            const size_t values = take * static_cast<size_t>(channels);
            if (data) {
                std::memcpy(to, data, values * sizeof(float));
                data += values;
            } else {
                std::fill_n(to, values, 0.0f);
            }
            filled += take;
            frames -= take;
            if (filled == blockFrames) {
                filled = 0;
                tap(std::span<const float>(block.data(), block.size()));
            }
        }
    }

    static void onRead(pa_stream* s, size_t, void* self) {
        auto* c = static_cast<Impl*>(self);
        const size_t frameBytes = sizeof(float) * static_cast<size_t>(c->channels);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            c->feed(static_cast<const float*>(data), bytes / frameBytes);
            pa_stream_drop(s);
        }
    }

    static void onServerEvent(pa_context* ctx, pa_subscription_event_type_t type, uint32_t, void* self) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        pa_operation* op = pa_context_get_server_info(ctx, &Impl::onServerInfo, self);
        if (op) pa_operation_unref(op);
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* self) {
        auto* c = static_cast<Impl*>(self);
        if (!info || !info->default_source_name || c->defaultChangeReported || !c->running) return;
        if (c->source == info->default_source_name) return;
        c->defaultChangeReported = true;  // one report is enough: the owner restarts on the new default
        c->changed();
    }
};

AudioCapture::AudioCapture() : impl_(std::make_unique<Impl>()) {}
AudioCapture::~AudioCapture() {
    stop();
}

void AudioCapture::setOnConfigurationChange(std::function<void()> handler) {
    impl_->onConfigurationChange = std::move(handler);
}

bool AudioCapture::running() const {
    return impl_->running;
}

pid_t AudioCapture::threadId() const {
    return impl_->loopThread;
}

void AudioCapture::stop() {
    impl_->stop();
}

void AudioCapture::start(const std::string& source, size_t blockFrames, bool followDefault, Prepare prepare, Tap tap) {
    stop();
    Impl& c = *impl_;
    c.source = source;
    c.blockFrames = std::max<size_t>(blockFrames, 1);
    c.filled = 0;
    c.tap = std::move(tap);
    c.defaultChangeReported = false;
    try {
        c.loop.open();
        PulseLoopLock lock(c.loop.loop());

        struct SourceInfo {
            bool done = false;
            bool found = false;
            pa_sample_spec spec{};
            pa_channel_map map{};
            pa_threaded_mainloop* loop;
        } info{.loop = c.loop.loop()};
        pa_operation* op = pa_context_get_source_info_by_name(
            c.loop.context(), source.c_str(),
            [](pa_context*, const pa_source_info* i, int eol, void* self) {
                auto* info = static_cast<SourceInfo*>(self);
                if (i) {
                    info->found = true;
                    info->spec = i->sample_spec;
                    info->map = i->channel_map;
                }
                if (eol) {
                    info->done = true;
                    pa_threaded_mainloop_signal(info->loop, 0);
                }
            },
            &info);
        if (!op) throw c.loop.error();
        const bool answered = c.loop.waitUntil([&] { return info.done; });
        if (!answered) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!info.found) throw AudioStreamError("sound server: the input \"" + source + "\" is not available");

        const AudioFormat format{static_cast<int>(info.spec.rate), static_cast<int>(info.spec.channels)};
        if (prepare) prepare(format);
        c.channels = format.channels;
        c.block.assign(c.blockFrames * static_cast<size_t>(c.channels), 0.0f);

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, info.spec.rate, info.spec.channels};
        pa_stream* s = c.loop.newStream("Vantorelle microphone", spec, &info.map);
        c.watch(s);
        pa_stream_set_read_callback(s, &Impl::onRead, &c);
        const pa_buffer_attr attr = pulseRecordBuffer(kCaptureFragmentUsec, spec);
        // Bound to this input: when it goes, the stream fails and the owner chooses again, rather than the server
        // quietly moving it elsewhere.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) throw c.loop.error();
        c.loop.waitForStream();
        c.running = true;

        if (followDefault) {
            pa_context_set_subscribe_callback(c.loop.context(), &Impl::onServerEvent, &c);
            if (pa_operation* sub =
                    pa_context_subscribe(c.loop.context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
                pa_operation_unref(sub);
        }
    } catch (...) {
        c.stop();
        throw;
    }
}

// ---- playback ---------------------------------------------------------------------------------------------------

struct AudioPlayback::Impl : StreamCore {
    std::string sink;
    Render render;
    std::atomic<uint64_t> underflows{0};
    std::atomic<uint64_t> requests{0};
    mutable std::mutex deviceMutex;
    std::string device;  // guarded by deviceMutex

    // Runs with the loop's lock held (in start(), or on the stream's thread).
    void noteDevice(pa_stream* s) {
        const char* name = pa_stream_get_device_name(s);
        std::lock_guard lock(deviceMutex);
        device = name ? name : "";
    }

    // The server moved the stream: the owner learns of it after the new output is known.
    static void onMoved(pa_stream* s, void* self) {
        auto* p = static_cast<Impl*>(self);
        p->noteDevice(s);
        p->changed();
    }

    // Runs on the stream's thread. Every byte asked for is written, silence included, so the stream never runs dry
    // on our account and the server never pauses it.
    static void onWrite(pa_stream* s, size_t nbytes, void* self) {
        auto* p = static_cast<Impl*>(self);
        p->requests.fetch_add(1, std::memory_order_relaxed);
        while (nbytes >= sizeof(float)) {
            void* data = nullptr;
            size_t n = nbytes;
            if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
            n -= n % sizeof(float);
            if (n == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            p->render(std::span<float>(static_cast<float*>(data), n / sizeof(float)));
            if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= std::min(n, nbytes);
        }
    }

    static void onUnderflow(pa_stream*, void* self) {
        static_cast<Impl*>(self)->underflows.fetch_add(1, std::memory_order_relaxed);
    }
};

AudioPlayback::AudioPlayback() : impl_(std::make_unique<Impl>()) {}
AudioPlayback::~AudioPlayback() {
    stop();
}

void AudioPlayback::setOnConfigurationChange(std::function<void()> handler) {
    impl_->onConfigurationChange = std::move(handler);
}

bool AudioPlayback::running() const {
    return impl_->running;
}

pid_t AudioPlayback::threadId() const {
    return impl_->loopThread;
}

std::string AudioPlayback::sink() const {
    return impl_->sink;
}

std::string AudioPlayback::device() const {
    if (!impl_->running) return {};
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->device;
}

uint64_t AudioPlayback::underflows() const {
    return impl_->underflows.load(std::memory_order_relaxed);
}

void AudioPlayback::stop() {
    impl_->stop();
}

void AudioPlayback::start(const std::string& sink, int sampleRate, std::chrono::milliseconds targetLatency,
                          Render render) {
    stop();
    Impl& p = *impl_;
    p.sink = sink;
    p.render = std::move(render);
    p.underflows = 0;
    try {
        p.loop.open();
        PulseLoopLock lock(p.loop.loop());
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(sampleRate), 1};
        pa_stream* s = p.loop.newStream("Vantorelle voice", spec);
        p.watch(s);
        // In place of the shared moved handler: playback also learns the device it was moved to.
        pa_stream_set_moved_callback(s, &Impl::onMoved, &p);
        pa_stream_set_write_callback(s, &Impl::onWrite, &p);
        pa_stream_set_underflow_callback(s, &Impl::onUnderflow, &p);
        // PulseAudio gives about half of a stream's target length to the output device and keeps the rest queued;
        // PipeWire's pulse server keeps the whole length queued ahead of its graph. Asking PipeWire for half keeps
        // both the delay and the time this thread has to refill alike on the two servers.
        const auto target = p.loop.onPipeWire() ? targetLatency / 2 : targetLatency;
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(std::chrono::microseconds(target).count()), &spec));
        // No pre-buffering: playback begins at once and is never paused to refill, which would add its own delay.
        attr.prebuf = 0;
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        auto flags = PA_STREAM_ADJUST_LATENCY;
        // A named output is kept: the converted voice must never wander onto the speakers when it goes.
        if (!sink.empty()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(s, sink.empty() ? nullptr : sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
            throw p.loop.error();
        p.loop.waitForStream();
        p.noteDevice(s);
        p.running = true;
    } catch (...) {
        p.stop();
        throw;
    }
    // An output that sat idle may let a new stream wait for as long as its longest latency (two seconds for a null
    // sink) before it takes anything; audio queued meanwhile would stay that late for good. Wait (briefly) until the
    // output asks for more than the first fill.
    const uint64_t first = p.requests.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (p.requests.load() <= first + 1 && p.running && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace vantorelle
