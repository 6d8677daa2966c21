// The engine controller against the test sound server: the virtual microphone installed into a private
// configuration folder, the pipe microphone as input, parecord as the call app. Converters are the pass-through
// converter or fakes, built through the controller's converter seam.

#include "audio/engine_controller.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <numbers>

#include "audio/audio_service.h"
#include "audio/driver_installation.h"
#include "engine/knn_matcher.h"
#include "engine/ml_stage_error.h"
#include "engine/passthrough_converter.h"
#include "engine/resource_locations.h"
#include "engine/streaming_s2s_converter.h"
#include "engine/stub_stages.h"
#include "engine/voice_pool.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/scripted_extension_activator.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "voices/voice_registry.h"

extern char** environ;

namespace vantorelle {
namespace {

using testing::MicrophoneFeed;
using testing::Recorder;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the main loop (queued hand-overs, the poll timer) until `done` holds or `limit` passes.
bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

void processFor(std::chrono::milliseconds span) {
    processUntil([] { return false; }, span);
}

int count(const QString& text, const QString& part) {
    return static_cast<int>(text.count(part));
}

std::string virtualMicrophoneSource() {
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID) return d.sourceName;
    return {};
}

// A converter whose voice never loads.
class UnloadableConverter final : public VoiceConverter {
public:
    double sampleRate() const override { return kEngineSampleRate; }
    void load(const std::string&) override { throw MLStageError::artifactMissing("mavik_pool.bin"); }
    std::vector<float> process(std::span<const float>) override { return {}; }
    void reset() override {}
    double chunkSeconds() const override { return 0.32; }
    double cushionSeconds() const override { return 0.05; }
};

// A pass-through converter whose load waits until the test lets it finish, and which says when it is gone.
class HeldConverter final : public VoiceConverter {
public:
    HeldConverter(std::shared_future<void> release, std::atomic<bool>* destroyed)
        : release_(std::move(release)), destroyed_(destroyed) {}
    ~HeldConverter() override { *destroyed_ = true; }
    double sampleRate() const override { return kEngineSampleRate; }
    void load(const std::string&) override { release_.wait(); }
    std::vector<float> process(std::span<const float> s) override { return {s.begin(), s.end()}; }
    void reset() override {}
    double chunkSeconds() const override { return 0.32; }
    double cushionSeconds() const override { return 0.05; }

private:
    std::shared_future<void> release_;
    std::atomic<bool>* destroyed_;
};

// A pass-through converter that gives nothing until the test lets it, as a converter still filling its first window
// does. (The test microphone itself cannot be kept from giving data: PipeWire's pipe source plays silence when unfed.)
class WarmingUpConverter final : public VoiceConverter {
public:
    explicit WarmingUpConverter(std::shared_ptr<std::atomic<bool>> warm) : warm_(std::move(warm)) {}
    double sampleRate() const override { return kEngineSampleRate; }
    void load(const std::string&) override {}
    std::vector<float> process(std::span<const float> s) override {
        if (!*warm_) return {};
        return {s.begin(), s.end()};
    }
    void reset() override {}
    double chunkSeconds() const override { return 0.32; }
    double cushionSeconds() const override { return 0.05; }

private:
    std::shared_ptr<std::atomic<bool>> warm_;
};

EngineController::ConverterFactory passThrough(std::atomic<int>* builds = nullptr) {
    return [builds](EngineKind) -> std::unique_ptr<VoiceConverter> {
        if (builds) ++*builds;
        return std::make_unique<PassthroughConverter>();
    };
}

EngineController::ConverterFactory unloadable(std::atomic<int>* builds = nullptr) {
    return [builds](EngineKind) -> std::unique_ptr<VoiceConverter> {
        if (builds) ++*builds;
        return std::make_unique<UnloadableConverter>();
    };
}

class EngineControllerTest : public testing::VirtualMicrophoneTest {
protected:
    void SetUp() override {
        // The engine activates the camera at creation: a scripted service answers, so no extension is started.
        ExtensionActivator::setShared(std::make_shared<testing::ScriptedExtensionActivator>());
        VirtualMicrophoneTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The microphone may still be loaded from an earlier test with another configuration folder: the poll wants
        // this one to hold the definition too.
        if (!driverInstalled()) {
            const auto shipped = shippedDriverPath();
            ASSERT_TRUE(shipped);
            std::filesystem::create_directories(installedDriverPath().parent_path());
            std::filesystem::copy_file(*shipped, installedDriverPath());
        }
        ASSERT_TRUE(driverInstalled());
        // What the program does once at launch for its connection to the server, done before the engine is made, so
        // that the engine's first poll does not bring back a microphone the test takes away on purpose.
        restoreVirtualMicrophone();
        finishDriverActions();
    }

