// The autostart entry as the login item reads it back: any bytes give a program or nothing, never a crash; and any
// path an entry can carry reads back from the entry written for it exactly as it was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/desktop/login_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)vantorelle::LoginItem::launchedProgram(bytes);
    std::string text;
    try {
        text = vantorelle::LoginItem::entryText(std::string(bytes));
    } catch (const vantorelle::LoginItemError&) {
        return 0;
    }
    if (vantorelle::LoginItem::launchedProgram(text) != std::string(bytes)) __builtin_trap();
    return 0;
}
