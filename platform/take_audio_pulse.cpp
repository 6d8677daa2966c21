// The practice take's recorder and player on libpulse: each with a connection and a thread of its own, for as long
// as it lives.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/take_player.h"
#include "platform/take_recorder.h"
#include "platform/wav_file.h"

namespace vantorelle {

namespace {

// How long the sound server may take to accept the connection, and then the stream.
constexpr std::chrono::milliseconds kAnswerTime(2000);
// The recorder gets its samples in pieces of this length: well below the meter's tenth of a second.
constexpr pa_usec_t kRecordFragmentUsec = 20'000;

// One connection to the sound server on a threaded main loop, carrying at most one stream. The owner waits for the
// connection's and the stream's states on a condition variable of its own, which (unlike the main loop's) can wait
// with a deadline, so a server that never answers holds nobody for long.
class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_stream* stream() const { return stream_; }

    // Throws std::runtime_error when the server does not take the connection in time.
    void connect() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw std::runtime_error("sound server: its thread could not be made");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vantorelle");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Vantorelle", props);
        pa_proplist_free(props);
        if (!context_) throw std::runtime_error("sound server: the connection could not be made");
        pa_context_set_state_callback(context_, &Connection::onContextState, this);
        // No autospawn: starting a sound server is the desktop's business.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) throw failure();
        if (pa_threaded_mainloop_start(loop_) < 0) throw std::runtime_error("sound server: its thread did not start");
        if (!await([&] { return contextState_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(contextState_.load()); }) ||
            contextState_ != PA_CONTEXT_READY)
            throw failure();
    }

    // With the loop's lock held: a new stream of this connection, whose state the connection follows.
    pa_stream* makeStream(const char* name, const pa_sample_spec& spec) {
        if (!pa_sample_spec_valid(&spec)) throw std::runtime_error("sound server: no stream plays such a format");
        stream_ = pa_stream_new(context_, name, &spec, nullptr);
        if (!stream_) throw failure();
        pa_stream_set_state_callback(stream_, &Connection::onStreamState, this);
        return stream_;
    }

    // Without the loop's lock: waits until the stream is ready; throws when it fails or the time runs out.
    void awaitStream() {
        const auto settled = [&] { return streamState_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState_.load()); };
        if (!await(settled)) throw std::runtime_error("sound server: the stream did not start in time");
        if (streamState_ != PA_STREAM_READY) throw failure();
    }

    bool streamFailed() const { return !PA_STREAM_IS_GOOD(streamState_.load()); }

    // The server's latest error, in its words.
    std::runtime_error failure() const {
        if (loop_) pa_threaded_mainloop_lock(loop_);
        const int code = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
        if (loop_) pa_threaded_mainloop_unlock(loop_);
        if (code == PA_ERR_NOENTITY)
            return std::runtime_error("sound server: there is no such device (No such entity)");
        return std::runtime_error(std::string("sound server: ") + pa_strerror(code));
    }

    // Once it returns, no callback of the stream or the connection runs any more, and none is running.
    void close() {
        if (loop_) {
            pa_threaded_mainloop_lock(loop_);
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        }
        if (context_) pa_context_unref(context_);
        if (loop_) pa_threaded_mainloop_free(loop_);
        context_ = nullptr;
        loop_ = nullptr;
    }

private:
    template <class Done>
    bool await(Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kAnswerTime, done);
    }

    void note() {
        { std::lock_guard lock(mutex_); }  // a waiter between its test and its sleep hears the change
        changed_.notify_all();
    }
    static void onContextState(pa_context* c, void* self) {
        auto* connection = static_cast<Connection*>(self);
        connection->contextState_ = pa_context_get_state(c);
        connection->note();
    }
    static void onStreamState(pa_stream* s, void* self) {
        auto* connection = static_cast<Connection*>(self);
        connection->streamState_ = pa_stream_get_state(s);
        connection->note();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::atomic<pa_context_state_t> contextState_{PA_CONTEXT_UNCONNECTED};
    std::atomic<pa_stream_state_t> streamState_{PA_STREAM_UNCONNECTED};
    std::mutex mutex_;
    std::condition_variable changed_;
};

class LoopLock {
public:
    explicit LoopLock(const Connection& c) : loop_(c.loop()) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// ---- recording --------------------------------------------------------------------------------------------------

class PulseTakeRecorder final : public TakeRecorder {
public:
    explicit PulseTakeRecorder(const std::filesystem::path& file) : writer_(file, 16000, 1) {
        try {
            connection_.connect();
            {
                LoopLock lock(connection_);
                const pa_sample_spec spec{PA_SAMPLE_S16NE, 16000, 1};
                pa_stream* s = connection_.makeStream("Vantorelle practice take", spec);
                pa_stream_set_read_callback(s, &PulseTakeRecorder::onRead, this);
                pa_buffer_attr attr;
                attr.maxlength = static_cast<uint32_t>(-1);
                attr.tlength = static_cast<uint32_t>(-1);
                attr.prebuf = static_cast<uint32_t>(-1);
                attr.minreq = static_cast<uint32_t>(-1);
                attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kRecordFragmentUsec, &spec));
                // No device named: the system's default input, as the user chose it in the desktop's settings.
                if (pa_stream_connect_record(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
                    throw connection_.failure();
            }
            connection_.awaitStream();
        } catch (...) {
            // A take that never started leaves no file, not even a header, that anyone could take for a recording.
            connection_.close();
            writer_.finish();
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            throw;
        }
    }
    ~PulseTakeRecorder() override { stop(); }

