#include "tests/support/socket_crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vantorelle::testing {

namespace {

// A child holds at most this many: fewer children on a machine that allows many descriptors, never too many ports
// on one address.
constexpr int kMostPerHolder = 20'000;
// Enough children for 40 000 where a process may open no more than 1024 descriptors.
constexpr int kMostHolders = 64;

// The ports the system hands to connections and to sockets bound to port 0: a socket bound to one of them on any
// address keeps every outgoing connection of the machine off it, so the crowd stays out of them.
struct PortRange {
    int low = 32768, high = 60999;
};

PortRange ephemeralPorts() {
    PortRange range;
    if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(file, "%d %d", &range.low, &range.high) != 2) range = {};
        std::fclose(file);
    }
    return range;
}

// Runs in the forked child: system calls only. Binds and listens on up to `wanted` ports of 127.77.0.`host`,
// reports how many through `ready` and holds them until `hold` closes.
[[noreturn]] void holdSockets(int host, int wanted, PortRange busy, int ready, int hold) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    int made = 0;
    // Above the ports well-known services are given by hand.
    for (int port = 10'000; port <= 65535 && made < wanted; ++port) {
        if (port >= busy.low && port <= busy.high) continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;  // the descriptors are used up
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl((127u << 24) | (77u << 16) | uint32_t(host));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            continue;
        }
        ++made;
    }
    (void)!::write(ready, &made, sizeof made);
    char byte;
    while (::read(hold, &byte, 1) != 0) {
    }
    ::_exit(0);
}

}  // namespace

SocketCrowd::SocketCrowd(int count) {
    const PortRange busy = ephemeralPorts();
    for (int host = 1; size_ < count && host <= kMostHolders; ++host) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) break;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            break;
        }
        const int wanted = std::min(count - size_, kMostPerHolder);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            holdSockets(host, wanted, busy, ready[1], hold[0]);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        if (pid < 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            break;
        }
        holders_.push_back({pid, hold[1]});
        int made = 0;
        const bool told = ::read(ready[0], &made, sizeof made) == ssize_t(sizeof made);
        ::close(ready[0]);
        if (!told || made == 0) break;
        size_ += made;
    }
}

SocketCrowd::~SocketCrowd() {
    for (const Holder& holder : holders_) {
        ::close(holder.hold);
        ::kill(holder.pid, SIGKILL);
        while (::waitpid(holder.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace vantorelle::testing
