// The conversion engine: 16 kHz mono float32 speech in, the same speech in a chosen voice out.
//
//     std::unique_ptr<VoiceConverter> converter = ...;   // built by an engine factory
//     converter->load("mavik");                          // blocking, may throw: run it off the main thread
//     for (each microphone chunk) {
//         std::vector<float> out = converter->process(chunk);   // never throws; often empty
//         ...play out...
//     }
//     converter->reset();                                // before the next stream
//
// A converter and its stages serve one thread at a time; nothing here locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantorelle {

// One feature frame: 1024 values standing for 20 ms (320 samples at 16 kHz). Lists of frames are in time order.
using Frame = std::vector<float>;
using Frames = std::vector<Frame>;

inline constexpr int kFrameDim = 1024;
inline constexpr int kHopSamples = 320;
inline constexpr int kEngineSampleRate = 16000;

class VoiceConverter {
public:
    virtual ~VoiceConverter() = default;

    // The rate of the samples process() takes and gives, in hertz.
    virtual double sampleRate() const = 0;
    // Makes the converter ready to speak in the voice with this identifier. Blocks while it reads files, so
    // callers run it on a background thread, once, before the first process(). Throws MLStageError or a file error.
    virtual void load(const std::string& voice) = 0;
    // Takes the next chunk of the stream (any length, zero included) and returns the samples that became ready
    // because of it, continuing exactly where the previous output ended. Never throws.
    virtual std::vector<float> process(std::span<const float> samples) = 0;
    // Starts a new stream: buffered input, held output and stream state go; the loaded voice stays.
    virtual void reset() = 0;
    // Audio consumed by one conversion step, in seconds; the latency estimate builds on it.
    virtual double chunkSeconds() const = 0;
    // Silence put ahead of the output whenever the output queue was empty or ran dry, in seconds.
    virtual double cushionSeconds() const = 0;
};

class ContentEncoder {
public:
    virtual ~ContentEncoder() = default;
    // Frames at a hop of 320 samples, each over 400 samples; empty when the encoder cannot run. Never throws.
    virtual Frames encode(std::span<const float> samples) = 0;
    // The frames of encode(samples) from index `first` on: a caller that keeps only the newest asks for those, and an
    // encoder may leave the others uncomputed.
    virtual Frames encodeFrom(std::span<const float> samples, int64_t first) {
        Frames all = encode(samples);
        all.erase(all.begin(), all.begin() + std::clamp<int64_t>(first, 0, static_cast<int64_t>(all.size())));
        return all;
    }
};

class FeatureAdapter {
public:
    virtual ~FeatureAdapter() = default;
    // Exactly one output frame per input frame, in order; may carry state between frames and calls. Never throws.
    virtual Frames adapt(const Frames& frames) = 0;
};

class VoiceMatcher {
public:
    virtual ~VoiceMatcher() = default;
    // Loads what matching needs for this voice, on the caller's thread; reloading the loaded voice is cheap.
    // Throws MLStageError or a file error.
    virtual void load(const std::string& voice) = 0;
    // One output frame per input frame; frames pass unchanged when nothing is loaded. Never throws.
    virtual Frames match(const Frames& frames, int64_t k) = 0;
};

class Vocoder {
public:
    virtual ~Vocoder() = default;
    // 320 samples at 16 kHz per frame, frame i giving samples 320·i … 320·i + 319; empty when it cannot run.
    virtual std::vector<float> vocode(const Frames& frames) = 0;
    // The samples of vocode(frames) from `from` on, or nothing when it gives no more: a caller that keeps only the end
    // of the audio asks for that alone, and a vocoder may leave what is dropped uncomputed.
    virtual std::vector<float> vocodeFrom(const Frames& frames, int64_t from) {
        std::vector<float> all = vocode(frames);
        if (static_cast<int64_t>(all.size()) <= from) return {};
        all.erase(all.begin(), all.begin() + from);
        return all;
    }
    // Clears whatever the vocoder keeps between calls.
    virtual void reset() = 0;
};

}  // namespace vantorelle
