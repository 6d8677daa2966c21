/*
 * Carries a voice session from stopped through loading to live and back, while a poll keeps the
 * virtual microphone's status current. start() leads to loadEngine(), which builds the converter
 * on a pool thread; the result returns to the main thread, startAudio() wires up a service, and
 * its first chunk report makes the state live. Load results and audio reports arrive late, so they
 * carry a generation number and are dropped once it has moved on. The poll timer begins a second
 * path: lookups on the poll queue, then applyPoll(), which restarts audio that died and may call
 * start() for a listening app. The camera reads a locked copy of these values, so
 * refreshCameraSnapshot() has to follow a change to them.
 */
#include "audio/engine_controller.h"

#include <QThreadPool>
#include <array>
#include <charconv>
#include <exception>
#include <string>
#include <vector>

#include "audio/audio_service.h"
#include "audio/driver_installation.h"
#include "engine/ml_stage_error.h"
#include "engine/voice_fallback.h"
#include "platform/base/main_queue.h"
#include "platform/base/product_error.h"
#include "platform/sound_server/audio_devices.h"
#include "voices/voice_registry.h"

namespace vantorelle {

namespace {

// Used both to start the audio output and to look up which apps are listening; the two must agree,
// or the poll would watch another device than the one being fed.
const QString kOutputName = QStringLiteral("Vantorelle");

// A function-local static is built on first use, so the hook can be set from any point of start-up
// without depending on the order in which globals are initialised.
std::mutex& selfTestMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& selfTestHook() {
    static std::function<void()> hook;
    return hook;
}

// The practice side's check for its file and its start of the self-test.
void runListenerSelfTestIfPresent() {
    std::function<void()> hook;
    {
        // The hook is copied under the lock and called after it is released: a hook that itself
        // called setListenerSelfTest() would otherwise block forever on this non-recursive mutex.
        std::lock_guard lock(selfTestMutex());
        hook = selfTestHook();
    }
    if (hook) hook();
}

// "%.2f" as printf writes it: the nearest of the two-decimal numbers to the binary value, an exact tie to the even
// digit (0.125 is "0.12"). QString::number rounds ties away from zero instead ("0.13").
QString twoDecimals(double value) {
    // to_chars ignores the locale, so the separator is always a point, and it writes no
    // terminating zero, which is why the length is taken from r.ptr.
    std::array<char, 64> buffer{};
    const auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 2);
    return QString::fromLatin1(buffer.data(), static_cast<qsizetype>(r.ptr - buffer.data()));
}

// The user-facing description of an error from the sound server or the audio service.
QString localizedDescription(const std::exception& error) {
    if (const auto* product = dynamic_cast<const ProductError*>(&error)) return product->localizedDescription();
    return QString::fromStdString(error.what());
}

}  // namespace

// A refused call leaves last_ alone, so a steady stream of requests cannot push the next pass
// further away. With a pass at 0 s, a call at 1.0 s is still refused, one at 1.2 s passes, and the
// next must come after 2.2 s.
bool RecoveryGate::pass(Clock::time_point now) {
    if (last_ && now - *last_ <= std::chrono::seconds(1)) return false;
    last_ = now;
    return true;
}

// Has to run before the controller is constructed, since the constructor reads the hook once, at
// its end.
void EngineController::setListenerSelfTest(std::function<void()> selfTest) {
    std::lock_guard lock(selfTestMutex());
    selfTestHook() = std::move(selfTest);
}

