// The owner of a connection's other end, asked of the kernel for that connection: on IPv4, IPv6 and IPv4 reaching an
// IPv6 listener; nothing once the other end is closed or for what is not a connection.

#include "platform/identity/connection_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace vantorelle {
namespace {

struct Connection {
    int client = -1, server = -1;
    ~Connection() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

sockaddr_storage loopback(int family, const char* text) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &in.sin_addr);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    }
    return address;
}

// A listener of `listenFamily` on `listenAt`, and a connection to it from `connectFamily`'s `connectTo`, accepted.
// False when the system has no such loopback (no IPv6).
bool connect(Connection& c, int listenFamily, const char* listenAt, int connectFamily, const char* connectTo) {
    const int listener = ::socket(listenFamily, SOCK_STREAM, 0);
    sockaddr_storage address = loopback(listenFamily, listenAt);
    const socklen_t size = listenFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (listenFamily == AF_INET6) {
        const int dual = 0;
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
    }
    bool made = ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listener, 4) == 0;
    socklen_t got = sizeof address;
    made = made && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &got) == 0;
    const uint16_t port = listenFamily == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(address).sin6_port;
    sockaddr_storage target = loopback(connectFamily, connectTo);
    if (connectFamily == AF_INET)
        reinterpret_cast<sockaddr_in&>(target).sin_port = port;
    else
        reinterpret_cast<sockaddr_in6&>(target).sin6_port = port;
    c.client = ::socket(connectFamily, SOCK_STREAM, 0);
    made = made && ::connect(c.client, reinterpret_cast<sockaddr*>(&target),
                             connectFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0;
    if (made) c.server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return made && c.server >= 0;
}

TEST(ConnectionOwner, NamesTheUserAtTheOtherEndOnEitherFamily) {
    struct Case {
        const char* what;
        int listenFamily;
        const char* listenAt;
        int connectFamily;
        const char* connectTo;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {"IPv4 on another loopback address", AF_INET, "127.0.0.3", AF_INET, "127.0.0.3"},
        {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
        {"IPv4 to an IPv6 listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection;
        if (!connect(connection, c.listenFamily, c.listenAt, c.connectFamily, c.connectTo)) {
            EXPECT_EQ(c.listenFamily, AF_INET6) << "no loopback connection: " << std::strerror(errno);
            continue;
        }
        EXPECT_EQ(connectionPeerOwner(connection.server), ::getuid());
        EXPECT_EQ(connectionPeerOwner(connection.client), ::getuid());

        // The other end closed: no one holds it any more.
        ::close(std::exchange(connection.client, -1));
        EXPECT_EQ(connectionPeerOwner(connection.server), std::nullopt);
    }
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_EQ(connectionPeerOwner(pipeEnds[0]), std::nullopt);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(connectionPeerOwner(-1), std::nullopt);
}

// As root, the other end belongs to nobody, in a child that connects over IPv6 and holds the connection open.
TEST(ConnectionOwner, NamesAnotherUserOverIPv6) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_storage address = loopback(AF_INET6, "::1");
    socklen_t size = sizeof(sockaddr_in6);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(listener);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(hold[1]);
        // The socket is made after giving up root: it belongs to whoever made it.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0 &&
            ::connect(::socket(AF_INET6, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&address),
                      sizeof(sockaddr_in6)) == 0) {
            char byte;
            (void)!::read(hold[0], &byte, 1);
        }
        ::_exit(0);
    }
    ::close(hold[0]);
    pollfd waiting{listener, POLLIN, 0};
    const int server = ::poll(&waiting, 1, 10'000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
    EXPECT_GE(server, 0) << "nobody did not connect";
    EXPECT_EQ(connectionPeerOwner(server), std::optional<uid_t>(65534));
    ::close(hold[1]);
    ::waitpid(child, nullptr, 0);
    ::close(server);
    ::close(listener);
}

}  // namespace
}  // namespace vantorelle
