// A Whisper model's config.json on any text: a configuration within the inference's bounds, or MLStageError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/ml_stage_error.h"
#include "engine/whisper_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto c = vantorelle::WhisperConfig::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        const bool bounded = c.dModel >= 1 && c.dModel <= 8192 && c.dModel % c.encoderHeads == 0 &&
                             c.dModel % c.decoderHeads == 0 && c.maxTargetPositions >= 4 && c.vocabSize >= 1;
        if (!bounded) __builtin_trap();
    } catch (const vantorelle::MLStageError&) {
    }
    return 0;
}
