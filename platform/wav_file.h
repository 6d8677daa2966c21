// WAV files: the engine tool's recordings and the practice takes the listeners hear.
//
//     WavAudio take = readWav("take.wav");                    // any rate, any channel count, as stored
//     std::vector<float> heard = readWavMono("take.wav");     // 16 kHz mono, what a recognizer takes
//
// readWav takes integer PCM of 1 to 32 bits (8 bits and fewer unsigned, as the format has it) and IEEE float of 32
// or 64 bits, in the plain or the extensible format. It believes the file over its header: a data length past the
// end of the file gives the samples that are there, and a partial last frame is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorelle {

struct WavAudio {
    int64_t sampleRate = 0;
    int64_t channels = 0;
    std::vector<float> samples;  // interleaved when channels > 1, whole frames only; full scale is ±1
};

// Throws std::runtime_error with a one-line reason for a file that cannot be read, is not a regular file or is not a
// WAV file we know. A WAV file without samples is not an error: it gives an empty list.
WavAudio readWav(const std::filesystem::path& path);
// The same from an open stream; `name` stands for the file in messages. The stream must be able to seek.
WavAudio readWav(std::istream& in, const std::string& name);

// Averages the channels and changes the rate to `rate` with libsoxr. Throws std::runtime_error for rates it will
// not resample (below 1000 Hz or above 1 MHz: no recording is made so, and the output would be out of all measure).
std::vector<float> mixToMono(const WavAudio& audio, int64_t rate);

// readWav, then mixToMono: a recording as a listener hears it.
std::vector<float> readWavMono(const std::filesystem::path& path, int64_t rate = 16000);

// Writes mono float32 samples at `sampleRate`, replacing a regular file whole (a failure leaves no partial file), or
// into a device or pipe. Throws std::runtime_error when any write, flush or close fails.
void writeWavFloat(const std::filesystem::path& path, const std::vector<float>& samples, int64_t sampleRate);

}  // namespace vantorelle