    void TearDown() override { ExtensionActivator::setShared(nullptr); }

    QByteArray engineLogFile() const {
        QFile file(QString::fromStdString((data_ / "Vantorelle" / "engine.log").string()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TempDir data_;
    ScopedEnv dataHome_{"XDG_DATA_HOME", data_.path().string()};
};

TEST_F(EngineControllerTest, StartGoesThroughLoadingToLiveOnTheFirstChunkAndStopDropsTheAudio) {
    const auto warm = std::make_shared<std::atomic<bool>>(false);
    EngineController engine(
        [warm](EngineKind) -> std::unique_ptr<VoiceConverter> { return std::make_unique<WarmingUpConverter>(warm); });
    ASSERT_TRUE(engine.driverLoaded());
    EXPECT_EQ(engine.cameraDelayMs(), 0);
    // Any text but "freevc" runs the native engine.
    engine.setKindRaw(QStringLiteral("FreeVC"));

    engine.start();
    EXPECT_EQ(engine.state(), EngineState::loading);
    EXPECT_EQ(engine.log(), QStringLiteral("loading native CPU engine (kNN-VC, voice mavik)…\n"));

    // The audio runs and the microphone gives data before the first chunk is converted: the state still reads
    // loading.
    MicrophoneFeed feed({});
    ASSERT_TRUE(feed.open());
    ASSERT_TRUE(processUntil([&] { return engine.audio() != nullptr; }));
    processFor(std::chrono::milliseconds(300));
    EXPECT_EQ(engine.state(), EngineState::loading);
    EXPECT_FALSE(engine.latencyMs());
    EXPECT_TRUE(engine.log().contains(QStringLiteral("native engine running -> Vantorelle Microphone (input: ")));

    *warm = true;
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));
    EXPECT_TRUE(engine.rtfLine().startsWith(QStringLiteral("rtf 0."))) << engine.rtfLine().toStdString();
    EXPECT_TRUE(engine.rtfLine().endsWith(QStringLiteral(" (native)")));
    ASSERT_TRUE(engine.latencyMs());
    EXPECT_GE(*engine.latencyMs(), 370);
    EXPECT_LT(*engine.latencyMs(), 700);
    EXPECT_EQ(count(engine.log(), QStringLiteral("first audio chunk (rtf ")), 1);
    EXPECT_FALSE(engine.lastError());

    // The camera reads the same figures from its own thread.
    const int latency = *engine.latencyMs();
    EXPECT_EQ(std::async(std::launch::async, [&] { return engine.cameraDelayMs(); }).get(), latency);
    EXPECT_EQ(engine.cameraWatermarkText(), EngineController::kBadgeIdle);
    EXPECT_FALSE(engine.cameraWatermarkLive());
    engine.applyPoll({QStringLiteral("Call")}, true, true);
    EXPECT_EQ(engine.cameraWatermarkText(), EngineController::kBadgeLive);
    EXPECT_TRUE(engine.cameraWatermarkLive());
    engine.setShowWatermark(false);
    EXPECT_EQ(engine.cameraWatermarkText(), std::nullopt);
    engine.setShowWatermark(true);

    engine.setKindRaw(QStringLiteral("freevc"));
    engine.stop();
    EXPECT_EQ(engine.state(), EngineState::stopped);
    EXPECT_EQ(engine.audio(), nullptr);
    EXPECT_FALSE(engine.latencyMs());
    EXPECT_EQ(engine.inputLevel(), 0.0f);
    EXPECT_EQ(engine.cameraDelayMs(), 0);
    // The stop line names the kind of the setting at stop time.
    EXPECT_TRUE(engine.log().endsWith(QStringLiteral("freevc engine stopped\n")));
    // The service and its conversion queue are gone, so every report it made is queued by now: handle them all.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(engine.latencyMs()) << "a late chunk report of the dropped service brought the figures back";

    const QByteArray file = engineLogFile();
    EXPECT_TRUE(file.contains(" loading native CPU engine (kNN-VC, voice mavik)…\n"));
    EXPECT_TRUE(file.contains(" freevc engine stopped\n"));
}

TEST_F(EngineControllerTest, ALoadFailureIsShownAndLogged) {
    struct Case {
        const char* name;
        EngineController::ConverterFactory factory;
        std::string description;
    } cases[] = {
        {"the voice does not load", unloadable(), MLStageError::artifactMissing("mavik_pool.bin").description()},
        {"no engine weights", buildConverter, MLStageError::artifactMissing("encoder_weights").description()},
    };
    // The real factory looks for weights in the resource folders: point them at a folder that has none.
    ScopedEnv resources("VANTORELLE_RESOURCES", data_.path().string());
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineController engine(c.factory);
        engine.start();
        ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::stopped; }));
        const QString description = QString::fromStdString(c.description);
        EXPECT_EQ(engine.lastError(), QStringLiteral("Couldn't load the voice engine: ") + description);
        EXPECT_TRUE(engine.log().endsWith(QStringLiteral("engine load failed: ") + description + QLatin1Char('\n')));
        EXPECT_TRUE(engineLogFile().contains((QStringLiteral(" engine load failed: ") + description).toUtf8()));
        EXPECT_EQ(engine.audio(), nullptr);
    }
}

