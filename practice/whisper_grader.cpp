#include "practice/whisper_grader.h"

#include <string>
#include <system_error>

#include "platform/base/app_folder.h"

namespace vantorelle {

WhisperGrader::WhisperGrader(ProgressHandler onProgress) : onProgress_(std::move(onProgress)) {}

WhisperGrader::~WhisperGrader() = default;

void WhisperGrader::load() {
    if (isLoaded()) return;
    // The recognizer makes the folder when it builds.
    const std::filesystem::path models = applicationFolder() / "models";
    // Not under the lock: isLoaded() must answer while a download runs. Concurrent loads meet in the recognizer's
    // creation, which lets one of them work and hands them all the same recognizer.
    std::shared_ptr<WhisperRecognizer> recognizer =
        WhisperRecognizer::create({.modelName = kModelName, .modelsFolder = models, .onProgress = onProgress_});
    std::lock_guard lock(mutex_);
    if (!whisper_) whisper_ = std::move(recognizer);
}

Grading::Result WhisperGrader::grade(const std::filesystem::path& audioURL, const QString& prompt) {
    load();
    std::shared_ptr<WhisperRecognizer> recognizer;
    {
        std::lock_guard lock(mutex_);
        recognizer = whisper_;
    }
    // A load that returned without a recognizer: the file-not-found error the platform gives.
    if (!recognizer)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "no Whisper model");
    const std::vector<WhisperResult> results = recognizer->transcribe(audioURL);
    std::string transcript;
    for (size_t i = 0; i < results.size(); ++i) transcript += (i == 0 ? "" : " ") + results[i].text;
    return Grading::grade(prompt, QString::fromStdString(transcript));
}

bool WhisperGrader::isLoaded() const {
    std::lock_guard lock(mutex_);
    return whisper_ != nullptr;
}

}  // namespace vantorelle
