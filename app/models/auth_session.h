#pragma once

// The program's account session: the account service over the hosted identity service (account/auth_service.h), as
// the window root and the screens see it. Without identity.json its restore settles on `skipped` and every sign-in
// says that sign-in is not set up.
//
//     auto session = std::make_unique<AuthSession>();          // main thread, once per process
//     session->restoreSession();
//     UploadService::setTokenProvider(...session->currentAccessToken(...)...);

#include <memory>

#include "account/auth_service.h"
#include "app/models/account_session.h"

namespace vantorelle {

class AuthSession : public AccountSession {
    Q_OBJECT
    QML_ANONYMOUS

public:
    // A browser sign-in opens the user's browser through the desktop unless `setup` names another opener.
    explicit AuthSession(AuthService::Setup setup = {}, QObject* parent = nullptr);
    ~AuthSession() override;

    AuthService& service() { return *service_; }

    State state() const override;
    std::optional<QString> lastError() const override { return service_->lastError(); }
    std::optional<QString> userName() const override;
    std::optional<QString> userEmail() const override;
    void restoreSession() override;
    QFuture<void> signIn(const QString& email, const QString& password) override;
    QFuture<void> signUp(const QString& email, const QString& password) override;
    QFuture<void> signInWith(const QString& connection) override;
    QFuture<bool> resetPassword(const QString& email) override;
    void signOut() override;
    void clearLastError() override;
    // The service's own token provider, which holds the service weakly.
    void currentAccessToken(TokenCompletion completion) override;

private:
    std::unique_ptr<AuthService> service_;
};

}  // namespace vantorelle
