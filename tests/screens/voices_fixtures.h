#pragma once

// What the Voices screen's tests share: pool files of a chosen size, an engine held in `loading` without a sound
// server, build steps that stand in for the real build, and the screen's objects inside a window.

#include <QElapsedTimer>
#include <QQuickItem>
#include <QThreadPool>
#include <QWheelEvent>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/driver_installation.h"
#include "audio/engine_controller.h"
#include "engine/cpu_encoder.h"
#include "engine/passthrough_converter.h"
#include "screens/voices/voice_build_card.h"
#include "screens/voices/voices_view.h"
#include "tests/app/quick_support.h"
#include "tests/support/encoder_archive.h"
#include "tests/support/speaker_archive.h"
#include "tests/support/temp_dir.h"
#include "voices/voice_build_job.h"
#include "voices/voice_registry.h"

namespace vantorelle::testing {

// A voice's two pool files in `folder`, the data file `bytes` long (sparse: nothing is written into it).
inline void writePool(const std::filesystem::path& folder, const std::string& id, uintmax_t bytes) {
    std::filesystem::create_directories(folder);
    { std::ofstream(folder / (id + "_pool.bin"), std::ios::binary); }
    std::filesystem::resize_file(folder / (id + "_pool.bin"), bytes);
    std::ofstream(folder / (id + "_pool.json")) << R"({"rows":1,"dim":1024,"voice":")" << id << "\"}";
}

// The resource folder of the tests that go through the application, made once per process: the presets alder,
// juniper and mavik (pools of 12, 9 and 7 MB), and the virtual microphone's definition. The process's one voice bank
// reads its presets when it is first made, so this puts the folder in place and makes the bank before any of those
// tests starts an application.
inline const std::filesystem::path& processResources() {
    static TempDir dir;
    static const bool made = [] {
        writePool(dir / "bundle", "alder", 12u << 20);
        writePool(dir / "bundle", "juniper", 9u << 20);
        writePool(dir / "bundle", "mavik", 7u << 20);
        // The virtual microphone's definition ships among the resources too; the engine goes live with it.
        if (const auto driver = shippedDriverPath())
            std::filesystem::copy_file(*driver, dir / "bundle" / driver->filename());
        setenv("VANTORELLE_RESOURCES", (dir / "bundle").c_str(), 1);
        // Never the user's own voices: the bank reads registry.json when it is made.
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        VoiceRegistry::shared();
        return true;
    }();
    (void)made;
    static const std::filesystem::path bundle = dir / "bundle";
    return bundle;
}

// Full-size generated weights of the content encoder and the speaker encoder beside the presets, for real builds.
inline void addProcessWeights() {
    static const bool written = [] {
        const std::filesystem::path& bundle = processResources();
        const CpuEncoder::Config native = CpuEncoder::native();
        // The extractor's weights are random so the features are real ones; zeros in the transformer layers keep the
        // writing quick while the encoder still loads and runs at full size.
        encoderArchive(
            {.frames = native.frames, .layers = native.layers, .ffn = 4096, .randomLayers = 0, .finalNorm = false})
            .write(bundle / "encoder_weights");
        speakerEncoderArchive().write(bundle / "speaker_encoder");
        return true;
    }();
    (void)written;
}

// Takes every voice built by a test off the process's voice bank again (and deletes its files).
inline void removeBuiltVoices() {
    VoiceRegistry& bank = VoiceRegistry::shared();
    QStringList built;
    for (const Voice& voice : bank.voices())
        if (!bank.presetIDs().contains(voice.id)) built.append(voice.id);
    for (const QString& id : built) bank.remove(id);
}

// A converter factory whose loads wait until the gate opens: an engine started with it stays `loading`, and no sound
// server is needed. The gate opens when the object goes, after any load has been let through.
class HeldLoads {
public:
    ~HeldLoads() { release(); }

