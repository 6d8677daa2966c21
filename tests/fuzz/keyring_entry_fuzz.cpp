// The value kept in the Secret Service, which any program of the session may have written: any bytes end in
// credentials that survive being written back unchanged, or in nothing stored; never a crash.
#include <cstddef>
#include <cstdint>

#include "platform/identity/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray value(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto credentials = vantorelle::CredentialsManager::decode(value)) {
        if (credentials->accessToken.isEmpty()) __builtin_trap();
        const auto again = vantorelle::CredentialsManager::decode(vantorelle::CredentialsManager::encode(*credentials));
        if (!again || !(*again == *credentials)) __builtin_trap();
    }
    return 0;
}
