#include "audio/driver_installation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "audio/audio_service.h"
#include "engine/resource_locations.h"
#include "tests/audio/virtual_microphone.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;
using testing::unloadVirtualMicrophone;
using testing::virtualMicrophoneReady;

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class DriverInstallation : public ::testing::Test {
protected:
    // Quotes, a backslash and a blank in the path: the definition installs wherever the folders are.
    TempDir dir_;
    std::filesystem::path config_ = dir_ / "it's \"odd\" \\ config";
    ScopedEnv configHome_{"XDG_CONFIG_HOME", config_.string()};
};

TEST_F(DriverInstallation, TheInstalledDefinitionLivesInTheSoundServerConfiguration) {
    EXPECT_EQ(installedDriverPath(), config_ / "pulse" / "Vantorelle.driver");
    ASSERT_TRUE(shippedDriverPath());
    const std::string shipped = readAll(*shippedDriverPath());
    EXPECT_NE(shipped.find("Vantorelle2ch_2_UID"), std::string::npos);
    EXPECT_FALSE(driverInstalled());
    EXPECT_FALSE(driverNeedsUpdate()) << "nothing installed counts as up to date";
}

TEST_F(DriverInstallation, InstallingMakesTheDeviceAppear) {
    SKIP_WITHOUT_SOUND_SERVER();
    unloadVirtualMicrophone();
    ASSERT_TRUE(eventually([] { return !driverLoaded(); }));

    installDriver();  // returns at once; the outcome shows the way the poll sees it
    ASSERT_TRUE(eventually([] { return driverInstalled() && driverLoaded(); }));
    ASSERT_TRUE(eventually(virtualMicrophoneReady));
    EXPECT_EQ(readAll(installedDriverPath()), readAll(*shippedDriverPath()));
    EXPECT_FALSE(driverNeedsUpdate());

    // One device with both sides, named with the product word.
    const auto device = AudioService::deviceID(QString(kDriverDeviceUID)).value();
    EXPECT_EQ(AudioService::deviceID(QString("Vantorelle"), AudioScope::output), device);
    EXPECT_EQ(AudioService::deviceID(QString("Vantorelle"), AudioScope::input), device);

    // Installing again over a loaded device replaces it rather than adding a second one. (Module numbers say nothing
    // of which is newer: PipeWire hands out the numbers of unloaded modules again.)
    installDriver();
    restartAudioDaemon();
    finishDriverActions();
    ASSERT_TRUE(eventually(virtualMicrophoneReady));
    const auto devices = AudioDevices::shared().devices().value();
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.uid == kDriverDeviceUID; }),
              1);
}

TEST_F(DriverInstallation, OneChangedByteMakesTheInstallationOutdated) {
    const auto installed = installedDriverPath();
    std::filesystem::create_directories(installed.parent_path());
    std::string bytes = readAll(*shippedDriverPath());
    writeAll(installed, bytes);
    EXPECT_FALSE(driverNeedsUpdate());
    bytes[bytes.size() / 2] ^= 0x01;
    writeAll(installed, bytes);
    EXPECT_TRUE(driverNeedsUpdate());
    std::filesystem::remove(installed);
    EXPECT_FALSE(driverNeedsUpdate()) << "an unreadable definition counts as up to date";
}

TEST_F(DriverInstallation, WithoutAShippedDefinitionNothingHappens) {
    TempDir emptyResources;
    ScopedEnv resources("VANTORELLE_RESOURCES", emptyResources.path().string());
    ASSERT_FALSE(shippedDriverPath());
    std::filesystem::create_directories(installedDriverPath().parent_path());
    writeAll(installedDriverPath(), "anything");
    EXPECT_FALSE(driverNeedsUpdate());
    std::filesystem::remove(installedDriverPath());
    // It says so, and where it looked.
    const auto problem = installDriver();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("definition, Vantorelle.driver, was not found"), std::string::npos) << *problem;
    EXPECT_NE(problem->find(emptyResources.path().string()), std::string::npos) << *problem;
    EXPECT_FALSE(eventually([] { return driverInstalled(); }, std::chrono::seconds(1)));
}

