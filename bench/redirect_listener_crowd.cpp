// How long the browser sign-in's listener takes to answer the user's requests on a machine with many TCP sockets:
// for each request, from the connect to the whole answer, measured by the client while the listener runs on this
// program's main loop. The sockets are listening ones on loopback addresses of their own, made and held by child
// processes and gone when the program ends.
//
//     build/bench/vantorelle_redirect_listener_crowd [sockets] [requests]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/identity/redirect_listener.h"
#include "tests/support/socket_crowd.h"

namespace {

using namespace vantorelle;

// Milliseconds from the connect to the end of the answer; negative when nothing was answered.
double timedRequest(quint16 port) {
    QElapsedTimer clock;
    clock.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 404") ? double(clock.nsecsElapsed()) / 1e6 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int sockets = argc > 1 ? std::atoi(argv[1]) : 40'000;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 50;
    testing::SocketCrowd crowd(sockets);
    RedirectListener listener("S-1");
    if (!listener.start(std::chrono::minutes(5))) {
        std::fprintf(stderr, "the listener did not start\n");
        return 1;
    }
    const auto port = quint16(QUrl(listener.redirectUri()).port());
    std::vector<double> times;
    int unanswered = 0;
    for (int i = 0; i < requests; ++i) {
        auto timed = std::async(std::launch::async, timedRequest, port);
        while (timed.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const double ms = timed.get();
        if (ms < 0)
            ++unanswered;
        else
            times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times.empty() ? 0.0 : times[size_t(q * double(times.size() - 1))]; };
    std::printf("answer_ms sockets=%d requests=%d unanswered=%d median=%.2f p95=%.2f max=%.2f\n", crowd.size(),
                requests, unanswered, at(0.5), at(0.95), times.empty() ? 0.0 : times.back());
    return unanswered == 0 ? 0 : 1;
}
