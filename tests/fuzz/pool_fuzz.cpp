// A voice pool (the input: the JSON sidecar, a NUL, the blob of half-precision rows), loaded.
#include <exception>

#include "engine/voice_pool.h"
#include "tests/fuzz/fuzz_input.h"

using namespace vantorelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [sidecar, blob] = fuzz::splitAtNul(data, size);
    const auto json = fuzz::folder() / "v_pool.json", bin = fuzz::folder() / "v_pool.bin";
    fuzz::writeBytes(json, sidecar);
    fuzz::writeBytes(bin, blob);
    try {
        VoicePool::load(bin, json);
    } catch (const std::exception&) {
    }
    return 0;
}
