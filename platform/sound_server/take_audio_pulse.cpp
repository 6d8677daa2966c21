// The practice take's recorder and player on libpulse: each with a connection and a thread of its own, for as long
// as it lives.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/wav_file.h"
#include "platform/sound_server/pulse_connection.h"
#include "platform/sound_server/take_player.h"
#include "platform/sound_server/take_recorder.h"

namespace vantorelle {

namespace {

// How long the sound server may take to accept the connection, and then the stream.
constexpr std::chrono::milliseconds kAnswerTime(2000);
// The recorder gets its samples in pieces of this length: well below the meter's tenth of a second.
constexpr pa_usec_t kRecordFragmentUsec = 20'000;

// One connection to the sound server with its own thread, carrying at most one stream.
class Connection : public PulseConnection<std::runtime_error> {
public:
    Connection()
        : PulseConnection({.noThread = "sound server: its thread could not be made",
                           .noConnection = "sound server: the connection could not be made",
                           .threadDidNotStart = "sound server: its thread did not start",
                           .noEntity = "sound server: there is no such device (No such entity)"},
                          kAnswerTime) {}

    // With the loop's lock held: the take's stream.
    pa_stream* makeStream(const pa_sample_spec& spec) {
        if (!pa_sample_spec_valid(&spec)) throw std::runtime_error("sound server: no stream plays such a format");
        return newStream("Vantorelle practice take", spec);
    }
};

// ---- recording --------------------------------------------------------------------------------------------------

class PulseTakeRecorder final : public TakeRecorder {
public:
    explicit PulseTakeRecorder(const std::filesystem::path& file) : writer_(file, 16000, 1) {
        try {
            connection_.open();
            PulseLoopLock lock(connection_.loop());
            const pa_sample_spec spec{PA_SAMPLE_S16NE, 16000, 1};
            pa_stream* s = connection_.makeStream(spec);
            pa_stream_set_read_callback(s, &PulseTakeRecorder::onRead, this);
            const pa_buffer_attr attr = pulseRecordBuffer(kRecordFragmentUsec, spec);
            // No device named: the system's default input, as the user chose it in the desktop's settings.
            if (pa_stream_connect_record(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) throw connection_.error();
            connection_.waitForStream();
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
            PulseLoopLock lock(connection_.loop());
            // What the server delivered but this thread has not taken yet belongs to the take.
            if (pa_stream* s = connection_.stream(); s && PA_STREAM_IS_GOOD(pa_stream_get_state(s))) take(s);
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
        connection_.open();
        PulseLoopLock lock(connection_.loop());
        if (audio_.channels > PA_CHANNELS_MAX || audio_.sampleRate > PA_RATE_MAX)
            throw std::runtime_error("sound server: no stream plays " + std::to_string(audio_.channels) +
                                     " channels at " + std::to_string(audio_.sampleRate) + " Hz");
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(audio_.sampleRate),
                                  static_cast<uint8_t>(audio_.channels)};
        pa_stream* s = connection_.makeStream(spec);
        pa_stream_set_write_callback(s, &PulseTakePlayer::onWrite, this);
        // Corked until play(): nothing sounds before the owner says so. No device named: the default output.
        if (pa_stream_connect_playback(s, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0)
            throw connection_.error();
        connection_.waitForStream();
    }
    ~PulseTakePlayer() override { stop(); }

    void play() override {
        if (!connection_.loop()) return;
        PulseLoopLock lock(connection_.loop());
        if (started_ || stopped_ || !connection_.stream()) return;
        started_ = true;
        if (pa_operation* op = pa_stream_cork(connection_.stream(), 0, nullptr, nullptr)) pa_operation_unref(op);
        fill(connection_.stream(), pa_stream_writable_size(connection_.stream()));
    }

    void stop() override {
        if (connection_.loop()) {
            PulseLoopLock lock(connection_.loop());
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
