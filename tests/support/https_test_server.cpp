/*
 * Runs a scripted HTTPS server for tests on a thread of its own, and separately reserves a port
 * that refuses connections. The constructor makes a test authority and a server certificate,
 * writes the authority to a temporary directory, binds a port and returns once the server is
 * running. A request handled here is recorded, matched to a route, made to wait while the server
 * is held, and then answered whole, in chunks, or through a provider that can stall or cut the
 * body. One mutex guards the routes, the records and the two flags, and one condition variable
 * wakes whoever waits on them.
 */
#include "tests/support/https_test_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vantorelle::testing {

namespace {

// Turns a C release function into a stateless unique_ptr deleter. The call operator is itself a
// template, so one struct serves the OpenSSL types and std::FILE alike.
template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, CFree<&EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, CFree<&X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, CFree<&X509_EXTENSION_free>>;
using FilePtr = std::unique_ptr<std::FILE, CFree<&std::fclose>>;

// Throws when `ok` is false, naming the failed step at the end of the text: check(false,
// "version") gives "test certificate: version". The server's startup steps use it too, under the
// same prefix.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// A certificate for `commonName` holding `key`, signed by `issuer` (itself when null) with `issuerKey`.
X509Ptr makeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
                        const std::vector<std::pair<int, const char*>>& extensions) {
    X509Ptr cert(X509_new());
    // X.509 counts versions from zero, so 2 means version 3, the one that can carry extensions.
    check(cert && X509_set_version(cert.get(), 2), "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // a clock a little behind still accepts it
    // Valid for two days from now: 2 * 86400 = 172800 seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    check(X509_set_pubkey(cert.get(), key), "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The first -1 takes the length from the terminating zero, the second appends the entry at the
    // end.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate names itself, so its subject has to be filled in before
    // this line.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Some extension values are computed from these certificates: "hash" needs the subject's
    // public key, and "keyid:always" needs the issuer's key identifier. That is why the key is set
    // earlier and why the authority carries NID_subject_key_identifier.
    X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        // X509_add_ext stores its own copy, so the local extension still has to be freed.
        check(extension && X509_add_ext(cert.get(), extension.get(), -1), "extension");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return cert;
}

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for a negative char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Searches in order and returns the first match, so a repeated name yields its earliest value. An
// entry with an empty value gives an empty string, while a missing one gives nullopt.
template <class Pairs>
std::optional<std::string> firstValue(const Pairs& pairs, std::string_view name, bool anyCase) {
    const std::string wanted = anyCase ? lowerCase(std::string(name)) : std::string(name);
    for (const auto& [key, value] : pairs)
        if ((anyCase ? lowerCase(key) : key) == wanted) return value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return firstValue(headers, name, true);
}

// Unlike header names, parameter names must match in case: param("State") does not find "state".
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    return firstValue(params, name, false);
}

// Members are destroyed in reverse order, so the server goes before the certificates and keys it
// was built from, and the temporary directory goes last.
struct HttpsTestServer::Impl {
    TempDir dir;
    std::filesystem::path caFile;
    KeyPtr caKey, serverKey;
    X509Ptr caCert, serverCert;
    std::unique_ptr<httplib::SSLServer> server;
    int port = 0;

    std::mutex mutex;
    // Signalled when a request is recorded, when the hold ends and when the server stops. The
    // waiters test different conditions, so it needs notify_all: notify_one could wake only a
    // thread whose condition is still false.
    std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> requests;
    bool held = false;
    // Set once by the destructor and never cleared; it overrides `held`, so no request can keep
    // the server from stopping.
    bool stopping = false;
    std::thread thread;

