#pragma once

// The sign-in screen's state and texts: e-mail and password sign-in, creating an account, browser sign-in with
// Google or Apple, and the password-reset e-mail. It never changes the account state itself: a success makes the
// session loggedIn and the window root takes the screen away; a failure shows as the session's lastError.
//
//     LoginView { id: view; auth: Environment.auth }                    // QML
//     DSTextInput { text: view.email; onTextEdited: view.email = text; onAccepted: view.submitIfValid() }
//
// One operation at a time: while one runs (`busy`) the primary button, the browser buttons, "Forgot password?" and
// the Return key do nothing; `busy` ends when the session's future finishes, whatever its outcome. E-mail and
// password go to the session exactly as typed (nothing is trimmed) and are never logged or shown elsewhere.

#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/models/account_session.h"

namespace vantorelle {

class LoginView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vantorelle::AccountSession* auth READ auth WRITE setAuth NOTIFY authChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool creatingAccount READ creatingAccount NOTIFY creatingAccountChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool resetSent READ resetSent NOTIFY resetSentChanged)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY canSubmitChanged)
    Q_PROPERTY(bool canSendReset READ canSendReset NOTIFY canSubmitChanged)
    Q_PROPERTY(QString kicker READ kicker CONSTANT)
    Q_PROPERTY(QString headline READ headline NOTIFY creatingAccountChanged)
    Q_PROPERTY(QString subline READ subline NOTIFY creatingAccountChanged)
    Q_PROPERTY(QString emailKicker READ emailKicker CONSTANT)
    Q_PROPERTY(QString emailPlaceholder READ emailPlaceholder CONSTANT)
    Q_PROPERTY(QString passwordKicker READ passwordKicker CONSTANT)
    Q_PROPERTY(QString passwordPlaceholder READ passwordPlaceholder NOTIFY creatingAccountChanged)
    Q_PROPERTY(bool showsError READ showsError NOTIFY errorChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged)
    Q_PROPERTY(QString resetNotice READ resetNotice NOTIFY resetNoticeChanged)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY primaryLabelChanged)
    Q_PROPERTY(double primaryOpacity READ primaryOpacity NOTIFY canSubmitChanged)
    Q_PROPERTY(QString orText READ orText CONSTANT)
    Q_PROPERTY(QString googleTitle READ googleTitle CONSTANT)
    Q_PROPERTY(QString googleSymbol READ googleSymbol CONSTANT)
    Q_PROPERTY(QString appleTitle READ appleTitle CONSTANT)
    Q_PROPERTY(QString appleSymbol READ appleSymbol CONSTANT)
    Q_PROPERTY(QString modeSwitchLabel READ modeSwitchLabel NOTIFY creatingAccountChanged)
    Q_PROPERTY(bool showsForgotPassword READ showsForgotPassword NOTIFY creatingAccountChanged)
    Q_PROPERTY(QString forgotPasswordLabel READ forgotPasswordLabel CONSTANT)

public:
    static inline const QString kGoogle = QStringLiteral("google-oauth2");
    static inline const QString kApple = QStringLiteral("apple");

    explicit LoginView(QObject* parent = nullptr);

    AccountSession* auth() const { return auth_; }
    void setAuth(AccountSession* auth);

    const QString& email() const { return email_; }
    void setEmail(const QString& email);
    const QString& password() const { return password_; }
    void setPassword(const QString& password);
    bool creatingAccount() const { return creatingAccount_; }
    bool busy() const { return busy_; }
    bool resetSent() const { return resetSent_; }

    // Not busy, an "@" in the e-mail, and a password of at least 8 characters as a reader counts them (grapheme
    // clusters: an accented letter, an emoji, a family emoji each count one).
    bool canSubmit() const;
    // "Forgot password?" is usable: not busy, and an "@" in the e-mail.
    bool canSendReset() const;
    // The characters of `text` as a reader counts them, counted up to `limit` at most (a pasted novel stops early).
    static qsizetype userPerceivedLength(const QString& text, qsizetype limit);

    QString kicker() const;
    QString headline() const;
    QString subline() const;
    QString emailKicker() const;
    QString emailPlaceholder() const;
    QString passwordKicker() const;
    QString passwordPlaceholder() const;
    // The error box shows the session's lastError, as it is, while there is one.
    bool showsError() const;
    QString errorText() const;
    // The reset notice with the address as currently typed; empty while no reset was sent.
    QString resetNotice() const;
    // "Sign in" / "Create account", or "Signing in…" / "Creating account…" while busy, by mode whatever runs.
    QString primaryLabel() const;
    double primaryOpacity() const { return canSubmit() ? 1 : 0.55; }
    QString orText() const;
    QString googleTitle() const;
    QString googleSymbol() const;
    QString appleTitle() const;
    QString appleSymbol() const;
    QString modeSwitchLabel() const;
    bool showsForgotPassword() const { return !creatingAccount_; }
    QString forgotPasswordLabel() const;

    // The primary button: signs in, or creates the account, with the e-mail and password as they are now.
    Q_INVOKABLE void submit();
    // The Return key in either field.
    Q_INVOKABLE void submitIfValid();
    // The browser buttons.
    Q_INVOKABLE void socialSignIn(const QString& connection);
    Q_INVOKABLE void continueWithGoogle() { socialSignIn(kGoogle); }
    Q_INVOKABLE void continueWithApple() { socialSignIn(kApple); }
    Q_INVOKABLE void sendReset();
    // Switches between signing in and creating an account; hides the error and the notice, keeps what was typed.
    Q_INVOKABLE void toggleMode();

signals:
    void authChanged();
    void emailChanged();
    void passwordChanged();
    void creatingAccountChanged();
    void busyChanged();
    void resetSentChanged();
    void canSubmitChanged();
    void errorChanged();
    void resetNoticeChanged();
    void primaryLabelChanged();

private:
    void setBusy(bool busy);
    void setResetSent(bool sent);
    // Busy until `operation` finishes; `then` runs first when it finishes (on the main thread).
    template <class T, class Then>
    void runBusy(QFuture<T> operation, Then then);

    QPointer<AccountSession> auth_;
    QMetaObject::Connection errorConnection_;
    QString email_;
    QString password_;
    bool creatingAccount_ = false;
    bool busy_ = false;
    bool resetSent_ = false;
};

}  // namespace vantorelle
