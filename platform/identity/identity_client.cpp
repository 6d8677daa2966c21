/*
 * Carries out password sign-in, renewal, sign-up, the reset e-mail and browser sign-in as chains
 * of blocking HTTP requests run on the shared thread pool. The free functions do the work and
 * report failure by throwing IdentityError, which travels to the caller through the future.
 * Operations that end in tokens first read the discovery document, then ask the token endpoint,
 * then check any ID token before returning Credentials. Browser sign-in alternates between
 * threads: discovery on the pool, listener and browser on the main thread, code exchange on the
 * pool again. Work in flight holds copies of the configuration, so it doesn't depend on the client
 * object.
 */
#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "engine/resource_locations.h"
#include "platform/base/json_fields.h"
#include "platform/base/pool_future.h"
#include "platform/http/http.h"
#include "platform/identity/id_token.h"
#include "platform/identity/identity.h"
#include "platform/identity/identity_replies.h"
#include "platform/identity/pkce.h"
#include "platform/identity/redirect_listener.h"

namespace vantorelle {

namespace {

using Kind = IdentityError::Kind;
using Form = std::vector<std::pair<QByteArray, QString>>;

// Everything but the unreserved characters is percent-encoded, so "&", "=", "+", quotes and non-ASCII letters in a
// password reach the service as typed.
QByteArray formEncode(const Form& fields) {
    // Names are written as they are, so they must be plain ASCII literals; only values are
    // encoded. {"scope", "openid email"} becomes "scope=openid%20email".
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty()) out += '&';
        out += name + '=' + value.toUtf8().toPercentEncoding();
    }
    return out;
}

// Every request here goes out through this function, which overwrites whatever limits and redirect
// setting the caller put in. An answer with an error status is returned, not thrown, so each
// caller must test the status itself.
HttpResponse send(const IdentityConfig& config, HttpRequest request) {
    // The connect limit never exceeds the whole: with a requestLimit of 5 s it is 5 s, with the
    // default 30 s it is 10 s.
    request.limits.connect = std::min<std::chrono::milliseconds>(std::chrono::seconds(10), config.requestLimit);
    request.limits.idle = config.requestLimit;
    request.limits.total = config.requestLimit;
    request.limits.maxBodyBytes = 1024 * 1024;
    // Bodies sent here may hold a password, a refresh token or a code; following a redirect could
    // carry them to an address discovery never approved. A 3xx answer therefore comes back as it
    // is and ends in refused().
    request.followRedirects = false;
    request.headers.push_back({"Accept", "application/json"});
    try {
        return httpPerform(request);
    } catch (const HttpError& e) {
        // An oversized answer means the service was reached, so it counts as a bad reply and not
        // as unreachable.
        if (e.kind() == HttpError::Kind::tooLarge)
            throw IdentityError(Kind::badReply,
                                QStringLiteral("The sign-in service sent an answer that is too large."));
        throw IdentityError(Kind::unreachable, QStringLiteral("Couldn't reach the sign-in service: ") + e.text());
    }
}

// The view points into the response's own buffer, so `r` must outlive every use of it.
std::string_view bodyOf(const HttpResponse& r) {
    return {r.body.constData(), size_t(r.body.size())};
}

// A refusal in the service's own words when it gave some, else in ours. Nothing of the request is repeated.
[[noreturn]] void refused(const HttpResponse& r) {
    // The service's text is looked for before the status is considered, so even a redirect with a
    // JSON error body is reported in the service's words.
    if (auto text = serviceErrorText(bodyOf(r))) throw IdentityError(Kind::service, *text);
    if (r.status >= 300 && r.status < 400)
        throw IdentityError(Kind::badReply, QStringLiteral("The sign-in service answered with a redirect (HTTP %1), "
                                                           "which sign-in doesn't follow.")
                                                .arg(r.status));
    throw IdentityError(Kind::badReply, QStringLiteral("The sign-in service answered with HTTP %1.").arg(r.status));
}

