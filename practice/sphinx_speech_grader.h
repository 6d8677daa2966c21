#pragma once

// The system listener: transcribes a practice take with the system speech recognizer (pocketsphinx, US English, on
// this computer only) and grades the transcript against the sentence.
//
//     SphinxSpeechGrader listener;                       // one per owner, for its lifetime
//     // on a pool thread: grade blocks until the recognizer answers
//     try { Grading::Result r = listener.grade("take.wav", sentence); }
//     catch (const SphinxSpeechGrader::GraderError& e) { ... }   // notAuthorized, unavailable
//     catch (const DomainError& e) { ... }                        // the recognizer's own error, e.g. no speech
//
// A recognizer that is missing, unavailable or not able to work on the device is reported as unavailable before
// any audio is read; it is never used.

#include <QString>
#include <filesystem>
#include <memory>

#include "platform/base/domain_error.h"
#include "platform/speech/speech_recognizer.h"
#include "practice/grading.h"

namespace vantorelle {

class SphinxSpeechGrader {
public:
    // Its domain names the listener; it has no text of its own, only the platform's generic sentence.
    class GraderError : public DomainError {
    public:
        static constexpr char kDomain[] = "Vantorelle.SphinxSpeechGrader.GraderError";
        enum class Case { notAuthorized = 0, unavailable = 1 };

        explicit GraderError(Case c);
        Case kind() const noexcept { return case_; }
        std::string localizedDescription() const override;  // "The operation couldn’t be completed. (... error 1.)"
        // what() is the case name.

        friend bool operator==(const GraderError& a, const GraderError& b) { return a.case_ == b.case_; }

    private:
        Case case_;
    };

    // The system's authorization and its recognizer for "en-US" (none when the model is not installed).
    SphinxSpeechGrader();
    // For tests: any authorization and recognizer, or none.
    SphinxSpeechGrader(std::shared_ptr<SpeechAuthorization> authorization,
                       std::unique_ptr<SpeechRecognizer> recognizer);
    ~SphinxSpeechGrader();
    SphinxSpeechGrader(const SphinxSpeechGrader&) = delete;
    SphinxSpeechGrader& operator=(const SphinxSpeechGrader&) = delete;

    // True when speech recognition is authorized, asking first when it is not known yet. Never throws.
    bool requestAuthorization();

    // Blocks until the recognizer has answered. Throws GraderError, or the recognizer's error unchanged. Calls may
    // overlap: each waits for its own task.
    Grading::Result grade(const std::filesystem::path& audioURL, const QString& prompt);

private:
    struct State;

    std::shared_ptr<SpeechAuthorization> authorization_;
    std::shared_ptr<State> state_;                  // shared weakly with the result handlers, which may outlive a call
    std::unique_ptr<SpeechRecognizer> recognizer_;  // last: its thread stops before the rest goes
};

}  // namespace vantorelle
