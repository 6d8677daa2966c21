/*
 * Keeps the sign-in form's state and computes its texts and enabled flags from a few stored
 * fields. Setters emit only on a real change, and the constructor chains those signals to the ones
 * for computed values, so QML reads them again. submit(), socialSignIn() and sendReset() start a
 * session operation and hand its future to runBusy(), which holds busy_ until that future
 * finishes. Errors are not stored here: they are read from the session each time they are asked
 * for.
 */
#include "screens/account/login_view.h"

#include <QFutureWatcher>
#include <QTextBoundaryFinder>

namespace vantorelle {

namespace {

// Counted in grapheme clusters by canSubmit(). passwordPlaceholder() spells the 8 out in its text,
// so change both together.
constexpr qsizetype kShortestPassword = 8;

}  // namespace

LoginView::LoginView(QObject* parent) : QObject(parent) {
    // canSubmitChanged also serves canSendReset and primaryOpacity, so it must follow all that
    // these read: e-mail, password and busy. It may fire when no result changed, which only costs
    // QML another read.
    connect(this, &LoginView::emailChanged, this, &LoginView::canSubmitChanged);
    connect(this, &LoginView::passwordChanged, this, &LoginView::canSubmitChanged);
    connect(this, &LoginView::busyChanged, this, &LoginView::canSubmitChanged);
    connect(this, &LoginView::busyChanged, this, &LoginView::primaryLabelChanged);
    connect(this, &LoginView::creatingAccountChanged, this, &LoginView::primaryLabelChanged);
    // The notice quotes the address as typed, so an edit of the e-mail changes it too.
    connect(this, &LoginView::emailChanged, this, &LoginView::resetNoticeChanged);
    connect(this, &LoginView::resetSentChanged, this, &LoginView::resetNoticeChanged);
}

void LoginView::setAuth(AccountSession* auth) {
    if (auth == auth_) return;
    // Drop the old session's signal first, or its errors would still refresh this view after the
    // switch. Before the first session the connection is empty and disconnecting it does nothing.
    disconnect(errorConnection_);
    auth_ = auth;
    if (auth_) errorConnection_ = connect(auth_, &AccountSession::lastErrorChanged, this, &LoginView::errorChanged);
    emit authChanged();
    // The new session may already hold another error, or none, without emitting anything itself.
    emit errorChanged();
}

void LoginView::setEmail(const QString& email) {
    if (email == email_) return;
    email_ = email;
    emit emailChanged();
}

void LoginView::setPassword(const QString& password) {
    if (password == password_) return;
    password_ = password;
    emit passwordChanged();
}

void LoginView::setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    emit busyChanged();
}

void LoginView::setResetSent(bool sent) {
    if (sent == resetSent_) return;
    resetSent_ = sent;
    emit resetSentChanged();
}

// Stops at `limit`, or when toNextBoundary() returns -1 at the end of the text; empty text gives
// 0. With limit 8, seven letters give 7, and seven letters plus an "e" with a combining accent
// give 8 although they take nine QChars.
qsizetype LoginView::userPerceivedLength(const QString& text, qsizetype limit) {
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (count < limit && clusters.toNextBoundary() > 0) ++count;
    return count;
}

bool LoginView::canSubmit() const {
    return canSendReset() && userPerceivedLength(password_, kShortestPassword) >= kShortestPassword;
}

bool LoginView::canSendReset() const {
    return !busy_ && email_.contains(QLatin1Char('@'));
}

QString LoginView::kicker() const {
    return QStringLiteral("Vantorelle");
}

QString LoginView::headline() const {
    return creatingAccount_ ? QStringLiteral("Begin with your voice.") : QStringLiteral("Your voice, carried forward.");
}

QString LoginView::subline() const {
    return creatingAccount_ ? QStringLiteral("Create an account to keep your voices and practice progress with you.")
                            : QStringLiteral("Sign in to keep your voices and practice progress with you.");
}

QString LoginView::emailKicker() const {
    return QStringLiteral("Email");
}

QString LoginView::emailPlaceholder() const {
    return QStringLiteral("you@example.com");
}

QString LoginView::passwordKicker() const {
    return QStringLiteral("Password");
}

QString LoginView::passwordPlaceholder() const {
    return creatingAccount_ ? QStringLiteral("At least 8 characters") : QStringLiteral("Your password");
}

bool LoginView::showsError() const {
    return auth_ && auth_->lastError().has_value();
}

QString LoginView::errorText() const {
    return auth_ ? auth_->lastError().value_or(QString()) : QString();
}

QString LoginView::resetNotice() const {
    if (!resetSent_) return {};
    return QStringLiteral("If an account exists for ") + email_ +
           QStringLiteral(", a password-reset email is on its way.");
}

QString LoginView::primaryLabel() const {
    if (creatingAccount_) return busy_ ? QStringLiteral("Creating account…") : QStringLiteral("Create account");
    return busy_ ? QStringLiteral("Signing in…") : QStringLiteral("Sign in");
}

QString LoginView::orText() const {
    return QStringLiteral("or");
}

QString LoginView::googleTitle() const {
    return QStringLiteral("Continue with Google");
}

QString LoginView::googleSymbol() const {
    return QStringLiteral("g.circle");
}

QString LoginView::appleTitle() const {
    return QStringLiteral("Continue with Apple");
}

QString LoginView::appleSymbol() const {
    return QStringLiteral("apple.logo");
}

QString LoginView::modeSwitchLabel() const {
    return creatingAccount_ ? QStringLiteral("I already have an account") : QStringLiteral("Create an account");
}

QString LoginView::forgotPasswordLabel() const {
    return QStringLiteral("Forgot password?");
}

template <class T, class Then>
void LoginView::runBusy(QFuture<T> operation, Then then) {
    setBusy(true);
    // The watcher also reports an operation that ended without a result (cancelled), so busy always ends.
    auto* watcher = new QFutureWatcher<T>(this);
    // Connected before setFuture(), so a future that has already finished is still reported.
    // `then` runs before busy ends, so its result is in place when the buttons come back.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, then] {
        then(watcher->future());
        setBusy(false);
        watcher->deleteLater();
    });
    watcher->setFuture(operation);
}

void LoginView::submit() {
    if (!auth_ || busy_) return;
    setResetSent(false);
    auto operation = creatingAccount_ ? auth_->signUp(email_, password_) : auth_->signIn(email_, password_);
    runBusy(operation, [](const QFuture<void>&) {});
}

void LoginView::submitIfValid() {
    // submit() itself tests only the session and busy; the "@" and the password length are checked
    // here.
    if (canSubmit()) submit();
}

void LoginView::socialSignIn(const QString& connection) {
    if (!auth_ || busy_) return;
    setResetSent(false);
    runBusy(auth_->signInWith(connection), [](const QFuture<void>&) {});
}

void LoginView::sendReset() {
    if (!auth_ || busy_) return;
    runBusy(auth_->resetPassword(email_), [this](const QFuture<bool>& answer) {
        // result() may be read only when there is one: a cancelled or failed future is caught by
        // the first two tests and counts as not sent.
        setResetSent(!answer.isCanceled() && answer.resultCount() > 0 && answer.result());
    });
}

void LoginView::toggleMode() {
    creatingAccount_ = !creatingAccount_;
    setResetSent(false);
    if (auth_) auth_->clearLastError();
    emit creatingAccountChanged();
}

}  // namespace vantorelle
