#include "practice/sphinx_speech_grader.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vantorelle {
namespace {

const char* caseName(SphinxSpeechGrader::GraderError::Case c) {
    return c == SphinxSpeechGrader::GraderError::Case::notAuthorized ? "notAuthorized" : "unavailable";
}

// The one answer a grading waits for: the first final transcript or the first error, whichever comes first.
struct Delivery {
    std::mutex mutex;
    std::condition_variable delivered;
    bool done = false;
    std::optional<std::string> transcript;
    std::exception_ptr error;

    // False when an answer was already given.
    bool give(std::optional<std::string> text, std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (done) return false;
        done = true;
        transcript = std::move(text);
        error = std::move(e);
        delivered.notify_all();
        return true;
    }
};

// Lives as long as the handler's last copy. A recognizer that lets go of its handler without an answer would leave
// the grading waiting for ever; this ends it with an error instead.
struct AnswerGuard {
    explicit AnswerGuard(std::shared_ptr<Delivery> d) : delivery(std::move(d)) {}
    AnswerGuard(const AnswerGuard&) = delete;
    AnswerGuard& operator=(const AnswerGuard&) = delete;
    ~AnswerGuard() {
        delivery->give(std::nullopt, std::make_exception_ptr(SpeechRecognizerError(
                                         SpeechRecognizerError::endedWithoutResult,
                                         "The speech recognizer ended the task without a result")));
    }

    std::shared_ptr<Delivery> delivery;
};

}  // namespace

SphinxSpeechGrader::GraderError::GraderError(Case c)
    : DomainError(kDomain, static_cast<int>(c), caseName(c)), case_(c) {}

std::string SphinxSpeechGrader::GraderError::localizedDescription() const {
    return "The operation couldn\u2019t be completed. (" + std::string(kDomain) + " error " + std::to_string(code()) +
           ".)";
}

struct SphinxSpeechGrader::State {
    std::mutex mutex;
    std::shared_ptr<SpeechRecognitionTask> activeTask;  // the task started last, until a task of ours answers
};

SphinxSpeechGrader::SphinxSpeechGrader()
    : SphinxSpeechGrader(SpeechAuthorization::system(), makeSpeechRecognizer("en-US")) {}

SphinxSpeechGrader::SphinxSpeechGrader(std::shared_ptr<SpeechAuthorization> authorization,
                                       std::unique_ptr<SpeechRecognizer> recognizer)
    : authorization_(std::move(authorization)), state_(std::make_shared<State>()), recognizer_(std::move(recognizer)) {}

SphinxSpeechGrader::~SphinxSpeechGrader() = default;

bool SphinxSpeechGrader::requestAuthorization() {
    if (authorization_->status() == SpeechAuthorizationStatus::authorized) return true;
    return authorization_->request() == SpeechAuthorizationStatus::authorized;
}

Grading::Result SphinxSpeechGrader::grade(const std::filesystem::path& audioURL, const QString& prompt) {
    using Case = GraderError::Case;
    if (!requestAuthorization()) throw GraderError(Case::notAuthorized);
    if (!recognizer_ || !recognizer_->isAvailable()) throw GraderError(Case::unavailable);
    const SpeechRecognitionRequest request{
        .url = audioURL, .shouldReportPartialResults = false, .requiresOnDeviceRecognition = true};
    if (!recognizer_->supportsOnDeviceRecognition()) throw GraderError(Case::unavailable);

    auto delivery = std::make_shared<Delivery>();
    auto guard = std::make_shared<AnswerGuard>(delivery);
    const std::weak_ptr<State> weakState = state_;
    auto handler = [guard, weakState](const std::optional<SpeechRecognitionResult>& result, std::exception_ptr error) {
        // A final result wins over an error given with it; a result that is not final, alone, is no answer.
        bool answered = false;
        if (result && result->isFinal)
            answered = guard->delivery->give(result->formattedString, nullptr);
        else if (error)
            answered = guard->delivery->give(std::nullopt, std::move(error));
        if (!answered) return;
        if (const std::shared_ptr<State> state = weakState.lock()) {
            std::lock_guard lock(state->mutex);
            state->activeTask.reset();
        }
    };
    guard.reset();  // from here the handler's copies alone keep it
    const std::shared_ptr<SpeechRecognitionTask> task = recognizer_->recognitionTask(request, std::move(handler));
    {
        // An earlier task held here is let go, not cancelled: it still answers its own caller.
        std::lock_guard lock(state_->mutex);
        state_->activeTask = task;
    }
    std::unique_lock lock(delivery->mutex);
    delivery->delivered.wait(lock, [&] { return delivery->done; });
    lock.unlock();
    {
        // An answer that came before the task was stored found nothing to clear.
        std::lock_guard stateLock(state_->mutex);
        if (state_->activeTask == task) state_->activeTask.reset();
    }
    if (!delivery->transcript) std::rethrow_exception(delivery->error);
    // Recognizers may hand over bytes that are not UTF-8; each bad sequence becomes U+FFFD.
    return Grading::grade(prompt, QString::fromUtf8(*delivery->transcript));
}

}  // namespace vantorelle
