#pragma once

// The Whisper recognizer, as the Whisper listener meets it: made from a model name and a models folder, where it
// downloads the model on first use and keeps it, then transcribing audio files on this computer.
//
//     std::shared_ptr<WhisperRecognizer> r = WhisperRecognizer::create({
//         .modelsFolder = applicationFolder() / "models",
//         .onProgress = [](const WhisperDownloadProgress& p) { ... },   // on the creating thread
//     });                                                                // blocks: call it from a pool thread
//     for (const WhisperResult& result : r->transcribe("take.wav")) ...  // one result per 30 s of audio
//
// The model is the folder models/NAME in the published layout (config.json, tokenizer.json, model.safetensors). When
// it is missing, the three files are fetched from the address whisperModelURL() gives, each as the address, "/", its
// name, into a temporary folder inside models; they are checked by loading them, and only then is the folder renamed
// into place, so models/NAME is always whole. Creations are single-flight: within the process, a creation that finds
// another one under way for the same folder and name waits for its outcome and shares its recognizer (as does one
// made while that recognizer still lives); across processes a lock file in models keeps a second download out until
// the first has finished. A failed creation leaves nothing half-written, and the next one tries again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/domain_error.h"

namespace vantorelle {

// Errors of the recognizer, domain "Vantorelle.Whisper". Its text says what failed, in the HTTP layer's or the model
// reader's words: which file, which tensor, which address.
class WhisperError : public DomainError {
public:
    static constexpr char kDomain[] = "Vantorelle.Whisper";
    enum Code {
        downloadFailed = 1,       // a file could not be fetched: no answer, not 200, cut short, a limit reached
        badModel = 2,             // the folder's (or the download's) files are not a model we can run
        unreadableAudio = 3,      // the audio file is not a WAV file we read
        busy = 4,                 // another program held the models folder's lock for longer than the wait
        transcriptionFailed = 5,  // the processor's kernels failed
    };

    WhisperError(Code code, const std::string& description) : DomainError(kDomain, code, description) {}
};

struct WhisperDownloadProgress {
    std::string file;      // "config.json", "tokenizer.json", "model.safetensors", in that order
    int64_t received = 0;  // bytes of that file so far
    int64_t total = -1;    // its announced length, -1 when the server gave none
};

struct WhisperResult {
    std::string text;  // UTF-8, as decoded (a leading blank included)
};

struct WhisperOptions {
    std::string modelName = "base.en";
    std::filesystem::path modelsFolder{};
    // Where the files come from; empty: whisperModelURL().
    std::string url{};
    // A download that moves no byte for this long fails.
    std::chrono::seconds idleLimit{30};
    // How long to wait for another program that holds the models folder's lock.
    std::chrono::milliseconds lockWait{std::chrono::minutes(10)};
    // Download progress, on the thread that runs the creation; any creation that waits for it hears it too.
    std::function<void(const WhisperDownloadProgress&)> onProgress{};
};

class WhisperRecognizer {
public:
    // The recognizer for options.modelName in options.modelsFolder, downloading the model first when it is not
    // there. Blocks for as long as that takes (an HTTPS download must not run on the main thread). Throws
    // WhisperError.
    static std::shared_ptr<WhisperRecognizer> create(const WhisperOptions& options);

    ~WhisperRecognizer();
    WhisperRecognizer(const WhisperRecognizer&) = delete;
    WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;

    // The file read through the WAV layer (any rate and channel count), heard as 16 kHz mono: one result per 30 s
    // window, none for a file without samples. Blocks; calls from several threads take turns. Throws WhisperError.
    std::vector<WhisperResult> transcribe(const std::filesystem::path& audio);

private:
    struct Impl;
    explicit WhisperRecognizer(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

// The address the model's files are fetched from: the environment variable VANTORELLE_WHISPER_MODEL_URL when set,
// else the build's setting of the same name (by default the published base.en folder).
std::string whisperModelURL();

}  // namespace vantorelle