EngineController::EngineController(ConverterFactory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory)) {
    driverInstalled_ = vantorelle::driverInstalled();
    // Unlike the poll, creation trusts the device alone: the first tick corrects it when the definition is missing.
    driverLoaded_ = vantorelle::driverLoaded();

    // Owned through the QObject parent, so the camera is deleted by the base class destructor,
    // after this class's own members are gone. That is why it is given no provider that reaches
    // into the controller itself.
    camera_ = new CameraSyncController(this);
    registry_ = &VoiceRegistry::shared();

    // Signal to signal: a change in the camera or the voice bank reaches the screens as this
    // object's own changed().
    connect(camera_, &CameraSyncController::changed, this, &EngineController::changed);
    connect(registry_, &VoiceRegistry::voicesChanged, this, &EngineController::changed);

    // The first tick comes a second after creation; until then the two driver flags read above are
    // what start() goes by.
    pollTimer_.setInterval(1000);
    connect(&pollTimer_, &QTimer::timeout, this, &EngineController::pollDevices);
    pollTimer_.start();

    // Filled before the providers are handed over, so the camera's first read already sees the
    // saved watermark setting and not the structure's default.
    refreshCameraSnapshot();
    // The providers hold a weak pointer to the snapshot and not `this`: they run on another
    // thread, where the controller could vanish in the middle of a call. A successful lock() keeps
    // the snapshot alive until the provider returns.
    const std::weak_ptr<CameraSnapshot> weak = cameraSnapshot_;
    camera_->setDelayProvider([weak] {
        const auto snapshot = weak.lock();
        if (!snapshot) return 0;
        std::lock_guard lock(snapshot->mutex);
        return snapshot->delayMs;
    });
    camera_->setWatermarkLive([weak] {
        const auto snapshot = weak.lock();
        if (!snapshot) return false;
        std::lock_guard lock(snapshot->mutex);
        return snapshot->live && snapshot->hasListeners;
    });
    // No text at all means the watermark is switched off. With it on, the live badge needs both a
    // live engine and a listening app; a live engine that nobody listens to still shows the idle
    // badge.
    camera_->setWatermarkText([weak]() -> std::optional<QString> {
        const auto snapshot = weak.lock();
        if (!snapshot) return std::nullopt;
        std::lock_guard lock(snapshot->mutex);
        if (!snapshot->showWatermark) return std::nullopt;
        return snapshot->live && snapshot->hasListeners ? kBadgeLive : kBadgeIdle;
    });
    // Comes after the three providers are set, so the camera does not begin work without them.
    camera_->activate();

    runListenerSelfTestIfPresent();
}

EngineController::~EngineController() {
    // The providers may still be called from the capture queue: from now on they give their defaults.
    cameraSnapshot_.reset();
    // Drop the camera's copies too, so nothing outlives the controller by accident.
    camera_->setDelayProvider({});
    camera_->setWatermarkLive({});
    camera_->setWatermarkText({});
    if (audio_) audio_->stop();
    // An installation or reload of the virtual microphone under way is finished, not cut off between its two modules:
    // a microphone left without its sink would stay in the server, unfed, after the program is gone.
    finishDriverActions();
}

QObject* EngineController::cameraObject() const {
    return camera_;
}

QObject* EngineController::registryObject() const {
    return registry_;
}

// The factor is computing time divided by audio time. With chunks of 0.5 s, a cushion of 0.25 s
// and a factor of 0.5, this gives 0.25 + 0.75 = 1.0 s, so 1000 ms.
int EngineController::latencyMilliseconds(double chunkSeconds, double cushionSeconds, double factor) {
    // One chunk must arrive before conversion starts, converting it takes factor times a chunk, and the output waits
    // behind the cushion of silence.
    const double seconds = chunkSeconds * factor + (cushionSeconds + chunkSeconds);
    return static_cast<int>(seconds * 1000.0);
}

QString EngineController::rtfLineFor(double factor, const QString& label) {
    return QStringLiteral("rtf ") + twoDecimals(factor) + QStringLiteral(" (") + label + QLatin1Char(')');
}

// Emits changed() itself, so a caller that sets its fields first and logs last needs no signal of
// its own. Messages bring their own line break.
void EngineController::appendLog(const QString& message) {
    log_.append(message);
    emit changed();
}

// The setting stores "no choice" as an empty string; the audio service is told the same with an
// empty optional.
std::optional<QString> EngineController::savedInput() const {
    const QString input = settings_.inputDevice();
    if (input.isEmpty()) return std::nullopt;
    return input;
}

// The snapshot is refreshed before the signal, so whoever reacts to changed() finds the camera's
// copy in step with the state.
void EngineController::setState(EngineState state) {
    if (state_ == state) return;
    state_ = state;
    refreshCameraSnapshot();
    emit changed();
}

