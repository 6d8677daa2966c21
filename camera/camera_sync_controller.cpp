#include "camera/camera_sync_controller.h"

#include <QDateTime>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "camera/capture_delay_pipeline.h"
#include "platform/base/app_folder.h"
#include "platform/base/atomic_file.h"
#include "platform/base/main_queue.h"
#include "platform/base/product_error.h"
#include "platform/base/system_log.h"
#include "platform/camera/camera_bus_client.h"
#include "platform/camera/camera_contract.h"

namespace vantorelle {

namespace {

constexpr const char* kLogPrefix = "[Vantorelle] ";

// A list of texts the way the diagnostics write it: ["a", "b"], quotes and backslashes escaped.
std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += '"';
        for (char c : names[i]) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "]";
}

// The texts that give the set-up command to type, after a sentence that says why: the whole text for the status
// file and the log, and the brief one for a screen that shows the command on a line of its own.
QString typedSetupText(const QString& reason) {
    return reason + QStringLiteral(" To set it up yourself, run in a terminal: ") + cameraDeviceSetupTerminalCommand() +
           QStringLiteral(" — then press Retry.");
}

QString typedSetupBrief(const QString& reason) {
    return reason + QStringLiteral(" Run this in a terminal, then press Retry:");
}

const QString kSetupNotDoneReason = QStringLiteral("The camera device was not set up.");

QString byHandReason(CameraSetupRoad road) {
    if (road == CameraSetupRoad::noPkexec)
        return QStringLiteral("This system has no pkexec to ask for an administrator's password.");
    return QStringLiteral("This copy of Vantorelle is not installed for the system, so it asks for no password.");
}

}  // namespace

CameraSyncController::CameraSyncController(QObject* parent)
    : QObject(parent), bus_(std::make_unique<camera::CameraBusClient>(camera::cameraBusSocketPath())) {
    lookAtSetupRoad();
    refreshInstallState();
}

void CameraSyncController::lookAtSetupRoad() {
    moduleAvailable_ = videoLoopbackModuleAvailable();
    setupRoad_ = cameraDeviceSetupRoad();
    const bool prompts = moduleAvailable_ && setupRoad_ == CameraSetupRoad::prompt;
    if (prompts == setupPrompts_) return;
    setupPrompts_ = prompts;
    emit statusChanged();
    emit changed();
}

CameraSyncController::~CameraSyncController() {
    // The pipeline's closures read the providers through a weak hold; stopping first means no tick is running.
    if (capture_) capture_->stop();
    capture_.reset();
}

QString CameraSyncController::statusText() const {
    switch (status_) {
        case Status::notInstalled:
            return QStringLiteral("notInstalled");
        case Status::awaitingApproval:
            return QStringLiteral("awaitingApproval");
        case Status::installed:
            return QStringLiteral("installed");
        case Status::syncing:
            return QStringLiteral("syncing");
        case Status::failed:
            return QStringLiteral("failed: ") + failureText_;
    }
    return {};
}

// ---- providers ----

void CameraSyncController::setDelayProvider(DelayProvider provider) {
    std::lock_guard lock(providers_->mutex);
    providers_->delay = std::move(provider);
}

void CameraSyncController::setWatermarkText(TextProvider provider) {
    std::lock_guard lock(providers_->mutex);
    providers_->text = std::move(provider);
}

void CameraSyncController::setWatermarkLive(FlagProvider provider) {
    std::lock_guard lock(providers_->mutex);
    providers_->live = std::move(provider);
}

int CameraSyncController::Providers::delayMs() {
    DelayProvider provider;
    {
        std::lock_guard lock(mutex);
        provider = delay;
    }
    return provider ? provider() : 0;
}

std::optional<QString> CameraSyncController::Providers::watermarkText() {
    TextProvider provider;
    {
        std::lock_guard lock(mutex);
        provider = text;
    }
    return provider ? provider() : std::nullopt;
}

bool CameraSyncController::Providers::watermarkLive() {
    FlagProvider provider;
    {
        std::lock_guard lock(mutex);
        provider = live;
    }
    return provider ? provider() : false;
}

int CameraSyncController::delayMs() const {
    return providers_->delayMs();
}

std::optional<QString> CameraSyncController::watermarkText() const {
    return providers_->watermarkText();
}

bool CameraSyncController::watermarkLive() const {
    return providers_->watermarkLive();
}

// ---- activation and status ----

