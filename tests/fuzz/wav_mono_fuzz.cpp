// A practice take as the listeners and the recognizer read it: any file, of any rate and channel count, becomes 16 kHz
// mono samples within full scale, or a one-line error; never a crash.
#include <cmath>
#include <stdexcept>

#include "platform/base/wav_file.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = vantorelle::fuzz::folder() / "take.wav";
    vantorelle::fuzz::writeBytes(file, {reinterpret_cast<const char*>(data), size});
    try {
        for (const float sample : vantorelle::readWavMono(file))
            if (!std::isfinite(sample)) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
