#pragma once

// A real HTTPS server inside the test process, on 127.0.0.1 and a port the system picks, with a certificate
// authority and a server certificate made when it starts. It answers from the test's script and records every
// request it receives, so a test can check what went over the wire.
//
//     HttpsTestServer server;                                        // listening once constructed
//     ScopedEnv trust("VANTORELLE_CA_FILE", server.caFile().string());
//     server.route("POST", "/Prod/", [](const RecordedRequest& r) { return ScriptedReply{.body = R"({"a":1})"}; });
//     ... the code under test sends to server.url("/Prod/") ...
//     EXPECT_EQ(server.requests().at(0).header("authorization"), std::nullopt);
//
// Each test makes its own and the destructor stops it; nothing is shared between tests.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorelle::testing {

struct RecordedRequest {
    std::string method{};
    std::string target{};                                        // as sent: path and query, still encoded
    std::string path{};                                          // decoded, without the query
    std::vector<std::pair<std::string, std::string>> params{};   // the decoded query, in order
    std::vector<std::pair<std::string, std::string>> headers{};  // names in lower case
    std::string body{};

    // The first value of the header named `name` (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> param(std::string_view name) const;
};

struct ScriptedReply {
    int status = 200;
    std::string body{};
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Announce the whole body's length but send only this many bytes of it, then drop the connection.
    std::optional<std::size_t> cutAfter{};
    // Send this many bytes of the body, then wait until the server is released (or stopped) before the rest.
    std::optional<std::size_t> stallAfter{};
    // Send the body in chunks of chunkSize bytes, without announcing its length, pausing before each chunk after the
    // first (a transfer that keeps moving, slowly).
    bool chunked = false;
    std::size_t chunkSize = 4096;
    std::chrono::milliseconds chunkPause{0};
};

class HttpsTestServer {
public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    HttpsTestServer();
    // Releases whatever is held, then stops listening and waits for the server's threads.
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Answers requests for exactly this method and decoded path; a later route for the same pair replaces the earlier
    // one. Requests that match no route get 404. Handlers run on the server's threads, several at once.
    void route(const std::string& method, const std::string& path, Handler handler);
    void route(const std::string& method, const std::string& path, ScriptedReply reply);

    int port() const;
    std::string origin() const;                          // "https://127.0.0.1:PORT"
    std::string url(std::string_view path = "/") const;  // origin() + path
    // The authority that signed the server's certificate, as PEM; point VANTORELLE_CA_FILE at it to trust the server.
    const std::filesystem::path& caFile() const;

    // Every request received so far, in the order they arrived (recorded before its handler runs or waits).
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least `count` requests have arrived; false when the time ran out first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // While held, each request waits after it is recorded and before its handler runs, and a reply's stallAfter
    // waits; release() lets them all go on.
    void hold();
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that is bound but never listens, so a connection to it is refused at once, for as long as
// the object lives (no other program can take the port meanwhile).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const;

private:
    int socket_ = -1;
    int port_ = 0;
};

}  // namespace vantorelle::testing