void CameraSyncController::activate() {
    writeDiagnostics();
    if (deviceFound()) setStatusLater(Status::installed);
    submitActivationRequest();
}

void CameraSyncController::submitActivationRequest() {
    systemLog(std::string(kLogPrefix) + "submitting activation request for " + std::string(camera::kExtensionID));
    ExtensionActivator::shared()->submit(
        {.identifier = std::string(camera::kExtensionID), .owner = this, .delegate = this});
    setStatus(Status::awaitingApproval);
    QTimer::singleShot(watchdogInterval_, this, &CameraSyncController::activationWatchdog);
}

void CameraSyncController::activationWatchdog() {
    if (status_ != Status::awaitingApproval || setupRunning_ || deviceFound()) return;
    systemLog(std::string(kLogPrefix) + "no delegate callback after 8s");
    failForNoDevice();
}

void CameraSyncController::failForMissingDevice(const QString& text) {
    setStatus(Status::failed, text);
    missingDeviceFailure_ = true;
}

void CameraSyncController::failForMissingDeviceByHand(const QString& reason) {
    setStatus(Status::failed, typedSetupText(reason), cameraDeviceSetupTerminalCommand(), typedSetupBrief(reason));
    missingDeviceFailure_ = true;
}

void CameraSyncController::failForNoDevice() {
    // Retry promises a password only where a prompt will come; elsewhere what to do is said at once.
    if (!moduleAvailable_) return failForMissingDevice(kModuleMissingText);
    if (setupRoad_ == CameraSetupRoad::prompt) return failForMissingDevice(kNoResponseText);
    failForMissingDeviceByHand(QStringLiteral("No camera device yet. ") + byHandReason(setupRoad_));
}

QString CameraSyncController::setupNotDoneText() {
    return typedSetupText(kSetupNotDoneReason);
}

QString CameraSyncController::setupByHandText(CameraSetupRoad road, const QString& opening) {
    return typedSetupText(opening + byHandReason(road));
}

void CameraSyncController::retry() {
    submitActivationRequest();
    if (!videoLoopbackDevicePresent()) setUpVideoDevice();
}

void CameraSyncController::setUpVideoDevice() {
    if (setupRunning_) return;
    lookAtSetupRoad();
    // No prompt when it could not help: without the module there is nothing for an administrator to load.
    if (!moduleAvailable_) {
        systemLog(std::string(kLogPrefix) + "no v4l2loopback module in this kernel");
        return failForMissingDevice(kModuleMissingText);
    }
    const std::optional<PrivilegedCommand> command = cameraDeviceSetupCommand();
    if (!command) {
        systemLog(std::string(kLogPrefix) + (setupRoad_ == CameraSetupRoad::noPkexec
                                                 ? "no pkexec on this system: the set-up is left to the user"
                                                 : "the set-up helper is not root's alone: the set-up is left to the "
                                                   "user"));
        return failForMissingDeviceByHand(byHandReason(setupRoad_));
    }
    systemLog(std::string(kLogPrefix) + "setting up the camera device: " + command->program.toStdString() + " " +
              command->arguments.join(QLatin1Char(' ')).toStdString());
    setupRunning_ = true;
    if (status_ != Status::installed && status_ != Status::syncing) setStatus(Status::awaitingApproval);
    emit statusChanged();
    emit changed();
    runPrivileged(*command, this, [this](PrivilegedOutcome outcome) { setupFinished(outcome); });
}

void CameraSyncController::setupFinished(PrivilegedOutcome outcome) {
    setupRunning_ = false;
    emit statusChanged();
    emit changed();
    systemLog(std::string(kLogPrefix) + "camera device set-up " +
              (outcome.started ? "ended with " + std::to_string(outcome.exitCode) : std::string("could not start")));
    if (outcome.started && outcome.exitCode == 0) {
        // The extension finds the new device within a second and says so; the next looks bring Ready. A new request
        // also starts the extension if it is not running, and gives the device the watchdog's time to appear.
        if (status_ != Status::installed && status_ != Status::syncing) submitActivationRequest();
        return;
    }
    if (outcome.started && outcome.exitCode == kSetupModuleMissing) return failForMissingDevice(kModuleMissingText);
    if (outcome.started && outcome.exitCode == kSetupModuleBusy) {
        return failForMissingDevice(QStringLiteral(
            "v4l2loopback is already loaded for another program. Unload it (sudo modprobe -r v4l2loopback), then "
            "press Retry."));
    }
    // pkexec went meanwhile, the prompt was dismissed, or the helper failed: the user can still do it by hand.
    if (!outcome.started) return failForMissingDeviceByHand(byHandReason(CameraSetupRoad::noPkexec));
    failForMissingDeviceByHand(kSetupNotDoneReason);
}

CameraSyncController::ReplacementAction CameraSyncController::actionForReplacingExtension(const ExtensionProperties&,
                                                                                          const ExtensionProperties&) {
    return ReplacementAction::replace;
}

void CameraSyncController::requestNeedsUserApproval() {
    setStatusLater(Status::awaitingApproval);
}

void CameraSyncController::requestDidFinish(int result) {
    systemLog(std::string(kLogPrefix) + "activation finished: " + std::to_string(result));
    // The extension runs; whether the camera is usable is for its device to say: the look below brings `installed`
    // when the extension writes to one, and the watchdog says what is missing when it does not.
    if (result == kWillCompleteAfterReboot) setStatusLater(Status::failed, kRestartText);
    refreshInstallState();
}

void CameraSyncController::requestDidFail(const ActivationError& error) {
    systemLog(std::string(kLogPrefix) + "activation failed: " + error.fullDescription());
    setStatusLater(Status::failed, QStringLiteral("[%1 %2] %3")
                                       .arg(QString::fromStdString(error.domain))
                                       .arg(error.code)
                                       .arg(QString::fromStdString(error.localizedDescription)));
}

void CameraSyncController::setStatus(Status status, const QString& failureText, const QString& command,
                                     const QString& brief) {
    const bool failed = status == Status::failed;
    const QString text = failed ? failureText : QString();
    missingDeviceFailure_ = false;
    const bool changedNow = status_ != status || failureText_ != text;
    status_ = status;
    failureText_ = text;
    failureCommand_ = failed ? command : QString();
    failureBrief_ = failed ? brief : QString();
    // Every assignment rewrites the file, a repeated one too: its time says when the status was last confirmed.
    writeStatusFile();
    if (!changedNow) return;
    emit statusChanged();
    emit changed();
}

void CameraSyncController::setStatusLater(Status status, const QString& failureText) {
    QMetaObject::invokeMethod(
        this, [this, status, failureText] { setStatus(status, failureText); }, Qt::QueuedConnection);
}

void CameraSyncController::writeStatusFile() const {
    // The platform's default date description: UTC, with its offset.
    const QString line = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                         QStringLiteral(" +0000 ") + statusText() + QLatin1Char('\n');
    writeFileAtomically(applicationFolder() / "camera_status.txt", line.toStdString(), kPrivateFileMode);
}

void CameraSyncController::writeDiagnostics() const {
    const std::filesystem::path bundle = ExtensionActivator::shared()->bundlePath();
    const std::filesystem::path folder = bundle / "SystemExtensions";
    std::vector<std::string> names;
    std::error_code ec;
    // No bundle, no folder: a bare "SystemExtensions" would be looked for wherever the program was started.
    for (std::filesystem::directory_iterator it(bundle.empty() ? std::filesystem::path() : folder, ec), end;
         !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) names.clear();
    std::sort(names.begin(), names.end());
    std::string text = "bundlePath: " + bundle.string() + "\n";
    text += "bundleID: " + std::string(kApplicationID) + "\n";
    text += "sysext dir: " + folder.string() + "\n";
    text += "items: " + quotedList(names) + "\n";
    for (const auto& name : names) {
        const auto info = readExtensionInfo(folder / name / "info.json");
        text += "  " + name + " -> id " + (info && info->id ? *info->id : std::string("nil")) + "\n";
    }
    writeFileAtomically(applicationFolder() / "camera_diag.txt", text, kPrivateFileMode);
}

// ---- discovery and capture ----

namespace {
std::atomic<bool> videoDeviceRequired{true};
}  // namespace

void CameraSyncController::setVideoDeviceRequired(bool required) {
    videoDeviceRequired = required;
}

bool CameraSyncController::deviceFound() {
    // Call apps see the camera only through the extension's video device: the extension answering is not enough,
    // it must also say that it writes to one.
    const auto camera = camera::findVirtualCamera(*bus_);
    if (!camera) return false;
    if (!videoDeviceRequired) return true;
    const auto answers = bus_->properties(camera->device, {std::string(camera::kPropertyDeviceVideoDevice)});
    const auto found = answers.find(camera::kPropertyDeviceVideoDevice);
    if (found == answers.end()) return false;
    const auto* path = std::get_if<std::string>(&found->second);
    return path && !path->empty();
}

