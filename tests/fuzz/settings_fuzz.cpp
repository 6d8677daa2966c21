// The content of settings.json, decoded as the settings store reads it.
#include <QByteArray>

#include "platform/base/settings.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto decoded =
        vantorelle::Settings::decode(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (decoded) {
        for (auto it = decoded->begin(); it != decoded->end(); ++it) (void)it.value().toString();
    }
    return 0;
}
