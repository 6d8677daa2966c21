/*
 * Adapts the account service to the AccountSession interface. The session owns one service, passes
 * operations on to it and reads state and user from it on demand, so there is no second copy to
 * keep in step. The service's change signals are passed on as the session's own.
 */
#include "app/models/auth_session.h"

#include <QDesktopServices>

namespace vantorelle {

namespace {

// Without a default case the compiler can warn when the service gains a state; the last return
// covers a value outside the enum.
AccountSession::State sessionState(AuthService::State state) {
    switch (state) {
        case AuthService::State::unknown:
            return AccountSession::State::unknown;
        case AuthService::State::loggedOut:
            return AccountSession::State::loggedOut;
        case AuthService::State::loggedIn:
            return AccountSession::State::loggedIn;
        case AuthService::State::skipped:
            return AccountSession::State::skipped;
    }
    return AccountSession::State::unknown;
}

}  // namespace

AuthSession::AuthSession(AuthService::Setup setup, QObject* parent) : AccountSession(parent) {
    // The default opener has to be filled in before `setup` is moved into the service.
    if (!setup.openUrl) setup.openUrl = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
    service_ = std::make_unique<AuthService>(std::move(setup));
    connect(service_.get(), &AuthService::stateChanged, this, &AccountSession::stateChanged);
    connect(service_.get(), &AuthService::lastErrorChanged, this, &AccountSession::lastErrorChanged);
}

AuthSession::~AuthSession() = default;

AccountSession::State AuthSession::state() const {
    return sessionState(service_->state());
}

std::optional<QString> AuthSession::userName() const {
    // Absent in two cases: there is no user, or the user carries no name.
    return service_->user() ? service_->user()->name : std::nullopt;
}

std::optional<QString> AuthSession::userEmail() const {
    return service_->user() ? service_->user()->email : std::nullopt;
}

void AuthSession::restoreSession() {
    service_->restoreSession();
}

QFuture<void> AuthSession::signIn(const QString& email, const QString& password) {
    return service_->signIn(email, password);
}

QFuture<void> AuthSession::signUp(const QString& email, const QString& password) {
    return service_->signUp(email, password);
}

QFuture<void> AuthSession::signInWith(const QString& connection) {
    return service_->signIn(connection);
}

QFuture<bool> AuthSession::resetPassword(const QString& email) {
    return service_->resetPassword(email);
}

void AuthSession::signOut() {
    service_->signOut();
}

void AuthSession::clearLastError() {
    service_->clearLastError();
}

void AuthSession::currentAccessToken(TokenCompletion completion) {
    // The qualified name reaches the namespace's free function; unqualified, it would find this
    // member instead.
    vantorelle::currentAccessToken(QPointer<AuthService>(service_.get()), std::move(completion));
}

}  // namespace vantorelle
