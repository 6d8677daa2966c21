#pragma once

// The application side of the lip-sync camera: whether the virtual camera is there, whether a call app watches it,
// and the three providers through which the engine hands the picture delay and the badge to the capture pipeline.
//
//     CameraSyncController camera;                        // main thread
//     camera.setDelayProvider([] { return 530; });        // read from the capture queue for every frame
//     camera.activate();                                  // once, at start-up
//     camera.refreshInstallState();                       // every poll tick
//     camera.refresh(/*force=*/demoMode);
//
// No virtual camera device and no capture pipeline exist in this build yet: lookups find no device, so the status
// stays notInstalled and refresh() never starts a capture. The providers and the observable surface are complete.

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <mutex>
#include <optional>

namespace vantorelle {

class CameraSyncController : public QObject {
    Q_OBJECT
    Q_PROPERTY(Status status READ status NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QVariant previewImage READ previewImage NOTIFY changed)
    Q_PROPERTY(bool delayEnabled READ delayEnabled WRITE setDelayEnabled NOTIFY changed)
    Q_PROPERTY(bool cameraInUse READ cameraInUse NOTIFY changed)

public:
    enum class Status { notInstalled, awaitingApproval, installed, syncing, failed };
    Q_ENUM(Status)

    using DelayProvider = std::function<int()>;
    using TextProvider = std::function<std::optional<QString>()>;
    using FlagProvider = std::function<bool()>;

    // notInstalled, no picture, delay on, not in use, default providers; then looks for the virtual camera.
    explicit CameraSyncController(QObject* parent = nullptr);

    Status status() const { return status_; }
    // The text of a failed status; empty otherwise.
    QString failureText() const { return failureText_; }
    // The latest camera picture for the screens; none until a capture runs.
    QVariant previewImage() const { return previewImage_; }
    bool delayEnabled() const { return delayEnabled_; }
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

    // Asks for the virtual camera; called once at start-up. Never fails.
    void activate();
    // Marks the camera installed once its device is present (a failed status stays). Never fails.
    void refreshInstallState();
    // Follows the in-use marker, and starts or stops the capture while the camera is installed. Never fails.
    void refresh(bool force);

signals:
    void changed();

private:
    // Whether the virtual camera device is present; there is none in this build.
    static bool virtualCameraPresent() { return false; }
    // Whether a call app reads the virtual camera; never without the device.
    static bool cameraInUseMarkerPresent() { return false; }
    void setStatus(Status status, const QString& failureText = {});

    Status status_ = Status::notInstalled;
    QString failureText_;
    QVariant previewImage_;
    bool delayEnabled_ = true;
    bool cameraInUse_ = false;

    mutable std::mutex providersMutex_;
    DelayProvider delayProvider_;
    TextProvider watermarkText_;
    FlagProvider watermarkLive_;
};

}  // namespace vantorelle
