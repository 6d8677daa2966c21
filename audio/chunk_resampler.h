#pragma once

// Turns the microphone's blocks (any rate, any number of interleaved channels) into 16 kHz mono float samples, one
// block at a time, keeping the resampler's state between blocks so the stream stays continuous.
//
//     ChunkResampler resampler({48000, 2});
//     std::vector<float> chunk = resampler.process(block);   // about a third as many samples, one channel

#include <memory>
#include <span>
#include <vector>

#include "platform/sound_server/audio_streams.h"

struct soxr;

namespace vantorelle {

class ChunkResampler {
public:
    // Throws std::runtime_error when the format cannot be resampled (no channels, no rate).
    explicit ChunkResampler(AudioFormat input, int outputRate = 16000);
    ~ChunkResampler();
    ChunkResampler(const ChunkResampler&) = delete;
    ChunkResampler& operator=(const ChunkResampler&) = delete;

    // The channels are averaged, then the rate changed. Gives what became ready; may be empty.
    std::vector<float> process(std::span<const float> interleaved);

private:
    AudioFormat input_;
    int outputRate_;
    std::vector<float> mono_;
    soxr* soxr_ = nullptr;  // none when the rate already matches
};

}  // namespace vantorelle
