#include "platform/identity/connection_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QScopeGuard>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vantorelle {

namespace {

// An address as the kernel's socket lookup takes it: the family, the address in network order in the first 4 or 16
// bytes, and the port. An IPv4 peer of an IPv6 socket (::ffff:a.b.c.d) is the IPv4 socket at its other end.
struct Endpoint {
    int family = AF_UNSPEC;
    std::array<uint32_t, 4> address{};
    uint16_t port = 0;  // network order
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& address) {
    Endpoint endpoint;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        endpoint.family = AF_INET;
        endpoint.address[0] = in.sin_addr.s_addr;
        endpoint.port = in.sin_port;
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        endpoint.port = in6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            endpoint.family = AF_INET;
            std::memcpy(endpoint.address.data(), in6.sin6_addr.s6_addr + 12, 4);
        } else {
            endpoint.family = AF_INET6;
            std::memcpy(endpoint.address.data(), in6.sin6_addr.s6_addr, 16);
        }
    } else {
        return std::nullopt;
    }
    return endpoint;
}

}  // namespace

std::optional<uid_t> connectionPeerOwner(int descriptor) {
    sockaddr_storage ours{}, theirs{};
    socklen_t oursSize = sizeof ours, theirsSize = sizeof theirs;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0 ||
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&theirs), &theirsSize) != 0)
        return std::nullopt;
    const auto local = endpointOf(ours), peer = endpointOf(theirs);
    if (!local || !peer || local->family != peer->family) return std::nullopt;

    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    const auto closeDiag = qScopeGuard([diag] { ::close(diag); });
    // The kernel answers while it takes the request; the limit only guards against one that never does.
    const timeval limit{1, 0};
    ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump of the table
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = uint8_t(peer->family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // Their socket: its own end is their address and port, its far end ours.
    message.request.id.idiag_sport = peer->port;
    message.request.id.idiag_dport = local->port;
    std::memcpy(message.request.id.idiag_src, peer->address.data(), sizeof message.request.id.idiag_src);
    std::memcpy(message.request.id.idiag_dst, local->address.data(), sizeof message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof message))
        return std::nullopt;

    alignas(nlmsghdr) char reply[8192];
    ssize_t size;
    do size = ::recv(diag, reply, sizeof reply, 0);
    while (size < 0 && errno == EINTR);
    if (size <= 0) return std::nullopt;
    int left = int(size);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_seq != message.header.nlmsg_seq) continue;
        // An error (ENOENT: no such connection) or the end of the reply without a socket.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // With no connection there the kernel falls back to a socket listening at their address; and a connection
        // its holder has closed (no inode) keeps no owner. Only their open end of this very connection counts.
        // An IPv6 socket carrying an IPv4 connection is named with mapped addresses.
        const auto address = [&](const __be32* words) {
            sockaddr_storage named{};
            if (found->idiag_family == AF_INET6) {
                auto& in6 = reinterpret_cast<sockaddr_in6&>(named);
                in6.sin6_family = AF_INET6;
                std::memcpy(in6.sin6_addr.s6_addr, words, 16);
            } else {
                auto& in = reinterpret_cast<sockaddr_in&>(named);
                in.sin_family = AF_INET;
                std::memcpy(&in.sin_addr, words, 4);
            }
            return endpointOf(named);
        };
        const auto src = address(found->id.idiag_src), dst = address(found->id.idiag_dst);
        const bool same = src && dst && src->family == peer->family && dst->family == local->family &&
                          src->address == peer->address && dst->address == local->address &&
                          found->id.idiag_sport == peer->port && found->id.idiag_dport == local->port;
        if (!same || found->idiag_inode == 0 || found->idiag_state == TCP_LISTEN || found->idiag_state == TCP_TIME_WAIT)
            return std::nullopt;
        return uid_t(found->idiag_uid);
    }
    return std::nullopt;
}

}  // namespace vantorelle
