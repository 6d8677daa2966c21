#pragma once

// A speech recognizer that plays a script: every task calls its handler with the given sequence of results and
// errors, on a thread of its own, as the system's recognizer calls from its threads.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/speech/speech_recognizer.h"

namespace vantorelle::testing {

struct HandlerCall {
    std::optional<SpeechRecognitionResult> result;
    std::exception_ptr error;
};

class ScriptedRecognizer : public SpeechRecognizer {
public:
    explicit ScriptedRecognizer(std::vector<HandlerCall> script = {}) : script_(std::move(script)) {}
    ~ScriptedRecognizer() override {
        for (std::thread& t : threads_) t.join();
    }

    bool available = true;
    bool onDevice = true;
    std::atomic<int> tasks{0};
    std::vector<SpeechRecognitionRequest> requests;  // written by recognitionTask only

    bool isAvailable() const override { return available; }
    bool supportsOnDeviceRecognition() const override { return onDevice; }

    std::shared_ptr<SpeechRecognitionTask> recognitionTask(const SpeechRecognitionRequest& request,
                                                           SpeechResultHandler handler) override {
        ++tasks;
        requests.push_back(request);
        auto task = std::make_shared<Task>();
        // The thread lets go of the handler when the script ends, answered or not.
        threads_.emplace_back([script = script_, task, handler = std::move(handler)]() mutable {
            for (const HandlerCall& call : script) handler(call.result, call.error);
            task->finished = true;
            handler = nullptr;
        });
        return task;
    }

private:
    struct Task : SpeechRecognitionTask {
        std::atomic<bool> finished{false};
        bool isFinished() const override { return finished; }
    };

    std::vector<HandlerCall> script_;
    std::vector<std::thread> threads_;
};

// An authorization with a fixed status, and a fixed answer when asked; counts the times it was asked.
class FixedAuthorization : public SpeechAuthorization {
public:
    FixedAuthorization(SpeechAuthorizationStatus status, SpeechAuthorizationStatus answer)
        : status_(status), answer_(answer) {}
    SpeechAuthorizationStatus status() const override { return status_; }
    SpeechAuthorizationStatus request() override {
        ++asked;
        return answer_;
    }
    std::atomic<int> asked{0};

private:
    SpeechAuthorizationStatus status_, answer_;
};

}  // namespace vantorelle::testing
