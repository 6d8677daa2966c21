#pragma once

// The Whisper listener: transcribes a practice take with the on-device Whisper recognizer (the English model
// "base.en", fetched into the application folder's models on first use) and grades the transcript against the
// sentence.
//
//     WhisperGrader listener(onProgress);                  // one per owner, for its lifetime
//     // on a pool thread, never the main thread: both block, and a first load downloads the model
//     listener.load();                                     // early, so the first take does not wait for the model
//     Grading::Result r = listener.grade("take.wav", sentence);
//     // any thread:
//     if (!listener.isLoaded()) showFirstRunNote();
//
// Every operation is safe from any thread. A load that finds another one under way (on this listener or any other,
// for the same models folder) waits for its outcome instead of starting a second download. Failures are
// WhisperError (a DomainError): the download's, the model's, or the take's.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/speech/whisper.h"
#include "practice/grading.h"

namespace vantorelle {

class WhisperGrader {
public:
    static constexpr char kModelName[] = "base.en";
    // Download progress, called on the thread that runs the download (a load's, possibly another listener's).
    using ProgressHandler = std::function<void(const WhisperDownloadProgress&)>;

    // Loads nothing yet.
    explicit WhisperGrader(ProgressHandler onProgress = {});
    ~WhisperGrader();
    WhisperGrader(const WhisperGrader&) = delete;
    WhisperGrader& operator=(const WhisperGrader&) = delete;

    // Makes sure a recognizer is held: returns at once when one is; otherwise creates the models folder (a failure
    // to do so shows in what follows) and the recognizer, downloading the model when it is not there. Blocks; throws
    // the recognizer's error and then holds none, so the next load or grade tries again.
    void load();

    // Loads (see load()), transcribes the take and grades the results' texts, joined with single spaces, against the
    // sentence. Blocks; throws the load's or the recognizer's error.
    Grading::Result grade(const std::filesystem::path& audioURL, const QString& prompt);

    // Whether a recognizer is held: before grading, the practice model shows its first-run note when none is.
    bool isLoaded() const;

private:
    ProgressHandler onProgress_;
    mutable std::mutex mutex_;
    std::shared_ptr<WhisperRecognizer> whisper_;
};

}  // namespace vantorelle
