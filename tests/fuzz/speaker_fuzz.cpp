// A voice's speaker-embedding files (the input: the manifest, a NUL, the blob), read as the FreeVC engine loads them.
#include <cstdlib>
#include <exception>

#include "engine/resource_locations.h"
#include "engine/speaker_encoder.h"
#include "tests/fuzz/fuzz_input.h"

using namespace vantorelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path voices = [] {
        // No resource folder holds a freevc_speakers archive: the voice's own files are read.
        std::filesystem::create_directories(fuzz::folder() / "resources");
        ::setenv("VANTORELLE_RESOURCES", (fuzz::folder() / "resources").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (fuzz::folder() / "data").c_str(), 1);
        return voicesDirectoryURL();
    }();
    const auto [manifest, blob] = fuzz::splitAtNul(data, size);
    fuzz::writeBytes(voices / "v_speaker.json", manifest);
    fuzz::writeBytes(voices / "v_speaker.bin", blob);
    try {
        SpeakerEncoder::freeVCEmbedding("v");
    } catch (const std::exception&) {
    }
    return 0;
}
