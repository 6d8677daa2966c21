// A weight archive's manifest and blob (the input: the manifest, a NUL, the blob), opened and read tensor by tensor.
#include <exception>

#include "engine/tensor_archive.h"
#include "tests/fuzz/fuzz_input.h"

using namespace vantorelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [manifest, blob] = fuzz::splitAtNul(data, size);
    const auto json = fuzz::folder() / "archive.json", bin = fuzz::folder() / "archive.bin";
    fuzz::writeBytes(json, manifest);
    fuzz::writeBytes(bin, blob);
    try {
        const TensorArchive archive(json, bin);
        for (const auto& entry : archive.entries()) {
            try {
                archive.floats(entry.first);
                archive.floats(entry.first, {256});
            } catch (const std::exception&) {
                // A lookup error leaves the archive usable for the next tensor.
            }
        }
    } catch (const std::exception&) {
        // Refused: the error is the reader's answer to a bad archive.
    }
    return 0;
}
