/*
 * Turns raw JSON answers into checked values, or into nothing when a required part is missing or
 * malformed. The three readers share the small helpers at the top, keep no state and do no
 * requests; throwing an error is left to the caller.
 */
#include "platform/identity/identity_replies.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/base/json_fields.h"

namespace vantorelle {

namespace {

std::optional<QString> text(const nlohmann::json& object, const char* name) {
    const auto value = stringMember(object, name);
    if (!value) return std::nullopt;
    return QString::fromStdString(*value);
}

std::optional<QUrl> httpsUrl(const nlohmann::json& object, const char* name) {
    auto value = text(object, name);
    if (!value) return std::nullopt;
    QUrl url(*value, QUrl::StrictMode);
    // Fragments and user info are refused too, so an endpoint can't bring along credentials of its
    // own.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || url.hasFragment() ||
        !url.userInfo().isEmpty())
        return std::nullopt;
    return url;
}

}  // namespace

std::optional<Discovery> parseDiscovery(std::string_view body, const QString& domain) {
    auto doc = jsonObject(body);
    if (!doc) return std::nullopt;
    auto issuer = text(*doc, "issuer");
    if (!issuer) return std::nullopt;
    // Compared as addresses (scheme and host in any case, one trailing slash or none); the ID tokens must then name
    // the issuer exactly as given here.
    QUrl issuerUrl(*issuer, QUrl::StrictMode);
    if (!issuerUrl.isValid() || issuerUrl.hasQuery() || issuerUrl.hasFragment() ||
        (!issuerUrl.path().isEmpty() && issuerUrl.path() != QLatin1String("/")))
        return std::nullopt;
    issuerUrl.setPath(QString());
    if (issuerUrl.toString(QUrl::FullyEncoded) != QUrl(domain, QUrl::StrictMode).toString(QUrl::FullyEncoded))
        return std::nullopt;
    auto authorize = httpsUrl(*doc, "authorization_endpoint");
    auto token = httpsUrl(*doc, "token_endpoint");
    auto keys = httpsUrl(*doc, "jwks_uri");
    if (!authorize || !token || !keys) return std::nullopt;
    // Hands on the issuer as sent, not the normalized address used for the comparison.
    return Discovery{*issuer, *authorize, *token, *keys};
}

std::optional<TokenReply> parseTokenReply(std::string_view body, const QDateTime& now) {
    auto doc = jsonObject(body);
    if (!doc) return std::nullopt;
    TokenReply reply;
    auto access = text(*doc, "access_token");
    if (!access || access->isEmpty()) return std::nullopt;
    reply.accessToken = *access;
    for (auto [name, field] : {std::pair{"id_token", &reply.idToken}, {"refresh_token", &reply.refreshToken}}) {
        // An absent member is fine, but one that is present and null or empty spoils the whole
        // reply.
        if (!doc->contains(name)) continue;
        *field = text(*doc, name);
        if (!*field || (*field)->isEmpty()) return std::nullopt;
    }
    constexpr double kLongestLifetime = 365.0 * 24 * 3600;
    // Stays in force unless a usable lifetime follows; expired() already holds when expiry equals
    // now.
    reply.expiresAt = now;
    if (auto it = doc->find("expires_in"); it != doc->end() && it->is_number()) {
        const double seconds = it->get<double>();
        // The upper bound also keeps the conversion to qint64 in range. Fractions are cut: 3600.9
        // gives 3600 s.
        if (std::isfinite(seconds) && seconds > 0 && seconds <= kLongestLifetime)
            reply.expiresAt = now.addSecs(qint64(seconds));
    }
    return reply;
}

std::optional<QString> serviceErrorText(std::string_view body) {
    auto doc = jsonObject(body);
    if (!doc) return std::nullopt;
    for (const char* name : {"error_description", "description", "message", "error"}) {
        // A blank value is passed over for the next name; the one chosen is returned untrimmed.
        if (auto value = text(*doc, name); value && !value->trimmed().isEmpty()) return value;
    }
    return std::nullopt;
}

}  // namespace vantorelle
