#pragma once

// Where the browser comes back to after a sign-in: a small web server on 127.0.0.1, on a port the system picks,
// that waits for one redirect carrying the sign-in's own `state`. It lives on the main thread's event loop.
//
//     RedirectListener listener(secrets.state);
//     if (!listener.start(std::chrono::minutes(5))) fail(...);
//     open(authorizeUrl + "&redirect_uri=" + listener.redirectUri());
//     listener.result().then(this, [](const RedirectResult& r) { ... });
//
// Any local program can reach the port, so the listener believes nothing but a request for /callback with exactly
// the expected state: other paths get 404, a wrong or missing state gets a page saying the link is out of date and
// the wait goes on, and an oversized or silent connection is dropped. The pages never repeat what was sent.

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

namespace vantorelle {

struct RedirectResult {
    enum class Kind {
        code,       // the service sent an authorization code
        error,      // the service sent an error for this sign-in (refused, denied)
        cancelled,  // the wait ran out, or cancel() was called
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
        notFound,          // 404: any path but /callback
        methodNotAllowed,  // 405
        staleState,        // 400: a missing, repeated or wrong state
        completed,         // 200: the sign-in's own answer, a code or an error, in `result`
    };
    Verdict verdict = Verdict::incomplete;
    RedirectResult result{};

    static RedirectRequest judge(const QByteArray& head, const QByteArray& expectedState);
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
    // Settles once, on the main thread; stops listening then.
    QFuture<RedirectResult> result() const;
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorelle
