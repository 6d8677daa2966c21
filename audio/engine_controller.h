#pragma once

// The hub the screens drive: the engine's state and figures, the persisted settings, the engine log, the status of
// the virtual microphone, the lip-sync camera, the once-a-second poll and the restart after device changes.
//
//     EngineController& engine = ...;          // one for the process, made on the main thread
//     engine.start();                          // Activate: stopped -> loading; live on the first converted chunk
//     engine.stop();                           // Deactivate: safe in any state
//
// Everything here belongs to the main thread. The converter is built and loaded on a background thread and handed
// back through the main queue; the audio service's callbacks only queue their numbers onto the main queue too.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/converter_factory.h"
#include "audio/engine_log.h"
#include "camera/camera_sync_controller.h"
#include "platform/base/serial_queue.h"
#include "platform/base/settings.h"

namespace vantorelle {

class AudioService;
class VoiceRegistry;

// The engine's lifecycle.
enum class EngineState { stopped, loading, live };

// Lets an audio restart through at most once a second. It reads the monotonic clock only: a wall clock set back
// would otherwise hold every restart until it caught up again.
class RecoveryGate {
public:
    using Clock = std::chrono::steady_clock;
    // True, and remembers `now`, when more than one second has passed since the last time it let one through (or
    // never did).
    bool pass(Clock::time_point now);

private:
    std::optional<Clock::time_point> last_;
};

class EngineController : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ stateForScreens NOTIFY changed)
    Q_PROPERTY(QString log READ log NOTIFY changed)
    Q_PROPERTY(QString rtfLine READ rtfLine NOTIFY changed)
    Q_PROPERTY(QVariant latencyMs READ latencyMsForScreens NOTIFY changed)
    Q_PROPERTY(float inputLevel READ inputLevel NOTIFY changed)
    Q_PROPERTY(QStringList listeners READ listeners NOTIFY changed)
    Q_PROPERTY(bool driverInstalled READ driverInstalled NOTIFY changed)
    Q_PROPERTY(bool driverLoaded READ driverLoaded NOTIFY changed)
    Q_PROPERTY(bool driverOutdated READ driverOutdated NOTIFY changed)
    Q_PROPERTY(QVariant lastError READ lastErrorForScreens NOTIFY changed)
    Q_PROPERTY(QVariant notice READ noticeForScreens NOTIFY changed)
    Q_PROPERTY(bool demoMode READ demoMode NOTIFY changed)
    Q_PROPERTY(QObject* camera READ cameraObject CONSTANT)
    Q_PROPERTY(QObject* registry READ registryObject CONSTANT)
    Q_PROPERTY(bool skipDemoWarning READ skipDemoWarning WRITE setSkipDemoWarning NOTIFY changed)
    Q_PROPERTY(bool showWatermark READ showWatermark WRITE setShowWatermark NOTIFY changed)
    Q_PROPERTY(bool contributeRecordings READ contributeRecordings WRITE setContributeRecordings NOTIFY changed)
    Q_PROPERTY(bool autoActivate READ autoActivate WRITE setAutoActivate NOTIFY changed)
    Q_PROPERTY(bool elGateEnabled READ elGateEnabled WRITE setElGateEnabled NOTIFY changed)
    Q_PROPERTY(QString kindRaw READ kindRaw WRITE setKindRaw NOTIFY changed)
    Q_PROPERTY(QString voice READ voice WRITE setVoice NOTIFY changed)
    Q_PROPERTY(QString inputDevice READ inputDevice WRITE setInputDevice NOTIFY changed)