    EngineController::ConverterFactory factory() {
        return [state = state_](EngineKind) -> std::unique_ptr<VoiceConverter> {
            std::unique_lock lock(state->mutex);
            state->opened.wait(lock, [&] { return state->open; });
            return std::make_unique<PassthroughConverter>();
        };
    }
    // Lets every waiting load finish and waits for their threads.
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->opened.notify_all();
        QThreadPool::globalInstance()->waitForDone();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Starts `engine` (made with HeldLoads::factory) into `loading`: the virtual microphone counts as loaded for this one
// start, as the poll would find it.
inline void startLoading(EngineController& engine) {
    engine.applyPoll({}, true, true);
    engine.start();
}

// Build steps in place of the real one, for what a build shows rather than what it computes.
struct FakeBuilds {
    // Reports `fraction`, then waits until the build is cancelled.
    static VoiceBuildJob::BuildStep holdAt(double fraction) {
        return [fraction](const std::string&, const std::vector<std::filesystem::path>&,
                          const std::function<void(double)>& progress, std::stop_token cancel) -> VoiceBuilder::Report {
            progress(fraction);
            while (!cancel.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            throw CancellationError();
        };
    }
    // Fails as a build without speech does.
    static VoiceBuildJob::BuildStep noSpeech() {
        return [](const std::string&, const std::vector<std::filesystem::path>&, const std::function<void(double)>&,
                  std::stop_token) -> VoiceBuilder::Report { throw VoiceBuilder::BuildError::noAudio(); };
    }
    // Succeeds with `report`, after writing the voice's pool (`poolBytes` long) into `voices`.
    static VoiceBuildJob::BuildStep succeed(VoiceBuilder::Report report, std::filesystem::path voices,
                                            uintmax_t poolBytes = 1) {
        return [report, voices, poolBytes](const std::string& id, const std::vector<std::filesystem::path>&,
                                           const std::function<void(double)>& progress,
                                           std::stop_token) -> VoiceBuilder::Report {
            writePool(voices, id, poolBytes);
            progress(1.0);
            return report;
        };
    }
};

// Notes the recordings of every build that reaches its step (on the pool thread), then runs `then`.
class RecordedBuilds {
public:
    VoiceBuildJob::BuildStep step(VoiceBuildJob::BuildStep then) {
        return [state = state_, then](const std::string& id, const std::vector<std::filesystem::path>& recordings,
                                      const std::function<void(double)>& progress, std::stop_token cancel) {
            {
                std::lock_guard lock(state->mutex);
                state->builds.push_back(recordings);
            }
            return then(id, recordings, progress, std::move(cancel));
        };
    }
    std::vector<std::vector<std::filesystem::path>> builds() const {
        std::lock_guard lock(state_->mutex);
        return state_->builds;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::vector<std::filesystem::path>> builds;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The screen's controller inside a window that shows it.
inline VoicesView* voicesViewIn(QObject* window) {
    return findNamed<VoicesView>(window, QStringLiteral("voicesView"));
}

// Turns the mouse wheel over the Voices screen of `window` until its column has scrolled to the end, then moves the
// pointer away over the sidebar so no row stays hovered.
inline void scrollVoicesToEnd(QQuickWindow* window) {
    auto* scroller = findNamed<QQuickItem>(window, QStringLiteral("voicesScroller"));
    if (!scroller) return;
    const QPointF at(600, 330);
    moveTo(window, at.toPoint());
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100 && !scroller->property("atYEnd").toBool(); ++i) {
        QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // Flickable reckons the wheel's speed from the events' times, as a real wheel's events carry them.
        wheel.setTimestamp(static_cast<quint64>(clock.elapsed()) + 1);
        QCoreApplication::sendEvent(window, &wheel);
        processUntil([] { return false; }, std::chrono::milliseconds(30));
    }
    processUntil([&] { return !scroller->property("moving").toBool(); });
    moveTo(window, QPoint(100, 500));
}

}  // namespace vantorelle::testing
