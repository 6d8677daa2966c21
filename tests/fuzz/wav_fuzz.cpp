// A WAV file as the engine tool reads it.
#include <exception>

#include "tests/fuzz/fuzz_input.h"
#include "tools/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = vantorelle::fuzz::folder() / "input.wav";
    vantorelle::fuzz::writeBytes(file, {reinterpret_cast<const char*>(data), size});
    try {
        vantorelle::tool::readWav(file);
    } catch (const std::exception&) {
    }
    return 0;
}
