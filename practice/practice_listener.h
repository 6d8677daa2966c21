#pragma once

// The practice model's two listeners behind one small interface: the system listener (pocketsphinx) and the Whisper
// listener, met alike by the model and replaced by fakes in its tests.
//
//     std::shared_ptr<PracticeListener> whisper = makeWhisperListener(onProgress);
//     // on a pool thread, never the main thread:
//     Grading::Result r = whisper->grade(take, sentence);   // blocks; throws the listener's error

#include <QString>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/speech/whisper.h"
#include "practice/grading.h"

namespace vantorelle {

class PracticeListener {
public:
    // Download progress of the listener's model, on the downloading thread.
    using Progress = std::function<void(const WhisperDownloadProgress&)>;

    virtual ~PracticeListener() = default;
    // Transcribes the take and grades it against the sentence, loading the listener's model first when it needs one.
    // Blocks; throws the listener's error. Any thread; calls may overlap.
    virtual Grading::Result grade(const std::filesystem::path& take, const QString& prompt) = 0;
    // Makes the listener ready ahead of its first take. Blocks; throws. The system listener is always ready.
    virtual void load() {}
    // Whether grading can begin without a load first. Any thread, at once.
    virtual bool isLoaded() const { return true; }
};

// SphinxSpeechGrader: the system's recognizer for "en-US".
std::shared_ptr<PracticeListener> makeSystemListener();
// WhisperGrader with its model in the application folder, fetched on first use.
std::shared_ptr<PracticeListener> makeWhisperListener(PracticeListener::Progress onProgress);

// What a failure says of itself, as the practice screen and the self-test name it: a domain, a code and a text. A
// DomainError or ProductError gives its own; a system error its category, number and message; anything else the
// domain "std::exception" (or "unknown"), 0 and what it says.
struct ErrorParts {
    QString domain;
    int code = 0;
    QString description;
};
ErrorParts errorParts(const std::exception_ptr& error);

}  // namespace vantorelle
