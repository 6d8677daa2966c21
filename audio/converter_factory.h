#pragma once

// The one place where the engine controller gets a converter for an engine kind. Each activation builds a fresh one
// on a background thread and loads the voice into it afterwards.
//
//     std::unique_ptr<VoiceConverter> converter = buildConverter(EngineKind::native);   // may throw MLStageError

#include <QString>
#include <memory>

#include "engine/voice_converter.h"

namespace vantorelle {

// The conversion engine of the next start, stored as its text ("native" or "freevc").
enum class EngineKind { native, freevc };

// Any text other than "freevc" counts as native.
EngineKind engineKindFromText(const QString& text);

// The converter of this engine kind, not yet loaded with a voice. Throws MLStageError (or a file error) when the
// engine cannot be built: its weights are missing or broken, or this build holds no such engine.
std::unique_ptr<VoiceConverter> buildConverter(EngineKind kind);

}  // namespace vantorelle