// Takes any 2xx as success, since sign-up and reset lie outside OpenID Connect; discovery, keys
// and tokens insist on exactly 200.
HttpResponse postJson(const IdentityConfig& config, const QString& url, const nlohmann::json& body) {
    HttpRequest request{.method = "POST", .url = url, .body = QByteArray::fromStdString(body.dump())};
    request.headers.push_back({"Content-Type", "application/json"});
    HttpResponse r = send(config, std::move(request));
    if (r.status < 200 || r.status >= 300) refused(r);
    return r;
}

// Fetched anew for each operation, nothing is cached. The configured domain has lost its trailing
// slashes, so the address joins with a single one. A document that parseDiscovery refuses ends the
// operation before any password or token is sent.
Discovery discover(const IdentityConfig& config) {
    HttpResponse r = send(config, {.url = config.domain + QStringLiteral("/.well-known/openid-configuration")});
    if (r.status != 200) refused(r);
    auto discovery = parseDiscovery(bodyOf(r), config.domain);
    if (!discovery)
        throw IdentityError(Kind::badReply, QStringLiteral("The sign-in service's configuration couldn't be used."));
    return *discovery;
}

// Turns the parser's std::invalid_argument into an IdentityError, so callers see one error type
// whether the request or the reading failed.
JsonWebKeySet fetchKeys(const IdentityConfig& config, const Discovery& discovery) {
    HttpResponse r = send(config, {.url = discovery.jwksUri.toString(QUrl::FullyEncoded)});
    if (r.status != 200) refused(r);
    try {
        return JsonWebKeySet::parse(bodyOf(r));
    } catch (const std::invalid_argument&) {
        throw IdentityError(Kind::badReply, QStringLiteral("The sign-in service's signing keys couldn't be read."));
    }
}

// Gathers what the three-argument checkIdToken overload needs and throws if that overload reports
// a problem. The token is parsed before the keys are fetched, so an unreadable one costs no
// request. Whichever check fails, the error text is the same.
void checkIdToken(const QString& idToken, const IdentityConfig& config, const Discovery& discovery,
                  const std::optional<QByteArray>& nonce, const std::optional<std::string>& subject) {
    const IdentityError failed(Kind::badReply,
                               QStringLiteral("The sign-in service sent an ID token that failed its checks."));
    const std::string raw = idToken.toStdString();
    auto token = CompactJwt::parse(raw);
    if (!token) throw failed;
    JsonWebKeySet keys = fetchKeys(config, discovery);
    // The service may have begun signing with a new key since the set was published: one more look, no more.
    if (!keys.has(token->keyId())) keys = fetchKeys(config, discovery);
    // The issuer expected is the one the discovery document announced, not config.domain: the two
    // may differ by a trailing slash, and the token must match the announced spelling. A nonce or
    // subject that was not given stays nullopt, which is different from an empty string.
    const IdTokenExpectations expected{.issuer = discovery.issuer.toStdString(),
                                       .audience = config.clientId.toStdString(),
                                       .nonce = nonce ? std::optional(nonce->toStdString()) : std::nullopt,
                                       .subject = subject};
    if (checkIdToken(*token, keys, expected)) throw failed;
}

// One request to the token endpoint; the ID token, when there is one, is checked before anything is handed back.
Credentials requestTokens(const IdentityConfig& config, const Discovery& discovery, Form form, bool needIdToken,
                          const std::optional<QByteArray>& nonce = std::nullopt,
                          const std::optional<std::string>& subject = std::nullopt) {
    // Added here for every grant, so the callers' forms leave it out.
    form.push_back({"client_id", config.clientId});
    HttpRequest request{
        .method = "POST", .url = discovery.tokenEndpoint.toString(QUrl::FullyEncoded), .body = formEncode(form)};
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    HttpResponse r = send(config, std::move(request));
    if (r.status != 200) refused(r);
    auto reply = parseTokenReply(bodyOf(r));
    // A 200 answer can still lack what is needed. If its body carries an error description, that
    // is shown in preference to the general text.
    if (!reply || (needIdToken && !reply->idToken)) {
        if (auto text = serviceErrorText(bodyOf(r))) throw IdentityError(Kind::service, *text);
        throw IdentityError(Kind::badReply,
                            QStringLiteral("The sign-in service sent an answer that couldn't be used."));
    }
    // Without an ID token, which only a renewal may lack, there is nothing to check and the
    // signing keys are not fetched.
    if (reply->idToken) checkIdToken(*reply->idToken, config, discovery, nonce, subject);
    return Credentials{.accessToken = reply->accessToken,
                       .idToken = reply->idToken.value_or(QString()),
                       .refreshToken = reply->refreshToken,
                       .expiresAt = reply->expiresAt};
}

