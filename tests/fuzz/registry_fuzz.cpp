// The voice list's registry.json, read by a new registry, which then saves a voice of its own.
#include <cstdlib>
#include <system_error>

#include "engine/resource_locations.h"
#include "tests/fuzz/fuzz_input.h"
#include "voices/voice_registry.h"

using namespace vantorelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path voices = [] {
        std::filesystem::create_directories(fuzz::folder() / "resources");
        ::setenv("VANTORELLE_RESOURCES", (fuzz::folder() / "resources").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (fuzz::folder() / "data").c_str(), 1);
        return voicesDirectoryURL();
    }();
    std::error_code ignored;
    std::filesystem::remove_all(voices, ignored);
    std::filesystem::create_directories(voices);
    // Pool files for the identifiers a corpus uses, so their records are listed.
    for (const char* id : {"voice-a", "voice-b"}) {
        fuzz::writeBytes(voices / (std::string(id) + "_pool.json"), R"({"dim":1024,"rows":0,"voice":"x"})");
        fuzz::writeBytes(voices / (std::string(id) + "_pool.bin"), "");
    }
    fuzz::writeBytes(voices / "registry.json", {reinterpret_cast<const char*>(data), size});
    VoiceRegistry registry;
    const QString name = registry.uniqueName(QStringLiteral("Anna"));
    registry.add(Voice{
        .id = QStringLiteral("voice-new"), .name = name, .detail = QStringLiteral("d"), .tag = QStringLiteral("New")});
    return 0;
}
