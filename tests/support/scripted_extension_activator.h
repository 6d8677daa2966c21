#pragma once

// A system-extension service that does what the test says: it records each request and plays the answers a test asks
// for (approval needed, finished with a result, failed, a question about replacing a copy, or nothing at all), queued
// on the main thread as the real service's are. Installed process-wide, it keeps suites that create the camera
// controller from starting processes:
//
//     auto service = std::make_shared<ScriptedExtensionActivator>();
//     ExtensionActivator::setShared(service);
//     ... camera.activate();  service->finish(0);  processEvents();
//     ExtensionActivator::setShared(nullptr);

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/camera/extension_activator.h"

namespace vantorelle::testing {

class ScriptedExtensionActivator final : public ExtensionActivator {
public:
    explicit ScriptedExtensionActivator(std::filesystem::path bundlePath = {});

    void submit(ActivationRequest request) override;
    std::filesystem::path bundlePath() const override { return bundlePath_; }

    // Every later request is answered at once with this result (nothing: requests stay unanswered).
    void setAutoFinish(std::optional<int> result);
    int requestCount() const;
    std::string lastIdentifier() const;

    // Answers to the latest request, each queued on the main thread.
    void needsApproval();
    void finish(int result);
    void fail(const ActivationError& error);
    void askReplacement();
    // What the delegate answered to the last question; nothing before it was asked.
    std::optional<ExtensionActivationDelegate::ReplacementAction> replacementAnswer() const;

private:
    template <class F>
    void answer(F call);

    std::filesystem::path bundlePath_;
    mutable std::mutex mutex_;
    std::vector<ActivationRequest> requests_;
    std::optional<int> autoFinish_;
    std::shared_ptr<std::optional<ExtensionActivationDelegate::ReplacementAction>> replacement_ =
        std::make_shared<std::optional<ExtensionActivationDelegate::ReplacementAction>>();
};

}  // namespace vantorelle::testing
