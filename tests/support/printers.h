#pragma once

#include <ostream>

#include "engine/ml_stage_error.h"

namespace vantorelle {

// Lets failing expectations show the error as its text form instead of raw bytes.
inline void PrintTo(const MLStageError& e, std::ostream* os) {
    *os << e.description();
}

}  // namespace vantorelle