// Used by the password grant and the browser's authorize request; the refresh grant and the code
// exchange send no audience.
void withAudience(Form& form, const IdentityConfig& config) {
    if (!config.audience.isEmpty()) form.push_back({"audience", config.audience});
}

// Runs `fn` on the shared thread pool: the requests block, and the main thread must not.
template <class F>
auto offMainThread(F fn) {
    // `fn` may run after the client is destroyed, so it must own what it uses: the methods below
    // capture `config = config_` and never `this`.
    return runOnPool(QThreadPool::globalInstance(), std::move(fn));
}

// Setting the exception and finishing belong together, and must happen once per promise. It
// returns void so that a handler can leave with `return fail(...)`.
template <class T>
void fail(const std::shared_ptr<QPromise<T>>& promise, std::exception_ptr error) {
    promise->setException(std::move(error));
    promise->finish();
}

}  // namespace

std::optional<IdentityConfig> IdentityConfig::fromJson(const QByteArray& json, const QString& audience) {
    const auto doc = jsonObject(std::string_view(json.constData(), size_t(json.size())));
    if (!doc) return std::nullopt;
    // A member that is missing or not a string becomes an empty string, which the checks below
    // then refuse, so one test covers both cases.
    auto field = [&](const char* name) -> QString {
        const auto value = stringMember(*doc, name);
        return value ? QString::fromStdString(*value).trimmed() : QString();
    };
    IdentityConfig config{.domain = field("domain"),
                          .clientId = field("client_id"),
                          .signUpPath = field("signup_path"),
                          .resetPath = field("reset_path"),
                          .audience = audience};
    while (config.domain.endsWith('/')) config.domain.chop(1);
    const QUrl domain(config.domain, QUrl::StrictMode);
    // Only a bare https origin passes, with or without a port, because paths are appended to it as
    // text.
    if (!domain.isValid() || domain.scheme() != QLatin1String("https") || domain.host().isEmpty() ||
        !domain.path().isEmpty() || domain.hasQuery() || domain.hasFragment() || !domain.userInfo().isEmpty())
        return std::nullopt;
    if (config.clientId.isEmpty() || !config.signUpPath.startsWith('/') || !config.resetPath.startsWith('/'))
        return std::nullopt;
    // Scheme and host in lower case, as the service's own documents name them: "httPs://Tenant.example" is the same
    // service, and must not fail every sign-in when compared with the issuer it announces.
    config.domain = domain.toString(QUrl::FullyEncoded);
    return config;
}