// The native engine with model-free stages around the real matcher: its voice loads only where its pool files are.
EngineController::ConverterFactory nativeWithRealPools() {
    return [](EngineKind) -> std::unique_ptr<VoiceConverter> {
        return std::make_unique<StreamingS2SConverter>(std::make_unique<StubEncoder>(), std::make_unique<StubAdapter>(),
                                                       std::make_unique<KNNMatcher>(), std::make_unique<StubVocoder>());
    };
}

// Fault mended: the default voice "mavik" ships with no pool here, so Activate failed with artifactMissing while a
// voice built on this computer was listed. A start falls back to the first voice that loads, and the setting follows;
// with no other voice the error stays.
TEST_F(EngineControllerTest, AStartWhoseVoiceIsMissingFallsBackToTheFirstVoiceThatLoads) {
    EngineController engine(nativeWithRealPools());
    engine.setAutoActivate(false);
    engine.setVoice(QStringLiteral("mavik"));
    MicrophoneFeed feed({});
    ASSERT_TRUE(feed.open());

    // No voice at all: the error stays, and so does the setting.
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::stopped && engine.lastError(); }));
    EXPECT_EQ(engine.lastError(),
              QStringLiteral("Couldn't load the voice engine: artifactMissing(\"pool for voice mavik\")"));
    EXPECT_EQ(engine.voice(), QStringLiteral("mavik"));

    // A voice built here, listed after one whose files went: the engine goes live on the one that loads.
    VoicePoolWriter pool("voice-1a2b3c4d", voicesDirectoryURL());
    pool.append({std::vector<float>(1024, 0.5f)});
    pool.finish();
    engine.registry().add({QStringLiteral("voice-gone0000"), QStringLiteral("Gone"),
                           QStringLiteral("Built from 1 recording"), QStringLiteral("New")});
    engine.registry().add({QStringLiteral("voice-1a2b3c4d"), QStringLiteral("Nana"),
                           QStringLiteral("Built from 1 recording"), QStringLiteral("New")});
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; })) << engine.log().toStdString();
    EXPECT_EQ(engine.voice(), QStringLiteral("voice-1a2b3c4d"));
    EXPECT_TRUE(engine.log().contains(QStringLiteral("voice mavik has no files here — using voice voice-1a2b3c4d\n")))
        << engine.log().toStdString();
    EXPECT_FALSE(engine.lastError());
    engine.stop();
}

TEST_F(EngineControllerTest, AStartWithoutTheVirtualMicrophoneNamesTheMissingStep) {
    std::atomic<int> builds = 0;
    EngineController engine(passThrough(&builds));
    engine.setAutoActivate(true);
    // A listener while the definition is missing: the loaded value of the same tick counts, nothing starts.
    engine.applyPoll({QStringLiteral("Call")}, false, false);
    EXPECT_EQ(engine.state(), EngineState::stopped);
    EXPECT_FALSE(engine.lastError());
    engine.start();
    EXPECT_EQ(engine.state(), EngineState::stopped);
    EXPECT_EQ(engine.lastError(), QStringLiteral("Install the Vantorelle microphone first — click its row below."));

    engine.applyPoll({}, true, false);
    engine.start();
    EXPECT_EQ(engine.state(), EngineState::stopped);
    EXPECT_EQ(engine.lastError(),
              QStringLiteral("The Vantorelle microphone isn't loaded — click its row below to load it."));
    EXPECT_EQ(builds, 0);
}

