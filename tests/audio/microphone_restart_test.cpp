// The virtual microphone is there whenever the sound server runs, like a plug-in the audio system loads by itself:
// installed once, it comes back after every restart of the server without a click. Each test restarts a private
// server of this run's kind (PulseAudio or PipeWire) in a process of its own, never the shared one.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "audio/audio_service.h"
#include "audio/driver_installation.h"
#include "audio/engine_controller.h"
#include "engine/passthrough_converter.h"
#include "engine/resource_locations.h"
#include "platform/base/atomic_file.h"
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

// What the drop-in holds for the PipeWire definition the program ships.
std::string shippedDropIn() {
    const auto definition = bundleResourceURL("vantorelle-microphone", "conf");
    return definition ? pipewireDropIn(readAll(*definition)) : std::string();
}

// The sinks whose server names start with "user_": the users' own.
std::vector<std::string> userSinks() {
    std::vector<std::string> names;
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.sinkName.rfind("user_", 0) == 0) names.push_back(d.sinkName);
    std::sort(names.begin(), names.end());
    return names;
}

class MicrophoneAfterRestart : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.started()) GTEST_SKIP() << "the private " << server_.kind() << " did not start";
        server_.use();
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

    testing::PrivateSoundServer server_{testing::privateSoundServerKind()};
    TempDir data_;
    // The program's configuration is the server's own, as on a desktop.
    ScopedEnv config_{"XDG_CONFIG_HOME", server_.configHome().string()};
    ScopedEnv dataHome_{"XDG_DATA_HOME", data_.path().string()};
};

// PipeWire makes it from its own configuration, with the program not running: nothing in this process asks.
TEST_F(MicrophoneAfterRestart, PipeWireLoadsItAtEveryStartWithoutTheProgram) {
    if (server_.kind() != "pipewire")
        GTEST_SKIP() << "PulseAudio has no start-up commands of the user's: the program loads it";
    install();
    EXPECT_EQ(readAll(pipewireDropInPath()), shippedDropIn());
    const auto answered = restart();
    EXPECT_TRUE(testing::eventually(listed, 2s));
    EXPECT_LT(Clock::now() - answered, 2s);
    EXPECT_EQ(ourDevices(false), 1);
    // What call apps and the program see is what the program's own loading makes.
    const auto devices = AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{});
    const auto ours =
        std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.uid == kDriverDeviceUID; });
    ASSERT_NE(ours, devices.end());
    EXPECT_EQ(ours->sinkName, "vantorelle_microphone_feed");
    EXPECT_EQ(ours->sourceName, "vantorelle_microphone");
    EXPECT_EQ(ours->inputChannels, 1);
    EXPECT_EQ(AudioService::deviceID(QStringLiteral("Vantorelle Microphone"), AudioScope::input), ours->id);
}

