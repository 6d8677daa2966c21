#include <qt6keychain/keychain.h>

#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "platform/identity/credentials.h"

namespace vantorelle {

namespace {

// The Secret Service may wait on a prompt nobody can answer (a locked keyring on a machine without a desktop): an
// entry not reached by then counts as a failure instead of a sign-in that never ends.
constexpr int kKeyringTimeoutMs = 15'000;

struct JobOutcome {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data{};
};

// Runs a QtKeychain job and gives its outcome on the main thread, once, or OtherError if it has not ended in time.
QFuture<JobOutcome> runJob(QObject* context, QKeychain::Job* job) {
    auto promise = std::make_shared<QPromise<JobOutcome>>();
    promise->start();
    auto settle = [promise](JobOutcome outcome) {
        if (promise->future().isFinished()) return;
        promise->addResult(std::move(outcome));
        promise->finish();
    };
    QObject::connect(job, &QKeychain::Job::finished, context, [settle](QKeychain::Job* done) {
        auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done);
        settle({done->error(), read && done->error() == QKeychain::NoError ? read->textData().toUtf8() : QByteArray()});
    });
    QTimer::singleShot(kKeyringTimeoutMs, context, [settle] { settle({}); });
    job->setAutoDelete(true);
    job->setInsecureFallback(false);  // never a settings file holding the tokens in the clear
    job->start();
    return promise->future();
}

template <class T>
void answer(const std::shared_ptr<QPromise<T>>& promise, T value) {
    promise->addResult(std::move(value));
    promise->finish();
}

template <class T>
void refuse(const std::shared_ptr<QPromise<T>>& promise, CredentialsError::Kind kind, const QString& text) {
    promise->setException(std::make_exception_ptr(CredentialsError(kind, text)));
    promise->finish();
}

}  // namespace

struct CredentialsManager::Impl {
    QString service;
    Renewer renew;
    // What this run knows of the entry: unset until read, then what was read or last stored (an empty inner value:
    // nothing stored). The Secret Service is asked only while this is unset.
    std::optional<std::optional<Credentials>> known;
    // Bumped by every store and clear: a renewal that began before one of them must not write its result over it.
    quint64 generation = 0;
    // Everyone waiting for the request on its way, each with a future of their own (a QFuture takes only one
    // continuation, so one shared future would answer only its last caller). Empty when none is on its way.
    std::vector<std::shared_ptr<QPromise<Credentials>>> waiting;

    void answerAll(const std::optional<Credentials>& credentials, CredentialsError::Kind kind = {}, QString text = {}) {
        for (const auto& promise : std::exchange(waiting, {})) {
            if (credentials)
                answer(promise, *credentials);
            else
                refuse(promise, kind, text);
        }
    }
};

CredentialsManager::CredentialsManager(QString service, Renewer renew, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    impl_->service = std::move(service);
    impl_->renew = std::move(renew);
}

CredentialsManager::~CredentialsManager() = default;

QByteArray CredentialsManager::encode(const Credentials& c) {
    nlohmann::json value = {{"access_token", c.accessToken.toStdString()},
                            {"id_token", c.idToken.toStdString()},
                            {"expires_at", c.expiresAt.toSecsSinceEpoch()}};
    if (c.refreshToken) value["refresh_token"] = c.refreshToken->toStdString();
    return QByteArray::fromStdString(value.dump());
}

std::optional<Credentials> CredentialsManager::decode(const QByteArray& bytes) {
    const auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    const auto access = value.find("access_token");
    const auto id = value.find("id_token");
    const auto expires = value.find("expires_at");
    const auto refresh = value.find("refresh_token");
    if (access == value.end() || !access->is_string() || access->get_ref<const std::string&>().empty()) return {};
    if (id == value.end() || !id->is_string()) return std::nullopt;
    // Seconds from 1970 to the end of year 9999: beyond that no date can stand for it, and nothing we wrote is there.
    constexpr qint64 kLatest = 253'402'300'799;
    if (expires == value.end() || !expires->is_number_integer()) return std::nullopt;
    if (expires->is_number_unsigned() ? expires->get<std::uint64_t>() > std::uint64_t(kLatest)
                                      : (expires->get<qint64>() < 0 || expires->get<qint64>() > kLatest))
        return std::nullopt;
    if (refresh != value.end() && !refresh->is_string()) return std::nullopt;
    Credentials c{
        .accessToken = QString::fromStdString(access->get<std::string>()),
        .idToken = QString::fromStdString(id->get<std::string>()),
        .refreshToken = std::nullopt,
        .expiresAt = QDateTime::fromSecsSinceEpoch(expires->get<qint64>(), Qt::UTC),
    };
    if (refresh != value.end()) c.refreshToken = QString::fromStdString(refresh->get<std::string>());
    return c;
}