// Only a regular file that starts with our mark is ours: a link at a drop-in's place, dangling or pointing at a file
// of ours, and a pipe there, are never replaced, removed or read through, in the drop-in's place nor in the one
// earlier versions used.
TEST_F(DriverInstallation, TheDropInWriterLeavesLinksAndPipesAlone) {
    const auto place = pipewireDropInPath();
    const auto oldPlace = config_ / "pipewire" / "pipewire-pulse.conf.d" / "vantorelle-microphone.conf";
    const std::string marked = pipewireDropIn("# an older one of ours\n");
    const std::string oldMarked = "# Vantorelle's virtual microphone, loaded by the pulse server at every start.\n";
    writeAll(dir_ / "marked.conf", marked);
    writeAll(dir_ / "old-marked.conf", oldMarked);
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    } cases[] = {
        {"a dangling link", [&](const auto& at) { std::filesystem::create_symlink(dir_ / "nowhere.conf", at); }},
        {"a link to a file of ours",
         [&](const auto& at) {
             std::filesystem::create_symlink(at == place ? dir_ / "marked.conf" : dir_ / "old-marked.conf", at);
         }},
        {"a pipe", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& at : {place, oldPlace}) {
            std::filesystem::create_directories(at.parent_path());
            c.make(at);
        }
        const auto before = [](const std::filesystem::path& at) {
            std::error_code ec;
            return std::make_pair(std::filesystem::symlink_status(at, ec).type(),
                                  std::filesystem::is_symlink(at, ec) ? std::filesystem::read_symlink(at, ec) : "");
        };
        const auto placeBefore = before(place), oldPlaceBefore = before(oldPlace);
        // Installing writes the drop-in and removes the older one; the program's launch does the same.
        ASSERT_FALSE(installDriver());
        finishDriverActions();
        EXPECT_EQ(before(place), placeBefore);
        EXPECT_EQ(before(oldPlace), oldPlaceBefore);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere.conf"));
        EXPECT_EQ(readAll(dir_ / "marked.conf"), marked);
        EXPECT_EQ(readAll(dir_ / "old-marked.conf"), oldMarked);
        std::filesystem::remove(place);
        std::filesystem::remove(oldPlace);
    }
    // A file of ours at either place is: the drop-in is brought up to date, the older one goes.
    writeAll(place, marked);
    writeAll(oldPlace, oldMarked);
    ASSERT_FALSE(installDriver());
    finishDriverActions();
    EXPECT_EQ(readAll(place), pipewireDropIn(readAll(*bundleResourceURL("vantorelle-microphone", "conf"))));
    EXPECT_FALSE(std::filesystem::exists(oldPlace));
}

TEST_F(DriverInstallation, RestartingBringsTheUnloadedDeviceBack) {
    SKIP_WITHOUT_SOUND_SERVER();
    unloadVirtualMicrophone();
    ASSERT_TRUE(eventually([] { return !driverLoaded(); }));
    installDriver();
    ASSERT_TRUE(eventually(virtualMicrophoneReady));
    unloadVirtualMicrophone();
    ASSERT_TRUE(eventually([] { return !driverLoaded(); }));
    EXPECT_TRUE(driverInstalled());

    restartAudioDaemon();
    EXPECT_TRUE(eventually([] { return driverLoaded(); }));
    EXPECT_TRUE(eventually(virtualMicrophoneReady));
}

