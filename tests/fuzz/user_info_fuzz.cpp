// The name and e-mail read from an ID token for display: any text gives a result, with or without them; never a
// crash.
#include <cstddef>
#include <cstdint>

#include "account/auth_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = vantorelle::AuthService::userInfo(
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (info.name && size < 5) __builtin_trap();  // three pieces need two dots and three characters at least
    return 0;
}
