#pragma once

#include <stdlib.h>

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

}  // namespace vantorelle::testing
