#include "tests/fuzz/fuzz_input.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace vantorelle::fuzz {

std::pair<std::string_view, std::string_view> splitAtNul(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t nul = all.find('\0');
    if (nul == std::string_view::npos) return {all, {}};
    return {all.substr(0, nul), all.substr(nul + 1)};
}

namespace {

// Owns the folder and removes it when statics are destroyed at exit. (An atexit handler registered while the static
// was being made would run after the static's destructor and read a path that no longer exists.)
struct PrivateFolder {
    std::filesystem::path path;
    PrivateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorelle-fuzz.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& folder() {
    static const PrivateFolder made;
    return made.path;
}

void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace vantorelle::fuzz
