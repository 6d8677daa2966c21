// The HTTP layer on libcurl: one easy handle per request, on the caller's thread (httpPerform) or on the layer's own
// thread pool (httpSend).

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/c_handle.h"
#include "platform/base/pool_future.h"
#include "platform/http/http.h"

namespace vantorelle {

namespace {

using CurlEasy = std::unique_ptr<CURL, CFree<&curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, CFree<&curl_slist_free_all>>;
using X509Ptr = std::unique_ptr<X509, CFree<&X509_free>>;
using BioPtr = std::unique_ptr<BIO, CFree<&BIO_free>>;
using FilePtr = std::unique_ptr<std::FILE, CFree<&std::fclose>>;

constexpr long kMaxRedirects = 10;

// Set when the program ends: every request still running is cut at its next progress check.
std::atomic<bool> closing{false};

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// RFC 9110 token characters: what a method or a header name may hold.
bool isToken(const QByteArray& text) {
    if (text.isEmpty()) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!alnum && !QByteArray("!#$%&'*+-.^_`|~").contains(c)) return false;
    }
    return true;
}

// A field value may hold visible characters, blanks and tabs; CR, LF and NUL would end the header early and let the
// rest of the value pose as headers of its own, and other controls have no place there either.
bool isSafeHeaderValue(const QByteArray& value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

void validate(const HttpRequest& request) {
    const auto refuse = [](const QString& why) { throw HttpError(HttpError::Kind::invalidRequest, why); };
    if (!isHttpsAddress(request.url)) refuse("only absolute https addresses are reached");
    if (!isToken(request.method)) refuse("the method is not an HTTP token");
    for (const HttpHeader& h : request.headers) {
        if (!isToken(h.name)) refuse("a header name is not an HTTP token");
        if (!isSafeHeaderValue(h.value))
            refuse(QString("the value of the header %1 holds a control character").arg(QString::fromLatin1(h.name)));
    }
}

bool hasHeader(const HttpRequest& request, const char* name) {
    for (const HttpHeader& h : request.headers)
        if (h.name.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// The PEM file that VANTORELLE_CA_FILE names, when it may be trusted: a file that another user could write would let
// them vouch for any server, and with it read the password and tokens sent there.
QByteArray trustedAuthorityFile(const QByteArray& path) {
    const auto refused = [&](const QString& why) {
        return HttpError(HttpError::Kind::tls, "the certificates in VANTORELLE_CA_FILE (" +
                                                   QString::fromLocal8Bit(path) + ") are not trusted: " + why);
    };
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw refused(QString::fromStdString(std::generic_category().message(errno)));
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        throw refused(QString::fromStdString(std::generic_category().message(errno)));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw refused(QString::fromStdString(std::generic_category().message(errno)));
    if (!S_ISREG(info.st_mode)) throw refused(QStringLiteral("it is not a regular file"));
    if (info.st_uid != ::getuid() && info.st_uid != 0) throw refused(QStringLiteral("it belongs to another user"));
    if (info.st_mode & (S_IWGRP | S_IWOTH)) throw refused(QStringLiteral("other users may change it"));
    constexpr qsizetype kLargest = 4 * 1024 * 1024;
    QByteArray text(qMin<qsizetype>(qsizetype(info.st_size), kLargest) + 1, Qt::Uninitialized);
    const size_t read = std::fread(text.data(), 1, size_t(text.size()), file.get());
    if (qsizetype(read) > kLargest) throw refused(QStringLiteral("it is larger than 4 MiB"));
    text.truncate(qsizetype(read));
    return text;
}

// Certificate authorities trusted besides the system's, read from the PEM file that VANTORELLE_CA_FILE names.
std::vector<X509Ptr> extraAuthorities() {
    std::vector<X509Ptr> certs;
    const QByteArray path = qgetenv("VANTORELLE_CA_FILE");
    if (path.isEmpty()) return certs;
    const QByteArray text = trustedAuthorityFile(path);
    BioPtr bio(BIO_new_mem_buf(text.constData(), int(text.size())));
    while (bio) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        certs.push_back(std::move(cert));
    }
    ERR_clear_error();  // the end of the file reads as an error; leave none behind for the next TLS user
    if (certs.empty())
        throw HttpError(HttpError::Kind::tls,
                        "no certificate could be read from VANTORELLE_CA_FILE (" + QString::fromLocal8Bit(path) + ")");
    return certs;
}

CURLcode addAuthorities(CURL*, void* sslContext, void* userdata) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (const X509Ptr& cert : *static_cast<std::vector<X509Ptr>*>(userdata)) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // a certificate the store already holds is reported, and is harmless
    return CURLE_OK;
}

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    const HttpRequest& request;
    CURL* easy;
    HttpResponse response{};
    FilePtr file{};
    std::uint64_t received = 0;
    std::int64_t reported = -1;
    curl_off_t moved = -1;  // bytes sent and received at the last check
    Clock::time_point lastMove = Clock::now();
    bool tooLarge = false;
    bool cancelled = false;
    bool idle = false;
    bool fileFailed = false;
    // An exception from the caller's onBody or onProgress: it must not unwind through curl, so it waits here and is
    // thrown again once curl has returned.
    std::exception_ptr callbackError{};

    void restartBody() {
        received = 0;
        response.body.clear();
        if (file) {
            std::rewind(file.get());
            if (ftruncate(fileno(file.get()), 0) != 0) fileFailed = true;
        }
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto& t = *static_cast<Transfer*>(userdata);
    QByteArray line(data, static_cast<qsizetype>(size * count));
    if (line.startsWith("HTTP/")) {
        // A new answer begins (after a 100 Continue or a redirect): only the final one's headers and body count.
        t.response.headers.clear();
        t.restartBody();
        return size * count;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) t.response.headers.push_back({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    return size * count;
}

size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
    auto& t = *static_cast<Transfer*>(userdata);
    const size_t n = size * count;
    t.received += n;
    const auto& cap = t.request.limits.maxBodyBytes;
    if (cap && t.received > *cap) {
        t.tooLarge = true;
        return 0;  // anything short of n ends the transfer
    }
    if (t.request.onBody) {
        bool more = false;
        try {
            more = t.request.onBody(std::span<const char>(data, n));
        } catch (...) {
            t.callbackError = std::current_exception();
        }
        if (!more) {
            t.cancelled = true;
            return 0;
        }
    } else if (t.file) {
        if (std::fwrite(data, 1, n, t.file.get()) != n) {
            t.fileFailed = true;
            return 0;
        }
    } else {
        t.response.body.append(data, static_cast<qsizetype>(n));
    }
    return n;
}

void reportProgress(Transfer& t, curl_off_t total) {
    if (!t.request.onProgress || static_cast<std::int64_t>(t.received) == t.reported) return;
    t.reported = static_cast<std::int64_t>(t.received);
    t.request.onProgress(t.reported, total > 0 ? static_cast<std::int64_t>(total) : -1);
}

// curl calls this while bytes move and about once a second while none do. curl's own low-speed check averages over
// several seconds, so a short idle limit would fire late; the limit is kept here instead.
int onTransferInfo(void* userdata, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(userdata);
    if (t.request.stop.stop_requested() || closing) {
        t.cancelled = true;
        return 1;
    }
    const auto now = Transfer::Clock::now();
    curl_off_t connected = 0;  // the connect limit covers the time until the TLS handshake is done
    curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &connected);
    if (connected == 0 || downloaded + uploaded != t.moved) {
        t.moved = downloaded + uploaded;
        t.lastMove = now;
    } else if (now - t.lastMove >= t.request.limits.idle) {
        t.idle = true;
        return 1;
    }
    try {
        reportProgress(t, downloadTotal);
    } catch (...) {
        t.callbackError = std::current_exception();
        t.cancelled = true;
        return 1;
    }
    return 0;
}

HttpError::Kind kindOf(CURLcode code, bool followRedirects) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return HttpError::Kind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return HttpError::Kind::tls;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpError::Kind::tooLarge;
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpError::Kind::redirect;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The first address was checked to be https; only a redirect can lead elsewhere.
            return followRedirects ? HttpError::Kind::redirect : HttpError::Kind::invalidRequest;
        case CURLE_URL_MALFORMAT:
            return HttpError::Kind::invalidRequest;
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpError::Kind::cancelled;
        default:
            return HttpError::Kind::transfer;
    }
}

