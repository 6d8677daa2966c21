// The speech recognizer on pocketsphinx: one decoder per recognizer, made on the first task and reused, tasks run
// one at a time on the recognizer's serial queue.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/base/c_handle.h"
#include "platform/base/serial_queue.h"
#include "platform/base/wav_file.h"
#include "platform/speech/speech_recognizer.h"

namespace vantorelle {
namespace {

constexpr int64_t kDecoderRate = 16000;  // the model's rate

using Decoder = std::unique_ptr<ps_decoder_t, CFree<&ps_free>>;
using Config = std::unique_ptr<cmd_ln_t, CFree<&cmd_ln_free_r>>;

// The acoustic model's folder and the language model and dictionary beside it, as pocketsphinx-en-us lays them out.
struct ModelFiles {
    std::filesystem::path acoustic, languageModel, dictionary;

    explicit ModelFiles(const std::filesystem::path& folder)
        : acoustic(folder / "en-us"),
          languageModel(folder / "en-us.lm.bin"),
          dictionary(folder / "cmudict-en-us.dict") {}

    bool present() const {
        std::error_code ignored;
        for (const char* f : {"mdef", "means", "variances", "transition_matrices", "feat.params", "noisedict"})
            if (!std::filesystem::is_regular_file(acoustic / f, ignored)) return false;
        return std::filesystem::is_regular_file(languageModel, ignored) &&
               std::filesystem::is_regular_file(dictionary, ignored);
    }
};

// pocketsphinx logs through one process-wide file pointer, and a decoder given a log file closes the previous one,
// which another decoder's thread may be writing to: logging is switched off once, and decoders are made one at a
// time.
std::mutex& decoderCreation() {
    static std::mutex m;
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    return m;
}

std::vector<int16_t> toPcm16(const std::vector<float>& samples) {
    std::vector<int16_t> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), [](float v) {
        if (!std::isfinite(v)) return int16_t{0};
        return static_cast<int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
    });
    return out;
}

class SphinxTask : public SpeechRecognitionTask {
public:
    bool isFinished() const override { return finished_.load(); }
    void finish() { finished_.store(true); }

private:
    std::atomic<bool> finished_{false};
};

class SphinxRecognizer : public SpeechRecognizer {
public:
    explicit SphinxRecognizer(const std::filesystem::path& modelFolder) : files_(modelFolder) {}

    bool isAvailable() const override { return files_.present(); }
    bool supportsOnDeviceRecognition() const override { return true; }

    std::shared_ptr<SpeechRecognitionTask> recognitionTask(const SpeechRecognitionRequest& request,
                                                           SpeechResultHandler handler) override {
        auto task = std::make_shared<SphinxTask>();
        queue_.async([this, task, url = request.url, handler = std::move(handler)] {
            std::optional<SpeechRecognitionResult> result;
            std::exception_ptr error;
            try {
                result = SpeechRecognitionResult{recognize(url), true};
            } catch (...) {
                error = std::current_exception();
            }
            task->finish();
            try {
                handler(result, error);
            } catch (...) {  // the caller's fault, and no reason to stop the queue
            }
        });
        return task;
    }

private:
    ps_decoder_t* decoder() {
        if (decoder_) return decoder_.get();
        const std::string hmm = files_.acoustic.string(), lm = files_.languageModel.string(),
                          dict = files_.dictionary.string();
        std::lock_guard lock(decoderCreation());
        Config config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                  dict.c_str(), nullptr));
        if (config) decoder_.reset(ps_init(config.get()));  // the decoder keeps its own reference to the config
        if (!decoder_)
            throw SpeechRecognizerError(
                SpeechRecognizerError::decoderFailed,
                "The speech recognizer could not load its model from " + files_.acoustic.parent_path().string());
        return decoder_.get();
    }

    std::string recognize(const std::filesystem::path& url) {
        std::vector<int16_t> pcm;
        try {
            pcm = toPcm16(readWavMono(url, kDecoderRate));
        } catch (const std::exception& e) {
            throw SpeechRecognizerError(SpeechRecognizerError::unreadableAudio,
                                        std::string("Could not read the recording: ") + e.what());
        }
        ps_decoder_t* ps = decoder();
        if (ps_start_utt(ps) < 0 || ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE) < 0 || ps_end_utt(ps) < 0)
            throw SpeechRecognizerError(SpeechRecognizerError::decoderFailed, "Speech recognition failed");
        int32 score = 0;
        const char* hypothesis = ps_get_hyp(ps, &score);
        const std::string text = hypothesis ? hypothesis : "";
        if (text.find_first_not_of(' ') == std::string::npos)
            throw SpeechRecognizerError(SpeechRecognizerError::noSpeech, "No speech detected");
        return text;
    }

    ModelFiles files_;
    Decoder decoder_;
    SerialQueue queue_{"speech recognizer"};  // last: its thread ends, running what is queued, before the rest goes
};

class GrantingAuthorization : public SpeechAuthorization {
public:
    SpeechAuthorizationStatus status() const override { return SpeechAuthorizationStatus::authorized; }
    SpeechAuthorizationStatus request() override { return SpeechAuthorizationStatus::authorized; }
};

}  // namespace

std::shared_ptr<SpeechAuthorization> SpeechAuthorization::system() {
    static const auto granting = std::make_shared<GrantingAuthorization>();
    return granting;
}

std::filesystem::path defaultSpeechModelFolder() {
    return VANTORELLE_SPHINX_MODEL_DIR;
}

std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(std::string_view locale,
                                                       const std::filesystem::path& modelFolder) {
    if (locale != "en-US" && locale != "en_US") return nullptr;
    if (!ModelFiles(modelFolder).present()) return nullptr;
    return std::make_unique<SphinxRecognizer>(modelFolder);
}

}  // namespace vantorelle