std::optional<IdentityConfig> IdentityConfig::load() {
    auto path = bundleResourceURL("identity", "json");
    if (!path) return std::nullopt;
    QFile file(QString::fromStdString(path->string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Reads at most 64 KiB. A longer file is cut there, which normally leaves its JSON unfinished
    // and so refused.
    return fromJson(file.read(64 * 1024), QStringLiteral(VANTORELLE_IDENTITY_AUDIENCE));
}

// Shared by the client and the running browser sign-in, so it outlives whichever goes first.
// `cancelled` covers the time before a listener exists. `listener` doesn't own its object and
// turns null once that is deleted. Nothing locks these fields, so they belong to the main thread.
struct IdentityClient::Flow {
    QPointer<RedirectListener> listener;
    bool cancelled = false;
};

IdentityClient::IdentityClient(IdentityConfig config) : config_(std::move(config)) {}
IdentityClient::~IdentityClient() = default;

// The discovery document is fetched and accepted before the password is sent. One sign-in makes
// three requests, or four when the keys are read twice, and requestLimit applies to each: with 30
// s the whole may take up to about 120 s.
QFuture<Credentials> IdentityClient::signIn(const QString& email, const QString& password, const QString& realm,
                                            const QString& scope) {
    return offMainThread([config = config_, email, password, realm, scope] {
        Form form{{"grant_type", "password"},
                  {"username", email},
                  {"password", password},
                  {"realm", realm},
                  {"scope", scope}};
        withAudience(form, config);
        return requestTokens(config, discover(config), std::move(form), /*needIdToken=*/true);
    });
}

QFuture<Credentials> IdentityClient::renew(const QString& refreshToken, const QString& storedIdToken) {
    return offMainThread([config = config_, refreshToken, storedIdToken] {
        // The stored token passed every check when it was stored; an unreadable one names nobody, whom no renewed
        // token can match.
        std::string subject;
        if (const auto stored = CompactJwt::parse(storedIdToken.toStdString()))
            if (const auto claims = jsonObject(stored->payloadJson()))
                subject = stringMember(*claims, "sub").value_or("");
        Form form{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
        // No nonce is expected, as a renewal starts no authorize request that could have set one.
        // The subject is passed even when it is empty, since nullopt would mean that none is
        // expected.
        return requestTokens(config, discover(config), std::move(form), /*needIdToken=*/false, std::nullopt, subject);
    });
}

// Needs no discovery, because the address comes from the configuration. The body of a successful
// answer is dropped; the caller learns only that the service accepted the request.
QFuture<void> IdentityClient::signUp(const QString& email, const QString& password, const QString& connection) {
    return offMainThread([config = config_, email, password, connection] {
        postJson(config, config.domain + config.signUpPath,
                 {{"client_id", config.clientId.toStdString()},
                  {"email", email.toStdString()},
                  {"password", password.toStdString()},
                  {"connection", connection.toStdString()}});
    });
}

// Works like signUp but sends no password. Success means the request was accepted, not that an
// e-mail has arrived.
QFuture<void> IdentityClient::resetPassword(const QString& email, const QString& connection) {
    return offMainThread([config = config_, email, connection] {
        postJson(config, config.domain + config.resetPath,
                 {{"client_id", config.clientId.toStdString()},
                  {"email", email.toStdString()},
                  {"connection", connection.toStdString()}});
    });
}

// Returns a future backed by a shared promise that the later steps complete. Each way out of those
// steps must either call fail() or add a result and finish, or the caller never gets a proper
// outcome.
QFuture<Credentials> IdentityClient::browserSignIn(const QString& connection, const QString& scope, UrlOpener openUrl,
                                                   std::chrono::milliseconds wait) {
    auto promise = std::make_shared<QPromise<Credentials>>();
    promise->start();
    // Replaces the client's previous flow, so cancelBrowserSignIn() reaches only the latest
    // browser sign-in; an earlier one keeps its own Flow and goes on.
    auto flow = browserFlow_ = std::make_shared<Flow>();
    const IdentityConfig config = config_;

    // Captures locals by value; naming config_ here would capture `this` and read a client that
    // may be gone. It takes the future and not its value, so a failed discovery also arrives here,
    // where result() rethrows it.
    auto onDiscovered = [=](QFuture<Discovery> discovered) {
        Discovery discovery;
        BrowserSignInSecrets secrets;
        try {
            discovery = discovered.result();
            secrets = BrowserSignInSecrets::generate();
        } catch (...) {
            return fail(promise, std::current_exception());
        }
        auto cancelled = [] {
            return std::make_exception_ptr(
                IdentityError(Kind::cancelled, QStringLiteral("The sign-in was cancelled.")));
        };
        // A cancel during discovery found no listener and could only set the flag. Testing it here
        // stops the sign-in before a port is opened or a browser appears.
        if (flow->cancelled) return fail(promise, cancelled());

        // Has no parent, so each path must delete it: directly if starting or opening the browser
        // fails, otherwise in the result handler. It is given the same state value that goes into
        // the authorize request.
        auto* listener = new RedirectListener(secrets.state);
        flow->listener = listener;
        if (!listener->start(wait)) {
            delete listener;
            return fail(promise, std::make_exception_ptr(IdentityError(
                                     Kind::unreachable, QStringLiteral("Couldn't start the sign-in: no local port "
                                                                       "for the browser to come back to."))));
        }
        // Kept for the code exchange as well: OAuth requires the redirect_uri there to be
        // identical to the one in the authorize request.
        const QString redirectUri = listener->redirectUri();
        // The challenge is derived from the code verifier, which itself stays here until the
        // exchange; the nonce has to come back inside the ID token.
        Form query{{"response_type", "code"},
                   {"client_id", config.clientId},
                   {"redirect_uri", redirectUri},
                   {"scope", scope},
                   {"connection", connection},
                   {"state", QString::fromLatin1(secrets.state)},
                   {"nonce", QString::fromLatin1(secrets.nonce)},
                   {"code_challenge", QString::fromLatin1(pkceChallenge(secrets.codeVerifier))},
                   {"code_challenge_method", "S256"},
                   {"prompt", "login"}};
        withAudience(query, config);
        QUrl authorize = discovery.authorizationEndpoint;
        // A query already present in the discovered endpoint is kept: "?x=1" becomes
        // "?x=1&response_type=code&...". Both parts are percent-encoded already, hence the strict
        // mode, which takes them as they are.
        const QByteArray existing = authorize.query(QUrl::FullyEncoded).toLatin1();
        authorize.setQuery(QString::fromLatin1((existing.isEmpty() ? existing : existing + '&') + formEncode(query)),
                           QUrl::StrictMode);
        // Only the one-time start address leaves the process: the opener's command line is there for all to read.
        const QString start = listener->handOut(authorize, secrets.start);
        // An empty opener counts as a browser that couldn't be opened. The listener can be deleted
        // at once because no handler is attached to it yet.
        if (!openUrl || !openUrl(QUrl(start))) {
            delete listener;
            return fail(promise, std::make_exception_ptr(IdentityError(
                                     Kind::unreachable, QStringLiteral("Couldn't open the web browser to sign in."))));
        }

        // The listener is the context, so this runs on its thread, the main one. deleteLater() is
        // used because the listener may still be at work further up the call stack. Once the three
        // failing kinds are dealt with, the result is taken to hold a code.
        listener->result().then(listener, [=](const RedirectResult& result) {
            listener->deleteLater();
            if (result.kind == RedirectResult::Kind::cancelled) return fail(promise, cancelled());
            if (result.kind == RedirectResult::Kind::startReused)
                return fail(promise, std::make_exception_ptr(IdentityError(
                                         Kind::intercepted, QStringLiteral("The sign-in was stopped because its "
                                                                           "browser link was opened twice. Please "
                                                                           "sign in again."))));
            if (result.kind == RedirectResult::Kind::error)
                return fail(promise, std::make_exception_ptr(IdentityError(Kind::service, result.errorText)));
            // The exchange blocks, so it returns to the pool. From here the flow's flag is no
            // longer read.
            offMainThread([=] {
                Form form{{"grant_type", "authorization_code"},
                          {"code", QString::fromUtf8(result.code)},
                          {"code_verifier", QString::fromLatin1(secrets.codeVerifier)},
                          {"redirect_uri", redirectUri}};
                return requestTokens(config, discovery, std::move(form), /*needIdToken=*/true, secrets.nonce);
            }).then([promise](QFuture<Credentials> exchanged) {
                try {
                    promise->addResult(exchanged.result());
                    promise->finish();
                } catch (...) {
                    fail(promise, std::current_exception());
                }
            });
        });
    };
    // The application object as context brings onDiscovered to the main thread, where the listener
    // and the opener are used; its event loop must be running for that.
    offMainThread([config] { return discover(config); }).then(QCoreApplication::instance(), onDiscovered);
    return promise->future();
}

// The flag stops a sign-in still in discovery, the listener's cancel() one that is waiting for the
// browser. The listener is null before discovery ends and after its deletion, hence the test.
void IdentityClient::cancelBrowserSignIn() {
    if (!browserFlow_) return;
    browserFlow_->cancelled = true;
    if (browserFlow_->listener) browserFlow_->listener->cancel();
}

}  // namespace vantorelle
