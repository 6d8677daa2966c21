// The metadata file of a queued practice take: whatever is on disk, decoding gives a take or nothing; never a crash.
// A take that decodes is written back to the same take.
#include <cstddef>
#include <cstdint>

#include "practice/practice_uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto meta = vantorelle::PracticeTakeMeta::decode(bytes);
    if (!meta) return 0;
    const auto again = vantorelle::PracticeTakeMeta::decode(meta->encode());
    if (!again || again->prompt != meta->prompt || again->score != meta->score || again->recordedAt != meta->recordedAt)
        __builtin_trap();
    return 0;
}
