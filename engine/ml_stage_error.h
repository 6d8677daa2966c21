#pragma once

#include <exception>
#include <string>

namespace vantorelle {

// The error of every model stage. Messages that embed it use description(), the case name with its text:
// badArtifact("missing tensor g"). It has no user-facing text of its own: localizedDescription() is the generic
// platform sentence naming the type and the case number.
class MLStageError : public std::exception {
public:
    enum class Case { artifactMissing = 0, badArtifact = 1, metalUnavailable = 2 };

    static MLStageError artifactMissing(std::string text) { return {Case::artifactMissing, std::move(text)}; }
    static MLStageError badArtifact(std::string text) { return {Case::badArtifact, std::move(text)}; }
    static MLStageError metalUnavailable() { return {Case::metalUnavailable, {}}; }

    Case kind() const noexcept { return case_; }
    int code() const noexcept { return static_cast<int>(case_); }
    // Empty for metalUnavailable.
    const std::string& text() const noexcept { return text_; }

    std::string description() const;
    std::string localizedDescription() const;
    const char* what() const noexcept override { return rendered_.c_str(); }

    friend bool operator==(const MLStageError& a, const MLStageError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    MLStageError(Case c, std::string text);

    Case case_;
    std::string text_;
    std::string rendered_;
};

}  // namespace vantorelle
