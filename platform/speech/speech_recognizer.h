#pragma once

// The system speech recognizer, as the system listener meets it: whether recognition is authorized, a recognizer
// for a locale, and recognition tasks that transcribe an audio file. Here it is pocketsphinx with Debian's US
// English model, on this computer only; nothing is sent anywhere.
//
//     if (SpeechAuthorization::system()->request() != SpeechAuthorizationStatus::authorized) ...
//     std::unique_ptr<SpeechRecognizer> recognizer = makeSpeechRecognizer("en-US");   // none without the model
//     auto task = recognizer->recognitionTask({.url = "take.wav"}, [](auto result, auto error) { ... });
//
// A task runs on the recognizer's own worker thread, one task of a recognizer after another, and calls its handler
// there exactly once: with a final result, or with an error (an unreadable file, no speech found, a decoder that
// cannot start). The decoder is made on the first task (it takes about half a second) and kept for the next ones.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/domain_error.h"

namespace vantorelle {

enum class SpeechAuthorizationStatus { notDetermined, denied, restricted, authorized };

// Who decides whether speech may be recognized. Linux asks nobody, so the system's answer is always "authorized";
// tests put a refusing one in its place.
class SpeechAuthorization {
public:
    virtual ~SpeechAuthorization() = default;
    virtual SpeechAuthorizationStatus status() const = 0;
    // Asks the user when the answer is not known yet; blocks until it is.
    virtual SpeechAuthorizationStatus request() = 0;

    static std::shared_ptr<SpeechAuthorization> system();
};

// Errors of recognition tasks, domain "Vantorelle.SpeechRecognizer".
class SpeechRecognizerError : public DomainError {
public:
    static constexpr char kDomain[] = "Vantorelle.SpeechRecognizer";
    enum Code { noSpeech = 1, unreadableAudio = 2, decoderFailed = 3, endedWithoutResult = 4 };

    SpeechRecognizerError(Code code, const std::string& description) : DomainError(kDomain, code, description) {}
};

struct SpeechRecognitionRequest {
    std::filesystem::path url;  // a WAV file: any rate and channel count, integer PCM or float
    bool shouldReportPartialResults = true;
    bool requiresOnDeviceRecognition = false;
};

struct SpeechRecognitionResult {
    std::string formattedString;  // the best transcription, UTF-8
    bool isFinal = false;
};

// Called on the recognizer's thread with a result, an error, or both; a task may call it several times (partial
// results), and a caller that wants one answer takes the first final result or error.
using SpeechResultHandler =
    std::function<void(const std::optional<SpeechRecognitionResult>& result, std::exception_ptr error)>;

class SpeechRecognitionTask {
public:
    virtual ~SpeechRecognitionTask() = default;
    virtual bool isFinished() const = 0;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // False when the recognizer cannot work now (its model has gone).
    virtual bool isAvailable() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    // Starts a task and returns at once; the handler is called later, on the recognizer's thread.
    virtual std::shared_ptr<SpeechRecognitionTask> recognitionTask(const SpeechRecognitionRequest& request,
                                                                   SpeechResultHandler handler) = 0;
};

// pocketsphinx's US English model as Debian installs it (pocketsphinx-en-us).
std::filesystem::path defaultSpeechModelFolder();

// The recognizer for `locale` (only "en-US" has one), or none when its model's files are not in `modelFolder`.
std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(
    std::string_view locale, const std::filesystem::path& modelFolder = defaultSpeechModelFolder());

}  // namespace vantorelle
