#pragma once

// Plays a signal into the test sound server's pipe microphone ("Microphone", fed through a named pipe that
// scripts/sound-server creates as $XDG_RUNTIME_DIR/microphone.fifo): 16 kHz mono 16-bit samples written at real-time
// pace, silence once the signal ends, until the feed is destroyed. The pipe source hands on exactly what arrives, so a
// feed that stops writing leaves the microphone without data rather than silent.
//
// Like a live microphone, the feed never plays what nobody recorded: PipeWire's pipe source reads the pipe only while
// something records from it, so audio written meanwhile would wait in the pipe and come out late. The feed empties
// the pipe when it opens it and puts its cushion of silence there (60 ms unless asked otherwise), and while nobody
// reads it keeps only the newest cushion's worth: a recording that begins then starts with that in the pipe. A pipe
// source reads each cycle just what the cycle needs, so what the pipe holds when it begins stays queued for the whole
// recording. That is the cushion, and it has to outlast the feed's lateness: PipeWire's source reads on its own clock
// and fills with zeros what the pipe lacks, so a feed thread a loaded machine wakes later than the cushion puts a
// gap into what the microphone hears (measured at a load of 7 on 8 cores: wakes up to 24 ms late; a gap of 10 to 20 ms
// in "go forward ten meters" makes the speech listener hear a word more). Nor may the reader fall behind by more than
// a tenth of a second beyond the cushion: a pipe holding that much drops the feed's next block rather than let the
// delay grow. The benchmarks that time the road from the pipe ask for no cushion, so that their figures hold none of
// the test microphone's own delay. A signal given to play() starts once something reads the pipe: a person speaks
// once the recording listens, and PipeWire links a new recording a moment after it is made. Until then the room stays
// as it was: the blocks of digital silence the feed used to write meanwhile began every practice take, and how many
// of them a take caught decided whether the speech listener heard "go forward ten meters" or a word more.
//
// Keep one feed for as long as something records from the microphone, and play() what it should hear next: the pipe
// source of PipeWire 0.3 that runs dry while it is recorded from stops reading the pipe until its recording restarts,
// so a second feed after the first would not be heard.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorelle::testing {

inline std::string testMicrophonePipe() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return run ? std::string(run) + "/microphone.fifo" : std::string();
}

class MicrophoneFeed {
public:
    // `signal` is played once from the start, in [-1, 1], the same on every channel; silence follows. The pipe
    // carries `rate` frames a second of `channels` 16-bit samples (the test microphone's 16 kHz mono by default),
    // `cushion` ahead of its reader (whole 10 ms blocks).
    explicit MicrophoneFeed(std::vector<float> signal, std::string pipe = testMicrophonePipe(), int rate = 16000,
                            int channels = 1, std::chrono::milliseconds cushion = std::chrono::milliseconds(60))
        : signal_(std::move(signal)),
          pipe_(std::move(pipe)),
          channels_(static_cast<size_t>(channels)),
          block_(static_cast<size_t>(rate) / 100),
          cushionBlocks_(static_cast<int>(cushion.count() / 10)) {
        fd_ = pipe_.empty() ? -1 : ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        drain(pipe_);
        thread_ = std::thread([this] { run(); });
    }
    ~MicrophoneFeed() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        // Said on stderr, where a failed test's output shows it: words missing from a take are then explained.
        if (droppedSignal_ > 0)
            std::fprintf(stderr,
                         "microphone feed: %zu blocks of 10 ms of the signal were dropped (the pipe held more "
                         "than 0.1 s beyond its cushion while its reader was there: it fell behind)\n",
                         droppedSignal_.load());
    }
    MicrophoneFeed(const MicrophoneFeed&) = delete;
    MicrophoneFeed& operator=(const MicrophoneFeed&) = delete;

    bool open() const { return fd_ >= 0; }
    // Plays `signal` from the next 10 ms block on that something reads, in place of whatever was still to come;
    // silence follows. Until then what was playing goes on.
    void play(std::vector<float> signal) {
        std::lock_guard lock(mutex_);
        next_ = std::move(signal);
        startPending_ = true;
    }
    // When the first sample went into the pipe.
    std::chrono::steady_clock::time_point started() const { return started_.load(); }
    // The feed's thread sleeps `late` once before its next block, as a busy machine makes it; it catches up after.
    void holdUp(std::chrono::milliseconds late) { holdUp_ = late; }

    // The 16-bit value the pipe carries for `v`, back as a float: what the microphone really hears.
    static float quantized(float v) { return static_cast<float>(toS16(v)) / 32768.0f; }