public:
    // The same cases as EngineState, for the screens.
    enum class State { stopped, loading, live };
    Q_ENUM(State)

    // Builds the unloaded converter of an engine kind; runs on a background thread and may throw.
    using ConverterFactory = std::function<std::unique_ptr<VoiceConverter>(EngineKind)>;

    // The badge texts on the camera picture.
    static inline const QString kBadgeLive = QStringLiteral("Vantorelle · voice augmented");
    static inline const QString kBadgeIdle = QStringLiteral("Vantorelle · voice not converted");

    // Reads the virtual microphone's state, creates the camera controller, starts the poll, hands the camera its
    // providers, activates the camera and runs the listener self-test when its file is present. Starts no audio.
    explicit EngineController(ConverterFactory factory = buildConverter, QObject* parent = nullptr);
    ~EngineController() override;

    // (chunkSeconds × factor + cushionSeconds + chunkSeconds) seconds in whole milliseconds, truncated.
    static int latencyMilliseconds(double chunkSeconds, double cushionSeconds, double factor);
    // "rtf 0.42 (native)": two decimals, whatever the user's locale.
    static QString rtfLineFor(double factor, const QString& label);

    // Activate; nothing unless stopped.
    Q_INVOKABLE void start();
    // Deactivate, by the user: safe in any state. Auto-activation then waits until no app listens.
    Q_INVOKABLE void stop();
    Q_INVOKABLE void setMonitoring(bool on);
    // Installs (or updates) the virtual microphone; when that cannot even begin, says why as the error.
    Q_INVOKABLE void installMicrophone();
    Q_INVOKABLE void switchInput(const QString& name);

    // One poll tick: the lookups on the poll's own thread (a sound server that does not answer holds them for their
    // time-out), then the apply step on the main thread. A tick while one is under way runs once that one is done.
    void pollDevices();
    void applyPoll(const QStringList& listeners, bool installed, bool loaded, bool serverRunning = true);
    // Restarts the running audio on the same converter, at most once a second; never fails outwardly.
    void restartAudio(const QString& reason);
    void appendLog(const QString& message);

    EngineState state() const { return state_; }
    const QString& log() const { return log_.text(); }
    const QString& rtfLine() const { return rtfLine_; }
    std::optional<int> latencyMs() const { return latencyMs_; }
    float inputLevel() const { return inputLevel_; }
    const QStringList& listeners() const { return listeners_; }
    bool driverInstalled() const { return driverInstalled_; }
    bool driverLoaded() const { return driverLoaded_; }
    bool driverOutdated() const { return driverOutdated_; }
    // Whether a sound server answered at the last poll.
    bool soundServerRunning() const { return soundServerRunning_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    const std::optional<QString>& notice() const { return notice_; }
    bool demoMode() const { return demoMode_; }
    CameraSyncController& camera() { return *camera_; }
    VoiceRegistry& registry() { return *registry_; }
    AudioService* audio() { return audio_.get(); }

    bool skipDemoWarning() const { return settings_.skipDemoWarning(); }
    bool showWatermark() const { return settings_.showWatermark(); }
    bool contributeRecordings() const { return settings_.contributeRecordings(); }
    bool autoActivate() const { return settings_.autoActivate(); }
    bool elGateEnabled() const { return settings_.elGateEnabled(); }
    QString kindRaw() const { return settings_.kindRaw(); }
    QString voice() const { return settings_.voice(); }
    QString inputDevice() const { return settings_.inputDevice(); }
    void setSkipDemoWarning(bool on);
    void setShowWatermark(bool on);
    void setContributeRecordings(bool on);
    void setAutoActivate(bool on);
    // Also copied into the running audio service at once.
    void setElGateEnabled(bool on);
    void setKindRaw(const QString& kind);
    void setVoice(const QString& voice);
    void setInputDevice(const QString& name);

    // The active voice's name in the voice bank (as the user gave it, or a preset's); none when the bank does not
    // list it.
    std::optional<QString> voiceName() const;
    // The voices a load falls back on when `voice` has no files here: every other voice of the bank, in its order.
    QStringList fallbackVoices(const QString& voice) const;
    // A load that wanted `wanted` loaded `used` instead: logs it once and makes `used` the active voice. Whoever
    // loads a converter (Activate, the practice take's playback) reports it here, so the two never disagree.
    void adoptFallbackVoice(const QString& wanted, const QString& used);

    // The camera's providers; any thread may call them.
    int cameraDelayMs() const;
    bool cameraWatermarkLive() const;
    std::optional<QString> cameraWatermarkText() const;

    // What creation runs last: the practice side's listener self-test check (runSelfTestIfPresent), which acts only
    // when selftest.wav is in the application folder. None until the shell installs it, before it makes the
    // controller: the audio library does not link the practice one.
    static void setListenerSelfTest(std::function<void()> selfTest);

signals:
    void changed();

private:
    // What the camera's capture queue reads: a copy the main thread refreshes whenever one of the values changes.
    struct CameraSnapshot {
        std::mutex mutex;
        int delayMs = 0;
        bool live = false;
        bool hasListeners = false;
        bool showWatermark = true;
    };

    State stateForScreens() const { return static_cast<State>(state_); }
    QVariant latencyMsForScreens() const { return latencyMs_ ? QVariant(*latencyMs_) : QVariant(); }
    QVariant lastErrorForScreens() const { return lastError_ ? QVariant(*lastError_) : QVariant(); }
    QVariant noticeForScreens() const { return notice_ ? QVariant(*notice_) : QVariant(); }
    QObject* cameraObject() const;
    QObject* registryObject() const;

    void loadEngine();
    void startAudio(std::shared_ptr<VoiceConverter> converter, const QString& label,
                    const std::optional<QString>& input);
    void reportLoadFailure(const QString& text);
    void handleChunk(quint64 audioGeneration, double factor, double chunkSeconds, double cushionSeconds,
                     const QString& label);
    // Stops without holding back auto-activation: the engine ended by itself (a failed restart or input switch).
    void stopEngine();
    void startMonitorQuietly();
    // Turns the live demo off for `reason`, shown as the notice and logged.
    void endLiveDemo(const QString& reason);
    void setState(EngineState state);
    void refreshCameraSnapshot();
    std::optional<QString> savedInput() const;

    ConverterFactory factory_;
    Settings settings_;
    EngineLog log_;
    EngineState state_ = EngineState::stopped;
    QString rtfLine_;
    std::optional<int> latencyMs_;
    float inputLevel_ = 0;
    QStringList listeners_;
    bool driverInstalled_ = false;
    bool driverLoaded_ = false;
    bool soundServerRunning_ = true;
    std::optional<QString> lastError_;
    std::optional<QString> notice_;
    std::optional<QString> installProblem_;  // what installMicrophone() last said, until the poll sees it installed
    bool driverOutdated_ = false;
    CameraSyncController* camera_ = nullptr;
    bool demoMode_ = false;
    VoiceRegistry* registry_ = nullptr;
    std::unique_ptr<AudioService> audio_;
    QTimer pollTimer_;
    bool pollRunning_ = false;
    bool pollAgain_ = false;
    RecoveryGate recoveryGate_;

    // Each start and each stop moves it on: a load that finishes for an older value was abandoned and starts nothing.
    quint64 loadGeneration_ = 0;
    // Each new audio service moves it on: chunk reports of a dropped service change nothing.
    quint64 audioGeneration_ = 0;
    // Set when the user stops the engine or a start fails; auto-activation waits until the listener list has been
    // empty once, so neither a Deactivate is undone nor a failing voice retried without end.
    bool autoActivationHeld_ = false;

    std::shared_ptr<CameraSnapshot> cameraSnapshot_ = std::make_shared<CameraSnapshot>();

    // Last: its destructor waits for a lookup still under way, which must not find the rest already gone.
    SerialQueue pollQueue_{"poll"};
};

}  // namespace vantorelle
