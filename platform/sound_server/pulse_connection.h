#pragma once

// The platform library's own: one connection to the sound server with a thread of its own, as the live streams and
// the practice take's recorder and player each keep one. Only their sources include it; it needs libpulse's headers,
// which the library does not pass on to its users.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vantorelle {

// Holds the main loop's lock for one scope.
class PulseLoopLock {
public:
    explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }
    PulseLoopLock(const PulseLoopLock&) = delete;
    PulseLoopLock& operator=(const PulseLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// What a connection says, in its owner's words, when its own parts cannot be made.
struct PulseConnectionTexts {
    const char* noThread;            // the main loop could not be made
    const char* noConnection;        // the context could not be made
    const char* threadDidNotStart;   // the main loop's thread did not start
    const char* noEntity = nullptr;  // when given, said for a missing device instead of the server's words
};

// A record stream's buffer: the server's own choices, save that recorded audio comes in pieces of `fragment`.
inline pa_buffer_attr pulseRecordBuffer(pa_usec_t fragment, const pa_sample_spec& spec) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment, &spec));
    return attr;
}

// The threaded main loop, its context and at most one stream. Every wait has a deadline, `answerTime`, so a server
// that never answers holds nobody for long; failures are thrown as `Error` (constructible from a std::string).
template <class Error>
class PulseConnection {
public:
    PulseConnection(PulseConnectionTexts texts, std::chrono::milliseconds answerTime)
        : texts_(texts), answerTime_(answerTime) {}
    ~PulseConnection() { close(); }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    pa_stream* stream() const { return stream_; }

    // Without the loop's lock: connects and starts the thread; throws when the server does not take the connection in
    // time.
    void open() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw Error(texts_.noThread);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vantorelle");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Vantorelle", props);
        pa_proplist_free(props);
        if (!context_) throw Error(texts_.noConnection);
        pa_context_set_state_callback(context_, &PulseConnection::wake, loop_);
        // No autospawn: starting a sound server is the desktop's business.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) throw error();
        if (pa_threaded_mainloop_start(loop_) < 0) throw Error(texts_.threadDidNotStart);
        PulseLoopLock lock(loop_);
        waitUntil([&] {
            const auto s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) throw error();
    }

    // With the loop's lock held: waits until `done` holds or the answer time passes; gives whether it holds. Whatever
    // `done` looks at must signal the loop when it changes.
    template <class Done>
    bool waitUntil(Done done) {
        struct Timer {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } timer{loop_};
        pa_time_event* event = nullptr;
        if (context_)
            event = pa_context_rttime_new(
                context_, pa_rtclock_now() + std::chrono::microseconds(answerTime_).count(),
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* t) {
                    auto* timer = static_cast<Timer*>(t);
                    timer->expired = true;
                    pa_threaded_mainloop_signal(timer->loop, 0);
                },
                &timer);
        while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
        if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
        return done();
    }

    // With the loop's lock held: the connection's stream, whose state changes wake waitForStream(). An owner that sets
    // its own state callback signals the loop from it.
    pa_stream* newStream(const char* name, const pa_sample_spec& spec, const pa_channel_map* map = nullptr) {
        stream_ = pa_stream_new(context_, name, &spec, map);
        if (!stream_) throw error();
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* loop) { wake(nullptr, loop); }, loop_);
        return stream_;
    }

    // With the loop's lock held: waits until the stream is ready; throws when it fails or the time runs out.
    void waitForStream() {
        waitUntil([&] {
            const auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        const auto s = pa_stream_get_state(stream_);
        if (s == PA_STREAM_READY) return;
        if (s == PA_STREAM_CREATING) throw Error("sound server: the stream did not start in time");
        throw error();
    }

    // With the loop's lock held, or before the thread runs: the server's latest error, in its words.
    Error error() const {
        const int code = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
        if (code == PA_ERR_NOENTITY && texts_.noEntity) return Error(texts_.noEntity);
        return Error(std::string("sound server: ") + pa_strerror(code));
    }

    // Once it returns, no callback of the stream or the context runs any more, and none is running: every callback
    // either owner sets is cleared.
    void close() {
        if (loop_) {
            {
                PulseLoopLock lock(loop_);
                if (stream_) {
                    pa_stream_set_state_callback(stream_, nullptr, nullptr);
                    pa_stream_set_read_callback(stream_, nullptr, nullptr);
                    pa_stream_set_write_callback(stream_, nullptr, nullptr);
                    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
                    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
                    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
                    pa_stream_disconnect(stream_);
                    pa_stream_unref(stream_);
                    stream_ = nullptr;
                }
                if (context_) {
                    pa_context_set_state_callback(context_, nullptr, nullptr);
                    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                    pa_context_disconnect(context_);
                }
            }
            pa_threaded_mainloop_stop(loop_);
        }
        if (context_) pa_context_unref(context_);
        if (loop_) pa_threaded_mainloop_free(loop_);
        context_ = nullptr;
        loop_ = nullptr;
    }

private:
    static void wake(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    PulseConnectionTexts texts_;
    std::chrono::milliseconds answerTime_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace vantorelle
