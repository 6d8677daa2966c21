#pragma once

// Record and playback streams on the sound server: what the audio service captures the microphone with (an input tap
// that hands over blocks of a fixed size) and what it feeds the virtual microphone and the monitor with (a render
// callback pulled by the server). Each stream has its own connection and thread.
//
//     AudioPlayback out;
//     out.start("vantorelle_microphone_feed", 16000, std::chrono::milliseconds(20),
//               [&](std::span<float> mono) noexcept { fifo.take(mono); });
//     AudioCapture in;
//     in.start("test_microphone", 1600, false, [&](AudioFormat f) { makeResampler(f); },
//              [&](std::span<const float> interleaved) { convert(interleaved); });
//     ...
//     in.stop();   // once it returns the tap never runs again
//
// start() and stop() run on the owner's thread, never from inside a callback of the same stream.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace vantorelle {

// The sound server refused or could not make a stream; the text says why, in the server's words.
class AudioStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AudioFormat {
    int sampleRate = 0;
    int channels = 0;
};

class AudioCapture {
public:
    using Prepare = std::function<void(AudioFormat)>;
    using Tap = std::function<void(std::span<const float> interleaved)>;

    AudioCapture();
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Records float samples from the input the server calls `source`, in that input's own rate and channels.
    // `prepare` learns that format before recording begins; `tap` then gets blocks of exactly `blockFrames` frames
    // on the stream's thread. With `followDefault`, a change of the system's default input counts as a configuration
    // change. Throws AudioStreamError; a failed start leaves the stream stopped.
    void start(const std::string& source, size_t blockFrames, bool followDefault, Prepare prepare, Tap tap);
    void stop();
    bool running() const;
    // The kernel's id of the thread the tap runs on while the stream runs (0 when stopped), for priority requests.
    pid_t threadId() const;

    // Called on the stream's thread when the input goes away, is moved or suspended, or (when following it) the
    // default input changes. Set it before start().
    void setOnConfigurationChange(std::function<void()> handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class AudioPlayback {
public:
    // Fills the whole span with mono samples. Runs on the stream's real-time thread: it must not allocate, log or
    // wait on anything but a short lock.
    using Render = std::function<void(std::span<float> mono)>;

    AudioPlayback();
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // Plays mono float samples at `sampleRate` into the output the server calls `sink`, bound to it, keeping about
    // `targetLatency` buffered; an empty `sink` plays on the system's default output and follows it. The stream never
    // pauses to rebuffer: every request is filled by `render`. Throws AudioStreamError; a failed start leaves the
    // stream stopped.
    void start(const std::string& sink, int sampleRate, std::chrono::milliseconds targetLatency, Render render);
    void stop();
    bool running() const;
    // The kernel's id of the thread `render` runs on while the stream runs (0 when stopped).
    pid_t threadId() const;
    // The output it was started on (empty for the default output).
    std::string sink() const;
    // The output it plays on now, as the server names it: for a stream that follows the default output, where the
    // server last moved it. Empty while stopped.
    std::string device() const;
    // How often the server found the stream's buffer empty since start().
    uint64_t underflows() const;

    // Called on the stream's thread when the output goes away, is moved or suspended. Set it before start().
    void setOnConfigurationChange(std::function<void()> handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