void EngineController::refreshCameraSnapshot() {
    // The destructor drops the snapshot first, so a call that comes during teardown ends here.
    if (!cameraSnapshot_) return;
    std::lock_guard lock(cameraSnapshot_->mutex);
    // An unknown latency counts as no delay, so the picture is not held back before the first
    // chunk or after a stop.
    cameraSnapshot_->delayMs = latencyMs_.value_or(0);
    cameraSnapshot_->live = state_ == EngineState::live;
    cameraSnapshot_->hasListeners = !listeners_.isEmpty();
    cameraSnapshot_->showWatermark = settings_.showWatermark();
}

int EngineController::cameraDelayMs() const {
    return camera_->delayMs();
}

bool EngineController::cameraWatermarkLive() const {
    return camera_->watermarkLive();
}

std::optional<QString> EngineController::cameraWatermarkText() const {
    return camera_->watermarkText();
}

// ---- start, load, audio ----

void EngineController::start() {
    if (state_ != EngineState::stopped) return;
    // Goes by what the last poll saw and asks no server, so it cannot block the main thread. A
    // refusal leaves the state stopped and does not hold back auto-activation.
    if (!driverLoaded_) {
        lastError_ = driverInstalled_
                         ? QStringLiteral("The Vantorelle microphone isn't loaded — click its row below to load it.")
                         : QStringLiteral("Install the Vantorelle microphone first — click its row below.");
        emit changed();
        return;
    }
    // The last session's error, notice, log and figures go before loading begins; rtfLine_ in
    // particular outlives a stop and is cleared here.
    lastError_.reset();
    notice_.reset();
    log_.clearText();
    rtfLine_.clear();
    latencyMs_.reset();
    // A start lifts the hold left by an earlier stop or failure; if this one fails too, the
    // failure path sets it again.
    autoActivationHeld_ = false;
    refreshCameraSnapshot();
    emit changed();
    loadEngine();
}

void EngineController::loadEngine() {
    // Settings and the voice bank are read here, on the main thread, and passed to the worker by
    // value, so the worker touches no member of the controller.
    const EngineKind kind = engineKindFromText(settings_.kindRaw());
    const QString voice = settings_.voice();
    const bool freevc = kind == EngineKind::freevc;
    appendLog(QStringLiteral("loading native CPU engine (") +
              (freevc ? QStringLiteral("FreeVC") : QStringLiteral("kNN-VC")) + QStringLiteral(", voice ") + voice +
              QStringLiteral(")…\n"));
    const QString label = freevc ? QStringLiteral("native freevc") : QStringLiteral("native");

    setState(EngineState::loading);
    const std::optional<QString> input = savedInput();
    // Taken after the increment, so the number belongs to this load alone: stopEngine() or another
    // load moves the counter on and makes the result stale.
    const quint64 generation = ++loadGeneration_;

    std::vector<std::string> others;
    for (const QString& other : fallbackVoices(voice)) others.push_back(other.toStdString());

    // The controller may be destroyed while the load runs, so the job carries a QPointer, which
    // turns null then, and a copy of the factory.
    QPointer<EngineController> weak(this);
    QThreadPool::globalInstance()->start([weak, factory = factory_, kind, voice = voice.toStdString(),
                                          others = std::move(others), label, input, generation] {
        std::shared_ptr<VoiceConverter> converter;
        QString failure;
        std::string used = voice;
        try {
            converter = factory(kind);
            used = loadVoiceOrFallBack(*converter, voice, others);
        } catch (const MLStageError& error) {
            failure = QString::fromStdString(error.description());
        } catch (const std::exception& error) {
            failure = QString::fromStdString(error.what());
        } catch (...) {
            // Nothing may escape a pool thread: an uncaught exception there would end the program
            // instead of showing as a failed load.
            failure = QStringLiteral("unknown error");
        }
        // When the factory succeeded but the voice failed to load, converter still points to an
        // unusable object. Clearing it makes a null pointer the sign of failure that the main
        // thread tests.
        if (!failure.isEmpty()) converter.reset();
        runOnMain(weak, [converter = std::move(converter), failure, label, input, generation, voice,
                         used = QString::fromStdString(used)](EngineController* self) mutable {
            // A stop (or a newer start) since this load began abandoned it: it starts no audio and reports nothing.
            if (generation != self->loadGeneration_ || self->state_ != EngineState::loading) return;
            if (converter) {
                if (used != QString::fromStdString(voice))
                    self->adoptFallbackVoice(QString::fromStdString(voice), used);
                self->startAudio(std::move(converter), label, input);
            } else {
                self->reportLoadFailure(failure);
            }
        });
    });
}

