#pragma once

// Which voice a converter speaks as when the wanted one is not on this computer. Activate and the practice take's
// converted playback share this one rule, so the voice a user hears in practice is the voice a call would hear.
//
//     const std::string used = loadVoiceOrFallBack(converter, "mavik", {"voice-1a2b3c4d", "sora"});
//     if (used != "mavik") ...;   // the caller makes `used` the active voice and logs the change once

#include <string>
#include <vector>

#include "engine/voice_converter.h"

namespace vantorelle {

// Loads `voice`; when its files are missing (and only then: a broken file is the voice's own fault), loads the first
// of `others` that loads. Gives the voice loaded; throws the wanted voice's error when none loads. Blocks while the
// pools load.
std::string loadVoiceOrFallBack(VoiceConverter& converter, const std::string& voice,
                                const std::vector<std::string>& others);

}  // namespace vantorelle