// Resources that lack the microphone's definition: Install says so on the screen, with the folders it looked in,
// instead of doing nothing without a word.
TEST_F(EngineControllerTest, InstallingWithoutTheDefinitionSaysWhereItLooked) {
    EngineController engine(passThrough());
    testing::TempDir resources;
    testing::ScopedEnv resourcesVariable("VANTORELLE_RESOURCES", resources.path().string());
    engine.installMicrophone();
    ASSERT_TRUE(engine.lastError());
    EXPECT_TRUE(engine.lastError()->contains(QStringLiteral("Vantorelle.driver, was not found")))
        << engine.lastError()->toStdString();
    EXPECT_TRUE(engine.lastError()->contains(QString::fromStdString(resources.path().string())));
    EXPECT_TRUE(engine.log().contains(*engine.lastError()));
}

TEST_F(EngineControllerTest, AutoActivationWaitsForTheListenersToLeaveAfterADeactivateOrAFailedLoad) {
    // Fault mended: auto-activation fired on every poll tick while a call app listened, so it undid the user's
    // Deactivate and retried a voice that failed to load forever, each try wiping the error.
    struct Case {
        const char* name;
        bool failingLoad;
    } cases[] = {{"the user deactivates", false}, {"the voice fails to load", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> builds = 0;
        EngineController engine(c.failingLoad ? unloadable(&builds) : passThrough(&builds));
        engine.setAutoActivate(true);
        MicrophoneFeed feed({});
        {
            Recorder callApp(virtualMicrophoneSource(), "Call");
            ASSERT_TRUE(testing::eventually([&] { return callApp.recording(); }));
            ASSERT_TRUE(processUntil([&] { return builds == 1; }));
            if (c.failingLoad) {
                ASSERT_TRUE(processUntil([&] { return engine.lastError().has_value(); }));
            } else {
                ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));
                engine.stop();
            }
            // Several ticks while the call app still listens.
            for (int i = 0; i < 3; ++i) {
                engine.pollDevices();
                processFor(std::chrono::milliseconds(400));
            }
            EXPECT_EQ(engine.state(), EngineState::stopped);
            EXPECT_EQ(builds, 1);
            EXPECT_EQ(engine.listeners(), QStringList{QStringLiteral("Call")});
            if (c.failingLoad) {
                EXPECT_TRUE(engine.lastError().has_value());
            }
        }
        // Once nobody listens, the next call app starts the engine again.
        ASSERT_TRUE(processUntil([&] {
            engine.pollDevices();
            return engine.listeners().isEmpty();
        }));
        Recorder nextCall(virtualMicrophoneSource(), "Call");
        EXPECT_TRUE(processUntil([&] { return builds == 2; }));
        engine.stop();
    }
}

TEST_F(EngineControllerTest, AStopWhileLoadingAbandonsTheLoad) {
    // Fault mended: a stop while loading left the load running, and its late result started audio although the
    // engine read stopped.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> destroyed = false;
    EngineController engine([released, &destroyed](EngineKind) -> std::unique_ptr<VoiceConverter> {
        return std::make_unique<HeldConverter>(released, &destroyed);
    });
    engine.setAutoActivate(false);
    engine.start();
    ASSERT_EQ(engine.state(), EngineState::loading);
    engine.stop();
    release.set_value();
    // The late result's hand-over to the main thread holds the converter: once it is gone, the hand-over has run.
    ASSERT_TRUE(processUntil([&] { return destroyed.load(); }));
    EXPECT_EQ(engine.state(), EngineState::stopped);
    EXPECT_EQ(engine.audio(), nullptr);
    EXPECT_FALSE(engine.log().contains(QStringLiteral("engine running")));
    EXPECT_FALSE(engine.lastError());
}

