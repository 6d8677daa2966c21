/*
 * Carries one sign-in from a loopback socket to a future. accept() takes connections, read()
 * gathers each one's bytes and has judge() classify them afresh on every arrival, and the verdict
 * decides what goes back. A completed verdict, the deadline, cancel() and the destructor all end
 * the wait through settle(), where the first outcome stands. judge() uses no socket and keeps
 * nothing between calls.
 */
#include "platform/redirect_listener.h"

#include <openssl/crypto.h>

#include <QHostAddress>
#include <QPromise>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace vantorelle {

namespace {

// A browser's request head is a few hundred bytes; with cookies for 127.0.0.1 a few kilobytes.
constexpr qsizetype kMaxHead = 64 * 1024;
constexpr qsizetype kMaxRequestLine = RedirectListener::kMaxRequestLine;
// A connection that has not sent its whole head by then is dropped, so a silent one holds nothing for long.
constexpr int kConnectionIdleMs = 10'000;
// More open connections than this at once are refused, so a flood cannot exhaust the process's descriptors.
constexpr int kMaxConnections = 16;

QByteArray page(int status, const char* reason, const char* text) {
    const QByteArray body = QByteArray(
                                "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vantorelle</title>"
                                "</head><body><p>") +
                            text + "</p></body></html>\n";
    // `text` enters the HTML unescaped, so it must stay a fixed literal and never carry request
    // data.
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Comparing takes equally long wherever the first difference lies, so timing does not tell how
// much of a guess matched. Sizes are compared first because CRYPTO_memcmp reads the same count
// from both sides.
bool sameSecret(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

}  // namespace

RedirectRequest RedirectRequest::judge(const QByteArray& head, const QByteArray& expectedState) {
    const qsizetype lineEnd = head.indexOf("\r\n");
    // The limits come before the completeness check, so a head that never ends cannot grow the
    // buffer without bound. With no line end yet, 8192 bytes may still wait for more and 8193 are
    // dropped.
    if ((lineEnd < 0 && head.size() > kMaxRequestLine) || lineEnd > kMaxRequestLine || head.size() > kMaxHead)
        return {Verdict::drop};
    // From here on lineEnd is at least 0, since the blank line itself contains a line end.
    if (!head.contains("\r\n\r\n")) return {Verdict::incomplete};
    const QList<QByteArray> parts = head.left(lineEnd).split(' ');
    // split() keeps empty parts, so a doubled space gives four parts and counts as not HTTP.
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) return {Verdict::notHttp};
    const QUrl target(QString::fromLatin1(parts[1]), QUrl::StrictMode);
    // The path is judged before the method: a POST to /other gets 404, a POST to /callback 405.
    if (!parts[1].startsWith('/') || !target.isValid() || target.path() != QLatin1String("/callback"))
        return {Verdict::notFound};
    if (parts[0] != "GET") return {Verdict::methodNotAllowed};
    const QUrlQuery query(target);
    const QStringList states = query.allQueryItemValues("state", QUrl::FullyDecoded);
    // An empty expectedState is refused outright, as a bare `state=` would otherwise equal it.
    if (expectedState.isEmpty() || states.size() != 1 || !sameSecret(states.front().toUtf8(), expectedState))
        return {Verdict::staleState};
    const QString error = query.queryItemValue("error", QUrl::FullyDecoded);
    const QString code = query.queryItemValue("code", QUrl::FullyDecoded);
    // An error wins over a code sent with it. For `error=access_denied` without a description,
    // errorText becomes "access_denied".
    if (error.isEmpty() && !code.isEmpty())
        return {Verdict::completed, {.kind = RedirectResult::Kind::code, .code = code.toUtf8()}};
    const QString description = query.queryItemValue("error_description", QUrl::FullyDecoded);
    return {Verdict::completed,
            {.kind = RedirectResult::Kind::error,
             .errorText = !description.isEmpty() ? description
                          : !error.isEmpty()     ? error
                                                 : QStringLiteral("The sign-in service sent no authorization code.")}};
}

struct RedirectListener::Impl {
    RedirectListener* owner;
    QByteArray expectedState;
    QTcpServer server;
    QTimer deadline;
    QPromise<RedirectResult> promise;
    bool settled = false;
    // Counts accepted sockets until they are destroyed, so those still sending their page take up
    // places too.
    int open = 0;

