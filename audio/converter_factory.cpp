#include "audio/converter_factory.h"

#include <QString>

#include "engine/ml_stage_error.h"
#include "engine/streaming_s2s_converter.h"

namespace vantorelle {

EngineKind engineKindFromText(const QString& text) {
    return text == QLatin1String("freevc") ? EngineKind::freevc : EngineKind::native;
}

std::unique_ptr<VoiceConverter> buildConverter(EngineKind kind) {
    switch (kind) {
        case EngineKind::freevc:
            throw MLStageError::artifactMissing("the FreeVC engine is not part of this build");
        case EngineKind::native:
            return makeNativeConverter();
    }
    return makeNativeConverter();
}

}  // namespace vantorelle
