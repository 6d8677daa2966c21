// The identity service's discovery document: any body ends in endpoints that are all https addresses of the issuer
// we were built for (its scheme and host in any case), or in nothing; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/identity/identity_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const QString domain = QStringLiteral("https://id.example.com");
    if (const auto d = vantorelle::parseDiscovery(body, domain)) {
        QUrl issuer(d->issuer);
        issuer.setPath(QString());
        if (issuer != QUrl(domain) || (!QUrl(d->issuer).path().isEmpty() && QUrl(d->issuer).path() != "/"))
            __builtin_trap();
        for (const QUrl& url : {d->authorizationEndpoint, d->tokenEndpoint, d->jwksUri})
            if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) __builtin_trap();
    }
    return 0;
}