    void settle(RedirectResult result) {
        if (settled) return;
        settled = true;
        deadline.stop();
        server.close();
        promise.addResult(std::move(result));
        promise.finish();
    }

    // Answers and lets the connection go; the page still reaches the browser if the listener goes first. The
    // connection's idle timer still drops it should the browser never close its end.
    static void answer(QTcpSocket* socket, const QByteArray& response) {
        // Cut first: read() works on this Impl, which an answered socket may outlive. It also
        // means a connection is answered only once.
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        socket->setParent(nullptr);
        socket->write(response);
        // Closes only after the written page has gone out, unlike abort().
        socket->disconnectFromHost();
    }

    void accept() {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            if (settled || open >= kMaxConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            ++open;
            // Until answered, a socket belongs to the listener and is deleted with it.
            socket->setParent(owner);
            auto* idle = new QTimer(socket);
            idle->setSingleShot(true);
            // Runs from acceptance and is not restarted by data, so sending a byte now and then
            // does not prolong a connection.
            idle->start(kConnectionIdleMs);
            // With `owner` as context the connection ends with the listener, so a socket destroyed
            // later does not touch a vanished count.
            QObject::connect(socket, &QObject::destroyed, owner, [this] { --open; });
            // Captures the socket alone, because it must still work after the listener is gone.
            QObject::connect(idle, &QTimer::timeout, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void read(QTcpSocket* socket) {
        // Each socket carries its own unfinished head: "GET /call" is stored as incomplete, then
        // joined with "back?..." when that arrives.
        const QByteArray head = socket->property("head").toByteArray() + socket->readAll();
        using Verdict = RedirectRequest::Verdict;
        const RedirectRequest request = RedirectRequest::judge(head, expectedState);
        switch (request.verdict) {
            case Verdict::incomplete:
                socket->setProperty("head", head);
                return;
            case Verdict::drop:
                socket->abort();
                socket->deleteLater();
                return;
            case Verdict::notHttp:
                return answer(socket, page(400, "Bad Request", "This address is only for signing in to Vantorelle."));
            case Verdict::notFound:
                return answer(socket, page(404, "Not Found", "There is nothing here."));
            case Verdict::methodNotAllowed:
                return answer(socket,
                              page(405, "Method Not Allowed", "This address is only for signing in to Vantorelle."));
            case Verdict::staleState:
                // Someone else's, or a tab left open from an earlier sign-in: not ours to act on, so keep waiting.
                return answer(socket,
                              page(400, "Bad Request",
                                   "This sign-in link is out of date. Start the sign-in again from Vantorelle."));
            case Verdict::completed:
                answer(socket,
                       request.result.kind == RedirectResult::Kind::code
                           ? page(200, "OK", "You are signed in. You can close this page and return to Vantorelle.")
                           : page(200, "OK",
                                  "Sign-in did not complete. You can close this page and return to Vantorelle."));
                // Settling comes after answer() has detached the socket, so the page survives even
                // if the outcome leads to the listener's deletion.
                return settle(request.result);
        }
    }
};

RedirectListener::RedirectListener(QByteArray expectedState, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->expectedState = std::move(expectedState);
    impl_->promise.start();
    impl_->deadline.setSingleShot(true);
    // An empty result has the default kind, cancelled; cancel() and the destructor pass the same.
    connect(&impl_->deadline, &QTimer::timeout, this, [this] { impl_->settle({}); });
    connect(&impl_->server, &QTcpServer::newConnection, this, [this] { impl_->accept(); });
}

// Gives a still waiting future a cancelled result; a promise destroyed unfinished would cancel the
// future without one.
RedirectListener::~RedirectListener() {
    impl_->settle({});
}

bool RedirectListener::start(std::chrono::milliseconds wait) {
    // A settled listener cannot be started again: each one serves a single sign-in. Port 0 lets
    // the system choose.
    if (impl_->settled || !impl_->server.listen(QHostAddress::LocalHost, 0)) return false;
    impl_->deadline.start(wait);
    return true;
}

// The port is known only while listening, so take this after start() and before the outcome closes
// the server.
QString RedirectListener::redirectUri() const {
    return QStringLiteral("http://127.0.0.1:%1/callback").arg(impl_->server.serverPort());
}

QFuture<RedirectResult> RedirectListener::result() const {
    return impl_->promise.future();
}

void RedirectListener::cancel() {
    impl_->settle({});
}

}  // namespace vantorelle
