#include "camera/camera_sync_controller.h"

#include <QMetaObject>
#include <QPointer>

namespace vantorelle {

CameraSyncController::CameraSyncController(QObject* parent) : QObject(parent) {
    refreshInstallState();
}

void CameraSyncController::setDelayEnabled(bool on) {
    if (delayEnabled_ == on) return;
    delayEnabled_ = on;
    emit changed();
}

void CameraSyncController::setDelayProvider(DelayProvider provider) {
    std::lock_guard lock(providersMutex_);
    delayProvider_ = std::move(provider);
}

void CameraSyncController::setWatermarkText(TextProvider provider) {
    std::lock_guard lock(providersMutex_);
    watermarkText_ = std::move(provider);
}

void CameraSyncController::setWatermarkLive(FlagProvider provider) {
    std::lock_guard lock(providersMutex_);
    watermarkLive_ = std::move(provider);
}

int CameraSyncController::delayMs() const {
    DelayProvider provider;
    {
        std::lock_guard lock(providersMutex_);
        provider = delayProvider_;
    }
    return provider ? provider() : 0;
}

std::optional<QString> CameraSyncController::watermarkText() const {
    TextProvider provider;
    {
        std::lock_guard lock(providersMutex_);
        provider = watermarkText_;
    }
    return provider ? provider() : std::nullopt;
}

bool CameraSyncController::watermarkLive() const {
    FlagProvider provider;
    {
        std::lock_guard lock(providersMutex_);
        provider = watermarkLive_;
    }
    return provider ? provider() : false;
}

void CameraSyncController::activate() {
    // The device may already be there from an earlier run; the status follows on the main queue, as a system
    // answer would.
    if (virtualCameraPresent()) {
        QMetaObject::invokeMethod(
            this, [this] { setStatus(Status::installed); }, Qt::QueuedConnection);
    }
}

void CameraSyncController::refreshInstallState() {
    if (!virtualCameraPresent()) return;
    if (status_ == Status::notInstalled || status_ == Status::awaitingApproval) {
        QMetaObject::invokeMethod(
            this, [this] { setStatus(Status::installed); }, Qt::QueuedConnection);
    }
}

void CameraSyncController::refresh(bool force) {
    const bool inUse = cameraInUseMarkerPresent();
    if (inUse != cameraInUse_) {
        cameraInUse_ = inUse;
        emit changed();
    }
    // Without a capture pipeline nothing runs; a running status can only come from one.
    if (status_ != Status::installed && status_ != Status::syncing) return;
    (void)force;
}

void CameraSyncController::setStatus(Status status, const QString& failureText) {
    if (status_ == status && failureText_ == failureText) return;
    status_ = status;
    failureText_ = failureText;
    emit changed();
}

}  // namespace vantorelle
