// The practice history's decoder on any bytes: sessions or nothing, never a crash; and whatever it accepts encodes
// and decodes back to the same sessions.
#include <cstddef>
#include <cstdint>

#include "practice/practice_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto sessions = vantorelle::decodeSessions(bytes)) {
        const auto encoded = vantorelle::encodeSessions(*sessions);
        if (!encoded || vantorelle::decodeSessions(*encoded) != sessions) __builtin_trap();
    }
    return 0;
}
