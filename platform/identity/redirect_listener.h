#pragma once

// Where the browser comes back to after a sign-in: a small web server on 127.0.0.1, on a port the system picks,
// that waits for one redirect carrying the sign-in's own `state`. It lives on the main thread's event loop.
//
//     RedirectListener listener(secrets.state);
//     if (!listener.start(std::chrono::minutes(5))) fail(...);
//     QUrl authorize = ... + "&redirect_uri=" + listener.redirectUri();
//     open(listener.handOut(authorize, secrets.start));        // http://127.0.0.1:PORT/start/<start>
//     listener.result().then(this, [](const RedirectResult& r) { ... });
//
// The browser is given a one-time local address rather than the authorize address: whatever opens the browser puts
// its address on a command line that every local user can read, and the authorize address carries the state, nonce
// and code challenge that would let another user finish the sign-in with a code of their own. The start address is
// answered once, with a redirect to the authorize address; a second request for it means someone else has it too,
// and ends the sign-in.
//
// Any local program can reach the port. Connections from another user's programs are closed unanswered (the kernel is
// asked who holds the other end of that very connection, and one it cannot name is closed too), and even the user's own
// are believed only for a request for /callback with exactly the expected state: other paths get 404, a wrong or
// missing state gets a page saying the link is out of date and the wait goes on, and an oversized or silent connection
// is dropped. When the connections are at their limit, the oldest one that has not sent a whole request makes way for
// the newcomer, so idle connections cannot keep the browser out. The pages never repeat what was sent, and never claim
// the sign-in worked: the code has yet to be exchanged and its ID token checked, and the program shows how that went.

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>

namespace vantorelle {

struct RedirectResult {
    enum class Kind {
        code,         // the service sent an authorization code
        error,        // the service sent an error for this sign-in (refused, denied)
        cancelled,    // the wait ran out, or cancel() was called
        startReused,  // the start address was asked for a second time: someone besides the browser knows it
    };
    Kind kind = Kind::cancelled;
    QByteArray code{};
    QString errorText{};  // for `error`: the service's error_description, else its error code
};

// What a request that reached the listener amounts to, judged from the bytes received so far. Separate from the
// socket so that every kind of input can be tried on it.
struct RedirectRequest {
    enum class Verdict {
        incomplete,        // the head has not ended yet: read on
        drop,              // over the size limits: close unanswered
        notHttp,           // 400
        notFound,          // 404: any path but /callback and the start address
        start,             // the start address (only the listener knows whether it is the first request for it)
        methodNotAllowed,  // 405
        staleState,        // 400: a missing, repeated or wrong state
        completed,         // 200: the sign-in's own answer, a code or an error, in `result`
    };
    Verdict verdict = Verdict::incomplete;
    RedirectResult result{};

    // `start` is the one-time part of the start address (/start/<start>); empty: there is none.
    static RedirectRequest judge(const QByteArray& head, const QByteArray& expectedState, const QByteArray& start = {});
};

class RedirectListener : public QObject {
    Q_OBJECT
public:
    // The longest request line taken; a longer one drops its connection unanswered.
    static constexpr qsizetype kMaxRequestLine = 8 * 1024;

    explicit RedirectListener(QByteArray expectedState, QObject* parent = nullptr);
    ~RedirectListener() override;

    // Listens on 127.0.0.1 and starts the wait; false when no port could be had. The result is `cancelled` once
    // `wait` has passed without an answer for this sign-in.
    bool start(std::chrono::milliseconds wait);
    // http://127.0.0.1:PORT/callback, once started.
    QString redirectUri() const;
    // The address to open in the browser, http://127.0.0.1:PORT/start/<start>, which answers its first request with
    // a redirect to `authorize`. `start` is a one-time secret (see BrowserSignInSecrets); call once, once started.
    QString handOut(const QUrl& authorize, const QByteArray& start);
    // Settles once, on the main thread; stops listening then.
    QFuture<RedirectResult> result() const;
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