TEST_F(EngineControllerTest, ADeviceChangeRestartsTheAudioAtMostOnceASecond) {
    EngineController engine(passThrough());
    engine.setAutoActivate(false);
    MicrophoneFeed feed({});
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));

    const QString line = QStringLiteral("audio device changed — restarting audio\n");
    // A real change: the system input, which the engine listens on, becomes another microphone; the service reports
    // it and the restart follows onto the new one.
    testing::ScopedInput other("other_microphone", "Other Microphone");
    ASSERT_TRUE(other.loaded());
    ASSERT_TRUE(testing::pactl({"set-default-source", "other_microphone"}));
    ASSERT_TRUE(processUntil([&] { return count(engine.log(), line) >= 1; }));
    // Another notice within the second is dropped, neither logged nor retried.
    engine.restartAudio(QStringLiteral("audio device changed"));
    processFor(std::chrono::milliseconds(200));
    EXPECT_EQ(count(engine.log(), line), 1);
    EXPECT_EQ(engine.notice(), QStringLiteral("Audio restarted after a device change"));
    EXPECT_EQ(engine.state(), EngineState::live);

    processFor(std::chrono::milliseconds(1100));
    engine.restartAudio(QStringLiteral("audio device changed"));
    EXPECT_EQ(count(engine.log(), line), 2);
    EXPECT_EQ(engine.state(), EngineState::live);
    EXPECT_NE(engine.audio(), nullptr);
    EXPECT_EQ(engine.audio()->resolvedInputName(), QStringLiteral("Other Microphone"));
    engine.stop();
    EXPECT_TRUE(testing::setDefault(AudioScope::input, "test_microphone"));
}

TEST_F(EngineControllerTest, AFailedRestartStopsTheEngineAndStillAllowsANewStart) {
    std::atomic<int> builds = 0;
    EngineController engine(passThrough(&builds));
    engine.setAutoActivate(false);
    MicrophoneFeed feed({});
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));

    testing::unloadVirtualMicrophone();
    engine.restartAudio(QStringLiteral("audio engine stopped"));
    EXPECT_EQ(engine.state(), EngineState::stopped);
    ASSERT_TRUE(engine.lastError());
    EXPECT_TRUE(
        engine.lastError()->startsWith(QStringLiteral("Audio stopped after a device change and couldn't restart: ")));
    EXPECT_TRUE(engine.log().contains(QStringLiteral("audio restart failed: ")));

    // The device comes back and a call app listens: the next tick builds a new converter.
    restartAudioDaemon();
    ASSERT_TRUE(testing::eventually(testing::virtualMicrophoneReady));
    engine.setAutoActivate(true);
    Recorder callApp(virtualMicrophoneSource(), "Call");
    EXPECT_TRUE(processUntil([&] { return builds == 2; }));
    engine.stop();
}

TEST_F(EngineControllerTest, TheLiveDemoAndAnInputSwitchFollowTheRunningAudio) {
    EngineController engine(passThrough());
    engine.setAutoActivate(false);
    // Only the setting changes while stopped.
    engine.switchInput(QStringLiteral("Microphone"));
    EXPECT_EQ(engine.inputDevice(), QStringLiteral("Microphone"));
    EXPECT_FALSE(engine.notice());
    // A live demo wished before Activate starts with the audio.
    engine.setMonitoring(true);
    EXPECT_TRUE(engine.demoMode());

    MicrophoneFeed feed({});
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));
    ASSERT_NE(engine.audio(), nullptr);
    EXPECT_TRUE(engine.audio()->monitorOn());

    engine.switchInput(QStringLiteral("Microphone"));
    EXPECT_TRUE(engine.log().endsWith(QStringLiteral("input changed to Microphone — restarting audio\n")));
    EXPECT_EQ(engine.notice(), QStringLiteral("Now listening on Microphone"));
    EXPECT_EQ(engine.state(), EngineState::live);
    EXPECT_TRUE(engine.audio()->monitorOn());

    engine.setMonitoring(false);
    EXPECT_FALSE(engine.demoMode());
    EXPECT_FALSE(engine.audio()->monitorOn());
    engine.setMonitoring(true);
    engine.stop();
    EXPECT_FALSE(engine.demoMode());
}

