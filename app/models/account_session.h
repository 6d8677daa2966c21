#pragma once

// The account as the window root and the screens see it: the sign-in state that routes the main window, and the
// restore that settles it. The application owns one for the process.
//
//     AccountSession& auth = ...;
//     QObject::connect(&auth, &AccountSession::stateChanged, ...);
//     auth.restoreSession();                 // unknown -> loggedIn, loggedOut or skipped

#include <QtQml/qqmlregistration.h>
#include <QObject>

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
    // Settles `state` from what is stored; the outcome arrives as a change of `state`.
    virtual void restoreSession() = 0;
    virtual void currentAccessToken(TokenCompletion completion) = 0;

signals:
    void stateChanged();
};

// The session of a build without an account service: restoring settles on `skipped`, so the main layout shows and
// the program still converts a voice.
class NoAccountService : public AccountSession {
    Q_OBJECT
    QML_ANONYMOUS

public:
    using AccountSession::AccountSession;
    State state() const override { return state_; }
    void restoreSession() override;
    void currentAccessToken(TokenCompletion completion) override { completion(std::nullopt); }

private:
    State state_ = State::unknown;
};

}  // namespace vantorelle