std::optional<CameraSyncController::SinkAddress> CameraSyncController::findVirtualCameraSinkStream() {
    const auto camera = camera::findVirtualCamera(*bus_);
    // The sink is the second stream, never the first: a shorter list is not our camera.
    if (!camera || camera->streams.size() < 2) return std::nullopt;
    return SinkAddress{camera->device, camera->streams[1]};
}

void CameraSyncController::refreshInstallState() {
    const bool found = deviceFound();
    const bool reachable = found || bus_->connected();
    QMetaObject::invokeMethod(
        this,
        [this, found, reachable] {
            if (found && (status_ == Status::notInstalled || status_ == Status::awaitingApproval ||
                          (status_ == Status::failed && missingDeviceFailure_))) {
                setStatus(Status::installed);
            } else if (!found && status_ == Status::installed) {
                // A Ready that nothing stands behind any more: the extension went away, or its device did.
                if (reachable) {
                    systemLog(std::string(kLogPrefix) + "the camera device went away");
                    failForNoDevice();
                } else {
                    systemLog(std::string(kLogPrefix) + "the camera extension stopped answering");
                    setStatus(Status::failed, kNotReachableText);
                }
            }
        },
        Qt::QueuedConnection);
}

void CameraSyncController::refresh(bool force) {
    std::error_code ec;
    const bool present = std::filesystem::exists(camera::clientActiveMarkerPath(), ec);
    if (present != cameraInUse_) {
        cameraInUse_ = present;
        emit cameraInUseChanged();
        emit changed();
    }
    if (status_ != Status::installed && status_ != Status::syncing) return;
    if (present || force) {
        if (!capture_) startCapture();
    } else if (capture_) {
        stopCapture();
    }
}

void CameraSyncController::startCapture() {
    if (capture_) return;
    const auto sink = findVirtualCameraSinkStream();
    if (!sink) return setStatus(Status::failed, kNotReachableText);
    auto pipeline = std::make_unique<CaptureDelayPipeline>(sink->device, sink->stream);
    const std::weak_ptr<Providers> weak = providers_;
    // The closures hold the providers weakly: once this object is gone they give the defaults.
    pipeline->setDelayProvider([weak] {
        const auto providers = weak.lock();
        return providers ? providers->delayMs() / 1000.0 : 0.0;
    });
    pipeline->setWatermarkText([weak] {
        const auto providers = weak.lock();
        return providers ? providers->watermarkText() : std::nullopt;
    });
    pipeline->setWatermarkLive([weak] {
        const auto providers = weak.lock();
        return providers && providers->watermarkLive();
    });
    pipeline->setDelayEnabled(delayEnabled_);
    const uint64_t generation = ++captureGeneration_;
    pipeline->setOnFrame(
        mainQueueCallback(this, [](CameraSyncController* self, QImage image) { self->setPreviewImage(image); }));
    pipeline->setOnEnd(mainQueueCallback(
        this, [generation](CameraSyncController* self, QString text) { self->captureEnded(generation, text); }));
    try {
        pipeline->start();
    } catch (const ProductError& error) {
        return setStatus(Status::failed, error.localizedDescription());
    }
    capture_ = std::move(pipeline);
    setStatus(Status::syncing);
}

void CameraSyncController::stopCapture() {
    if (capture_) {
        capture_->stop();
        capture_.reset();
    }
    setPreviewImage(QImage());
    refreshInstallState();
    if (status_ == Status::syncing) setStatus(Status::installed);
}

void CameraSyncController::captureEnded(uint64_t generation, const QString& text) {
    if (!capture_ || generation != captureGeneration_) return;
    // The camera or the extension went away: capture (and the camera light) stops rather than running into nothing.
    capture_->stop();
    capture_.reset();
    setPreviewImage(QImage());
    setStatus(Status::failed, text);
}

void CameraSyncController::setPreviewImage(const QImage& image) {
    // A preview that was queued before the capture stopped must not bring the picture back.
    if (!image.isNull() && !capture_) return;
    if (image.isNull() && previewImage_.isNull()) return;
    previewImage_ = image;
    emit previewImageChanged();
    emit changed();
}

void CameraSyncController::setDelayEnabled(bool on) {
    if (delayEnabled_ == on) return;
    delayEnabled_ = on;
    if (capture_) capture_->setDelayEnabled(on);
    emit delayEnabledChanged();
    emit changed();
}

}  // namespace vantorelle
