// The sound server dies under a live engine: a private server of this run's kind (PulseAudio or PipeWire) is killed
// while the virtual microphone is fed, and started again. The suite runs in a process of its own, so that the
// program's one connection to the sound server is made to this private server and to no other.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "audio/audio_service.h"
#include "audio/driver_installation.h"
#include "audio/engine_controller.h"
#include "engine/passthrough_converter.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::MicrophoneFeed;
using testing::ScopedEnv;
using testing::TempDir;

bool virtualMicrophoneReady() {
    for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
        if (d.uid == kDriverDeviceUID && d.inputChannels > 0 && d.outputChannels > 0) return true;
    return false;
}

// Runs the main loop until `done` holds or `limit` passes, and notes the longest time the main thread was away
// from its loop: what a screen would have hung for.
class MainLoop {
public:
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = Clock::now() + limit;
        auto last = Clock::now();
        while (Clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last);
            last = now;
            if (done()) return true;
        }
        return done();
    }
    Clock::duration longest() const { return longest_; }

private:
    Clock::duration longest_{};
};

class ServerLoss : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.started()) GTEST_SKIP() << "the private " << server_.kind() << " did not start";
        server_.use();
        installDriver();
        ASSERT_TRUE(testing::eventually(virtualMicrophoneReady));
    }

    testing::PrivateSoundServer server_{testing::privateSoundServerKind()};
    TempDir folders_;
    ScopedEnv config_{"XDG_CONFIG_HOME", (folders_ / "config").string()};
    ScopedEnv data_{"XDG_DATA_HOME", (folders_ / "data").string()};
};

TEST_F(ServerLoss, TheEngineReportsStopsWithoutHangingAndStartsAgainOnceTheServerIsBack) {
    EngineController engine(
        [](EngineKind) -> std::unique_ptr<VoiceConverter> { return std::make_unique<PassthroughConverter>(); });
    engine.setAutoActivate(false);
    MainLoop whileDown;
    {
        MicrophoneFeed feed({});
        ASSERT_TRUE(feed.open());
        engine.start();
        ASSERT_TRUE(MainLoop().runUntil([&] { return engine.state() == EngineState::live; }));

        ASSERT_TRUE(server_.kill(SIGKILL));
        // Both streams fail at once; one restart is tried, it fails, and the engine stops with the reason.
        ASSERT_TRUE(whileDown.runUntil([&] { return engine.state() == EngineState::stopped; }));
        // The poll goes on meanwhile and finds nothing, and no server at all: the card says that.
        ASSERT_TRUE(whileDown.runUntil([&] { return !engine.driverLoaded(); }, std::chrono::seconds(3)));
        EXPECT_TRUE(whileDown.runUntil([&] { return !engine.soundServerRunning(); }, std::chrono::seconds(3)));
    }
    ASSERT_TRUE(engine.lastError());
    EXPECT_TRUE(
        engine.lastError()->startsWith(QStringLiteral("Audio stopped after a device change and couldn't restart: ")))
        << engine.lastError()->toStdString();
    EXPECT_EQ(engine.log().count(QStringLiteral("audio device changed — restarting audio\n")), 1)
        << engine.log().toStdString();
    EXPECT_EQ(engine.log().count(QStringLiteral("audio restart failed: ")), 1);
    EXPECT_EQ(engine.audio(), nullptr);
    // No wait on the main thread beyond the sound server's one-second time-outs.
    EXPECT_LT(whileDown.longest(), std::chrono::milliseconds(2500));

    // The server comes back; as after any server restart the virtual microphone is loaded again from its row.
    ASSERT_TRUE(server_.start());
    restartAudioDaemon();
    ASSERT_TRUE(MainLoop().runUntil([&] { return engine.driverLoaded(); }));
    EXPECT_TRUE(engine.soundServerRunning());
    MicrophoneFeed feed({});
    ASSERT_TRUE(feed.open());
    engine.start();
    EXPECT_TRUE(MainLoop().runUntil([&] { return engine.state() == EngineState::live; }));
    engine.stop();
}

// What this suite does to its server, on a loaded machine: the server killed comes back, at the same address, even
// when its daemon takes a while to listen. A daemon on the PATH that waits a second before it starts plays that.
TEST(PrivateSoundServer, AKilledServerComesBackWholeWhenItsDaemonIsSlowToListen) {
    const std::string kind = testing::privateSoundServerKind();
    testing::PrivateSoundServer server(kind);
    if (!server.started()) GTEST_SKIP() << "the private " << kind << " did not start";
    ASSERT_TRUE(server.kill(SIGKILL));

    TempDir bin;
    {
        std::ofstream daemon(bin / kind);
        daemon << "#!/bin/sh\nsleep 1\nPATH=${PATH#*:} exec " << kind << " \"$@\"\n";
    }
    fs::permissions(bin / kind, fs::perms::owner_all);
    const char* searched = std::getenv("PATH");
    ScopedEnv path("PATH", bin.path().string() + ":" + (searched ? searched : "/usr/bin:/bin"));
    ASSERT_TRUE(server.start());

    server.use();
    std::vector<std::string> sources;
    for (const auto& row : testing::pactlRows("sources"))
        if (row.size() > 1) sources.push_back(row[1]);
    EXPECT_THAT(sources, ::testing::Contains("test_microphone"));
}

}  // namespace
}  // namespace vantorelle
