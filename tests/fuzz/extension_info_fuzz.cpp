// An extension folder's info.json: whatever is in it, reading gives strings or nothing and never a crash, and an
// executable it names is always a plain file name inside the folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/camera/extension_activator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = vantorelle::parseExtensionInfo(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!info || !info->executable) return 0;
    const std::string& name = *info->executable;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        __builtin_trap();
    return 0;
}
