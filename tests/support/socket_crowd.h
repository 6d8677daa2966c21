#pragma once

#include <sys/types.h>

#include <vector>

namespace vantorelle::testing {

// A machine with many TCP sockets: `count` listening sockets on loopback addresses of their own (127.77.0.x), held
// by child processes (each within its own descriptor limit) until this goes, which ends them and waits for them.
// Their ports lie outside the range the system hands out, so no other program's connections are starved of ports.
// Each is a row of the kernel's socket table, listed before any connection.
class SocketCrowd {
public:
    explicit SocketCrowd(int count);
    ~SocketCrowd();
    SocketCrowd(const SocketCrowd&) = delete;
    SocketCrowd& operator=(const SocketCrowd&) = delete;

    // How many sockets are held: `count`, or fewer when the system would not give that many.
    int size() const { return size_; }

private:
    struct Holder {
        pid_t pid;
        int hold;  // the write end of a pipe whose closing ends the child
    };
    std::vector<Holder> holders_;
    int size_ = 0;
};

}  // namespace vantorelle::testing