QFuture<bool> CredentialsManager::store(const Credentials& credentials) {
    impl_->known = credentials;
    ++impl_->generation;
    auto* job = new QKeychain::WritePasswordJob(impl_->service);
    job->setKey(kKey);
    job->setTextData(QString::fromUtf8(encode(credentials)));  // JSON text, readable as it is
    return runJob(this, job).then(this, [](const JobOutcome& o) { return o.error == QKeychain::NoError; });
}

QFuture<bool> CredentialsManager::clear() {
    impl_->known = std::optional<Credentials>();
    ++impl_->generation;
    auto* job = new QKeychain::DeletePasswordJob(impl_->service);
    job->setKey(kKey);
    return runJob(this, job).then(
        this, [](const JobOutcome& o) { return o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound; });
}

// The entry as this run knows it, reading the Secret Service the first time. A keyring that cannot be read counts
// as nothing stored, but is asked again next time.
static QFuture<std::optional<Credentials>> readEntry(CredentialsManager* owner, const QString& service,
                                                     std::optional<std::optional<Credentials>>& known) {
    if (known) return QtFuture::makeReadyFuture(*known);
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setKey(CredentialsManager::kKey);
    return runJob(owner, job).then(owner, [&known](const JobOutcome& o) -> std::optional<Credentials> {
        if (o.error == QKeychain::NoError) {
            if (!known) known = CredentialsManager::decode(o.data);
            return *known;
        }
        if (o.error == QKeychain::EntryNotFound && !known) known = std::optional<Credentials>();
        return known ? *known : std::nullopt;
    });
}

QFuture<bool> CredentialsManager::canRenew() {
    return readEntry(this, impl_->service, impl_->known).then(this, [](const std::optional<Credentials>& c) {
        return c && c->refreshToken && !c->refreshToken->isEmpty();
    });
}

QFuture<Credentials> CredentialsManager::credentials() {
    auto promise = std::make_shared<QPromise<Credentials>>();
    promise->start();
    impl_->waiting.push_back(promise);
    if (impl_->waiting.size() > 1) return promise->future();  // joins the request on its way

    readEntry(this, impl_->service, impl_->known).then(this, [this](const std::optional<Credentials>& stored) {
        if (!stored)
            return impl_->answerAll(std::nullopt, CredentialsError::Kind::noCredentials, "No credentials are stored.");
        if (!stored->expired()) return impl_->answerAll(*stored);
        if (!stored->refreshToken || stored->refreshToken->isEmpty())
            return impl_->answerAll(std::nullopt, CredentialsError::Kind::noRefreshToken,
                                    "The stored credentials can't be renewed.");

        const quint64 generation = impl_->generation;
        impl_->renew(*stored).then(this, [this, old = *stored, generation](QFuture<Credentials> f) {
            Credentials renewed;
            try {
                renewed = f.result();
            } catch (const IdentityError& e) {
                return impl_->answerAll(std::nullopt, CredentialsError::Kind::renewalFailed, e.text());
            } catch (const std::exception& e) {
                return impl_->answerAll(std::nullopt, CredentialsError::Kind::renewalFailed,
                                        QString::fromUtf8(e.what()));
            }
            if (generation != impl_->generation) {
                // Signed out, or signed in anew, while this renewal ran: its result belongs to a session that is
                // gone.
                return impl_->answerAll(std::nullopt, CredentialsError::Kind::noCredentials,
                                        "No credentials are stored.");
            }
            if (!renewed.refreshToken || renewed.refreshToken->isEmpty()) renewed.refreshToken = old.refreshToken;
            if (renewed.idToken.isEmpty()) renewed.idToken = old.idToken;
            store(renewed).then(this, [this, renewed](bool) { impl_->answerAll(renewed); });
        });
    });
    return promise->future();
}

}  // namespace vantorelle
