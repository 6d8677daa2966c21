#pragma once

// The account as the window root and the screens see it: the sign-in state that routes the main window, the text of
// the last failure, the signed-in user, and the operations of the sign-in and Account screens. The application owns
// one for the process (AuthSession, over the identity service); tests put their own.
//
//     AccountSession& auth = ...;
//     QObject::connect(&auth, &AccountSession::stateChanged, ...);
//     auth.restoreSession();                                  // unknown -> loggedIn, loggedOut or skipped
//     auth.signIn(email, password).then(this, [] { ... });    // finishes after state and lastError are set
//
// Every operation runs on the main thread and reports only through `state`, `lastError` and its future; none
// throws, and each future finishes on the main thread.

#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace vantorelle {

class AccountSession : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the application owns the one account session")
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

public:
    // `unknown` until a restore or a sign-in settles it; `skipped` when this build has no account service.
    enum class State { unknown, loggedOut, loggedIn, skipped };
    Q_ENUM(State)

    using QObject::QObject;

    // Hands the signed-in user's current access token (renewed when it has expired) to `completion`, or none when
    // nobody is signed in or the token cannot be had; never fails. Called on the main thread; `completion` may run
    // at once or later, once.
    using TokenCompletion = std::function<void(std::optional<QString> token)>;

    virtual State state() const = 0;
    // The description of the last failed operation; absent after every success, a sign-out and clearLastError().
    virtual std::optional<QString> lastError() const = 0;
    // The signed-in user's name and e-mail as the identity service gives them; either may be absent while signed in.
    virtual std::optional<QString> userName() const = 0;
    virtual std::optional<QString> userEmail() const = 0;

    // Settles `state` from what is stored; the outcome arrives as a change of `state`.
    virtual void restoreSession() = 0;
    // E-mail and password go to the service exactly as typed.
    virtual QFuture<void> signIn(const QString& email, const QString& password) = 0;
    virtual QFuture<void> signUp(const QString& email, const QString& password) = 0;
    // Browser sign-in with "google-oauth2" or "apple"; one the user abandons changes nothing.
    virtual QFuture<void> signInWith(const QString& connection) = 0;
    // Answers true when the service accepted the request for a reset e-mail.
    virtual QFuture<bool> resetPassword(const QString& email) = 0;
    // Clears the stored credentials, then `lastError`, then sets loggedOut.
    virtual void signOut() = 0;
    virtual void clearLastError() = 0;
    virtual void currentAccessToken(TokenCompletion completion) = 0;

signals:
    void stateChanged();
    void lastErrorChanged();
};

}  // namespace vantorelle
