// A Whisper model's tokenizer.json on any text: a tokenizer whose decoding is always valid UTF-8, or MLStageError.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/ml_stage_error.h"
#include "engine/whisper_tokenizer.h"

namespace {

bool isUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80                 ? 1
                         : b >= 0xC2 && b <= 0xDF ? 2
                         : b >= 0xE0 && b <= 0xEF ? 3
                         : b >= 0xF0 && b <= 0xF4 ? 4
                                                  : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto t = vantorelle::WhisperTokenizer::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        // Every ordinary token, one after another, then the input's own bytes as ids: any sequence decodes.
        std::vector<int64_t> ids;
        for (int64_t id = 0; id < t.endOfText() && id < 4096; ++id) ids.push_back(id);
        for (size_t i = 0; i < size; ++i) ids.push_back(data[i]);
        if (!isUtf8(t.decode(ids))) __builtin_trap();
    } catch (const vantorelle::MLStageError&) {
    }
    return 0;
}
