/*
 * Averages each interleaved block to mono and, when the rates differ, passes it through one soxr
 * stream that lives as long as the object. Blocks must come in order and from one thread at a
 * time, since each call reuses mono_ and advances the filter's state.
 */
#include "audio/chunk_resampler.h"

#include <soxr.h>

#include <stdexcept>
#include <string>

namespace vantorelle {

ChunkResampler::ChunkResampler(AudioFormat input, int outputRate) : input_(input), outputRate_(outputRate) {
    if (input.channels < 1 || input.sampleRate < 1 || outputRate < 1)
        throw std::runtime_error("cannot resample a stream without channels or rate");
    // soxr_ stays null here, which process takes as the sign to return the averaged samples
    // unchanged.
    if (input.sampleRate == outputRate) return;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Medium quality keeps the filter's own delay to a few milliseconds; speech needs no more.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_ = soxr_create(input.sampleRate, outputRate, 1, &error, &io, &quality, nullptr);
    if (error || !soxr_) throw std::runtime_error(std::string("resampler: ") + (error ? error : "unknown error"));
}

ChunkResampler::~ChunkResampler() {
    if (soxr_) soxr_delete(soxr_);
}

std::vector<float> ChunkResampler::process(std::span<const float> interleaved) {
    const size_t channels = static_cast<size_t>(input_.channels);
    // Whole frames only: 7 stereo samples give 3 frames, and the last sample is left out.
    const size_t frames = interleaved.size() / channels;
    mono_.resize(frames);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
        mono_[f] = sum / static_cast<float>(channels);
    }
    if (!soxr_) return mono_;

    // Room for everything this block can give, with a little over for the filter's rounding.
    const size_t capacity =
        static_cast<size_t>(static_cast<double>(frames) * outputRate_ / static_cast<double>(input_.sampleRate)) + 16;
    // For 480 frames from 48000 to 16000 Hz this is 160 + 16 = 176 samples; the resize below trims
    // it to what soxr wrote.
    std::vector<float> out(capacity);
    size_t used = 0, made = 0;
    if (soxr_process(soxr_, mono_.data(), frames, &used, out.data(), capacity, &made)) return {};
    out.resize(made);
    return out;
}

}  // namespace vantorelle
