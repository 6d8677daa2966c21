// A recording for a voice build (any format FFmpeg opens), decoded, cleaned and reduced to its speech.
#include <cmath>
#include <cstdlib>

#include "tests/fuzz/fuzz_input.h"
#include "voices/voice_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = vantorelle::fuzz::folder() / "recording";
    vantorelle::fuzz::writeBytes(file, {reinterpret_cast<const char*>(data), size});
    vantorelle::VoiceAudio::duration(file);
    try {
        const auto result = vantorelle::VoiceAudio::load(file);
        // What a voice would be built from: finite samples, as many as the seconds say.
        for (const float v : result.samples)
            if (!std::isfinite(v)) std::abort();
        if (result.seconds != static_cast<double>(result.samples.size()) / 16000.0) std::abort();
    } catch (const vantorelle::VoiceAudio::DecodeError&) {
        // The one error load() may give; anything else escaping is a finding.
    }
    return 0;
}