TEST_F(EngineControllerTest, TheRunningAudioShowsItsInputFallbackAndLevelAndTakesTheGateSetting) {
    EngineController engine(passThrough());
    engine.setAutoActivate(false);
    engine.setInputDevice(QStringLiteral("Desk Microphone"));
    engine.setElGateEnabled(true);
    // Half a second of silence, then a tone of peak 0.1 for long enough to be measured: the level reads 0.6.
    std::vector<float> signal(8000, 0.0f);
    for (int i = 0; i < 32000; ++i)
        signal.push_back(0.1f * static_cast<float>(std::sin(2 * 3.14159265358979 * 250 * i / 16000.0)));
    MicrophoneFeed feed(signal);
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.audio() != nullptr; }));
    EXPECT_EQ(engine.notice(), QStringLiteral("Desk Microphone isn't available — listening on Microphone"));
    EXPECT_TRUE(engine.audio()->elGate());
    ASSERT_TRUE(processUntil([&] { return std::fabs(engine.inputLevel() - 0.6f) < 0.01f; }))
        << "level " << engine.inputLevel();

    // A change of the setting reaches the running service at once.
    engine.setElGateEnabled(false);
    EXPECT_FALSE(engine.audio()->elGate());
    engine.setElGateEnabled(true);
    EXPECT_TRUE(engine.audio()->elGate());
    engine.stop();
}

TEST_F(EngineControllerTest, AFailedInputSwitchStopsTheEngineWithItsTexts) {
    EngineController engine(passThrough());
    engine.setAutoActivate(false);
    MicrophoneFeed feed({});
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));
    testing::unloadVirtualMicrophone();
    engine.switchInput(QStringLiteral("Microphone"));
    const QString description = QStringLiteral("Vantorelle mic not loaded — load it from the microphone row");
    EXPECT_EQ(engine.lastError(), QStringLiteral("Couldn't switch to Microphone: ") + description);
    EXPECT_TRUE(engine.log().contains(QStringLiteral("input switch failed: ") + description + QLatin1Char('\n')));
    EXPECT_EQ(engine.state(), EngineState::stopped);
    EXPECT_EQ(engine.audio(), nullptr);
    EXPECT_EQ(engine.inputDevice(), QStringLiteral("Microphone"));
}

// The live demo never plays into the virtual microphone: it is refused while the system output is there, and
// stopped when the system output moves there while it plays. Fault: the running monitor followed the default output
// onto the virtual microphone, and call apps heard the voice twice.
TEST_F(EngineControllerTest, TheLiveDemoNeverPlaysIntoTheVirtualMicrophone) {
    const QString text = QStringLiteral(
        "Your computer's sound output is set to Vantorelle. Choose speakers or headphones in Sound settings to use the "
        "live demo.");
    struct RestoreOutput {
        ~RestoreOutput() { testing::setDefault(AudioScope::output, "test_speaker"); }
    } restore;
    EngineController engine(passThrough());
    engine.setAutoActivate(false);
    MicrophoneFeed feed({});
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));

    ASSERT_TRUE(testing::setDefault(AudioScope::output, "vantorelle_microphone_feed"));
    engine.setMonitoring(true);
    EXPECT_FALSE(engine.demoMode());
    EXPECT_FALSE(engine.audio()->monitorOn());
    EXPECT_TRUE(engine.log().endsWith(text + QLatin1Char('\n')));
    EXPECT_FALSE(engine.lastError());

    ASSERT_TRUE(testing::setDefault(AudioScope::output, "test_speaker"));
    engine.setMonitoring(true);
    ASSERT_TRUE(engine.demoMode());
    ASSERT_TRUE(testing::setDefault(AudioScope::output, "vantorelle_microphone_feed"));
    ASSERT_TRUE(processUntil([&] { return !engine.demoMode(); }));
    EXPECT_FALSE(engine.audio()->monitorOn());
    EXPECT_EQ(engine.notice(), text);
    EXPECT_TRUE(engine.log().endsWith(QStringLiteral("live demo stopped: ") + text + QLatin1Char('\n')));
    EXPECT_EQ(engine.state(), EngineState::live);
    engine.stop();
}

TEST_F(EngineControllerTest, CreationRunsTheListenerSelfTestHookOnce) {
    int runs = 0;
    { EngineController engine(passThrough()); }
    EngineController::setListenerSelfTest([&] { ++runs; });
    { EngineController engine(passThrough()); }
    EXPECT_EQ(runs, 1);
    { EngineController engine(passThrough()); }
    EXPECT_EQ(runs, 2);
    EngineController::setListenerSelfTest({});
}

