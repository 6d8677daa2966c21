/*
 * Loads the wanted voice or, failing that, a substitute into the caller's converter, trying
 * `others` in the order given.
 */
#include "engine/voice_fallback.h"

#include <exception>

#include "engine/ml_stage_error.h"

namespace vantorelle {

std::string loadVoiceOrFallBack(VoiceConverter& converter, const std::string& voice,
                                const std::vector<std::string>& others) {
    try {
        converter.load(voice);
        return voice;
    } catch (const MLStageError& error) {
        if (error.kind() != MLStageError::Case::artifactMissing) throw;
        for (const std::string& other : others) {
            try {
                converter.load(other);
                return other;
            } catch (const std::exception&) {
                // Its trouble is not the user's question: the wanted voice's error is.
            }
        }
        // The inner handlers have ended by now, so this rethrows the wanted voice's error, also
        // when `others` is empty.
        throw;
    }
}

}  // namespace vantorelle
