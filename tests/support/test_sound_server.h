#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

// A failed test of a sound-server suite prints what the server held at that moment: its modules, clients, devices and
// streams, so that a server left damaged by an earlier test, or a device that came twice or not at all, shows in the
// log of the test that met it.
class SoundServerStateOnFailure final : public ::testing::EmptyTestEventListener {
public:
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
};

// For the suites run on a test sound server: call after InitGoogleTest.
inline void showTheSoundServerOnFailure() {
    if (std::getenv("VANTORELLE_TEST_SOUND_SERVER"))
        ::testing::UnitTest::GetInstance()->listeners().Append(new SoundServerStateOnFailure);
}

}  // namespace vantorelle::testing