// The service stays local until it has started, so a failed start leaves audio_ null and the
// service is destroyed on return. Success leaves the state at loading: it turns live in
// handleChunk(), once converted audio has really come out.
void EngineController::startAudio(std::shared_ptr<VoiceConverter> converter, const QString& label,
                                  const std::optional<QString>& input) {
    auto service = std::make_unique<AudioService>(converter);
    // Moved on before the callbacks are made, because they capture the new value.
    const quint64 generation = ++audioGeneration_;
    const double chunkSeconds = converter->chunkSeconds();
    const double cushionSeconds = converter->cushionSeconds();

    auto onChunk = mainQueueCallback(
        this, [generation, chunkSeconds, cushionSeconds, label](EngineController* self, double factor) {
            self->handleChunk(generation, factor, chunkSeconds, cushionSeconds, label);
        });
    // 0.2 s of computing for 0.5 s of audio gives a factor of 0.4. A report without audio is
    // skipped, as it would divide by zero.
    service->setOnChunk([onChunk](double computeSeconds, double audioSeconds) {
        if (audioSeconds > 0) onChunk(computeSeconds / audioSeconds);
    });
    auto onLevel = mainQueueCallback(this, [generation](EngineController* self, float level) {
        // The null test matters besides the generation: a failed start does not move the
        // generation on, so a level queued during it still matches although no service was kept.
        if (generation != self->audioGeneration_ || !self->audio_) return;
        // Levels keep arriving while audio runs; an unchanged one is dropped here so that the
        // screens are not told to read everything again.
        if (self->inputLevel_ == level) return;
        self->inputLevel_ = level;
        emit self->changed();
    });
    service->setOnLevel([onLevel](float level) { onLevel(level); });
    // Set before start(), so the first chunk already follows the setting.
    service->setElGate(settings_.elGateEnabled());

    try {
        service->start(kOutputName, input);
    } catch (const std::exception& error) {
        const QString description = localizedDescription(error);
        appendLog(QStringLiteral("audio start failed: ") + description + QLatin1Char('\n'));
        lastError_ = QStringLiteral("Couldn't start audio: ") + description;
        // A start that fails would fail again at every tick while a call app listens.
        autoActivationHeld_ = true;
        setState(EngineState::stopped);
        emit changed();
        return;
    }

    // The live demo may have been asked for while no service existed; setMonitoring() then just
    // records the wish, and it is carried out here. A monitor that fails to start does not stop
    // the conversion, and demoMode_ stays set, so startMonitorQuietly() tries again after the next
    // restart.
    if (demoMode_) {
        service->setMonitorOn(true);
        try {
            service->startMonitor();
        } catch (const std::exception&) {
            service->setMonitorOn(false);
        }
    }
    // restartAudio() keeps the same service and generation, so this callback stays valid across
    // restarts and goes stale when the service is dropped.
    auto onChange = mainQueueCallback(this, [generation](EngineController* self) {
        if (generation != self->audioGeneration_) return;
        self->restartAudio(QStringLiteral("audio device changed"));
    });
    service->setOnConfigurationChange([onChange] { onChange(); });
    auto onMonitorStopped = mainQueueCallback(this, [generation](EngineController* self, const QString& reason) {
        if (generation != self->audioGeneration_ || !self->audio_) return;
        self->endLiveDemo(reason);
    });
    service->setOnMonitorStopped([onMonitorStopped](const QString& reason) { onMonitorStopped(reason); });

    // Reports made during start() wait in the main queue until this function returns, so they find
    // audio_ already set.
    audio_ = std::move(service);
    lastError_.reset();
    notice_ = audio_->inputFallbackNote();
    QString line = label + QStringLiteral(" engine running -> Vantorelle Microphone");
    if (const auto name = audio_->resolvedInputName()) line += QStringLiteral(" (input: ") + *name + QLatin1Char(')');
    appendLog(line + QLatin1Char('\n'));
}