template <class T>
void set(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw HttpError(HttpError::Kind::invalidRequest, "the transport refused an option");
}

HttpResponse perform(const HttpRequest& request) {
    validate(request);
    httpInitialize();
    std::vector<X509Ptr> authorities = extraAuthorities();

    CurlEasy easy(curl_easy_init());
    if (!easy) throw HttpError(HttpError::Kind::transfer, "could not make a transfer");
    CURL* e = easy.get();
    Transfer t{.request = request, .easy = e, .response = {}};
    char errorText[CURL_ERROR_SIZE] = {};

    const QByteArray url = request.url.toUtf8();
    set(e, CURLOPT_URL, url.constData());
    set(e, CURLOPT_PROTOCOLS_STR, "https");
    set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    set(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    set(e, CURLOPT_NOSIGNAL, 1L);
    set(e, CURLOPT_ERRORBUFFER, errorText);
    set(e, CURLOPT_SSL_VERIFYPEER, 1L);
    set(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!authorities.empty()) {
        set(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is changed per request: never share it
        set(e, CURLOPT_SSL_CTX_FUNCTION, &addAuthorities);
        set(e, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&authorities));
    }

    const HttpLimits& limits = request.limits;
    set(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(limits.connect.count())));
    if (limits.total.count() > 0) set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    if (limits.maxBodyBytes) set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*limits.maxBodyBytes));

    const bool sendsBody = request.method != "GET" && request.method != "HEAD";
    if (request.method == "HEAD") {
        set(e, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        set(e, CURLOPT_CUSTOMREQUEST, request.method.constData());
        set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(e, CURLOPT_POSTFIELDS, request.body.constData());
    }

    CurlList headers;
    const auto addHeader = [&](const QByteArray& line) {
        curl_slist* head = curl_slist_append(headers.get(), line.constData());  // the same head once there is one
        if (!head) throw HttpError(HttpError::Kind::transfer, "out of memory for the headers");
        if (head != headers.get()) headers.reset(head);
    };
    for (const HttpHeader& h : request.headers)
        addHeader(h.value.isEmpty() ? h.name + ";" : h.name + ": " + h.value);  // "Name;" sends an empty value
    // Without these curl would label a body as a form, and hold a larger one back for a second awaiting "100 Continue".
    if (sendsBody && !hasHeader(request, "Content-Type")) addHeader("Content-Type:");
    if (!hasHeader(request, "Expect")) addHeader("Expect:");
    set(e, CURLOPT_HTTPHEADER, headers.get());

    if (!request.saveTo.empty() && !request.onBody) {
        t.file.reset(std::fopen(request.saveTo.c_str(), "wb"));
        if (!t.file)
            throw HttpError(HttpError::Kind::file, QString("could not write %1: %2")
                                                       .arg(QString::fromStdString(request.saveTo.string()),
                                                            QString::fromLocal8Bit(std::strerror(errno))));
    }
    set(e, CURLOPT_HEADERFUNCTION, &onHeader);
    set(e, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(e, CURLOPT_WRITEFUNCTION, &onWrite);
    set(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(e, CURLOPT_NOPROGRESS, 0L);
    set(e, CURLOPT_XFERINFOFUNCTION, &onTransferInfo);
    set(e, CURLOPT_XFERINFODATA, static_cast<void*>(&t));

    const CURLcode code = curl_easy_perform(e);
    const auto fail = [&](HttpError::Kind kind, const QString& text) {
        if (t.file) {
            t.file.reset();
            std::error_code ignored;
            std::filesystem::remove(request.saveTo, ignored);
        }
        if (t.callbackError) std::rethrow_exception(t.callbackError);
        throw HttpError(kind, text);
    };
    if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        fail(HttpError::Kind::tooLarge, QString("the answer is larger than %1 bytes").arg(*limits.maxBodyBytes));
    if (t.cancelled) fail(HttpError::Kind::cancelled, "the request was cancelled");
    if (t.idle)
        fail(HttpError::Kind::timeout,
             QString("nothing was sent or received for %1 s").arg(static_cast<long long>(limits.idle.count())));
    if (t.fileFailed) fail(HttpError::Kind::file, "could not write " + QString::fromStdString(request.saveTo.string()));
    if (code != CURLE_OK) {
        QString text = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(code));
        if (code == CURLE_UNSUPPORTED_PROTOCOL && request.followRedirects)
            text = "a redirect led to an address that is not https (" + text + ")";
        fail(kindOf(code, request.followRedirects), text);
    }
    if (t.file && std::fclose(t.file.release()) != 0)
        fail(HttpError::Kind::file, "could not write " + QString::fromStdString(request.saveTo.string()));

    curl_off_t total = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    reportProgress(t, total);  // the last piece may have come after the last progress call
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* finalUrl = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &finalUrl);
    t.response.status = static_cast<int>(status);
    t.response.url = finalUrl ? QString::fromUtf8(finalUrl) : request.url;
    return std::move(t.response);
}