TEST_F(EngineControllerTest, TheStoredEngineKindPicksTheConverterAndTheLabel) {
    struct Case {
        const char* stored;
        EngineKind kind;
        const char* logged;
        const char* label;
    } cases[] = {
        {"native", EngineKind::native, "kNN-VC", " (native)"},
        {"FreeVC", EngineKind::native, "kNN-VC", " (native)"},
        {"freevc", EngineKind::freevc, "FreeVC", " (native freevc)"},
    };
    MicrophoneFeed feed({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::optional<EngineKind> built;
        EngineController engine([&built](EngineKind kind) -> std::unique_ptr<VoiceConverter> {
            built = kind;
            return std::make_unique<PassthroughConverter>();
        });
        engine.setAutoActivate(false);
        engine.setKindRaw(QString::fromUtf8(c.stored));
        engine.setVoice(QStringLiteral("anna"));
        engine.start();
        EXPECT_EQ(engine.log(), QStringLiteral("loading native CPU engine (%1, voice anna)…\n").arg(c.logged));
        ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));
        EXPECT_EQ(built, c.kind);
        EXPECT_TRUE(engine.rtfLine().endsWith(QString::fromUtf8(c.label))) << engine.rtfLine().toStdString();
        engine.stop();
    }
}

// What a user does first, end to end: install the virtual microphone, a call app picks it and is listed by name,
// Activate, a click spoken into the microphone reaches the call app, Deactivate, and an install over the loaded
// microphone leaves one device.
TEST_F(EngineControllerTest, InstallListenHearDeactivateAndInstallAgain) {
    testing::unloadVirtualMicrophone();
    ASSERT_TRUE(testing::eventually([] { return !driverLoaded(); }));
    EngineController engine(passThrough());
    engine.setAutoActivate(false);
    installDriver();
    ASSERT_TRUE(processUntil([&] { return engine.driverLoaded() && testing::virtualMicrophoneReady(); }));

    const std::filesystem::path heard = data_ / "call.raw";
    Recorder callApp({"parecord", "--raw", "--format=float32le", "--rate=16000", "--channels=1", "-d",
                      virtualMicrophoneSource(), "--property=application.name=Lakeside Call", heard.string()});
    ASSERT_TRUE(processUntil([&] { return engine.listeners() == QStringList{QStringLiteral("Lakeside Call")}; }));

    MicrophoneFeed feed({});
    ASSERT_TRUE(feed.open());
    engine.start();
    ASSERT_TRUE(processUntil([&] { return engine.state() == EngineState::live; }));
    // Then a 20 ms click at half scale, after a quarter second of silence.
    std::vector<float> click(8000, 0.0f);
    for (size_t i = 4000; i < 4320; ++i)
        click[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 16000));
    feed.play(click);
    const auto loudest = [&] {
        QFile file(QString::fromStdString(heard.string()));
        if (!file.open(QIODevice::ReadOnly)) return 0.0f;
        const QByteArray bytes = file.readAll();
        std::vector<float> samples(static_cast<size_t>(bytes.size()) / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        float peak = 0;
        for (float v : samples) peak = std::max(peak, std::fabs(v));
        return peak;
    };
    // At its own level: a sample of the server's resampled click lies within 0.03 of its peak.
    EXPECT_TRUE(processUntil([&] { return std::fabs(loudest() - 0.5f) < 0.03f; })) << loudest();

    engine.stop();
    EXPECT_EQ(engine.state(), EngineState::stopped);
    installDriver();
    finishDriverActions();
    ASSERT_TRUE(testing::eventually(testing::virtualMicrophoneReady));
    const auto devices = AudioDevices::shared().devices().value();
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.uid == kDriverDeviceUID; }),
              1);
}

TEST_F(EngineControllerTest, ADeviceWithoutItsDefinitionCountsAsLoadedUntilTheFirstPoll) {
    std::filesystem::remove(installedDriverPath());
    EngineController engine(passThrough());
    EXPECT_TRUE(engine.driverLoaded());
    EXPECT_FALSE(engine.driverInstalled());
    engine.pollDevices();
    EXPECT_TRUE(processUntil([&] { return !engine.driverLoaded(); }));
    EXPECT_FALSE(engine.driverOutdated());
}

}  // namespace
}  // namespace vantorelle