void EngineController::handleChunk(quint64 audioGeneration, double factor, double chunkSeconds, double cushionSeconds,
                                   const QString& label) {
    // Reports of a service that was dropped since must not bring figures back after a stop.
    if (audioGeneration != audioGeneration_ || !audio_) return;
    rtfLine_ = rtfLineFor(factor, label);
    latencyMs_ = latencyMilliseconds(chunkSeconds, cushionSeconds, factor);
    // Needed even when the state stays the same: the latency moves with the measured factor, and
    // setState() refreshes the snapshot only on a change of state.
    refreshCameraSnapshot();
    // True for the first chunk after a load. An audio restart leaves the state live, so later
    // chunks just update the figures.
    if (state_ == EngineState::loading) {
        setState(EngineState::live);
        appendLog(QStringLiteral("first audio chunk (rtf ") + twoDecimals(factor) + QStringLiteral(")\n"));
    }
    emit changed();
}

void EngineController::reportLoadFailure(const QString& text) {
    appendLog(QStringLiteral("engine load failed: ") + text + QLatin1Char('\n'));
    lastError_ = QStringLiteral("Couldn't load the voice engine: ") + text;
    // A voice that fails to load would be retried at every tick while a call app listens, each try wiping the error.
    autoActivationHeld_ = true;
    setState(EngineState::stopped);
    emit changed();
}

// ---- stop, monitor, input ----

void EngineController::stop() {
    // Set even when the engine is already stopped. Without it, the next tick would see an app
    // listening and a stopped engine, and start it again within about a second.
    autoActivationHeld_ = true;
    stopEngine();
}

void EngineController::stopEngine() {
    demoMode_ = false;
    // A load still under way is abandoned: its result starts nothing.
    ++loadGeneration_;
    // During a load there is no service yet, and moving the load generation on is all it takes.
    // With one, the monitor is switched off first, then the audio is stopped, and only then is the
    // service destroyed.
    if (audio_) {
        audio_->setMonitorOn(false);
        audio_->setMonitor(false);
        audio_->stop();
        audio_.reset();
        // Makes reports of the dropped service that are still queued stale, so they cannot be
        // taken for those of a later one.
        ++audioGeneration_;
        const QString kind =
            settings_.kindRaw() == QLatin1String("freevc") ? QStringLiteral("freevc") : QStringLiteral("native");
        appendLog(kind + QStringLiteral(" engine stopped\n"));
    }
    // Written directly and not through setState(), which would return early when already stopped;
    // the level, latency and demo flag cleared here must reach the camera and the screens in that
    // case too. lastError_ is left alone, so callers can set it beforehand.
    state_ = EngineState::stopped;
    inputLevel_ = 0;
    latencyMs_.reset();
    refreshCameraSnapshot();
    emit changed();
}

void EngineController::installMicrophone() {
    const auto problem = installDriver();
    if (!problem) return;
    lastError_ = QString::fromStdString(*problem);
    // Kept beside lastError_ so that applyPoll() can later tell whether the error on show is still
    // this one and may be cleared.
    installProblem_ = lastError_;
    appendLog(*lastError_ + QLatin1Char('\n'));  // also tells the screens
}

// Needs a non-null audio_, which the calling callback has checked. Conversion goes on; just the
// local playback ends, and the closing appendLog() tells the screens.
void EngineController::endLiveDemo(const QString& reason) {
    // The live demo's sound moved onto the virtual microphone: call apps would hear the voice twice.
    demoMode_ = false;
    audio_->setMonitorOn(false);
    audio_->setMonitor(false);
    notice_ = reason;
    appendLog(QStringLiteral("live demo stopped: ") + reason + QLatin1Char('\n'));
}

// For use after the service was stopped and started again. A failure is swallowed because the
// virtual microphone is fed all the same, and demoMode_ is kept for the next attempt.
void EngineController::startMonitorQuietly() {
    if (!demoMode_ || !audio_) return;
    audio_->setMonitorOn(true);
    try {
        audio_->startMonitor();
    } catch (const std::exception&) {
        audio_->setMonitorOn(false);
    }
}

