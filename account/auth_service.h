#pragma once

// The application's one account session with the hosted identity service: the sign-in state and the text of the
// last failure, for the screens, and the credentials store behind the uploads' access token.
//
//     AuthService auth;                                   // main thread, once per process; state unknown
//     auth.setUrlOpener([](const QUrl& u) { return QDesktopServices::openUrl(u); });
//     auth.restoreSession();                              // at launch: loggedIn, loggedOut, or skipped
//     auth.signIn(email, password).then(this, [&] { if (auth.state() == AuthService::State::loggedIn) ... });
//     UploadService::setTokenProvider(
//         [weak = QPointer(&auth)](auto done) { currentAccessToken(weak, std::move(done)); });
//
// Every operation runs on the main thread and returns a future that finishes there, after `state` and `lastError`
// have taken their new values; none throws. A failure puts the identity client's description in `lastError` and
// leaves `state` as it was; a browser sign-in abandoned by the user (its wait ran out, or it was cancelled) changes
// nothing. A build without identity.json never reaches the service: restore ends in `skipped`, which the window root
// shows like the main layout, and every sign-in fails with a text saying sign-in is not set up.

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/identity/credentials.h"
#include "platform/identity/identity.h"

namespace vantorelle {

class AuthService : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(QString userName READ userName NOTIFY stateChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY stateChanged)

public:
    enum class State { unknown, loggedOut, loggedIn, skipped };
    Q_ENUM(State)

    // The user as the ID token names them; either may be absent while signed in.
    struct UserInfo {
        std::optional<QString> name;
        std::optional<QString> email;
        friend bool operator==(const UserInfo&, const UserInfo&) = default;
    };

    static constexpr char kDatabaseConnection[] = "Username-Password-Authentication";
    static constexpr char kScope[] = "openid profile email offline_access";

    // What the service is built from; the defaults are the application's.
    struct Setup {
        std::optional<IdentityConfig> identity = IdentityConfig::load();  // nothing: sign-in is not set up
        QString keychainService = CredentialsManager::kService;
        IdentityClient::UrlOpener openUrl{};
        // How long a browser sign-in waits for the browser to come back before it counts as cancelled.
        std::chrono::milliseconds browserWait = std::chrono::minutes(5);
    };

    explicit AuthService(QObject* parent = nullptr);
    explicit AuthService(Setup setup, QObject* parent = nullptr);
    ~AuthService() override;

    State state() const { return state_; }
    // Present exactly while loggedIn.
    const std::optional<UserInfo>& user() const { return user_; }
    // Absent at creation, after every success and after sign-out.
    const std::optional<QString>& lastError() const { return lastError_; }
    QString lastErrorText() const { return lastError_.value_or(QString()); }
    QString userName() const { return user_ && user_->name ? *user_->name : QString(); }
    QString userEmail() const { return user_ && user_->email ? *user_->email : QString(); }

    void setUrlOpener(IdentityClient::UrlOpener openUrl);
    CredentialsManager& credentialsManager() { return *credentials_; }

    // At launch: loggedIn when stored credentials are valid or renew; loggedOut when nothing renewable is stored
    // (without a request) or renewal fails (the entry stays, `lastError` untouched); skipped when not set up.
    QFuture<void> restoreSession();
    // E-mail and password go to the service exactly as typed.
    QFuture<void> signIn(const QString& email, const QString& password);
    // Creates the account, then signs in with the same two values; that sign-in's outcome is the sign-up's.
    QFuture<void> signUp(const QString& email, const QString& password);
    // Browser sign-in with "google-oauth2" or "apple".
    QFuture<void> signIn(const QString& connection);
    void cancelBrowserSignIn();
    // Answers true when the service accepted the request for a reset e-mail.
    QFuture<bool> resetPassword(const QString& email);
    // Clears the stored credentials, then `lastError`, then sets loggedOut.
    void signOut();
    // The sign-in screen clears the error box when the user switches between sign-in and sign-up.
    void clearLastError();

    // The name and e-mail claims of an ID token, for display only: nothing here is checked, and a token that cannot
    // be read gives neither.
    static UserInfo userInfo(const QString& idToken);

signals:
    void stateChanged();
    void lastErrorChanged();

private:
    void setState(State state, std::optional<UserInfo> user = std::nullopt);
    void setLastError(std::optional<QString> text);
    // Stores fresh credentials, clears the error and signs the user in, in that order; the future finishes once the
    // keyring has answered, whatever it answered.
    QFuture<bool> signedIn(const Credentials& credentials);

    Setup setup_;
    State state_ = State::unknown;
    std::optional<UserInfo> user_;
    std::optional<QString> lastError_;
    std::unique_ptr<CredentialsManager> credentials_;
    std::unique_ptr<IdentityClient> browserClient_;  // of the browser sign-in under way, to cancel it
    quint64 browserAttempts_ = 0;
};

// The uploads' access-token provider: asks `auth`'s credentials store for current credentials (renewing them when
// they have expired) and hands their access token to `done`, on the main thread; hands nothing when `auth` is gone,
// sign-in is not set up, or no credentials can be had. Call it on the main thread.
void currentAccessToken(const QPointer<AuthService>& auth, std::function<void(std::optional<QString>)> done);

}  // namespace vantorelle
