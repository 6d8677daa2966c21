/*
 * Records each activation request and lets a test play the system's part by answering the newest
 * one. Every answer goes through answer(), which hands the delegate call to runOnMain with the
 * request's owner. The mutex guards the request list and the automatic result.
 */
#include "tests/support/scripted_extension_activator.h"

#include "platform/base/main_queue.h"

namespace vantorelle::testing {

ScriptedExtensionActivator::ScriptedExtensionActivator(std::filesystem::path bundlePath)
    : bundlePath_(std::move(bundlePath)) {}

void ScriptedExtensionActivator::submit(ActivationRequest request) {
    std::optional<int> result;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        result = autoFinish_;
    }
    // Runs after the lock is released, because finish() takes the same mutex through answer(). The
    // test is for presence, not value: a result of 0 still finishes the request.
    if (result) finish(*result);
}

void ScriptedExtensionActivator::setAutoFinish(std::optional<int> result) {
    std::lock_guard lock(mutex_);
    autoFinish_ = result;
}

int ScriptedExtensionActivator::requestCount() const {
    std::lock_guard lock(mutex_);
    return int(requests_.size());
}

std::string ScriptedExtensionActivator::lastIdentifier() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? std::string() : requests_.back().identifier;
}

// Does nothing before the first request. After two submissions only the second is answered, and
// answering does not remove it, so one request can get needsApproval() and then finish().
template <class F>
void ScriptedExtensionActivator::answer(F call) {
    ActivationRequest request;
    {
        std::lock_guard lock(mutex_);
        if (requests_.empty()) return;
        request = requests_.back();
    }
    runOnMain(request.owner, [delegate = request.delegate, call = std::move(call)](QObject*) { call(*delegate); });
}

void ScriptedExtensionActivator::needsApproval() {
    answer([](ExtensionActivationDelegate& d) { d.requestNeedsUserApproval(); });
}

void ScriptedExtensionActivator::finish(int result) {
    answer([result](ExtensionActivationDelegate& d) { d.requestDidFinish(result); });
}

void ScriptedExtensionActivator::fail(const ActivationError& error) {
    answer([error](ExtensionActivationDelegate& d) { d.requestDidFail(error); });
}

void ScriptedExtensionActivator::askReplacement() {
    // The lambda keeps its own copy of the pointer, and the delegate's choice appears in
    // replacementAnswer() once the call has run.
    answer([answer = replacement_](ExtensionActivationDelegate& d) {
        *answer = d.actionForReplacingExtension({"durezu.quorvan.vantorelle.app.camera", "0.0.1", "aa"},
                                                {"durezu.quorvan.vantorelle.app.camera", "0.1.0", "bb"});
    });
}

std::optional<ExtensionActivationDelegate::ReplacementAction> ScriptedExtensionActivator::replacementAnswer() const {
    return *replacement_;
}

}  // namespace vantorelle::testing
