#pragma once

#include <optional>
#include <vector>

#include "voices/sound_classifier.h"

namespace vantorelle::testing {

// Reports a fixed list of windows (or a failure), whatever the samples are.
class ScriptedClassifier final : public SoundClassifier {
public:
    ScriptedClassifier() = default;  // fails
    explicit ScriptedClassifier(std::vector<ClassificationResult> results) : results_(std::move(results)) {}

    std::optional<std::vector<ClassificationResult>> analyze(std::span<const float> samples) override {
        ++calls;
        samplesSeen = samples.size();
        return results_;
    }

    int calls = 0;
    size_t samplesSeen = 0;

private:
    std::optional<std::vector<ClassificationResult>> results_;
};

// A window that covers exactly cells [first, end) of the 20 ms grid: its edges sit half a cell inside, so the
// truncation of its start and the rounding up of its end land on those cells.
inline ClassificationResult cellWindow(int first, int end, std::vector<Classification> labels) {
    const double start = (first + 0.5) * 0.02;
    return {start, (end - 0.5) * 0.02 - start, std::move(labels)};
}

}  // namespace vantorelle::testing