void EngineController::setMonitoring(bool on) {
    // Without a service the wish is merely stored, and startAudio() acts on it later.
    if (audio_) {
        const std::optional<QString> problem = audio_->setMonitor(on);
        // Only a failure to switch on counts: the demo is then marked off. A problem while
        // switching off is ignored and demoMode_ still becomes false.
        if (problem && on) {
            demoMode_ = false;
            appendLog(*problem + QLatin1Char('\n'));  // also tells the screens
            return;
        }
    }
    demoMode_ = on;
    emit changed();
}

void EngineController::switchInput(const QString& name) {
    settings_.setValue(SettingsKey::inputDevice, name);
    emit changed();
    // Unless audio is live, saving the name is all that happens; a later start reads it from the
    // settings.
    if (state_ != EngineState::live || !audio_) return;

    appendLog(QStringLiteral("input changed to ") + name + QStringLiteral(" — restarting audio\n"));
    // The same service is stopped and started with the new input, so the loaded converter is
    // reused and the generation captured by the callbacks still holds.
    audio_->stop();
    try {
        audio_->start(kOutputName, name);
    } catch (const std::exception& error) {
        const QString description = localizedDescription(error);
        appendLog(QStringLiteral("input switch failed: ") + description + QLatin1Char('\n'));
        lastError_ = QStringLiteral("Couldn't switch to ") + name + QStringLiteral(": ") + description;
        stopEngine();
        // stopEngine() has destroyed the service, so going on would use a null audio_.
        return;
    }
    startMonitorQuietly();
    QString text = QStringLiteral("Now listening on ") + audio_->resolvedInputName().value_or(name);
    if (const auto note = audio_->inputFallbackNote()) text += QStringLiteral(" — ") + *note;
    notice_ = text;
    emit changed();
}

// ---- settings ----

void EngineController::setSkipDemoWarning(bool on) {
    settings_.setValue(SettingsKey::skipDemoWarning, on);
    emit changed();
}

void EngineController::setShowWatermark(bool on) {
    settings_.setValue(SettingsKey::showWatermark, on);
    // Refreshed at once, so the camera's badge does not wait for the next poll tick.
    refreshCameraSnapshot();
    emit changed();
}

void EngineController::setContributeRecordings(bool on) {
    settings_.setValue(SettingsKey::contributeRecordings, on);
    emit changed();
}

void EngineController::setAutoActivate(bool on) {
    settings_.setValue(SettingsKey::autoActivate, on);
    emit changed();
}

void EngineController::setElGateEnabled(bool on) {
    settings_.setValue(SettingsKey::elGateEnabled, on);
    if (audio_) audio_->setElGate(on);
    emit changed();
}

// Read when an engine is loaded; one already running keeps its kind until the next start.
void EngineController::setKindRaw(const QString& kind) {
    settings_.setValue(SettingsKey::engineKind, kind);
    emit changed();
}

void EngineController::setVoice(const QString& voice) {
    settings_.setValue(SettingsKey::activeVoice, voice);
    emit changed();
}

std::optional<QString> EngineController::voiceName() const {
    return VoiceRegistry::nameOf(voice(), registry_->voices());
}

QStringList EngineController::fallbackVoices(const QString& voice) const {
    // The voice bank's order: the rule the removal of the active voice follows too.
    QStringList others;
    // With a bank of a, b, c and the voice b, the result is a, c. A voice the bank does not list
    // gives the whole bank.
    for (const Voice& v : registry_->voices())
        if (v.id != voice) others.append(v.id);
    return others;
}

void EngineController::adoptFallbackVoice(const QString& wanted, const QString& used) {
    if (wanted == used) return;
    // The picker shows what the engine speaks as, and the next start begins there.
    appendLog(QStringLiteral("voice ") + wanted + QStringLiteral(" has no files here — using voice ") + used +
              QLatin1Char('\n'));
    setVoice(used);
}

// Saves the name and leaves running audio alone, unlike switchInput(), which also restarts it.
void EngineController::setInputDevice(const QString& name) {
    settings_.setValue(SettingsKey::inputDevice, name);
    emit changed();
}

// ---- poll and recovery ----

