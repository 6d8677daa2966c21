// An ID token as the identity service sends it: whatever the text, parsing ends in a token or in nothing, and a token
// checked against a key set holding no key never passes; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/identity/id_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto token = vantorelle::CompactJwt::parse(text);
    if (token && !vantorelle::checkIdToken(*token, vantorelle::JsonWebKeySet(), {.issuer = "i", .audience = "a"}))
        __builtin_trap();
    return 0;
}
