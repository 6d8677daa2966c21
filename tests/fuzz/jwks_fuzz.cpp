// The identity service's signing keys: any text ends in a key set or in std::invalid_argument, and a key set
// answers lookups and verifications; never a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "platform/identity/id_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto keys = vantorelle::JsonWebKeySet::parse(text);
        if (keys.size() == 1 && !keys.has("")) __builtin_trap();  // a token naming no key means the only one
        (void)keys.verifyRs256("", "header.payload", std::string(256, 'x'));
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
