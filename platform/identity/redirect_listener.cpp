#include "platform/identity/redirect_listener.h"

#include "platform/identity/connection_owner.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <QHostAddress>
#include <QPointer>
#include <QPromise>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <deque>
#include <optional>
#include <set>

namespace vantorelle {

namespace {

// A browser's request head is a few hundred bytes; with cookies for 127.0.0.1 a few kilobytes.
constexpr qsizetype kMaxHead = 64 * 1024;
constexpr qsizetype kMaxRequestLine = RedirectListener::kMaxRequestLine;
// A connection that has not sent its whole head by then is dropped, so a silent one holds nothing for long.
constexpr int kConnectionIdleMs = 10'000;
// No more connections than this are open at once, so a flood cannot exhaust the process's descriptors.
constexpr int kMaxConnections = 16;

QByteArray page(int status, const char* reason, const char* text) {
    const QByteArray body = QByteArray(
                                "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vantorelle</title>"
                                "</head><body><p>") +
                            text + "</p></body></html>\n";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

bool sameSecret(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

}  // namespace

RedirectRequest RedirectRequest::judge(const QByteArray& head, const QByteArray& expectedState,
                                       const QByteArray& start) {
    const qsizetype lineEnd = head.indexOf("\r\n");
    if ((lineEnd < 0 && head.size() > kMaxRequestLine) || lineEnd > kMaxRequestLine || head.size() > kMaxHead)
        return {Verdict::drop};
    if (!head.contains("\r\n\r\n")) return {Verdict::incomplete};
    const QList<QByteArray> parts = head.left(lineEnd).split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) return {Verdict::notHttp};
    const QUrl target(QString::fromLatin1(parts[1]), QUrl::StrictMode);
    if (!parts[1].startsWith('/') || !target.isValid()) return {Verdict::notFound};
    const QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (!start.isEmpty() && path.startsWith("/start/") && sameSecret(path.mid(7), start)) {
        if (parts[0] != "GET") return {Verdict::methodNotAllowed};
        return {Verdict::start};
    }
    if (path != "/callback") return {Verdict::notFound};
    if (parts[0] != "GET") return {Verdict::methodNotAllowed};
    const QUrlQuery query(target);
    const QStringList states = query.allQueryItemValues("state", QUrl::FullyDecoded);
    if (expectedState.isEmpty() || states.size() != 1 || !sameSecret(states.front().toUtf8(), expectedState))
        return {Verdict::staleState};
    const QString error = query.queryItemValue("error", QUrl::FullyDecoded);
    const QString code = query.queryItemValue("code", QUrl::FullyDecoded);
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
    QByteArray start;
    QByteArray authorize;  // where the start address sends the browser, fully encoded
    bool startUsed = false;
    QTcpServer server;
    QTimer deadline;
    QPromise<RedirectResult> promise;
    bool settled = false;
    // Connections that hold a descriptor, and among them, oldest first, those that have not sent a whole request.
    std::set<QTcpSocket*> open;
    std::deque<QTcpSocket*> waiting;

    void settle(RedirectResult result) {
        if (settled) return;
        settled = true;
        deadline.stop();
        server.close();
        promise.addResult(std::move(result));
        promise.finish();
    }

    void forget(QTcpSocket* socket) {
        open.erase(socket);
        if (auto it = std::find(waiting.begin(), waiting.end(), socket); it != waiting.end()) waiting.erase(it);
    }

    void drop(QTcpSocket* socket) {
        forget(socket);
        QObject::disconnect(socket, nullptr, owner, nullptr);
        socket->abort();
        socket->deleteLater();
    }

    // Answers and lets the connection go; the page still reaches the browser if the listener goes first. The
    // connection's idle timer still drops it should the browser never close its end.
    void answer(QTcpSocket* socket, const QByteArray& response) {
        if (auto it = std::find(waiting.begin(), waiting.end(), socket); it != waiting.end()) waiting.erase(it);
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        socket->setParent(nullptr);
        socket->write(response);
        socket->disconnectFromHost();
    }

    // Makes room for one more connection: the oldest that has not sent a whole request goes, after a last look at
    // what it has sent. False when every open connection is one being answered.
    bool makeRoom() {
        while (int(open.size()) >= kMaxConnections && !waiting.empty()) {
            QTcpSocket* oldest = waiting.front();
            if (oldest->bytesAvailable() > 0) {
                read(oldest);
                if (settled) return false;
                if (!waiting.empty() && waiting.front() == oldest) drop(oldest);
            } else {
                drop(oldest);
            }
        }
        return int(open.size()) < kMaxConnections;
    }

    void accept() {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            // The sign-in is this user's: another user's program has no business here, whatever it knows.
            if (settled || connectionPeerOwner(int(socket->socketDescriptor())) != ::getuid() || !makeRoom()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            open.insert(socket);
            waiting.push_back(socket);
            socket->setParent(owner);
            auto* idle = new QTimer(socket);
            idle->setSingleShot(true);
            idle->start(kConnectionIdleMs);
            QObject::connect(socket, &QObject::destroyed, owner, [this, socket] { forget(socket); });
            // An answered connection outlives the listener: it goes on its own then.
            QObject::connect(idle, &QTimer::timeout, socket, [listener = QPointer(owner), socket] {
                if (listener) return listener->impl_->drop(socket);
                socket->abort();
                socket->deleteLater();
            });
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void read(QTcpSocket* socket) {
        const QByteArray head = socket->property("head").toByteArray() + socket->readAll();
        using Verdict = RedirectRequest::Verdict;
        const RedirectRequest request = RedirectRequest::judge(head, expectedState, start);
        switch (request.verdict) {
            case Verdict::incomplete:
                socket->setProperty("head", head);
                return;
            case Verdict::drop:
                return drop(socket);
            case Verdict::notHttp:
                return answer(socket, page(400, "Bad Request", "This address is only for signing in to Vantorelle."));
            case Verdict::notFound:
                return answer(socket, page(404, "Not Found", "There is nothing here."));
            case Verdict::methodNotAllowed:
                return answer(socket,
                              page(405, "Method Not Allowed", "This address is only for signing in to Vantorelle."));
            case Verdict::start:
                if (startUsed) {
                    // The browser and someone else both have the address: which of them came first is unknown, so
                    // neither may finish this sign-in.
                    answer(socket,
                           page(400, "Bad Request",
                                "This sign-in link was already used. Start the sign-in again from Vantorelle."));
                    return settle({.kind = RedirectResult::Kind::startReused});
                }
                startUsed = true;
                return answer(socket, "HTTP/1.1 302 Found\r\nLocation: " + authorize +
                                          "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                                          "Connection: close\r\nContent-Length: 0\r\n\r\n");
            case Verdict::staleState:
                // Someone else's, or a tab left open from an earlier sign-in: not ours to act on, so keep waiting.
                return answer(socket,
                              page(400, "Bad Request",
                                   "This sign-in link is out of date. Start the sign-in again from Vantorelle."));
            case Verdict::completed:
                // The code is yet to be exchanged and its ID token checked: the program tells how that went.
                answer(socket,
                       request.result.kind == RedirectResult::Kind::code
                           ? page(200, "OK", "Return to Vantorelle to finish signing in. You can close this page.")
                           : page(200, "OK",
                                  "Sign-in did not complete. You can close this page and return to Vantorelle."));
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
    connect(&impl_->deadline, &QTimer::timeout, this, [this] { impl_->settle({}); });
    connect(&impl_->server, &QTcpServer::newConnection, this, [this] { impl_->accept(); });
}

RedirectListener::~RedirectListener() {
    impl_->settle({});
}

bool RedirectListener::start(std::chrono::milliseconds wait) {
    if (impl_->settled || !impl_->server.listen(QHostAddress::LocalHost, 0)) return false;
    impl_->deadline.start(wait);
    return true;
}

QString RedirectListener::redirectUri() const {
    return QStringLiteral("http://127.0.0.1:%1/callback").arg(impl_->server.serverPort());
}

QString RedirectListener::handOut(const QUrl& authorize, const QByteArray& start) {
    impl_->start = start;
    impl_->authorize = authorize.toEncoded(QUrl::FullyEncoded);
    return QStringLiteral("http://127.0.0.1:%1/start/").arg(impl_->server.serverPort()) + QString::fromLatin1(start);
}

QFuture<RedirectResult> RedirectListener::result() const {
    return impl_->promise.future();
}

void RedirectListener::cancel() {
    impl_->settle({});
}

}  // namespace vantorelle
