/*
 * Exercises the listener over real loopback sockets: a client thread sends raw bytes while the
 * test's main thread turns the event loop, so both ends of a connection can progress in one
 * process. A listener has to be started before its redirect URI is parsed for the port. After the
 * requests the tests look at the listener's result, which has to stay unfinished through requests
 * without the right state and then end as a code, an error or a cancellation.
 */
#include "platform/redirect_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QUrl>
#include <future>

#include "tests/support/main_loop.h"

namespace vantorelle {
namespace {

using testing::spinUntil;

// Returns a blocking socket that the caller must close, or -1 with nothing left open.
int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit holds for each recv: a listener that neither answers nor closes ends the reading
    // after five seconds instead of blocking the thread for good.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The kernel completes the handshake from the listen backlog, so this can return on the main
    // thread too, before the event loop has accepted anything.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as a browser (or any local program) would and reads until the listener closes the connection.
// Runs on a thread of its own while the test's main loop serves the listener.
std::string exchange(quint16 port, std::string request) {
    // The blocking calls must stay off the main thread, since the listener could not answer while
    // that thread waits in recv.
    auto sent = std::async(std::launch::async, [port, request] {
        const int fd = connectTo(port);
        if (fd < 0) return std::string("no connection");
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string response;
        char buffer[4096];
        // A close by the listener gives 0, a timeout or reset gives -1. Both end the loop and keep
        // what came before, so a connection dropped unanswered yields an empty string.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, size_t(n));
        ::close(fd);
        return response;
    });
    // The zero wait only asks whether the client is done. Calling get() straight away would block
    // the loop that the client depends on.
    EXPECT_TRUE(spinUntil([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return sent.get();
}

// The target goes into the request line as it is, so callers percent-encode it themselves.
std::string get(quint16 port, const std::string& target) {
    return exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n");
}

// Valid only after a successful start(): QUrl gives -1 for a URI without a port, which the cast
// would turn into 65535.
quint16 portOf(const RedirectListener& listener) {
    return quint16(QUrl(listener.redirectUri()).port());
}

TEST(RedirectListener, WaitsThroughStrayRequestsAndTakesOnlyItsOwnState) {
    RedirectListener listener("S-123");
    ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
    EXPECT_TRUE(listener.redirectUri().startsWith("http://127.0.0.1:"));
    EXPECT_TRUE(listener.redirectUri().endsWith("/callback"));
    const quint16 port = portOf(listener);
    // A connection that never says anything holds nothing up.
    const int silent = connectTo(port);

    struct Case {
        const char* what;
        std::string request;
        const char* status;  // the start of the answer; empty: dropped unanswered
    };
    // The word "script" stands in both the encoded and the decoded form, so the search below
    // catches an echo of either.
    const std::string marker = "%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    // The doubled state has the right value first, so taking the first match would wrongly accept
    // it. Of the two long requests, the one with 9000 characters never ends its line, while the
    // other has 8202 in a line that is complete.
    const Case cases[] = {
        {"another path", "GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"a forged state", "GET /callback?code=theirs&state=S-999&x=" + marker + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"no state", "GET /callback?code=theirs HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"the state twice", "GET /callback?state=S-123&state=S-999&code=theirs HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"another method", "POST /callback?state=S-123&code=theirs HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405"},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400"},
        {"a request line over 8 KiB", "GET /callback?state=S-123&code=" + std::string(9000, 'a'), ""},
        {"an over-long line split", "GET /" + std::string(8 * 1024 + 10, 'b') + " HTTP/1.1\r\n\r\n", ""},
    };
    // One listener goes through all the cases, so each also shows that the ones before it left the
    // listener working.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = exchange(port, c.request);
        EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 40);
        EXPECT_EQ(answer.find("script"), std::string::npos);  // nothing sent is repeated in a page
        EXPECT_FALSE(listener.result().isFinished());
    }
    EXPECT_NE(get(port, "/callback?code=theirs&state=S-999").find("This sign-in link is out of date."),
              std::string::npos);

    // The escapes must be decoded exactly once: %2B becomes a plus and %2F a slash, giving
    // abc+1/2.
    const std::string answer = get(port, "/callback?code=abc%2B1%2F2&state=S-123");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    ASSERT_TRUE(listener.result().isFinished());
    EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::code);
    EXPECT_EQ(listener.result().result().code, "abc+1/2");
    // Settled: it listens no more.
    EXPECT_EQ(get(port, "/callback?code=second&state=S-123").find("HTTP/1.1 200"), std::string::npos);
    ::close(silent);
}

// Each block has a listener and a state of its own, because a listener settles once and then stops
// serving.
TEST(RedirectListener, EndsWithTheServicesErrorOrAsCancelled) {
    {
        RedirectListener listener("S-1");
        ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
        get(portOf(listener), "/callback?error=access_denied&error_description=The%20user%20said%20no&state=S-1");
        ASSERT_TRUE(listener.result().isFinished());
        EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::error);
        // The text comes from error_description with its %20 decoded to spaces, not from the short
        // access_denied.
        EXPECT_EQ(listener.result().result().errorText, "The user said no");
    }
    {
        RedirectListener listener("S-2");
        // These 200 ms are the listener's own time limit; the five seconds below are only the
        // test's patience.
        ASSERT_TRUE(listener.start(std::chrono::milliseconds(200)));
        EXPECT_TRUE(spinUntil([&] { return listener.result().isFinished(); }, std::chrono::seconds(5)));
        EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::cancelled);
    }
    {
        RedirectListener listener("S-3");
        ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
        // No turn of the event loop follows, so cancel() must settle the result before it returns.
        listener.cancel();
        ASSERT_TRUE(listener.result().isFinished());
        EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::cancelled);
    }
}

}  // namespace
}  // namespace vantorelle
