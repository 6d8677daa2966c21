// identity.json as the program reads it from its resource folders: any bytes give nothing, or a configuration whose
// domain is an https address already in the form the service's documents are compared with (scheme and host in
// lower case, no path, no trailing slash); never a crash.
#include <QUrl>
#include <cstddef>
#include <cstdint>

#include "platform/identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray json(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto config = vantorelle::IdentityConfig::fromJson(json, QStringLiteral("https://api.example.com/"));
    if (!config) return 0;
    const QUrl domain(config->domain, QUrl::StrictMode);
    if (!domain.isValid() || !config->domain.startsWith(QLatin1String("https://")) || domain.host().isEmpty() ||
        !domain.path().isEmpty() || domain.host() != domain.host().toLower() ||
        config->domain != domain.toString(QUrl::FullyEncoded))
        __builtin_trap();
    if (config->clientId.isEmpty() || !config->signUpPath.startsWith('/') || !config->resetPath.startsWith('/'))
        __builtin_trap();
    return 0;
}
