// The virtual microphone is there whenever the sound server runs, like a plug-in the audio system loads by itself:
// installed once, it comes back after every restart of the server without a click. Each test restarts a private
// server of this run's kind (PulseAudio or PipeWire) in a process of its own, never the shared one.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "audio/driver_installation.h"
#include "audio/engine_controller.h"
#include "engine/passthrough_converter.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

int ourDevices(bool wholeOnly) {
    int n = 0;
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID && (!wholeOnly || (d.inputChannels > 0 && d.outputChannels > 0))) ++n;
    return n;
}

bool listed() {
    return ourDevices(true) == 1;
}

// Runs the main loop (the engine's poll, its hand-overs) until `done` holds or `limit` passes.
bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
    }
    return done();
}

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MicrophoneAfterRestart : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.started()) GTEST_SKIP() << "the private " << server_.kind() << " did not start";
        server_.use();
    }

    static std::string kind() {
        const std::string k = testing::testSoundServerKind();
        return k.empty() ? "pulseaudio" : k;
    }

    // Installs the microphone the way its row does, and waits until the server lists it.
    void install() {
        installDriver();
        finishDriverActions();
        ASSERT_TRUE(testing::eventually(listed));
    }

    // Restarts the server; gives when it answered again.
    Clock::time_point restart() {
        server_.stop();
        EXPECT_FALSE(AudioDevices::shared().reachable());
        EXPECT_TRUE(server_.start());
        return Clock::now();
    }

    testing::PrivateSoundServer server_{kind()};
    TempDir data_;
    // The program's configuration is the server's own, as on a desktop.
    ScopedEnv config_{"XDG_CONFIG_HOME", server_.configHome().string()};
    ScopedEnv dataHome_{"XDG_DATA_HOME", data_.path().string()};
};

// PipeWire loads it from its own start-up commands, with the program not running: nothing in this process asks.
TEST_F(MicrophoneAfterRestart, PipeWireLoadsItAtEveryStartWithoutTheProgram) {
    if (kind() != "pipewire") GTEST_SKIP() << "PulseAudio has no start-up commands of the user's: the program loads it";
    install();
    EXPECT_EQ(readAll(pipewireDropInPath()), pipewireDropIn(readAll(installedDriverPath())));
    const auto answered = restart();
    EXPECT_TRUE(testing::eventually(listed, 2s));
    EXPECT_LT(Clock::now() - answered, 2s);
    EXPECT_EQ(ourDevices(false), 1);
}

// With the program running, the microphone is back within two seconds of the server answering, and only once: the
// program loads it on PulseAudio and leaves PipeWire's own loading alone.
TEST_F(MicrophoneAfterRestart, WithTheProgramRunningItIsListedAgainWithoutAClick) {
    EngineController engine(
        [](EngineKind) -> std::unique_ptr<VoiceConverter> { return std::make_unique<PassthroughConverter>(); });
    engine.setAutoActivate(false);
    install();
    ASSERT_TRUE(processUntil([&] { return engine.driverLoaded(); }, 4s));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto answered = restart();
        EXPECT_TRUE(processUntil(listed, 2s));
        EXPECT_LT(Clock::now() - answered, 2s);
        ASSERT_TRUE(processUntil([&] { return engine.driverLoaded(); }, 3s));
        processUntil([] { return false; }, 1500ms);
        EXPECT_EQ(ourDevices(false), 1);
    }
}

// An installation from before the drop-in: the program writes it at launch, so the next start of PipeWire has it.
// The user's own files beside it are never touched, nor a file at its place that the program did not write.
TEST_F(MicrophoneAfterRestart, AnOlderInstallationGetsItsDropInAndTheUsersFilesStay) {
    install();
    const auto folder = pipewireDropInPath().parent_path();
    std::filesystem::remove(pipewireDropInPath());
    std::ofstream(folder / "10-mine.conf") << "# the user's own\n";
    {
        EngineController engine(
            [](EngineKind) -> std::unique_ptr<VoiceConverter> { return std::make_unique<PassthroughConverter>(); });
        ASSERT_TRUE(processUntil([] { return std::filesystem::exists(pipewireDropInPath()); }, 4s));
        finishDriverActions();
    }
    EXPECT_EQ(readAll(pipewireDropInPath()), pipewireDropIn(readAll(installedDriverPath())));
    EXPECT_EQ(readAll(folder / "10-mine.conf"), "# the user's own\n");

    // Not installed any more: our drop-in goes with the definition at the next launch, the user's stays.
    std::filesystem::remove(installedDriverPath());
    restart();
    {
        EngineController engine(
            [](EngineKind) -> std::unique_ptr<VoiceConverter> { return std::make_unique<PassthroughConverter>(); });
        ASSERT_TRUE(processUntil([] { return !std::filesystem::exists(pipewireDropInPath()); }, 4s));
    }
    EXPECT_EQ(readAll(folder / "10-mine.conf"), "# the user's own\n");

    // A file of the user's at the drop-in's own place is neither replaced nor removed.
    std::ofstream(pipewireDropInPath()) << "# mine too\n";
    installDriver();
    finishDriverActions();
    EXPECT_EQ(readAll(pipewireDropInPath()), "# mine too\n");
    EXPECT_TRUE(testing::eventually(listed)) << "the program still loads it into the running server";
}

// A server that refuses one of the definition's modules still starts, with everything else it loads; the
// microphone then counts as not loaded, and its row's action tries again.
TEST_F(MicrophoneAfterRestart, AModuleTheServerRefusesKeepsNothingElseFromStarting) {
    TempDir resources;
    const std::string definition = "load-module module-vantorelle-that-does-not-exist\n" + [] {
        std::ifstream in(*shippedDriverPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    std::ofstream(resources / "Vantorelle.driver") << definition;
    ScopedEnv resourcesVariable("VANTORELLE_RESOURCES", resources.path().string());
    installDriver();
    finishDriverActions();
    EXPECT_FALSE(driverLoaded()) << "the program loads all of the definition or none of it";
    restart();
    // The server answered with its test devices, so the refused command did not stop it.
    const auto devices = AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{});
    EXPECT_TRUE(
        std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.sinkName == "test_speaker"; }));
    if (kind() == "pipewire") {
        // The modules after the refused one were loaded all the same.
        EXPECT_TRUE(testing::eventually(listed, 2s));
    }
}

}  // namespace
}  // namespace vantorelle
