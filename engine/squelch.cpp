/*
 * Works in passes: the first classifies each frame and adapts the noise floor, the next two widen
 * speech forward and backward into open frames, and the last turns those into gains. The floor,
 * remembered levels, leftover hangover and last gain carry over between calls, so a stream's
 * blocks must come in order, with clear() before a new stream.
 */
#include "engine/squelch.h"

#include <algorithm>
#include <cmath>

namespace vantorelle {

Squelch::Result Squelch::process(std::span<const float> samples) {
    const int64_t n = static_cast<int64_t>(samples.size());
    if (n < frame) return {std::vector<float>(samples.size(), 1.0f), true};

    const int64_t frames = n / frame;
    std::vector<bool> speech(static_cast<size_t>(frames), false);
    for (int64_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int64_t l = 0; l < frame; ++l) {
            const float x = samples[static_cast<size_t>(i * frame + l)];
            sum += x * x;
        }
        const float rms = std::sqrt(sum / static_cast<float>(frame));
        // Such a frame counts as no speech and leaves the floor and the memory alone, so a muted
        // input cannot drag the floor toward zero.
        if (rms < minFloor) continue;
        recent_.push_back(rms);
        const float scaled = floor_ * openRatio;
        const float threshold = scaled > minOnset ? scaled : minOnset;
        const bool isSpeech = rms > threshold;
        speech[static_cast<size_t>(i)] = isSpeech;
        // The floor drops at once but rises slowly: from 0.01, a quiet frame at 0.02 lifts it only
        // to 0.01012, while one at 0.004 sets it to 0.004.
        if (!isSpeech) floor_ = floor_ == 0.0f ? rms : std::min(floor_ * riseStep, rms);
    }
    if (static_cast<int64_t>(recent_.size()) > memory)
        recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(memory));
    // A floor that crept above every level heard lately is pulled back up to the quietest of them, never higher.
    if (const auto lowest = recentMinimum(); lowest && *lowest > floor_) floor_ = *lowest;

    std::vector<bool> open(static_cast<size_t>(frames), false);
    int64_t c = hold_;
    for (int64_t i = 0; i < frames; ++i) {
        if (speech[static_cast<size_t>(i)]) {
            open[static_cast<size_t>(i)] = true;
            c = hangover;
        } else if (c > 0) {
            --c;
            open[static_cast<size_t>(i)] = true;
        }
    }
    hold_ = c;
    // The look-back stays within the block: the frames before it have already been played.
    int64_t p = 0;
    // With hold_ at 0 and 16 frames of which only frame 10 is speech, this sweep opens 5 to 9; the
    // one above opened 11 to 15 and left 10 in hold_.
    for (int64_t i = frames - 1; i >= 0; --i) {
        if (speech[static_cast<size_t>(i)]) {
            p = preRoll;
        } else if (p > 0) {
            open[static_cast<size_t>(i)] = true;
            --p;
        }
    }

    Result result;
    result.gains.resize(samples.size());
    float g = lastGain_;
    for (int64_t i = 0; i < frames; ++i) {
        const float t = open[static_cast<size_t>(i)] ? 1.0f : 0.0f;
        for (int64_t l = 0; l < frame; ++l)
            result.gains[static_cast<size_t>(i * frame + l)] =
                (static_cast<float>(l + 1) * (t - g)) / static_cast<float>(frame) + g;
        g = t;
    }
    std::fill(result.gains.begin() + frames * frame, result.gains.end(), g);
    lastGain_ = g;
    result.speech = std::find(speech.begin(), speech.end(), true) != speech.end();
    return result;
}

std::optional<float> Squelch::recentMinimum() const {
    if (recent_.empty()) return std::nullopt;
    return *std::min_element(recent_.begin(), recent_.end());
}

void Squelch::clear() {
    floor_ = 0.0f;
    recent_.clear();
    hold_ = 0;
    lastGain_ = 0.0f;
}

}  // namespace vantorelle
