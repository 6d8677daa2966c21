// The line a later copy of the program sends the first: any bytes are a request or nothing, never a crash; and a
// request written for any token the parser took reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/desktop/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto request = vantorelle::parseInstanceRequest(bytes);
    if (!request) return 0;
    const auto again = vantorelle::parseInstanceRequest(vantorelle::instanceRequestLine(*request));
    if (!again || again->activationToken != request->activationToken) __builtin_trap();
    return 0;
}
