#pragma once

// Who is at the other end of a local TCP connection, asked of the kernel (NETLINK_SOCK_DIAG) for exactly that
// connection, by both its addresses and ports, IPv4 or IPv6: one lookup in the kernel's connection table, however
// many sockets the machine has.

#include <sys/types.h>

#include <optional>

namespace vantorelle {

// The user who owns the other end of the connected TCP socket `descriptor`, when that end is a socket on this machine
// that is still open. Nothing when it is not there (the connection is gone or comes from elsewhere), when its holder
// has closed it, or when the kernel does not answer: an unknown holder is never taken for anyone.
std::optional<uid_t> connectionPeerOwner(int descriptor);

}  // namespace vantorelle
