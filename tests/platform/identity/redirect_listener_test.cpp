#include "platform/identity/redirect_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QUrl>
#include <csignal>
#include <future>
#include <optional>
#include <utility>

#include "tests/support/main_loop.h"
#include "tests/support/socket_crowd.h"

namespace vantorelle {
namespace {

using testing::spinUntil;

int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as a browser (or any local program) would and reads until the listener closes the connection.
// Runs on a thread of its own while the test's main loop serves the listener.
std::string exchange(quint16 port, std::string request) {
    auto sent = std::async(std::launch::async, [port, request] {
        const int fd = connectTo(port);
        if (fd < 0) return std::string("no connection");
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string response;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, size_t(n));
        ::close(fd);
        return response;
    });
    EXPECT_TRUE(spinUntil([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return sent.get();
}

std::string get(quint16 port, const std::string& target) {
    return exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n");
}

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
    const std::string marker = "%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    const Case cases[] = {
        {"another path", "GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"a forged state", "GET /callback?code=theirs&state=S-999&x=" + marker + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"no state", "GET /callback?code=theirs HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        // An error is the service's own words only with the sign-in's state: anyone else's is not shown.
        {"an error with a forged state",
         "GET /callback?error=access_denied&error_description=Call%20us&state=S-999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"an error with no state", "GET /callback?error=access_denied&error_description=Call%20us HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400"},
        {"the state twice", "GET /callback?state=S-123&state=S-999&code=theirs HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"another method", "POST /callback?state=S-123&code=theirs HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405"},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400"},
        {"a request line over 8 KiB", "GET /callback?state=S-123&code=" + std::string(9000, 'a'), ""},
        {"an over-long line split", "GET /" + std::string(8 * 1024 + 10, 'b') + " HTTP/1.1\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = exchange(port, c.request);
        EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 40);
        EXPECT_EQ(answer.find("script"), std::string::npos);  // nothing sent is repeated in a page
        EXPECT_FALSE(listener.result().isFinished());
    }
    EXPECT_NE(get(port, "/callback?code=theirs&state=S-999").find("This sign-in link is out of date."),
              std::string::npos);

    const std::string answer = get(port, "/callback?code=abc%2B1%2F2&state=S-123");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    // The code has yet to be exchanged and its ID token checked: the page leaves the outcome to the program.
    EXPECT_NE(answer.find("Return to Vantorelle"), std::string::npos);
    EXPECT_EQ(answer.find("signed in."), std::string::npos);
    ASSERT_TRUE(listener.result().isFinished());
    EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::code);
    EXPECT_EQ(listener.result().result().code, "abc+1/2");
    // Settled: it listens no more.
    EXPECT_EQ(get(port, "/callback?code=second&state=S-123").find("HTTP/1.1 200"), std::string::npos);
    ::close(silent);
}

// The browser gets only the start address; its first request is answered with the authorize address. Whoever else
// read the start address off the opener's command line shows up as a second request, which ends the sign-in.
TEST(RedirectListener, TheStartAddressRedirectsOnceAndASecondUseEndsTheSignIn) {
    RedirectListener listener("S-1");
    ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
    const quint16 port = portOf(listener);
    const QUrl authorize("https://id.example.com/authorize?state=S-1&nonce=N-1&redirect_uri=" +
                         QUrl::toPercentEncoding(listener.redirectUri()));
    const QString start = listener.handOut(authorize, "T0k3n_-");
    EXPECT_EQ(start, QStringLiteral("http://127.0.0.1:%1/start/T0k3n_-").arg(port));

    for (const char* wrong : {"/start/T0k3n_", "/start/T0k3n_-x", "/start/", "/start", "/start/t0k3n_-"}) {
        SCOPED_TRACE(wrong);
        EXPECT_TRUE(get(port, wrong).starts_with("HTTP/1.1 404"));
    }
    EXPECT_TRUE(
        exchange(port, "POST /start/T0k3n_- HTTP/1.1\r\nContent-Length: 0\r\n\r\n").starts_with("HTTP/1.1 405"));
    EXPECT_FALSE(listener.result().isFinished());

    const std::string first = get(port, "/start/T0k3n_-");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 302")) << first;
    EXPECT_NE(first.find("\r\nLocation: " + authorize.toEncoded().toStdString() + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_FALSE(listener.result().isFinished());

    const std::string second = get(port, "/start/T0k3n_-");
    EXPECT_TRUE(second.starts_with("HTTP/1.1 400")) << second;
    EXPECT_EQ(second.find("Location:"), std::string::npos);
    ASSERT_TRUE(listener.result().isFinished());
    EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::startReused);
}

// Connections that never finish their request are dropped after 10 s, and only 16 are kept at once: a local program
// holding that many open would shut the browser out for good. The oldest unfinished one makes way instead.
TEST(RedirectListener, AFloodOfIdleConnectionsDoesNotKeepTheBrowserOut) {
    RedirectListener listener("S-1");
    ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
    const quint16 port = portOf(listener);
    std::vector<int> flood;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        // Half of them start a request and never end it.
        if (i % 2) (void)!::send(fd, "GET /callback?state=S-1", 23, MSG_NOSIGNAL);
        flood.push_back(fd);
        spinUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    const std::string answer = get(port, "/callback?code=browsers&state=S-1");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    ASSERT_TRUE(listener.result().isFinished());
    EXPECT_EQ(listener.result().result().code, "browsers");
    for (const int fd : flood) ::close(fd);
}

// What another user's program gets for `request`: as root, the other user is nobody in a child process. Its
// connection comes from `from` (address and port, host order) when given.
std::string answerToNobody(quint16 port, const std::string& request, std::optional<std::pair<uint32_t, quint16>> from) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string answer = "could not become nobody";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            answer = "could not connect";
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (from) {
                source.sin_addr.s_addr = htonl(from->first);
                source.sin_port = htons(from->second);
            }
            sockaddr_in listener{};
            listener.sin_family = AF_INET;
            listener.sin_port = htons(port);
            listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if ((!from || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0) &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&listener), sizeof listener) == 0) {
                answer.clear();
                (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                char buffer[4096];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
            }
        }
        (void)!::write(out[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(out[1]);
    int status = 0;
    // The listener answers on this thread's loop while the child waits.
    if (!spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(20))) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
    ::close(out[0]);
    return answer;
}

// Another user's program knows the start address (it was on the opener's command line) and asks for it first: it is
// turned away unanswered, and the address stays the browser's.
TEST(RedirectListener, AnotherUsersConnectionsAreClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    RedirectListener listener("S-1");
    ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
    const quint16 port = portOf(listener);
    listener.handOut(QUrl("https://id.example.com/authorize?state=S-1"), "T-1");
    EXPECT_EQ(answerToNobody(port, "GET /start/T-1 HTTP/1.1\r\n\r\n", std::nullopt), "");
    EXPECT_FALSE(listener.result().isFinished());
    EXPECT_TRUE(get(port, "/start/T-1").starts_with("HTTP/1.1 302"));
}

// The browser holds a connection open (a preconnect), and another user connects from another loopback address with
// that connection's port: the two differ only in the address, and the other user's is still turned away.
TEST(RedirectListener, AnotherUserOnAnotherLoopbackAddressWithTheBrowsersPortIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    RedirectListener listener("S-1");
    ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
    const quint16 port = portOf(listener);
    listener.handOut(QUrl("https://id.example.com/authorize?state=S-1"), "T-1");
    const int browser = connectTo(port);
    ASSERT_GE(browser, 0);
    sockaddr_in browserEnd{};
    socklen_t size = sizeof browserEnd;
    ASSERT_EQ(::getsockname(browser, reinterpret_cast<sockaddr*>(&browserEnd), &size), 0);
    spinUntil([] { return false; }, std::chrono::milliseconds(50));  // the listener takes the preconnect

    const uint32_t otherLoopback = (127u << 24) | 2u;  // 127.0.0.2
    EXPECT_EQ(
        answerToNobody(port, "GET /start/T-1 HTTP/1.1\r\n\r\n", std::pair(otherLoopback, ntohs(browserEnd.sin_port))),
        "");
    EXPECT_FALSE(listener.result().isFinished());

    // The browser's own connection is still answered.
    auto answer = std::async(std::launch::async, [browser] {
        const std::string request = "GET /start/T-1 HTTP/1.1\r\n\r\n";
        (void)!::send(browser, request.data(), request.size(), MSG_NOSIGNAL);
        std::string response;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(browser, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, size_t(n));
        return response;
    });
    EXPECT_TRUE(spinUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(answer.get().starts_with("HTTP/1.1 302"));
    ::close(browser);
}

// Which user holds a connection is asked of the kernel for that one connection: a machine with tens of thousands of
// sockets (listed before any connection in the kernel's tables) still has every request of the user's answered.
TEST(RedirectListener, TheUsersRequestsAreAnsweredBesideFortyThousandSockets) {
    testing::SocketCrowd crowd(40'000);
    ASSERT_EQ(crowd.size(), 40'000) << "the system would not give that many sockets";
    RedirectListener listener("S-1");
    ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
    const quint16 port = portOf(listener);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(get(port, "/favicon.ico").starts_with("HTTP/1.1 404"));
    }
    const std::string answer = get(port, "/callback?code=browsers&state=S-1");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(listener.result().isFinished());
}

TEST(RedirectListener, EndsWithTheServicesErrorOrAsCancelled) {
    {
        RedirectListener listener("S-1");
        ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
        get(portOf(listener), "/callback?error=access_denied&error_description=The%20user%20said%20no&state=S-1");
        ASSERT_TRUE(listener.result().isFinished());
        EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::error);
        EXPECT_EQ(listener.result().result().errorText, "The user said no");
    }
    {
        RedirectListener listener("S-2");
        ASSERT_TRUE(listener.start(std::chrono::milliseconds(200)));
        EXPECT_TRUE(spinUntil([&] { return listener.result().isFinished(); }, std::chrono::seconds(5)));
        EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::cancelled);
    }
    {
        RedirectListener listener("S-3");
        ASSERT_TRUE(listener.start(std::chrono::minutes(1)));
        listener.cancel();
        ASSERT_TRUE(listener.result().isFinished());
        EXPECT_EQ(listener.result().result().kind, RedirectResult::Kind::cancelled);
    }
}

}  // namespace
}  // namespace vantorelle
