#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantorelle {

// One label of one analysis window, with a confidence from 0 to 1.
struct Classification {
    std::string identifier;
    double confidence = 0;
};

// What a sound classifier reports for one window of the recording.
struct ClassificationResult {
    double start = 0;                             // seconds from the start of the samples
    double duration = 0;                          // seconds
    std::vector<Classification> classifications;  // by falling confidence
};

// Labels windows of 1 s, one starting every 0.25 s, over 16 kHz mono samples held in memory. The labels it may report
// include "speech" and those that name other kinds of sound ("music", "applause", ...). Tests implement it with a
// script; the product uses DspSoundClassifier.
class SoundClassifier {
public:
    virtual ~SoundClassifier() = default;
    // Every window in time order, or nullopt when the analysis failed.
    virtual std::optional<std::vector<ClassificationResult>> analyze(std::span<const float> samples) = 0;
};

namespace VoiceAudio {

// One classifier window as the speech selection reads it.
struct ClassWindow {
    double start = 0;  // seconds
    double end = 0;    // start plus the window's duration, seconds
    std::string top;   // identifier of the most confident label
    double speechConfidence = 0;
    std::map<std::string, double> kinds;  // every kind of sound that is named to the user, 0 when not heard

    bool operator==(const ClassWindow&) const = default;
};

// Gathers the classifier's results into windows, in the order they arrive.
class ClassificationCollector {
public:
    void collect(const ClassificationResult& result);
    void fail() { failed_ = true; }

    const std::vector<ClassWindow>& windows() const { return windows_; }
    bool failed() const { return failed_; }

private:
    std::vector<ClassWindow> windows_;
    bool failed_ = false;
};

// The windows of `samples` as `classifier` labels them; nullopt when the classifier failed.
std::optional<std::vector<ClassWindow>> classify(std::span<const float> samples, SoundClassifier& classifier);

}  // namespace VoiceAudio
}  // namespace vantorelle
