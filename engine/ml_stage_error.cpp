/*
 * Renders a stage error as text: the constructor builds the description once and stores it, so
 * that what() can hand out a pointer without allocating or throwing.
 */
#include "engine/ml_stage_error.h"

namespace vantorelle {

MLStageError::MLStageError(Case c, std::string text) : case_(c), text_(std::move(text)) {
    // Comes after the initialisers because description() reads case_ and text_.
    rendered_ = description();
}

std::string MLStageError::description() const {
    switch (case_) {
        case Case::artifactMissing:
            return "artifactMissing(\"" + text_ + "\")";
        case Case::badArtifact:
            return "badArtifact(\"" + text_ + "\")";
        case Case::metalUnavailable:
            return "metalUnavailable";
    }
    return {};
}

std::string MLStageError::localizedDescription() const {
    return "The operation couldn\u2019t be completed. (Vantorelle.MLStageError error " + std::to_string(code()) + ".)";
}

}  // namespace vantorelle
