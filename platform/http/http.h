#pragma once

// HTTPS requests for the services that talk to the outside world (uploads, sign-in, model downloads).
//
//     HttpRequest request{.method = "POST", .url = "https://api.example.com/Prod/", .body = json};
//     request.headers.push_back({"Content-Type", "application/json"});
//     request.limits.maxBodyBytes = 64 * 1024;             // a small answer is expected
//     HttpResponse answer = httpPerform(request);          // off the main thread; throws HttpError
//
//     httpSend(request).then(this, [](const HttpResponse& r) { ... }).onFailed(this, [](const HttpError& e) { ... });
//
// Only https addresses are reached, and the server's certificate is always verified: against the system's
// authorities, and also against those in the PEM file that VANTORELLE_CA_FILE names (read at each request; only a
// regular file of the user's or root's that no other user may write is taken, otherwise every request fails with a
// text saying why). A redirect is followed only when the request asks for it, and then only to another https
// address; otherwise the 3xx answer is handed back as it is. Every request has a connect limit and an idle limit, so a
// silent server cannot hold a caller for ever, while a transfer that keeps moving is never cut unless the request sets
// a total limit.

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace vantorelle {

struct HttpHeader {
    QByteArray name{};
    QByteArray value{};
};

struct HttpLimits {
    // To have a connection, the TLS handshake included.
    std::chrono::milliseconds connect{std::chrono::seconds(60)};
    // Once connected, no byte moved either way for this long (the wait for an answer included): the transfer is cut.
    // Checked about once a second while nothing moves, so it is reached up to a second late.
    std::chrono::seconds idle{60};
    // The whole exchange, redirects included. Zero: no limit.
    std::chrono::milliseconds total{0};
    // The answer's body, whether kept, streamed or saved; a larger one ends the request with `tooLarge`.
    std::optional<std::uint64_t> maxBodyBytes{};
};

struct HttpRequest {
    QByteArray method = "GET";
    QString url{};  // an absolute https address
    // Sent as given. A name that is not an HTTP token, or a value holding CR, LF, NUL or another control character
    // (which would let the value add headers of its own), refuses the request before anything is sent.
    std::vector<HttpHeader> headers{};
    QByteArray body{};  // sent for any method but GET and HEAD, even when empty
    HttpLimits limits{};
    // Follow 3xx answers to other https addresses (at most 10); headers the caller set are sent on each hop, except
    // that the transport drops "Authorization" when the host changes.
    bool followRedirects = false;

    // Where the answer's body goes. By default it is kept in HttpResponse::body. With `saveTo` it is written into that
    // file instead (created or truncated; removed again when the request fails). With `onBody` each piece is handed
    // over as it arrives, on the request's thread; returning false ends the request with `cancelled`.
    std::filesystem::path saveTo{};
    std::function<bool(std::span<const char> piece)> onBody{};
    // Bytes of the body received so far, and the announced total (-1 when unknown); on the request's thread, each
    // time the count moves.
    std::function<void(std::int64_t received, std::int64_t total)> onProgress{};
    // Asking it to stop ends the request with `cancelled` within about a second.
    std::stop_token stop{};
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers{};  // of the final answer, in order; names in lower case
    QByteArray body{};                  // empty when the body was saved or streamed
    QString url{};                      // the address that gave the final answer (another one after redirects)

    // The first value of the header named `name` (any case), or nullopt.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// A request that got no HTTP answer: refused before sending, no connection, a certificate not trusted, a limit
// reached, a cut transfer. The text is the transport's own (curl's words), or ours for what we refuse.
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        invalidRequest,  // not an https address, a bad header; nothing was sent
        connect,         // no connection (refused, unreachable, unknown host)
        tls,             // the handshake failed, or the certificate is not trusted or not for this host
        timeout,         // a connect, idle or total limit was reached
        tooLarge,        // the body passed maxBodyBytes
        redirect,        // a redirect to an address other than https, or too many of them
        cancelled,       // stopped through `stop` or by `onBody`
        file,            // `saveTo` could not be written
        transfer,        // the connection broke, the answer was cut short or was not HTTP
    };

    HttpError(Kind kind, const QString& text);
    Kind kind() const noexcept { return kind_; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    Kind kind_;
};

// Readies the transport (libcurl, OpenSSL) now instead of at the first request. An object of static storage that
// sends requests from a thread of its own calls it while it is being made: at exit it is then destroyed, and can end
// its requests, before the transport's own clean-up runs.
void httpInitialize();

// Whether `url` is an address this layer sends to: absolute, https, with a host, and free of blanks and controls.
bool isHttpsAddress(const QString& url);

// Sends the request and waits for the whole answer. Any status is an answer; only the failures above throw. Blocks
// for up to the request's limits, so it must not run on the main thread: called there it throws std::logic_error.
HttpResponse httpPerform(const HttpRequest& request);

// The same on the layer's own threads: returns at once, and the future holds the answer or the HttpError.
QFuture<HttpResponse> httpSend(HttpRequest request);

}  // namespace vantorelle
