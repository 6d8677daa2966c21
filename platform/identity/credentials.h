#pragma once

// The session's credentials in the desktop's Secret Service (through QtKeychain), renewed with the refresh token when
// the access token has expired. Lives on the main thread.
//
//     CredentialsManager store(CredentialsManager::kService, [config](const Credentials& stored) {
//         return IdentityClient(config).renew(*stored.refreshToken, stored.idToken);
//     });
//     store.store(credentials);                               // the result may be ignored
//     store.credentials().then(this, [](const Credentials& c) { use(c.accessToken); });
//
// The entry is the service name and the key "credentials"; its value is JSON holding the three tokens and
// `expires_at` (seconds since 1970, UTC). It is never written anywhere else: with no Secret Service (or a locked one)
// storing fails and the session lasts only this run, kept in memory. An entry that is not our JSON counts as nothing
// stored.
//
// Callers asking for credentials while a request is on its way share it, renewal included: a service that rotates
// refresh tokens takes a second use of the same one as theft and revokes the session, so the renewed credentials
// are stored before anyone is answered, and only one renewal runs at a time.

#include <QFuture>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/identity/identity.h"

namespace vantorelle {

class CredentialsError : public std::runtime_error {
public:
    enum class Kind { noCredentials, noRefreshToken, renewalFailed };
    CredentialsError(Kind kind, const QString& text)
        : std::runtime_error(text.toStdString()), kind_(kind), text_(text) {}
    Kind kind() const noexcept { return kind_; }
    const QString& text() const noexcept { return text_; }

private:
    Kind kind_;
    QString text_;
};

class CredentialsManager : public QObject {
    Q_OBJECT
public:
    // The application's entry; tests pass a name of their own so that parallel runs never share one.
    static constexpr char kService[] = "durezu.quorvan.vantorelle.app";
    static constexpr char kKey[] = "credentials";

    // Given the stored credentials, which hold a refresh token.
    using Renewer = std::function<QFuture<Credentials>(const Credentials& stored)>;

    CredentialsManager(QString service, Renewer renew, QObject* parent = nullptr);
    ~CredentialsManager() override;

    // Each future finishes on the main thread.

    // Saves the credentials and answers whether the Secret Service took them; they count for this run either way.
    QFuture<bool> store(const Credentials& credentials);
    // Whether credentials are stored and hold a refresh token; never goes to the network.
    QFuture<bool> canRenew();
    // The stored credentials while the access token is valid; otherwise renewed, stored, and then given. Fails with
    // CredentialsError when nothing is stored, there is no refresh token, or the renewal fails.
    QFuture<Credentials> credentials();
    // Removes the stored credentials; answers whether the Secret Service has no entry left.
    QFuture<bool> clear();

    // The value kept in the Secret Service, and back. Nothing when the text is not such a value.
    static QByteArray encode(const Credentials& credentials);
    static std::optional<Credentials> decode(const QByteArray& value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
