// A WAV file as the engine tool and the listeners read it.
#include <exception>

#include "platform/base/wav_file.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = vantorelle::fuzz::folder() / "input.wav";
    vantorelle::fuzz::writeBytes(file, {reinterpret_cast<const char*>(data), size});
    try {
        vantorelle::readWav(file);
    } catch (const std::exception&) {
    }
    return 0;
}
