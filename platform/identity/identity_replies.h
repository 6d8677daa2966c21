#pragma once

// Reading what the identity service sends back. Each reader takes the raw body of an answer and refuses anything
// that is not exactly what it expects, so nothing half-read is ever stored or believed.

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <optional>
#include <string_view>

namespace vantorelle {

// The parts of the discovery document (/.well-known/openid-configuration) that sign-in uses.
struct Discovery {
    QString issuer;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl jwksUri;
};

// Nothing when the body is not a JSON object, its issuer is not the configured domain (scheme and host in any case,
// with or without one trailing slash), or one of the three endpoints is missing or not an absolute https address: a
// document naming another issuer, or sending the password over plain http, is not the service we were built for.
std::optional<Discovery> parseDiscovery(std::string_view body, const QString& domain);

struct TokenReply {
    QString accessToken;
    std::optional<QString> idToken;
    std::optional<QString> refreshToken;
    QDateTime expiresAt;  // UTC
};

// Nothing when the body is not a JSON object with a non-empty string "access_token", or when "id_token" or
// "refresh_token" is there but not a non-empty string. An "expires_in" that is missing, not a positive number, or
// longer than a year makes the access token count as expired at once, so it is renewed before use instead of
// trusted for ever.
std::optional<TokenReply> parseTokenReply(std::string_view body,
                                          const QDateTime& now = QDateTime::currentDateTimeUtc());

// The service's own description of a failure: "error_description", else "description", else "message", else
// "error", the first that is a non-empty string. Nothing when the body is not a JSON object holding one.
std::optional<QString> serviceErrorText(std::string_view body);

}  // namespace vantorelle