// Requests sent with httpSend run here rather than on Qt's global pool, so a stalled server cannot starve other
// background work. At exit the requests still running are cut (within about a second) and awaited, before the
// transport's own clean-up: the transport is readied inside the pool's construction, so its exit handler was
// registered first and runs after the pool is gone.
struct RequestPool {
    QThreadPool threads;
    RequestPool() {
        httpInitialize();
        threads.setMaxThreadCount(8);
    }
    ~RequestPool() {
        closing = true;
        threads.waitForDone();
    }
};

QThreadPool& requestPool() {
    static RequestPool pool;
    return pool.threads;
}

}  // namespace

HttpError::HttpError(Kind kind, const QString& text) : std::runtime_error(text.toStdString()), kind_(kind) {}

void httpInitialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    });
}

bool isHttpsAddress(const QString& url) {
    for (QChar c : url)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) return false;
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == "https" && !parsed.host().isEmpty();  // QUrl lower-cases the scheme
}

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const {
    for (const HttpHeader& h : headers)
        if (h.name.compare(name, Qt::CaseInsensitive) == 0) return h.value;
    return std::nullopt;
}

HttpResponse httpPerform(const HttpRequest& request) {
    if (onMainThread()) throw std::logic_error("httpPerform blocks and must not run on the main thread; use httpSend");
    return perform(request);
}

QFuture<HttpResponse> httpSend(HttpRequest request) {
    return runOnPool(&requestPool(), [request = std::move(request)] { return perform(request); });
}

}  // namespace vantorelle
