/*
 * Checks device listing, defaults, recording programs and module loading against a running sound
 * server, then how a client fares with an absent or a mute one. The tests of the first group share
 * one client and skip themselves without a server; what they change there shows up with a delay,
 * so they poll for it. The last two point PULSE_SERVER at a socket path of their own before they
 * create a client of their own.
 */
#include "platform/sound_server/audio_devices.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::eventually;
using testing::Recorder;
using testing::ScopedEnv;
using testing::ScopedModule;
using testing::TempDir;

// Asks for the list anew on each call, which is what makes it usable for polling. A failed listing
// counts as an empty one, so nullopt can also mean that the server did not answer.
std::optional<AudioDevice> findByUid(const std::string& uid) {
    // value_or returns the vector by value and the loop keeps it alive. A reference into the
    // temporary optional could dangle here.
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == uid) return d;
    return std::nullopt;
}

// The test server's own devices: a null sink "Speaker" and a pipe source "Microphone" (see scripts/test).
TEST(AudioDevices, ListsOutputsAndInputsWithTheirSidesAndHidesMonitors) {
    SKIP_WITHOUT_SOUND_SERVER();
    const auto devices = AudioDevices::shared().devices();
    ASSERT_TRUE(devices);
    const auto speaker = findByUid("test_speaker");
    const auto microphone = findByUid("test_microphone");
    ASSERT_TRUE(speaker && microphone);
    EXPECT_EQ(speaker->name, "Speaker");
    EXPECT_EQ(speaker->outputChannels, 2);
    // A null sink brings a monitor source with it, which must not count as an input of the
    // speaker.
    EXPECT_EQ(speaker->inputChannels, 0);
    EXPECT_EQ(microphone->name, "Microphone");
    EXPECT_EQ(microphone->inputChannels, 1);
    EXPECT_EQ(microphone->outputChannels, 0);
    for (const auto& d : *devices) {
        EXPECT_NE(d.id, 0u);
        EXPECT_EQ(d.sourceName.find(".monitor"), std::string::npos) << d.name;
        // The count includes the device itself, so 1 means that no other device has its id.
        EXPECT_EQ(std::count_if(devices->begin(), devices->end(), [&](const auto& o) { return o.id == d.id; }), 1);
    }
}

TEST(AudioDevices, ASinkAndASourceWithOneUidAreOneDevice) {
    SKIP_WITHOUT_SOUND_SERVER();
    // The inner double quotes keep the space in the description; without them the property list
    // would break at "Pair".
    ScopedModule sink("module-null-sink",
                      "sink_name=pair_feed channels=2 "
                      "sink_properties='device.description=\"Pair Feed\" device.uid=Pair_UID'");
    // The master is the sink's monitor, so the sink has to be loaded first and is unloaded last
    // below.
    ScopedModule source("module-remap-source",
                        "source_name=pair_input master=pair_feed.monitor "
                        "source_properties='device.description=\"Pair Input\" device.uid=Pair_UID'");
    ASSERT_TRUE(sink.loaded() && source.loaded());
    // PipeWire lists a module's device a moment after it answered the loading: both sides are waited for.
    ASSERT_TRUE(eventually([] {
        // The uid is found as soon as one side is listed, so the channels of both sides are
        // checked as well.
        const auto pair = findByUid("Pair_UID");
        return pair && pair->inputChannels > 0 && pair->outputChannels > 0;
    }));
    const auto devices = AudioDevices::shared().devices().value();
    ASSERT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.uid == "Pair_UID"; }), 1);
    const auto pair = findByUid("Pair_UID").value();
    EXPECT_EQ(pair.name, "Pair Input");  // named as the apps that record from it see it
    // The remap source is given no channel count and takes the two of its master.
    EXPECT_EQ(pair.inputChannels, 2);
    EXPECT_EQ(pair.outputChannels, 2);
    EXPECT_EQ(pair.sinkName, "pair_feed");
    EXPECT_EQ(pair.sourceName, "pair_input");
    // One module made the sink and another the source; the merged device must keep both.
    EXPECT_EQ(pair.modules.size(), 2u);
    // Unloaded by hand so that the disappearance can be awaited before the test ends.
    source.unload();
    sink.unload();
    EXPECT_TRUE(eventually([] { return !findByUid("Pair_UID"); })) << "the next test must not meet it";
}

