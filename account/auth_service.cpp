/*
 * Runs the account session as a chain of futures: an operation hands its future back at once and
 * goes on in a continuation when the identity client or the keyring answers. Password, sign-up and
 * browser sign-ins all end in signedIn, which stores the credentials, clears the error and
 * publishes the state; failures pass through setLastError and leave the state alone. Restoring
 * takes another path, through the credentials manager, which renews with the callback given to it
 * in the constructor. currentAccessToken asks that same manager, so uploads and the session share
 * one set of credentials.
 */
#include "account/auth_service.h"

#include <QCoreApplication>
#include <QPromise>
#include <nlohmann/json.hpp>

#include "platform/base/json_fields.h"

namespace vantorelle {

namespace {

using Done = std::shared_ptr<QPromise<void>>;

// QPromise can only be moved, while the nested continuations each need to hold it; the shared
// pointer lets them, and keeps the promise alive until the last of them is gone. It is started
// here, so callers only have to finish it.
Done startedPromise() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    return promise;
}

// The failure text of an operation: the identity client's description, which is the service's own words when it
// gave some.
QString describe(const std::exception_ptr& error) {
    // An exception_ptr cannot be inspected, so it is thrown again to choose by type. IdentityError
    // comes first so that its own text is preferred to a plain what().
    try {
        std::rethrow_exception(error);
    } catch (const IdentityError& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

// Standard Base64 as the display claims are read: the alphabet only, its length a multiple of four, and at most two
// "=" at the end. A piece of 4n + 1 characters has been given three "=" and so fails here.
std::optional<QByteArray> strictBase64(const QByteArray& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    qsizetype padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    // The scan stops before the trailing padding, so an "=" anywhere else counts as a foreign
    // character: "ab=c" is refused, "abc=" passes. Empty text passes too and decodes to no bytes.
    for (qsizetype i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    // By default fromBase64 skips characters it does not know, so without the checks above a
    // damaged payload would still decode to something.
    return QByteArray::fromBase64(text);
}

}  // namespace

AuthService::AuthService(QObject* parent) : AuthService(Setup{}, parent) {}

AuthService::AuthService(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {
    // The callback keeps its own copy of the identity configuration and does not capture `this`,
    // so it reads nothing from the service when a renewal runs. Without a configuration it answers
    // with a failed future instead of throwing, which its caller handles like any other failed
    // renewal. A missing refresh token is passed on as an empty string.
    credentials_ = std::make_unique<CredentialsManager>(
        setup_.keychainService, [identity = setup_.identity](const Credentials& stored) -> QFuture<Credentials> {
            if (!identity)
                return QtFuture::makeExceptionalFuture<Credentials>(std::make_exception_ptr(
                    IdentityError(IdentityError::Kind::notConfigured, IdentityError::notConfiguredText())));
            return IdentityClient(*identity).renew(stored.refreshToken.value_or(QString()), stored.idToken);
        });
}

AuthService::~AuthService() {
    cancelBrowserSignIn();
}

void AuthService::setUrlOpener(IdentityClient::UrlOpener openUrl) {
    // Read when a browser sign-in starts, so a new opener applies from the next attempt on.
    setup_.openUrl = std::move(openUrl);
}

// Both fields are set before the signal, so a slot sees a matching pair. A changed user under the
// same state is announced as well, because userName and userEmail notify through stateChanged.
// Leaving `user` out drops the old one, which is how signing out forgets the name and e-mail.
void AuthService::setState(State state, std::optional<UserInfo> user) {
    if (state_ == state && user_ == user) return;
    state_ = state;
    user_ = std::move(user);
    emit stateChanged();
}

void AuthService::setLastError(std::optional<QString> text) {
    if (lastError_ == text) return;
    lastError_ = std::move(text);
    emit lastErrorChanged();
}

void AuthService::clearLastError() {
    setLastError(std::nullopt);
}

// The state does not wait for the keyring: loggedIn is announced while the store may still be
// running, and only the returned future tells when it has answered.
QFuture<bool> AuthService::signedIn(const Credentials& credentials) {
    // A keyring that refuses the entry only means the session is not restored at the next launch.
    QFuture<bool> stored = credentials_->store(credentials);
    setLastError(std::nullopt);
    setState(State::loggedIn, userInfo(credentials.idToken));
    return stored;
}

QFuture<void> AuthService::restoreSession() {
    Done done = startedPromise();
    if (!setup_.identity) {
        setState(State::skipped);
        done->finish();
        return done->future();
    }
    credentials_->canRenew().then(this, [this, done](bool renewable) {
        if (!renewable) {
            setState(State::loggedOut);
            return done->finish();
        }
        // The continuation takes the future rather than the credentials, because one that takes
        // the value is skipped on failure; here result() rethrows and the catch can set loggedOut.
        // The other operations below use the same form.
        credentials_->credentials().then(this, [this, done](QFuture<Credentials> obtained) {
            // A failed renewal is silent: the entry stays, and so does whatever `lastError` held.
            try {
                const Credentials credentials = obtained.result();
                setState(State::loggedIn, userInfo(credentials.idToken));
            } catch (...) {
                setState(State::loggedOut);
            }
            done->finish();
        });
    });
    return done->future();
}

QFuture<void> AuthService::signIn(const QString& email, const QString& password) {
    Done done = startedPromise();
    if (!setup_.identity) {
        setLastError(IdentityError::notConfiguredText());
        done->finish();
        return done->future();
    }
    // This client is a temporary, gone at the end of the statement; the future carries the request
    // on. Only the browser sign-in keeps its client, since cancelling needs the object.
    IdentityClient(*setup_.identity)
        .signIn(email, password, kDatabaseConnection, kScope)
        .then(this, [this, done](QFuture<Credentials> answer) {
            // Carried out of the try block so that only a failure of the answer itself is reported
            // as a failed sign-in.
            std::optional<Credentials> credentials;
            try {
                credentials = answer.result();
            } catch (...) {
                setLastError(describe(std::current_exception()));
                return done->finish();
            }
            // The keyring's answer is ignored; it only delays the finish until the store is over.
            signedIn(*credentials).then(this, [done](bool) { done->finish(); });
        });
    return done->future();
}

QFuture<void> AuthService::signUp(const QString& email, const QString& password) {
    Done done = startedPromise();
    if (!setup_.identity) {
        setLastError(IdentityError::notConfiguredText());
        done->finish();
        return done->future();
    }
    // The e-mail and password are captured by value, since the caller's references may be gone
    // when the answer arrives.
    IdentityClient(*setup_.identity)
        .signUp(email, password, kDatabaseConnection)
        .then(this, [this, done, email, password](QFuture<void> created) {
            try {
                created.waitForFinished();  // rethrows the sign-up's failure
            } catch (...) {
                setLastError(describe(std::current_exception()));
                return done->finish();
            }
            // signIn reports its failure in `lastError` and still finishes its future normally, so
            // this one finishes either way. The account then exists even though nobody is signed
            // in.
            signIn(email, password).then(this, [done] { done->finish(); });
        });
    return done->future();
}

QFuture<void> AuthService::signIn(const QString& connection) {
    Done done = startedPromise();
    if (!setup_.identity) {
        setLastError(IdentityError::notConfiguredText());
        done->finish();
        return done->future();
    }
    cancelBrowserSignIn();
    browserClient_ = std::make_unique<IdentityClient>(*setup_.identity);
    // Numbers the attempts so that a late answer can tell whether it is still the current one. If
    // attempt 1 is waiting when a second call raises the counter to 2, the answer to attempt 1
    // finds 1 != 2 and leaves the new client in place.
    const quint64 attempt = ++browserAttempts_;
    browserClient_->browserSignIn(connection, kScope, setup_.openUrl, setup_.browserWait)
        .then(this, [this, done, attempt](QFuture<Credentials> answer) {
            if (attempt == browserAttempts_) browserClient_.reset();  // a later attempt keeps its own client
            std::optional<Credentials> credentials;
            try {
                credentials = answer.result();
            } catch (const IdentityError& e) {
                // The user walked away or cancelled: nothing changes, not even an old error text.
                if (e.kind() != IdentityError::Kind::cancelled) setLastError(e.text());
            } catch (...) {
                setLastError(describe(std::current_exception()));
            }
            // Reached without credentials both after a failure and after a cancellation; the
            // future finishes normally in either case.
            if (!credentials) return done->finish();
            signedIn(*credentials).then(this, [done](bool) { done->finish(); });
        });
    return done->future();
}

// Changes no state itself: the outcome arrives through the continuation of the pending sign-in.
// With no client held there is nothing to cancel.
void AuthService::cancelBrowserSignIn() {
    if (browserClient_) browserClient_->cancelBrowserSignIn();
}

QFuture<bool> AuthService::resetPassword(const QString& email) {
    auto answer = std::make_shared<QPromise<bool>>();
    answer->start();
    // The result has to be added before finish(), as a finished promise takes no more results.
    // Keeping both steps here gives each path the same order.
    auto settle = [answer](bool accepted) {
        answer->addResult(accepted);
        answer->finish();
    };
    if (!setup_.identity) {
        setLastError(IdentityError::notConfiguredText());
        settle(false);
        return answer->future();
    }
    IdentityClient(*setup_.identity)
        .resetPassword(email, kDatabaseConnection)
        .then(this, [this, settle](QFuture<void> sent) {
            try {
                sent.waitForFinished();
            } catch (...) {
                setLastError(describe(std::current_exception()));
                return settle(false);
            }
            // A successful request clears an older error but leaves the state alone, since a reset
            // signs nobody in or out.
            setLastError(std::nullopt);
            settle(true);
        });
    return answer->future();
}

void AuthService::signOut() {
    credentials_->clear();
    setLastError(std::nullopt);
    setState(State::loggedOut);
}

// Takes the middle of the token's three dot-separated pieces, turns it from the URL-safe alphabet
// into standard Base64 and reads the claims as JSON. Any step that fails gives an empty UserInfo,
// and the callers still set loggedIn with it, so an unreadable token costs only the displayed name
// and e-mail.
AuthService::UserInfo AuthService::userInfo(const QString& idToken) {
    const QStringList pieces = idToken.split('.', Qt::SkipEmptyParts);
    if (pieces.size() != 3) return {};
    QByteArray payload = pieces[1].toUtf8();
    payload.replace('-', '+').replace('_', '/');
    // Pads to a multiple of four: 10 characters get (4 - 2) % 4 = 2 signs, while 8 get (4 - 0) % 4
    // = 0. The outer modulo is what keeps a full length from gaining four.
    payload.append(QByteArray((4 - payload.size() % 4) % 4, '='));
    const auto bytes = strictBase64(payload);
    if (!bytes) return {};
    const auto claims = jsonObject(std::string_view(bytes->constData(), size_t(bytes->size())));
    if (!claims) return {};
    auto claim = [&](const char* name) -> std::optional<QString> {
        const auto value = stringMember(*claims, name);
        if (!value) return std::nullopt;
        return QString::fromStdString(*value);
    };
    return {.name = claim("name"), .email = claim("email")};
}

void currentAccessToken(const QPointer<AuthService>& auth, std::function<void(std::optional<QString>)> done) {
    // Answers before returning, so `done` may run inside this call. The states unknown and
    // loggedOut do go on to ask the store.
    if (!auth || auth->state() == AuthService::State::skipped) return done(std::nullopt);
    // The success, failure and cancellation handlers all need the same callback, so it is moved
    // into one shared object.
    auto once = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    // The continuations hang on the application object rather than on `auth`, so their delivery is
    // not tied to the life of the service.
    QObject* mainThread = QCoreApplication::instance();
    auth->credentialsManager()
        .credentials()
        .then(mainThread, [once](const Credentials& credentials) { (*once)(credentials.accessToken); })
        .onFailed(mainThread, [once] { (*once)(std::nullopt); })
        .onCanceled(mainThread, [once] { (*once)(std::nullopt); });
}

}  // namespace vantorelle