private:
    static int16_t toS16(float v) {
        return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    }

    // Drops what an earlier feed left in the pipe, or all but its newest `keep` bytes (the oldest leave first), in
    // whole frames of `frame` bytes so that the reader that comes later still starts on a sample's first byte.
    static void drain(const std::string& pipe, int keep = 0, int frame = 1) {
        const int in = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (in < 0) return;
        char bytes[4096];
        for (int waiting = 0; ::ioctl(in, FIONREAD, &waiting) == 0 && waiting > keep;) {
            const int most = static_cast<int>(sizeof bytes) / frame * frame;
            const int surplus = waiting - keep;
            const auto n = ::read(in, bytes, static_cast<size_t>(std::min(surplus - surplus % frame, most)));
            if (n <= 0) break;
        }
        ::close(in);
    }

    // Bytes written to the pipe that its reader has not taken yet.
    int queued() const {
        int bytes = 0;
        return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : 0;
    }

    void run() {
        // A server that dies takes the pipe's reader with it: the write then fails instead of ending the process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        // 10 ms per write; ten blocks waiting beyond the cushion mean its reader is far behind.
        std::vector<int16_t> block(block_ * channels_);
        const int blockBytes = static_cast<int>(block.size() * sizeof(int16_t));
        const int cushion = cushionBlocks_ * blockBytes;
        const int backlog = cushion + 10 * blockBytes;
        int lastWaiting = queued();
        for (int i = 0; i < cushionBlocks_; ++i) {
            const auto written = ::write(fd_, block.data(), block.size() * sizeof(int16_t));
            lastWaiting += static_cast<int>(std::max<ssize_t>(written, 0));
        }
        const auto begin = std::chrono::steady_clock::now();
        started_ = begin;
        for (size_t n = 0; !stop_; ++n) {
            if (const auto late = holdUp_.exchange(std::chrono::milliseconds(0)); late.count() > 0)
                std::this_thread::sleep_for(late);
            int waiting = queued();
            const bool reading = waiting < lastWaiting;
            unreadBlocks_ = reading ? 0 : unreadBlocks_ + 1;
            // Nobody has read for 50 ms (a pipe source that is recorded from reads every 10 ms at the most with the
            // test server's settings): only the newest cushion stays for a recording that begins.
            if (unreadBlocks_ >= 5 && waiting > cushion) {
                drain(pipe_, cushion, static_cast<int>(channels_ * sizeof(int16_t)));
                waiting = queued();
            }
            bool signalBlock = false;
            {
                std::lock_guard lock(mutex_);
                if (startPending_ && unreadBlocks_ < 2) {
                    startPending_ = false;
                    signal_ = std::move(next_);
                    signalStart_ = n;
                }
                for (size_t i = 0; i < block_; ++i) {
                    const size_t at = (n - signalStart_) * block_ + i;
                    signalBlock = signalBlock || at < signal_.size();
                    for (size_t c = 0; c < channels_; ++c)
                        block[i * channels_ + c] = at < signal_.size() ? toS16(signal_[at]) : 0;
                }
            }
            // A pipe that still holds a tenth of a second beyond the cushion drops the block rather than stalling the
            // clock. Its reader took some since the last block, so it is there but behind: what it loses so is counted.
            // The next block compares with what the pipe would hold had nobody read, not with what it holds just
            // after the write: PulseAudio's pipe source takes each block the moment it arrives, on a busy computer
            // before this thread can look, and would never seem to read, so a signal given to play() never started.
            if (waiting <= backlog) {
                const auto written = ::write(fd_, block.data(), block.size() * sizeof(int16_t));
                lastWaiting = waiting + static_cast<int>(std::max<ssize_t>(written, 0));
            } else {
                if (signalBlock && reading) ++droppedSignal_;
                lastWaiting = waiting;
            }
            std::this_thread::sleep_until(begin + std::chrono::milliseconds((n + 1) * 10));
        }
    }

    std::mutex mutex_;  // guards the signal and where it starts
    std::vector<float> signal_;
    std::vector<float> next_;  // given to play(), waiting for a reader
    std::string pipe_;
    size_t signalStart_ = 0;
    bool startPending_ = false;
    size_t channels_;
    size_t block_;
    int cushionBlocks_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> droppedSignal_{0};
    std::atomic<std::chrono::milliseconds> holdUp_{std::chrono::milliseconds(0)};
    int unreadBlocks_ = 100;  // blocks in a row in which the pipe's reader took nothing (the feed's thread)
    std::atomic<std::chrono::steady_clock::time_point> started_{};
    std::thread thread_;
};

}  // namespace vantorelle::testing