// A virtual microphone that lost one side is not loaded: nothing can play into a microphone without its sink, and no
// call app hears a sink without its microphone. (PipeWire keeps the microphone when its sink goes.) Restarting the
// audio makes it whole again.
TEST_F(DriverInstallation, HalfAVirtualMicrophoneIsNotLoadedAndRestartingMakesItWhole) {
    SKIP_WITHOUT_SOUND_SERVER();
    const auto ourDevices = [] {
        std::vector<AudioDevice> ours;
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.uid == kDriverDeviceUID) ours.push_back(d);
        return ours;
    };
    for (const AudioScope lost : {AudioScope::output, AudioScope::input}) {
        SCOPED_TRACE(lost == AudioScope::output ? "the sink went" : "the microphone went");
        installDriver();
        finishDriverActions();
        ASSERT_TRUE(eventually(virtualMicrophoneReady));
        // The modules of a device come in the order of its sides: the output's first.
        const auto modules = ourDevices().at(0).modules;
        ASSERT_EQ(modules.size(), 2u);
        ASSERT_TRUE(AudioDevices::shared().unloadModule(lost == AudioScope::output ? modules[0] : modules[1]));
        EXPECT_TRUE(eventually([] { return !driverLoaded(); }));

        restartAudioDaemon();
        finishDriverActions();
        EXPECT_TRUE(eventually(virtualMicrophoneReady));
        EXPECT_TRUE(driverLoaded());
        EXPECT_EQ(ourDevices().size(), 1u);
    }
}

// A call app records from the microphone while the program installs the same definition again (the install prompt,
// a second click) and asks to load it again (a click on a row that still showed "not loaded"): its recording goes on
// from the very same source, and no second microphone appears.
TEST_F(DriverInstallation, AReloadNeverCutsACallAppsRecording) {
    SKIP_WITHOUT_SOUND_SERVER();
    ASSERT_FALSE(installDriver());
    finishDriverActions();
    ASSERT_TRUE(eventually(virtualMicrophoneReady));
    const auto source = [] {
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.uid == kDriverDeviceUID) return std::make_pair(d.sourceName, d.modules);
        return std::make_pair(std::string(), std::vector<std::uint32_t>{});
    };
    const auto before = source();
    ASSERT_FALSE(before.first.empty());
    testing::Recorder callApp(before.first, "Call");
    ASSERT_TRUE(eventually([&] { return callApp.recording(); }));
    for (const auto& action :
         {std::function<void()>([] { (void)installDriver(); }), std::function<void()>(restartAudioDaemon)}) {
        action();
        finishDriverActions();
        EXPECT_EQ(source(), before) << "the microphone was made anew";
        EXPECT_TRUE(callApp.recording());
        EXPECT_EQ(::waitpid(callApp.pid(), nullptr, WNOHANG), 0) << "the call app's recording ended";
    }
    const auto devices = AudioDevices::shared().devices().value();
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.uid == kDriverDeviceUID; }),
              1);

    // The sink goes, the microphone stays with the call app on it (PipeWire keeps it; PulseAudio takes it down with
    // the sink), and the program then meets the server on a connection of its own for the first time: its restore
    // leaves what is there to the row's action rather than taking the microphone from under the call app.
    ASSERT_EQ(before.second.size(), 2u);
    ASSERT_TRUE(AudioDevices::shared().unloadModule(before.second[0]));
    ASSERT_TRUE(eventually([] { return !driverLoaded(); }));
    if (source().first == before.first) {
        restoreVirtualMicrophone();
        finishDriverActions();
        EXPECT_EQ(source().first, before.first);
        EXPECT_EQ(source().second, std::vector<std::uint32_t>{before.second[1]}) << "the microphone was made anew";
        EXPECT_EQ(::waitpid(callApp.pid(), nullptr, WNOHANG), 0) << "the call app's recording ended";
    }
    // Made whole again for the tests after this one: on PipeWire a microphone without its sink records from whatever
    // the session manager links it to next, the test microphone among them, which then stops reading its pipe.
    restartAudioDaemon();
    finishDriverActions();
    EXPECT_TRUE(eventually(virtualMicrophoneReady));
}

TEST(DriverDigest, IsTheSha256OfTheWholeFile) {
    TempDir dir;
    writeAll(dir / "abc", "abc");
    const auto digest = driverExecutableDigest(dir / "abc");
    ASSERT_TRUE(digest);
    const std::array<uint8_t, 32> expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                              0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                              0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(*digest, expected);
    EXPECT_FALSE(driverExecutableDigest(dir / "missing"));
}

}  // namespace
}  // namespace vantorelle
