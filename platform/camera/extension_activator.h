#pragma once

// The system-extension service as the application meets it: a request to have a system extension (the camera
// extension) running, answered through a delegate on the main thread.
//
//     class Camera : public QObject, public ExtensionActivationDelegate { ... };
//     ExtensionActivator::shared()->submit({.identifier = "durezu.quorvan.vantorelle.app.camera",
//                                           .owner = this, .delegate = this});
//     // later, on the main thread: actionForReplacingExtension(), then requestDidFinish() or requestDidFail()
//
// submit() returns at once and the main thread never waits on the service: its work runs on a thread of its own and
// every delegate call is queued on the main thread, dropped once `owner` is gone. A request gets exactly one final
// answer, finished or failed.
//
// The process-wide service is the real one (SystemExtensionActivator) unless a test put another in its place
// (setShared), so that suites which create the camera controller through the engine never start processes.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

// The application's own identifier: its bundle identifier, in the diagnostics.
inline constexpr std::string_view kApplicationID = "durezu.quorvan.vantorelle.app";

// What an extension folder's info.json says: {"id": ..., "executable": ..., "version": ...}.
struct ExtensionInfo {
    std::optional<std::string> id;
    std::optional<std::string> executable;  // a plain file name in the extension's folder; nothing otherwise
    std::optional<std::string> version;
};
// Reads an info.json. Nothing when it is not a JSON object; a member that is missing, not a string, or (for the
// executable) not a plain file name is left empty.
std::optional<ExtensionInfo> parseExtensionInfo(std::string_view json);
// parseExtensionInfo() of the file, read up to 64 KiB; nothing when it is missing, unreadable or larger.
std::optional<ExtensionInfo> readExtensionInfo(const std::filesystem::path& file);

struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;  // empty when unknown
    std::string executableSHA256;
};

// An error as the service reports it: its domain, code and sentence.
struct ActivationError {
    std::string domain;
    int code = 0;
    std::string localizedDescription;
    // `Error Domain=D Code=N "sentence"`: the error in full, for the system log.
    std::string fullDescription() const;
};

// The errors of our own service, in the product's domain "Vantorelle".
inline constexpr int kExtensionMissing = 10;        // "the camera extension is missing: " + its folder
inline constexpr int kExtensionCouldNotStart = 11;  // "the camera extension could not start: " + why
inline constexpr int kExtensionDidNotAnswer = 12;   // "the camera extension did not answer"

class ExtensionActivationDelegate {
public:
    enum class ReplacementAction { cancel = 0, replace = 1 };
    // The results of a finished request.
    static constexpr int kCompleted = 0;
    static constexpr int kWillCompleteAfterReboot = 1;

    // Another copy of the extension runs: replace it, or give up the request (which then fails).
    virtual ReplacementAction actionForReplacingExtension(const ExtensionProperties& existing,
                                                          const ExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval() = 0;
    virtual void requestDidFinish(int result) = 0;
    virtual void requestDidFail(const ActivationError& error) = 0;

protected:
    ~ExtensionActivationDelegate() = default;
};

struct ActivationRequest {
    std::string identifier;
    QPointer<QObject> owner;  // the delegate's object: answers are dropped once it is gone
    ExtensionActivationDelegate* delegate = nullptr;
};

class ExtensionActivator {
public:
    virtual ~ExtensionActivator() = default;
    // Returns at once; the answers come later, on the main thread.
    virtual void submit(ActivationRequest request) = 0;
    // The folder that holds SystemExtensions/, our stand-in for the application bundle.
    virtual std::filesystem::path bundlePath() const = 0;

    // The process-wide service: the one a test installed, else the real one (made on first use).
    static std::shared_ptr<ExtensionActivator> shared();
    // Installs `activator` for the whole process; nullptr puts the real one back.
    static void setShared(std::shared_ptr<ExtensionActivator> activator);
};

// The real service. For a request it finds the extension's folder, SystemExtensions/<identifier>/, in the first of
// `bundleCandidates` that has it, and the executable that the folder's info.json names (vantorelle-camera without
// one). Then it asks the camera bus who runs:
// - an extension whose executable has the same SHA-256: finished (0) at once; it is never stopped, since that would
//   cut a call's camera at every launch;
// - another one: the delegate is asked about replacing it, then it is asked to stop, and ours starts;
// - none: ours starts, detached (a session of its own, by its absolute path, never through PATH), and once it
//   answers on the bus (within `startPatience`) the request is finished (0).
// It never asks for approval and never answers that the activation completes after a restart.
class SystemExtensionActivator final : public ExtensionActivator {
public:
    struct Options {
        // <prefix>/lib/vantorelle, the prefix taken from the running executable (<prefix>/bin/...), then, for a
        // program run from its build folder (runningBuildFolder()), that folder.
        std::vector<std::filesystem::path> bundleCandidates = defaultBundleCandidates();
        std::chrono::milliseconds startPatience{5000};
    };
    static std::vector<std::filesystem::path> defaultBundleCandidates();

    SystemExtensionActivator();
    explicit SystemExtensionActivator(Options options);
    ~SystemExtensionActivator() override;

    void submit(ActivationRequest request) override;
    // The first candidate holding SystemExtensions/<camera extension id>, else the first candidate.
    std::filesystem::path bundlePath() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantorelle
