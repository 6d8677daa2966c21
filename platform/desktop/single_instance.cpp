#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vantorelle {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kShow = "show";
// A request is one short line; anything longer is not ours and is dropped unread.
constexpr qint64 kLongestRequest = 512;
constexpr std::size_t kLongestToken = 256;
// A connection that sends no whole line within this is closed, so no client holds the first copy's socket.
constexpr int kRequestTimeoutMs = 2000;

// An activation token travels inside one line: printable ASCII with no blank.
bool plausibleToken(std::string_view token) {
    if (token.empty() || token.size() > kLongestToken) return false;
    for (const char c : token)
        if (c <= ' ' || c > '~') return false;
    return true;
}

// The token the launcher gave this copy: the Wayland activation token, else X11's startup notification id.
std::string launcherToken() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value && plausibleToken(value)) return value;
    }
    return {};
}

enum class Delivery { notListening, answered, noAnswer };

// Connects to the first copy's socket, sends the line and waits until `deadline` for its "ok".
Delivery deliver(const std::filesystem::path& socketPath, const std::string& line, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof address.sun_path) return Delivery::notListening;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Delivery::notListening;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Delivery::notListening;
    const std::string message = line + "\n";
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
        return Delivery::notListening;
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Delivery::noAnswer;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Delivery::noAnswer;
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Closed without an answer: the first copy was ending; the lock tells the caller what to do next.
        if (n <= 0) return Delivery::notListening;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.rfind("ok\n", 0) == 0 ? Delivery::answered : Delivery::noAnswer;
}

}  // namespace

std::optional<InstanceRequest> parseInstanceRequest(std::string_view line) {
    if (line == kShow) return InstanceRequest{};
    if (line.size() <= kShow.size() + 1 || line.substr(0, kShow.size() + 1) != "show ") return std::nullopt;
    const std::string_view token = line.substr(kShow.size() + 1);
    if (!plausibleToken(token)) return std::nullopt;
    return InstanceRequest{std::string(token)};
}

std::string instanceRequestLine(const InstanceRequest& request) {
    if (!plausibleToken(request.activationToken)) return std::string(kShow);
    return std::string(kShow) + " " + request.activationToken;
}

SingleInstance::SingleInstance(std::filesystem::path folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds wait) {
    if (lockFd_ >= 0) return Claim::first;
    const auto deadline = Clock::now() + wait;
    const std::string line = instanceRequestLine({launcherToken()});
    const std::filesystem::path lockPath = folder_ / "instance.lock";
    for (;;) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            problem_ = "cannot open " + lockPath.string() + ": " + std::strerror(errno);
            return Claim::unavailable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lockFd_ = fd;
            return Claim::first;
        }
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) {
            problem_ = "cannot lock " + lockPath.string() + ": " + std::strerror(error);
            return Claim::unavailable;
        }
        // The holder may not listen yet (it is starting), or may just be ending: both settle within the wait.
        switch (deliver(socketPath(), line, deadline)) {
            case Delivery::answered:
                return Claim::handedOver;
            case Delivery::noAnswer:
                problem_ = "the running Vantorelle did not answer";
                return Claim::noAnswer;
            case Delivery::notListening:
                break;
        }
        if (Clock::now() >= deadline) {
            problem_ = "the running Vantorelle did not answer";
            return Claim::noAnswer;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SingleInstance::listen() {
    if (lockFd_ < 0) {
        problem_ = "listen() without holding the lock";
        return false;
    }
    if (server_) return true;
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = QString::fromStdString(socketPath().string());
    // A socket file left by a copy that crashed: only the lock's holder gets here, so no live copy listens on it.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        problem_ = "cannot listen on " + socketPath().string() + ": " + server->errorString().toStdString();
        return false;
    }
    QLocalServer* raw = server.get();
    connect(raw, &QLocalServer::newConnection, this, [this, raw] {
        while (QLocalSocket* client = raw->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QTimer::singleShot(kRequestTimeoutMs, client, [client] { client->abort(); });
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() > kLongestRequest) client->abort();
                    return;
                }
                const QByteArray line = client->readLine(kLongestRequest + 1).trimmed();
                const auto request = parseInstanceRequest(std::string_view(line.constData(), line.size()));
                client->write(request ? "ok\n" : "unknown\n");
                client->flush();
                client->disconnectFromServer();
                if (request) emit showRequested(QString::fromStdString(request->activationToken));
            });
        }
    });
    server_ = std::move(server);
    return true;
}

}  // namespace vantorelle
