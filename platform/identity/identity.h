#pragma once

// The OpenID Connect client of the hosted identity service: password sign-in, renewal, sign-up, the password-reset
// e-mail and browser sign-in. Make a fresh client for each operation; it keeps nothing between operations, and an
// operation goes on after the client object is gone.
//
//     auto config = IdentityConfig::load();                     // nothing: sign-in is not set up in this build
//     IdentityClient(*config).signIn(email, password, realm, scope)
//         .then(this, [](const Credentials& c) { ... })           // the ID token has passed every check
//         .onFailed(this, [](const IdentityError& e) { show(e.text()); });
//
// Endpoints come from the service's discovery document, whose issuer must be the configured domain and whose
// endpoints must all be https. Every ID token received is checked (see id_token.h). Requests run off the main thread
// with tight limits (10 s to connect, 30 s in all, no redirects, answers of at most 1 MiB), so a stalled service ends
// in a failure rather than a screen that stays busy for ever. Error texts never hold a token, password, code or
// callback address.

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vantorelle {

// The tenant and client this build signs in with: identity.json in the resource folders, and the build setting
// identityAudience.
struct IdentityConfig {
    QString domain;  // the tenant's https address, without a trailing slash
    QString clientId;
    QString signUpPath;  // where sign-up and the reset e-mail are asked for: outside OpenID Connect
    QString resetPath;
    QString audience;  // the API the access token is for; empty: none asked for
    // The longest any one request may take, and the longest it may stay silent.
    std::chrono::seconds requestLimit{30};

    // identity.json from the resource folders (the first that has it) with the build's audience. Nothing when the
    // file is missing, is not a JSON object, lacks one of "domain", "client_id", "signup_path", "reset_path", or names
    // a domain that is not an https address. The domain is kept with its scheme and host in lower case.
    static std::optional<IdentityConfig> load();
    static std::optional<IdentityConfig> fromJson(const QByteArray& json, const QString& audience);
};

struct Credentials {
    QString accessToken;
    QString idToken;
    std::optional<QString> refreshToken;
    QDateTime expiresAt;  // UTC; when the access token stops being valid

    bool expired(const QDateTime& now = QDateTime::currentDateTimeUtc()) const { return !(expiresAt > now); }
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

class IdentityError : public std::runtime_error {
public:
    enum class Kind {
        notConfigured,  // no identity.json, or one without what sign-in needs
        unreachable,    // no answer: refused, timed out, certificate not trusted; the text carries curl's words
        service,        // the service refused; the text is the service's own description
        badReply,       // an answer we cannot use: not JSON, too large, tokens missing, an ID token failing its checks
        cancelled,      // the browser sign-in was abandoned: its wait ran out or it was cancelled
        intercepted,    // the browser sign-in's one-time start address was used twice: someone else has it too
    };

    IdentityError(Kind kind, const QString& text) : std::runtime_error(text.toStdString()), kind_(kind), text_(text) {}
    Kind kind() const noexcept { return kind_; }
    // The localized description shown to the user.
    const QString& text() const noexcept { return text_; }

    static QString notConfiguredText() {
        return QStringLiteral("Sign-in isn't set up in this build (identity.json is missing or incomplete).");
    }

private:
    Kind kind_;
    QString text_;
};

class IdentityClient {
public:
    // Opens an address in the user's browser; false when it could not. The application passes
    // QDesktopServices::openUrl.
    using UrlOpener = std::function<bool(const QUrl&)>;

    explicit IdentityClient(IdentityConfig config);
    ~IdentityClient();
    IdentityClient(const IdentityClient&) = delete;
    IdentityClient& operator=(const IdentityClient&) = delete;

    // Each returns at once; the future finishes off the main thread with the result or an IdentityError.

    // The password grant on the database connection `realm`, for the configured audience.
    QFuture<Credentials> signIn(const QString& email, const QString& password, const QString& realm,
                                const QString& scope);
    // The refresh grant. A reply without a new refresh or ID token leaves those fields empty: the caller keeps its own.
    // A new ID token must name the same user ("sub") as `storedIdToken`, the one the session began with: a service
    // that hands the session to someone else is not believed.
    QFuture<Credentials> renew(const QString& refreshToken, const QString& storedIdToken);
    QFuture<void> signUp(const QString& email, const QString& password, const QString& connection);
    QFuture<void> resetPassword(const QString& email, const QString& connection);

    // The authorization-code grant with PKCE through the user's browser, for `connection` ("google-oauth2", "apple").
    // The service is asked to prompt for the sign-in even when the browser remembers one, since the user's browser
    // shares its cookies with us. `openUrl` gets a one-time address on 127.0.0.1 that redirects to the service, never
    // the authorize address itself (see redirect_listener.h). The redirect comes back to a listener on 127.0.0.1; a
    // second use of the one-time address fails the sign-in as `intercepted`. The sign-in fails as
    // `cancelled` once `wait` passes without it, or on cancelBrowserSignIn(). Must be called on the main thread.
    QFuture<Credentials> browserSignIn(const QString& connection, const QString& scope, UrlOpener openUrl,
                                       std::chrono::milliseconds wait);
    // Ends this client's browser sign-in as `cancelled`; nothing when there is none or it is past the browser.
    void cancelBrowserSignIn();

private:
    struct Flow;
    IdentityConfig config_;
    std::shared_ptr<Flow> browserFlow_;
};

}  // namespace vantorelle
