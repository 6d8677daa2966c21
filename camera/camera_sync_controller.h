#pragma once

// The application's one camera object: it has the camera extension started (through the system-extension service),
// reports its status, watches whether a call app reads the virtual camera, and runs the capture pipeline while one
// does (or while the live demo asks for it), with the picture delay and the badge the engine provides.
//
//     CameraSyncController camera;                        // main thread; notInstalled, then a look for the device
//     camera.setDelayProvider([] { return 530; });        // read from the capture queue for every frame sent
//     camera.activate();                                  // once, at start-up: diagnostics, then a request
//     camera.refreshInstallState();                       // every poll tick
//     camera.refresh(/*force=*/demoMode);                 // every poll tick: capture follows the in-use marker
//     camera.submitActivationRequest();                   // "Retry"
//
// Files, in the application folder: camera_status.txt, one line rewritten at every status assignment ("<date>
// <status text>"), and camera_diag.txt, written by activate(): where the extensions are and what they are.
// Lines for support go to the system log with the prefix "[Vantorelle]".
//
// Everything here runs on the main thread, apart from the providers, which the capture queue calls.

#include <QImage>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/camera/camera_device_setup.h"
#include "platform/camera/extension_activator.h"

namespace vantorelle {

namespace camera {
class CameraBusClient;
}
class CaptureDelayPipeline;

class CameraSyncController : public QObject, public ExtensionActivationDelegate {
    Q_OBJECT
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString failureText READ failureText NOTIFY statusChanged)
    Q_PROPERTY(QString failureBrief READ failureBrief NOTIFY statusChanged)
    Q_PROPERTY(QString failureCommand READ failureCommand NOTIFY statusChanged)
    Q_PROPERTY(bool setUpRunning READ setUpRunning NOTIFY statusChanged)
    Q_PROPERTY(bool setUpPrompts READ setUpPrompts NOTIFY statusChanged)
    Q_PROPERTY(QImage previewImage READ previewImage NOTIFY previewImageChanged)
    Q_PROPERTY(bool delayEnabled READ delayEnabled WRITE setDelayEnabled NOTIFY delayEnabledChanged)
    Q_PROPERTY(bool cameraInUse READ cameraInUse NOTIFY cameraInUseChanged)

public:
    enum class Status { notInstalled, awaitingApproval, installed, syncing, failed };
    Q_ENUM(Status)

    using DelayProvider = std::function<int()>;
    using TextProvider = std::function<std::optional<QString>()>;
    using FlagProvider = std::function<bool()>;

    // The texts of a failed status that this object composes. kNoResponseText is said only where Retry prompts.
    static inline const QString kNoResponseText = QStringLiteral(
        "No camera device yet. Press Retry to set up “Vantorelle Camera” (your computer asks for an administrator's "
        "password).");
    static inline const QString kModuleMissingText = QStringLiteral(
        "The camera needs the package v4l2loopback-dkms. Install it (sudo apt install v4l2loopback-dkms "
        "linux-headers-$(uname -r)), then press Retry.");
    static inline const QString kRestartText =
        QStringLiteral("Installed — restart your computer to finish enabling the camera.");
    static inline const QString kNotReachableText =
        QStringLiteral("camera extension not reachable — is it installed and approved?");

    // notInstalled, no picture, delay on, not in use, default providers; then looks for the virtual camera.
    explicit CameraSyncController(QObject* parent = nullptr);
    ~CameraSyncController() override;

    Status status() const { return status_; }
    // The text of a failed status; empty otherwise.
    QString failureText() const { return failureText_; }
    // A failure that asks the user to type a command: the command alone, to show whole and copy. Empty otherwise.
    QString failureCommand() const { return failureCommand_; }
    // The failure's text for a screen that shows failureCommand() on a line of its own below it ("… Run this in a
    // terminal, then press Retry:"); the failure's text itself otherwise.
    QString failureBrief() const { return failureBrief_.isEmpty() ? failureText_ : failureBrief_; }
    // Whether the administrator's prompt of the set-up is open now.
    bool setUpRunning() const { return setupRunning_; }
    // Whether Set Up brings an administrator's password prompt here (the module is there, pkexec is, and the helper
    // is root's alone), as last looked: at start, and at each Set Up and Retry.
    bool setUpPrompts() const { return setupPrompts_; }
    // "notInstalled", ..., "failed: <text>": the status file's words.
    QString statusText() const;
    // The latest 320 x 180 picture of what the virtual camera shows; null while no capture runs.
    QImage previewImage() const { return previewImage_; }
    bool delayEnabled() const { return delayEnabled_; }
    // Takes effect at the running pipeline's next tick.
    void setDelayEnabled(bool on);
    bool cameraInUse() const { return cameraInUse_; }

