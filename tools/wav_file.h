// 16 kHz mono WAV files for the engine tool: reads 16-, 24- and 32-bit integer PCM and 32-bit float (plain or
// extensible format), writes 32-bit float.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace vantorelle::tool {

struct WavAudio {
    int64_t sampleRate = 0;
    int64_t channels = 0;
    std::vector<float> samples;  // interleaved when channels > 1
};

// Throws std::runtime_error with a one-line reason for a file that cannot be read, is not a regular file or is not a
// WAV file we know.
WavAudio readWav(const std::filesystem::path& path);

// Writes mono float32 samples at `sampleRate`, replacing a regular file whole (a failure leaves no partial file), or
// into a device or pipe. Throws std::runtime_error when any write, flush or close fails.
void writeWavFloat(const std::filesystem::path& path, const std::vector<float>& samples, int64_t sampleRate);

}  // namespace vantorelle::tool
