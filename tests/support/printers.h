#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "engine/ml_stage_error.h"

namespace vantorelle {

// Lets failing expectations show the error as its text form instead of raw bytes.
inline void PrintTo(const MLStageError& e, std::ostream* os) {
    *os << e.description();
}

// The MLStageError that `f` throws, to compare whole (case and text); a test failure when it throws none.
inline MLStageError stageErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MLStageError& e) {
        return e;
    }
    ADD_FAILURE() << "no MLStageError";
    return MLStageError::metalUnavailable();
}

}  // namespace vantorelle