    // The providers may be set on the main thread while the capture queue reads them; each read copies the callback
    // under a lock and calls it outside. Defaults: delay 0, no badge text, badge not live.
    void setDelayProvider(DelayProvider provider);
    void setWatermarkText(TextProvider provider);
    void setWatermarkLive(FlagProvider provider);
    int delayMs() const;
    std::optional<QString> watermarkText() const;
    bool watermarkLive() const;

    // Writes the diagnostics, queues `installed` when the device is already there, and submits a request. Returns
    // at once.
    void activate();
    // A new request: status awaitingApproval at once, and a watchdog that fails it when nothing answers in time.
    Q_INVOKABLE void submitActivationRequest();
    // Queues `installed` when the device is present and the status is notInstalled or awaitingApproval, or a failure
    // that only said the device was missing. An extension that stopped answering while installed fails the status.
    void refreshInstallState();
    // The card's button and the guide's: asks the system, through one administrator prompt, to set up the camera's
    // video device; the outcome arrives as a status. Only ever at the user's click.
    Q_INVOKABLE void setUpVideoDevice();
    // "Retry": a new request, and the device set up as well while there is none.
    Q_INVOKABLE void retry();
    // The text of a failed set-up that pkexec could not do (the prompt dismissed, the helper failed): what to type
    // instead.
    static QString setupNotDoneText();
    // The text when the set-up cannot prompt on this road: the system has no pkexec, or the helper is not root's
    // alone. `opening` goes before it ("No camera device yet. ").
    static QString setupByHandText(CameraSetupRoad road, const QString& opening = {});
    // Follows the in-use marker, and starts or stops the capture while the camera is installed.
    void refresh(bool force);

    // Whether `installed` needs the extension's video device (true), or the extension answering is enough: for the
    // extension's end-to-end tests on a machine without the v4l2loopback module. Process-wide.
    static void setVideoDeviceRequired(bool required);

    // How long a request may go unanswered before the watchdog fails it (8 s; tests shorten it).
    void setActivationWatchdogInterval(std::chrono::milliseconds interval) { watchdogInterval_ = interval; }

    // The system-extension service's delegate calls (main thread).
    ReplacementAction actionForReplacingExtension(const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override;
    void requestNeedsUserApproval() override;
    void requestDidFinish(int result) override;
    void requestDidFail(const ActivationError& error) override;

signals:
    void statusChanged();
    void previewImageChanged();
    void delayEnabledChanged();
    void cameraInUseChanged();
    // After any of the above.
    void changed();

private:
    // Each read copies the callback under the lock and calls it outside.
    struct Providers {
        std::mutex mutex;
        DelayProvider delay;
        TextProvider text;
        FlagProvider live;
        int delayMs();
        std::optional<QString> watermarkText();
        bool watermarkLive();
    };
    struct SinkAddress {
        uint32_t device;
        uint32_t stream;
    };

    bool deviceFound();
    void setupFinished(PrivilegedOutcome outcome);
    void lookAtSetupRoad();
    // A failure that says only that the device is missing, in this system's words (the watchdog's, a device gone).
    void failForNoDevice();
    // The same, asking the user to type the set-up command after `reason`.
    void failForMissingDeviceByHand(const QString& reason);
    // A failure that says only that the device is missing: the device's arrival clears it.
    void failForMissingDevice(const QString& text);
    std::optional<SinkAddress> findVirtualCameraSinkStream();
    void activationWatchdog();
    void startCapture();
    void stopCapture();
    void captureEnded(uint64_t generation, const QString& text);
    void setStatus(Status status, const QString& failureText = {}, const QString& command = {},
                   const QString& brief = {});
    void setStatusLater(Status status, const QString& failureText = {});
    void setPreviewImage(const QImage& image);
    void writeStatusFile() const;
    void writeDiagnostics() const;

    Status status_ = Status::notInstalled;
    QString failureText_;
    QString failureCommand_;
    QString failureBrief_;
    bool missingDeviceFailure_ = false;
    bool setupRunning_ = false;  // the administrator prompt is open: the watchdog waits for it
    bool setupPrompts_ = false;
    CameraSetupRoad setupRoad_ = CameraSetupRoad::helperNotSafe;
    bool moduleAvailable_ = false;
    QImage previewImage_;
    bool delayEnabled_ = true;
    bool cameraInUse_ = false;
    std::chrono::milliseconds watchdogInterval_{8000};

    // Shared with the pipeline's closures, which hold it weakly: they read it on the capture queue.
    std::shared_ptr<Providers> providers_ = std::make_shared<Providers>();
    std::unique_ptr<camera::CameraBusClient> bus_;  // the lookups' connection
    std::unique_ptr<CaptureDelayPipeline> capture_;
    uint64_t captureGeneration_ = 0;  // a late end report of a pipeline already dropped changes nothing
};

}  // namespace vantorelle