    void makeCertificates() {
        caKey = newKey();
        caCert = makeCertificate("Vantorelle Test Authority", caKey.get(), nullptr, nullptr, 1,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
        serverKey = newKey();
        serverCert = makeCertificate("127.0.0.1", serverKey.get(), caCert.get(), caKey.get(), 2,
                                     {{NID_basic_constraints, "critical,CA:FALSE"},
                                      {NID_key_usage, "critical,digitalSignature"},
                                      {NID_ext_key_usage, "serverAuth"},
                                      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                      {NID_subject_key_identifier, "hash"},
                                      {NID_authority_key_identifier, "keyid:always"}});
        caFile = dir.path() / "ca.pem";
        // The file is closed, and so flushed, when this function returns, before the constructor
        // goes on to start the server.
        FilePtr file(std::fopen(caFile.c_str(), "w"));
        check(file && PEM_write_X509(file.get(), caCert.get()), "writing ca.pem");
    }

    void waitWhileHeld() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !held || stopping; });
    }

    // Runs on the server's threads, possibly several at once. The request is recorded before any
    // wait, so a test can hold the server, see the request arrive and only then release it.
    void handle(const httplib::Request& in, httplib::Response& out) {
        RecordedRequest request{.method = in.method, .target = in.target, .path = in.path, .body = in.body};
        for (const auto& [key, value] : in.params) request.params.emplace_back(key, value);
        for (const auto& [key, value] : in.headers) {
            // cpp-httplib files the peer's and its own address among the headers; they were never sent.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
            request.headers.emplace_back(lowerCase(key), value);
        }
        // Copied out under the lock and called after it is dropped, so handlers can overlap and
        // may themselves call route() or requests(). A route replaced while this request waits
        // does not affect it.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            if (auto it = routes.find({request.method, request.path}); it != routes.end()) handler = it->second;
        }
        changed.notify_all();
        waitWhileHeld();
        if (!handler) {
            out.status = 404;
            out.set_content("no route", "text/plain");
            return;
        }
        const ScriptedReply reply = handler(request);
        out.status = reply.status;
        for (const auto& [key, value] : reply.headers) out.set_header(key, value);
        if (reply.chunked) {
            // The provider runs after this function has returned, so it keeps its own copy of the
            // reply. With a body of 10000 bytes and chunkSize 4096 it writes 4096, 4096 and 1808
            // bytes, then reports the end at offset 10000. chunkSize must be above zero, or the
            // offset would never advance.
            out.set_chunked_content_provider(reply.contentType, [reply](size_t offset, httplib::DataSink& sink) {
                if (offset >= reply.body.size()) {
                    sink.done();
                    return true;
                }
                if (offset > 0) std::this_thread::sleep_for(reply.chunkPause);
                sink.write(reply.body.data() + offset, std::min(reply.body.size() - offset, reply.chunkSize));
                return true;
            });
            return;
        }
        if (!reply.cutAfter && !reply.stallAfter) {
            out.set_content(reply.body, reply.contentType);
            return;
        }
        // Makes the reply stall at most once, even if the server is held again later. It is shared
        // because the lambda is const and can't change a plain captured bool.
        auto stalled = std::make_shared<bool>(false);
        // Announces the full body size, so a client can tell that a cut reply is incomplete.
        out.set_content_provider(reply.body.size(), reply.contentType,
                                 [this, reply, stalled](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (reply.cutAfter && offset >= *reply.cutAfter)
                                         return false;  // drops the connection
                                     if (reply.stallAfter && offset >= *reply.stallAfter && !*stalled) {
                                         *stalled = true;
                                         waitWhileHeld();
                                     }
                                     size_t end = offset + length;
                                     // Ends this write at the next limit still ahead, so the
                                     // following call starts exactly on it. For 10 bytes with
                                     // stallAfter 4 and cutAfter 7: bytes 0 to 3 go out, the wait
                                     // follows, bytes 4 to 6 go out, and the call at offset 7
                                     // drops the connection.
                                     for (const auto& limit : {reply.cutAfter, reply.stallAfter})
                                         if (limit && offset < *limit) end = std::min(end, *limit);
                                     sink.write(reply.body.data() + offset, end - offset);
                                     return true;
                                 });
    }
};

HttpsTestServer::HttpsTestServer() : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.makeCertificates();
    d.server = std::make_unique<httplib::SSLServer>(d.serverCert.get(), d.serverKey.get());
    check(d.server->is_valid(), "server context");
    // Holds a reference to Impl, which stays valid because Impl lives on the heap and the
    // destructor joins the thread before freeing it.
    const auto handler = [&d](const httplib::Request& in, httplib::Response& out) { d.handle(in, out); };
    const char* any = ".*";
    d.server->Get(any, handler);  // HEAD too
    d.server->Post(any, handler);
    d.server->Put(any, handler);
    d.server->Patch(any, handler);
    d.server->Delete(any, handler);
    d.server->Options(any, handler);
    // Binding happens here and not on the thread, so the port is known before anyone can ask for
    // it.
    d.port = d.server->bind_to_any_port("127.0.0.1");
    check(d.port > 0, "binding to 127.0.0.1");
    d.thread = std::thread([&d] { d.server->listen_after_bind(); });
    // cpp-httplib's stop() does nothing until the server runs: a server stopped before its thread got that far would
    // listen for ever, and the destructor's join with it.
    for (int waited = 0; !d.server->is_running(); ++waited) {
        // Allows 10,000 sleeps of a millisecond, so at least ten seconds.
        check(waited < 10'000, "starting to listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpsTestServer::~HttpsTestServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set before stop(), so that requests waiting on a hold can finish; otherwise the join
        // below would wait for them for ever.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpsTestServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = std::move(handler);
}

void HttpsTestServer::route(const std::string& method, const std::string& path, ScriptedReply reply) {
    // The stored reply is copied for each request, so the route can answer any number of times.
    route(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

int HttpsTestServer::port() const {
    return impl_->port;
}

std::string HttpsTestServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpsTestServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

const std::filesystem::path& HttpsTestServer::caFile() const {
    return impl_->caFile;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t HttpsTestServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

bool HttpsTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Returns the condition's final value, so a request that arrives just as the time runs out
    // still counts.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void HttpsTestServer::hold() {
    std::lock_guard lock(impl_->mutex);
    impl_->held = true;
}

void HttpsTestServer::release() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->held = false;
    }
    impl_->changed.notify_all();
}

RefusingPort::RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then writes the chosen
    // port back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed by
        // hand.
        if (socket_ >= 0) ::close(socket_);
        throw std::runtime_error("could not reserve a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (socket_ >= 0) ::close(socket_);
}

std::string RefusingPort::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace vantorelle::testing