void EngineController::pollDevices() {
    // Both flags are touched on the main thread only and need no lock. Ticks that arrive during a
    // slow lookup fold into one: if four come while it waits for the server, a single further poll
    // follows.
    if (pollRunning_) {
        pollAgain_ = true;
        return;
    }
    pollRunning_ = true;
    pollQueue_.async([weak = QPointer<EngineController>(this)] {
        const bool running = AudioDevices::shared().reachable();
        const QStringList listeners = AudioService::listeningApps(kOutputName);
        // At launch and after the server came back: PulseAudio lost the microphone with its restart.
        restoreVirtualMicrophone();
        // Asked after the restore, so a microphone brought back in this tick is already reported
        // by it.
        const bool installed = vantorelle::driverInstalled();
        // Without an installed definition the microphone counts as not loaded, even if the device
        // is there.
        const bool loaded = installed && vantorelle::driverLoaded();
        runOnMain(weak, [listeners, installed, loaded, running](EngineController* self) {
            self->pollRunning_ = false;
            self->applyPoll(listeners, installed, loaded, running);
            if (self->pollAgain_) {
                self->pollAgain_ = false;
                self->pollDevices();
            }
        });
    });
}

// Differences are collected and announced with one changed() at most, so a tick in which nothing
// moved does not make the screens redraw.
void EngineController::applyPoll(const QStringList& listeners, bool installed, bool loaded, bool serverRunning) {
    bool changedAny = false;
    if (serverRunning != soundServerRunning_) {
        soundServerRunning_ = serverRunning;
        changedAny = true;
    }
    if (listeners != listeners_) {
        listeners_ = listeners;
        changedAny = true;
    }
    if (installed != driverInstalled_) {
        driverInstalled_ = installed;
        changedAny = true;
    }
    // Why an install did nothing stops mattering once the microphone is installed after all.
    if (installed && installProblem_) {
        // Another error may have replaced the installation message since; that one stays on show.
        if (lastError_ == installProblem_) lastError_.reset();
        installProblem_.reset();
        changedAny = true;
    }
    if (loaded != driverLoaded_) {
        driverLoaded_ = loaded;
        changedAny = true;
    }
    const bool outdated = installed && driverNeedsUpdate();
    if (outdated != driverOutdated_) {
        driverOutdated_ = outdated;
        changedAny = true;
    }
    // The setting may have been changed by a screen through its key since the last tick.
    refreshCameraSnapshot();
    if (changedAny) emit changed();

    // Either side having stopped is enough. A restart refused by the recovery gate is simply asked
    // for again at a later tick, as the state is still live.
    if (state_ == EngineState::live && audio_ && (!audio_->inEngineRunning() || !audio_->outEngineRunning())) {
        restartAudio(QStringLiteral("audio engine stopped"));
    }

    // Once nobody listens, the next call app may start the engine again.
    if (listeners.isEmpty()) autoActivationHeld_ = false;
    // loaded was copied into driverLoaded_ above, so start() passes its own microphone check. When
    // the restart just above failed, the state is stopped by now and this same tick may begin a
    // fresh load.
    if (settings_.autoActivate() && !listeners.isEmpty() && state_ == EngineState::stopped && loaded &&
        !autoActivationHeld_) {
        start();
    }

    camera_->refreshInstallState();
    camera_->refresh(demoMode_);
}

void EngineController::restartAudio(const QString& reason) {
    // Tested before the gate, so a request that could do nothing does not use up the one pass per
    // second.
    if (state_ != EngineState::live || !audio_) return;
    if (!recoveryGate_.pass(RecoveryGate::Clock::now())) return;

    appendLog(reason + QStringLiteral(" — restarting audio\n"));
    const std::optional<QString> input = savedInput();
    audio_->stop();
    try {
        audio_->start(kOutputName, input);
    } catch (const std::exception& error) {
        const QString description = localizedDescription(error);
        appendLog(QStringLiteral("audio restart failed: ") + description + QLatin1Char('\n'));
        lastError_ = QStringLiteral("Audio stopped after a device change and couldn't restart: ") + description;
        // The engine ended by itself, not by the user: auto-activation may start it anew.
        stopEngine();
        return;
    }
    // The service was started anew, so a live demo that was on needs its monitor started again.
    startMonitorQuietly();
    QString text = QStringLiteral("Audio restarted after a device change");
    if (const auto note = audio_->inputFallbackNote()) text += QStringLiteral(" — ") + *note;
    notice_ = text;
    emit changed();
}

}  // namespace vantorelle
