// The camera bus's messages as a peer could send them: a byte stream cut into messages, each parsed as a request (the
// extension's side) and as a reply (the client's side). Whatever parses must survive being written and read again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/camera/camera_bus_wire.h"

using namespace vantorelle::camera;

namespace {

void check(std::string_view body) {
    if (auto request = parseRequest(body)) {
        auto again = parseRequest(encodeRequest(*request));
        if (!again || !(*again == *request)) std::abort();
    }
    if (auto reply = parseReply(body)) {
        auto again = parseReply(encodeReply(*reply));
        if (!again || !(*again == *reply)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    MessageReader reader;
    reader.append(bytes.data(), bytes.size());
    std::string body;
    while (reader.next(body) == MessageReader::Result::message) check(body);
    return 0;
}
