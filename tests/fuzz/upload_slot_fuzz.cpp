// The slot answer of the upload API: whatever the server sends, decoding ends in a slot whose address the HTTP layer
// would send to, or in the decoding error; never a crash.
#include <cstddef>
#include <cstdint>

#include "platform/http/http.h"
#include "practice/upload_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const vantorelle::UploadService::Slot slot = vantorelle::UploadService::decodeSlot(body);
        if (!vantorelle::isHttpsAddress(slot.uploadURL)) __builtin_trap();
    } catch (const vantorelle::UploadService::DecodingError&) {
    }
    return 0;
}
