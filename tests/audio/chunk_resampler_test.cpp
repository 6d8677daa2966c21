#include "audio/chunk_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vantorelle {
namespace {

// Blocks of 1600 frames of a 1 kHz tone carried by the first channel alone, as loud as the channel count: the mean of
// the channels is the plain tone at 0.4.
std::vector<float> block(int rate, int channels, size_t first) {
    std::vector<float> b(1600 * static_cast<size_t>(channels));
    for (size_t f = 0; f < 1600; ++f) {
        const float v = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * (first + f) / rate));
        b[f * static_cast<size_t>(channels)] = v * static_cast<float>(channels);
    }
    return b;
}

TEST(ChunkResampler, GivesSixteenKilohertzMonoOfTheSameTone) {
    struct Case {
        int rate, channels;
    };
    for (const auto c : {Case{16000, 1}, Case{48000, 2}, Case{44100, 2}, Case{22050, 1}, Case{48000, 6}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        ChunkResampler resampler({c.rate, c.channels});
        std::vector<float> out;
        for (size_t first = 0; first < static_cast<size_t>(c.rate) * 2; first += 1600) {
            const auto chunk = resampler.process(block(c.rate, c.channels, first));
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        // Two seconds in, about two seconds out (less the filter's own short delay).
        EXPECT_NEAR(static_cast<double>(out.size()), 32000.0, 800.0);
        // The tone at 1 kHz: correlate the steady middle against sine and cosine at 16 kHz.
        double s = 0, k = 0, energy = 0;
        for (size_t i = 8000; i < 24000; ++i) {
            s += out[i] * std::sin(2 * std::numbers::pi * 1000 * i / 16000.0);
            k += out[i] * std::cos(2 * std::numbers::pi * 1000 * i / 16000.0);
            energy += static_cast<double>(out[i]) * out[i];
        }
        const double amplitude = 2 * std::hypot(s, k) / 16000;
        EXPECT_NEAR(amplitude, 0.4, 0.01);
        EXPECT_NEAR(energy / 16000, amplitude * amplitude / 2, 0.002) << "energy outside the tone";
    }
    EXPECT_THROW(ChunkResampler({0, 1}), std::runtime_error);
    EXPECT_THROW(ChunkResampler({16000, 0}), std::runtime_error);
}

}  // namespace
}  // namespace vantorelle
