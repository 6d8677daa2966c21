/*
 * Passes audio through the encoder and vocoder interfaces unchanged: the encoder cuts it into
 * hop-sized frames and the vocoder lays those end to end again, without the samples past the last
 * frame.
 */
#include "engine/stub_stages.h"

#include <algorithm>

namespace vantorelle {

namespace {
constexpr long kWindowSamples = 400;
}

Frames StubEncoder::encode(std::span<const float> samples) {
    const long n = static_cast<long>(samples.size());
    // C++ division truncates toward zero, as the frame count wants: up to 80 samples give no frame, 81 give one.
    const long count = (n - kWindowSamples) / kHopSamples + 1;
    Frames frames;
    if (count <= 0) return frames;
    frames.reserve(static_cast<size_t>(count));
    for (long a = 0; a < count; ++a) {
        const long begin = a * kHopSamples;
        // The limit matters only for 81 to 319 samples, which give one short frame. With 720
        // samples there are two full frames, and the last 80 samples appear in neither.
        const long end = std::min(begin + kHopSamples, n);
        frames.emplace_back(samples.begin() + begin, samples.begin() + end);
    }
    return frames;
}

std::vector<float> StubVocoder::vocode(const Frames& frames) {
    std::vector<float> out(frames.size() * kHopSamples, 0.0f);
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t take = std::min<size_t>(frames[i].size(), kHopSamples);
        std::copy_n(frames[i].begin(), take, out.begin() + static_cast<long>(i * kHopSamples));
    }
    return out;
}

}  // namespace vantorelle
