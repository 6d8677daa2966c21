/*
 * Turns stored text into an engine kind, and a kind into a new converter that the caller owns.
 */
#include "audio/converter_factory.h"

#include <QString>

#include "engine/free_vc_stream_converter.h"
#include "engine/streaming_s2s_converter.h"

namespace vantorelle {

EngineKind engineKindFromText(const QString& text) {
    return text == QLatin1String("freevc") ? EngineKind::freevc : EngineKind::native;
}

std::unique_ptr<VoiceConverter> buildConverter(EngineKind kind) {
    switch (kind) {
        case EngineKind::freevc:
            return makeFreeVCConverter();
        case EngineKind::native:
            return makeNativeConverter();
    }
    // Reached only when kind holds a value outside the enumerators.
    return makeNativeConverter();
}

}  // namespace vantorelle
