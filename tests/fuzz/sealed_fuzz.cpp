// A model or voice file that may be sealed ("VNT1" and an AES-256-GCM box), read under a fixed key.
#include <cstdlib>
#include <cstring>
#include <exception>

#include "engine/sealed_file.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/archive_writer.h"

using namespace vantorelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The corpus's sealed files are sealed under the tests' key.
    static const testing::ScopedTestKey key;
    const auto file = fuzz::folder() / "sealed.bin";
    fuzz::writeBytes(file, {reinterpret_cast<const char*>(data), size});
    try {
        const std::vector<uint8_t> content = readArtifactData(file);
        // A file that starts with the magic is never returned unopened.
        if (size >= 4 && std::memcmp(data, "VNT1", 4) == 0 && content.size() == size) std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}