// The user's own drop-ins of the pulse server, holding its start-up commands and sorting before ours, after it, or
// two of them; and one of PipeWire's own beside ours: at every start the microphone comes up once, without the
// program, and the user's files load what they load without ours.
TEST_F(MicrophoneAfterRestart, PipeWireMakesItBesideTheUsersOwnDropIns) {
    if (server_.kind() != "pipewire") GTEST_SKIP() << "drop-ins are PipeWire's";
    const auto pulseFolder = server_.configHome() / "pipewire" / "pipewire-pulse.conf.d";
    const auto pipewireFolder = server_.configHome() / "pipewire" / "pipewire.conf.d";
    const auto pulseCommand = [](const std::string& sink) {
        return "pulse.cmd = [\n    { cmd = \"load-module\" args = \"module-null-sink sink_name=" + sink +
               "\" flags = [ \"nofail\" ] }\n]\n";
    };
    const std::string nativeSink =
        "context.objects = [\n    { factory = adapter args = { factory.name = support.null-audio-sink "
        "node.name = \"user_native\" media.class = \"Audio/Sink\" } }\n]\n";
    const struct {
        const char* name;
        std::vector<std::pair<std::filesystem::path, std::string>> files;
    } cases[] = {
        {"one sorting before ours", {{pulseFolder / "50-my-sink.conf", pulseCommand("user_fifty")}}},
        {"one sorting before ours by letter", {{pulseFolder / "a-my-sink.conf", pulseCommand("user_a")}}},
        {"two sorting before ours",
         {{pulseFolder / "50-my-sink.conf", pulseCommand("user_fifty")},
          {pulseFolder / "a-my-sink.conf", pulseCommand("user_a")}}},
        {"one sorting after ours", {{pulseFolder / "zz-my-sink.conf", pulseCommand("user_zz")}}},
        {"PipeWire's own, before ours, and a pulse one",
         {{pipewireFolder / "10-my-sink.conf", nativeSink},
          {pulseFolder / "50-my-sink.conf", pulseCommand("user_fifty")}}},
    };
    install();
    const std::string dropIn = readAll(pipewireDropInPath());
    ASSERT_FALSE(dropIn.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [path, text] : c.files) {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << text;
        }
        // What the user's files load by themselves.
        std::filesystem::remove(pipewireDropInPath());
        restart();
        ASSERT_TRUE(testing::eventually([] { return !userSinks().empty(); }, 3s));
        const auto alone = userSinks();
        EXPECT_EQ(ourDevices(false), 0);

        ASSERT_TRUE(writeFileAtomically(pipewireDropInPath(), dropIn));
        restart();
        EXPECT_TRUE(testing::eventually(listed, 3s));
        EXPECT_EQ(ourDevices(false), 1) << "exactly one microphone";
        EXPECT_TRUE(testing::eventually([&] { return userSinks() == alone; }, 3s));
        EXPECT_EQ(userSinks(), alone);
        for (const auto& [path, text] : c.files) {
            EXPECT_EQ(readAll(path), text) << "the user's file is left as it was";
            std::filesystem::remove(path);
        }
    }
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
    // Where earlier versions put theirs, for the pulse server: with ours it would make the microphone twice.
    const auto pulseFolder = server_.configHome() / "pipewire" / "pipewire-pulse.conf.d";
    std::filesystem::create_directories(pulseFolder);
    std::ofstream(pulseFolder / "vantorelle-microphone.conf")
        << "# Vantorelle's virtual microphone, loaded by the pulse server at every start.\npulse.cmd = [ ]\n";
    std::ofstream(pulseFolder / "10-mine.conf") << "# the user's own\n";
    {
        EngineController engine(
            [](EngineKind) -> std::unique_ptr<VoiceConverter> { return std::make_unique<PassthroughConverter>(); });
        ASSERT_TRUE(processUntil([] { return std::filesystem::exists(pipewireDropInPath()); }, 4s));
        finishDriverActions();
    }
    EXPECT_EQ(readAll(pipewireDropInPath()), shippedDropIn());
    EXPECT_EQ(readAll(folder / "10-mine.conf"), "# the user's own\n");
    EXPECT_FALSE(std::filesystem::exists(pulseFolder / "vantorelle-microphone.conf"));
    EXPECT_EQ(readAll(pulseFolder / "10-mine.conf"), "# the user's own\n");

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
    const std::string definition =
        "load-module module-vantorelle-that-does-not-exist\n" + readAll(*shippedDriverPath());
    std::ofstream(resources / "Vantorelle.driver") << definition;
    // PipeWire's definition with a module and an object it cannot make, each first in its list.
    std::string pipewireDefinition = readAll(*bundleResourceURL("vantorelle-microphone", "conf"));
    for (const auto& [list, refused] :
         {std::pair<std::string, std::string>{"context.objects = [\n",
                                              "    { factory = vantorelle-no-such-factory flags = [ nofail ] }\n"},
          {"context.modules = [\n", "    { name = libpipewire-module-vantorelle-missing flags = [ nofail ] }\n"}}) {
        const auto at = pipewireDefinition.find(list);
        ASSERT_NE(at, std::string::npos) << list;
        pipewireDefinition.insert(at + list.size(), refused);
    }
    std::ofstream(resources / "vantorelle-microphone.conf") << pipewireDefinition;
    ScopedEnv resourcesVariable("VANTORELLE_RESOURCES", resources.path().string());
    installDriver();
    finishDriverActions();
    EXPECT_FALSE(driverLoaded()) << "the program loads all of the definition or none of it";
    restart();
    // The server answered with its test devices, so the refused command did not stop it.
    const auto devices = AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{});
    EXPECT_TRUE(
        std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.sinkName == "test_speaker"; }));
    if (server_.kind() == "pipewire") {
        // The modules after the refused one were loaded all the same.
        EXPECT_TRUE(testing::eventually(listed, 2s));
    }
}

}  // namespace
}  // namespace vantorelle
