// The token endpoint's answer and the service's error texts: any body ends in a reply holding an access token whose
// expiry lies between now and a year from now, or in nothing; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/identity/identity_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    if (const auto reply = vantorelle::parseTokenReply(body, now)) {
        if (reply->accessToken.isEmpty() || reply->expiresAt < now || reply->expiresAt > now.addDays(366))
            __builtin_trap();
        if ((reply->idToken && reply->idToken->isEmpty()) || (reply->refreshToken && reply->refreshToken->isEmpty()))
            __builtin_trap();
    }
    if (const auto text = vantorelle::serviceErrorText(body); text && text->trimmed().isEmpty()) __builtin_trap();
    return 0;
}
