#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace vantorelle::testing {

// scripts/test starts one private sound server of each kind and CTest runs every sound-server suite once per kind,
// naming the kind in VANTORELLE_TEST_SOUND_SERVER: point the suite at that server (PULSE_SERVER for the program,
// XDG_RUNTIME_DIR for the test microphone's pipe) before anything connects. Without that server the suite finds none
// and skips, rather than passing on another server under this one's name. A suite's main() calls it first.
inline void useTheTestSoundServer() {
    const char* kind = std::getenv("VANTORELLE_TEST_SOUND_SERVER");
    if (!kind || !*kind) return;
    const char* servers = std::getenv("VANTORELLE_TEST_SOUND_SERVERS");
    const std::filesystem::path dir = std::filesystem::path(servers ? servers : "/nonexistent") / kind;
    std::string address;
    std::ifstream in(dir / "address");
    if (!std::getline(in, address)) address = "unix:" + (dir / "none").string();
    setenv("PULSE_SERVER", address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
}

// Suspends the test microphone on the PipeWire test server, where a source that merely paused keeps the last 2 ms it
// heard in its resampler (16 kHz pipe, 48 kHz graph) and hands them to its next recording first: a test that stopped
// recording in the middle of a loud tone put a click at the start of the next test's take (the take test after the
// level test found a peak of 0.3 to 0.56 for its tone of 0.1, 15 times of 15). Only while nothing records: a suspend
// that meets a new recording's link makes that link fail.
inline void suspendTheTestMicrophone() {
    const char* kind = std::getenv("VANTORELLE_TEST_SOUND_SERVER");
    if (!kind || std::string(kind) != "pipewire") return;
    if (std::system("timeout 5 pactl suspend-source test_microphone 1 >/dev/null 2>&1") != 0)
        std::printf("(the test microphone could not be suspended)\n");
}

// Each test of a sound-server suite starts with the test server's own defaults, and a failed one prints what the server
// held at that moment: its modules, clients, devices and streams, so that a server left damaged by an earlier test, or
// a device that came twice or not at all, shows in the log of the test that met it.
class TestSoundServerWatch final : public ::testing::EmptyTestEventListener {
public:
    // The test server's defaults are its test devices at every test's start: a test that changed them and failed
    // before it set them back must not leave the next one recording from another device. Its microphone starts
    // suspended, with nothing of the test before it.
    void OnTestStart(const ::testing::TestInfo&) override {
        suspendTheTestMicrophone();
        for (const auto& [side, device] :
             {std::pair<std::string, std::string>{"sink", "test_speaker"}, {"source", "test_microphone"}}) {
            if (defaultDevice(side) == device) continue;
            std::printf("(the test server's default %s was \"%s\": set back to %s)\n", side.c_str(),
                        defaultDevice(side).c_str(), device.c_str());
            std::fflush(stdout);
            const std::string command = "timeout 5 pactl set-default-" + side + " " + device + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) continue;
            // PipeWire's session manager applies it a moment later.
            for (int i = 0; i < 50 && defaultDevice(side) != device; ++i) usleep(100000);
        }
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!info.result() || !info.result()->Failed()) return;
        std::fflush(stdout);
        std::fflush(stderr);
        for (const char* what : {"modules", "clients", "sinks", "sources", "sink-inputs", "source-outputs"}) {
            std::printf("--- the sound server's %s at the failure (pactl list short %s)\n", what, what);
            std::fflush(stdout);
            const std::string command = std::string("timeout 5 pactl list short ") + what + " 2>&1";
            if (std::system(command.c_str()) != 0) std::printf("(pactl did not answer)\n");
        }
        std::fflush(stdout);
    }

private:
    static std::string defaultDevice(const std::string& side) {
        const std::string command = "timeout 5 pactl get-default-" + side + " 2>/dev/null";
        FILE* out = popen(command.c_str(), "r");
        if (!out) return {};
        std::string name;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, out)) name += buffer;
        pclose(out);
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        return name;
    }
};

// For the suites run on a test sound server: call after InitGoogleTest.
inline void watchTheTestSoundServer() {
    if (std::getenv("VANTORELLE_TEST_SOUND_SERVER"))
        ::testing::UnitTest::GetInstance()->listeners().Append(new TestSoundServerWatch);
}

}  // namespace vantorelle::testing