TEST(AudioDevices, DefaultInputAndOutput) {
    SKIP_WITHOUT_SOUND_SERVER();
    EXPECT_EQ(AudioDevices::shared().defaultDevice(AudioScope::output), findByUid("test_speaker").value().id);
    EXPECT_EQ(AudioDevices::shared().defaultDevice(AudioScope::input), findByUid("test_microphone").value().id);
}

TEST(AudioDevices, InputProcessesNameTheProgramAndItsDevice) {
    SKIP_WITHOUT_SOUND_SERVER();
    Recorder recorder("test_microphone", "Desk Recorder");
    ASSERT_TRUE(eventually([&] { return recorder.recording(); }));
    const auto processes = AudioDevices::shared().inputProcesses().value();
    // Looked up by pid, since other programs may be recording from the same server.
    const auto it =
        std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == recorder.pid(); });
    ASSERT_NE(it, processes.end());
    EXPECT_EQ(it->applicationName, "Desk Recorder");
    // The whole vector is compared: the program must be listed with this one device and no other.
    EXPECT_EQ(it->devices, std::vector<AudioDeviceID>{findByUid("test_microphone").value().id});
    for (const auto& p : processes) EXPECT_NE(p.pid, getpid());
}

TEST(AudioDevices, ModulesLoadAndUnload) {
    SKIP_WITHOUT_SOUND_SERVER();
    auto& server = AudioDevices::shared();
    const auto index = server.loadModule("module-remap-source", "source_name=brief_source master=test_speaker.monitor");
    // Tests whether there is an index at all, so a module with index 0 would count as loaded.
    ASSERT_TRUE(index);
    // No device.uid is set here, unlike in the pair above, so the source's name has to serve as
    // the uid.
    EXPECT_TRUE(eventually([] { return findByUid("brief_source").has_value(); }));
    EXPECT_TRUE(server.unloadModule(*index));
    EXPECT_TRUE(eventually([] { return !findByUid("brief_source"); }));
    EXPECT_FALSE(server.loadModule("module-does-not-exist", ""));
    EXPECT_FALSE(server.unloadModule(*index)) << "already gone";
}

TEST(AudioDevices, AnAbsentServerGivesNothingAtOnce) {
    TempDir dir;
    // Nothing is ever created at this path, so connecting fails straight away instead of running
    // into a timeout.
    ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "none").string());
    // A client of its own, created after the variable is set; the shared one may have met the real
    // server in an earlier test.
    AudioDevices devices;
    EXPECT_FALSE(devices.reachable());
    // No list at all, as opposed to the empty list of a server without devices.
    EXPECT_FALSE(devices.devices());
    EXPECT_FALSE(devices.inputProcesses());
    EXPECT_FALSE(devices.loadModule("module-null-sink", ""));
}

// A server that accepts the connection and then never answers must not hold the caller longer than the timeout.
TEST(AudioDevices, ASilentServerTimesOut) {
    TempDir dir;
    const std::string path = (dir / "silent").string();
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero of the initialised address remains behind the path
    // as its end.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The connection is never accepted by this test. The kernel still completes it from the
    // backlog, so the client connects and then waits for an answer that does not come. The backlog
    // of 4 leaves room for both calls below to connect anew.
    ASSERT_EQ(listen(listener, 4), 0);

    ScopedEnv server("PULSE_SERVER", "unix:" + path);
    AudioDevices devices(std::chrono::milliseconds(300));
    // Taken after the construction, so only the two calls are timed: at one timeout of 300 ms each
    // they need about 0.6 s of the five allowed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(devices.devices());
    EXPECT_FALSE(devices.defaultDevice(AudioScope::input));
    // Generous bound against a loaded machine; without the timeout this call would never return at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(listener);
}

}  // namespace
}  // namespace vantorelle