    void updateMeters() override {
        std::lock_guard lock(meterMutex_);
        // Mean square against full scale squared; 10·log10 of it is the RMS in dB.
        const double meanSquare = count_ ? sumSquares_ / static_cast<double>(count_) / (32768.0 * 32768.0) : 0.0;
        level_ = meanSquare > 0 ? std::max(kSilence, static_cast<float>(10.0 * std::log10(meanSquare))) : kSilence;
        sumSquares_ = 0;
        count_ = 0;
    }

    float averagePower(int) const override {
        std::lock_guard lock(meterMutex_);
        return level_;
    }

    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        if (connection_.loop()) {
            LoopLock lock(connection_);
            // What the server delivered but this thread has not taken yet belongs to the take.
            if (pa_stream* s = connection_.stream(); s && !connection_.streamFailed()) take(s);
        }
        connection_.close();
        writer_.finish();
    }

private:
    // On the connection's thread, with the loop's lock held.
    static void onRead(pa_stream* s, size_t, void* self) { static_cast<PulseTakeRecorder*>(self)->take(s); }

    void take(pa_stream* s) {
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data, only a length) is left out: the server reports it only when a stream overflowed.
            if (data) {
                const std::span<const int16_t> samples(static_cast<const int16_t*>(data), bytes / sizeof(int16_t));
                writer_.append(samples);
                double sum = 0;
                for (const int16_t v : samples) sum += static_cast<double>(v) * v;
                std::lock_guard lock(meterMutex_);
                sumSquares_ += sum;
                count_ += samples.size();
            }
            pa_stream_drop(s);
        }
    }

    WavWriter writer_;
    mutable std::mutex meterMutex_;
    double sumSquares_ = 0;
    uint64_t count_ = 0;
    float level_ = kSilence;
    bool stopped_ = false;
    Connection connection_;  // last: its thread, which writes into the members above, stops first
};

// ---- playback ---------------------------------------------------------------------------------------------------

class PulseTakePlayer final : public TakePlayer {
public:
    PulseTakePlayer(const std::filesystem::path& file, std::function<void()> onFinish)
        : audio_(readWav(file)), onFinish_(std::move(onFinish)) {
        connection_.connect();
        {
            LoopLock lock(connection_);
            if (audio_.channels > PA_CHANNELS_MAX || audio_.sampleRate > PA_RATE_MAX)
                throw std::runtime_error("sound server: no stream plays " + std::to_string(audio_.channels) +
                                         " channels at " + std::to_string(audio_.sampleRate) + " Hz");
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(audio_.sampleRate),
                                      static_cast<uint8_t>(audio_.channels)};
            pa_stream* s = connection_.makeStream("Vantorelle practice take", spec);
            pa_stream_set_write_callback(s, &PulseTakePlayer::onWrite, this);
            // Corked until play(): nothing sounds before the owner says so. No device named: the default output.
            if (pa_stream_connect_playback(s, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0)
                throw connection_.failure();
        }
        connection_.awaitStream();
    }
    ~PulseTakePlayer() override { stop(); }

    void play() override {
        if (!connection_.loop()) return;
        LoopLock lock(connection_);
        if (started_ || stopped_ || !connection_.stream()) return;
        started_ = true;
        if (pa_operation* op = pa_stream_cork(connection_.stream(), 0, nullptr, nullptr)) pa_operation_unref(op);
        fill(connection_.stream(), pa_stream_writable_size(connection_.stream()));
    }

    void stop() override {
        if (connection_.loop()) {
            LoopLock lock(connection_);
            stopped_ = true;  // under the lock: a finish being reported has been, and no other one starts
        }
        connection_.close();
    }

private:
    // On the connection's thread, with the loop's lock held.
    static void onWrite(pa_stream* s, size_t bytes, void* self) {
        auto* p = static_cast<PulseTakePlayer*>(self);
        if (p->started_) p->fill(s, bytes);
    }

    void fill(pa_stream* s, size_t bytes) {
        const size_t left = (audio_.samples.size() - next_) * sizeof(float);
        const size_t n = std::min(bytes, left) / frameBytes() * frameBytes();
        if (n > 0 && pa_stream_write(s, audio_.samples.data() + next_, n, nullptr, 0, PA_SEEK_RELATIVE) == 0)
            next_ += n / sizeof(float);
        if (next_ < audio_.samples.size() || draining_) return;
        // Everything is with the server: the end is when it has played it all.
        draining_ = true;
        if (pa_operation* op = pa_stream_drain(s, &PulseTakePlayer::onDrained, this)) pa_operation_unref(op);
    }

    static void onDrained(pa_stream*, int, void* self) {
        auto* p = static_cast<PulseTakePlayer*>(self);
        if (p->stopped_ || p->finished_) return;
        p->finished_ = true;
        if (p->onFinish_) p->onFinish_();
    }

    size_t frameBytes() const { return sizeof(float) * static_cast<size_t>(audio_.channels); }

    WavAudio audio_;
    std::function<void()> onFinish_;
    size_t next_ = 0;  // the next sample (not frame) to hand over
    // Read and written with the loop's lock held.
    bool started_ = false;
    bool stopped_ = false;
    bool draining_ = false;
    bool finished_ = false;
    Connection connection_;  // last: its thread, which reads the members above, stops first
};

}  // namespace

std::unique_ptr<TakeRecorder> startTakeRecorder(const std::filesystem::path& file) {
    return std::make_unique<PulseTakeRecorder>(file);
}

std::unique_ptr<TakePlayer> openTakePlayer(const std::filesystem::path& file, std::function<void()> onFinish) {
    return std::make_unique<PulseTakePlayer>(file, std::move(onFinish));
}

}  // namespace vantorelle
