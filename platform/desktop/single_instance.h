#pragma once

// One program per user. A launcher, the login item or a terminal may start the program while it already sits in the
// tray; a second copy would run a second engine on the same microphone. So the first copy holds a lock in the user's
// private runtime folder and listens on a local socket beside it, and a later copy, finding the lock taken, asks the
// first to show its window and ends:
//
//     SingleInstance instance(privateTemporaryFolder());
//     if (instance.claim() == SingleInstance::Claim::handedOver) return 0;
//     QApplication app(argc, argv);
//     instance.listen();
//     connect(&instance, &SingleInstance::showRequested, ...);
//
// The lock is an flock on a file, so the kernel lets it go when the holder ends however it ends; a socket file left
// by a copy that crashed is replaced by the next holder.

#include <QObject>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QLocalServer;

namespace vantorelle {

// What a later copy asks of the first, one line on the socket: "show", with the launcher's activation token when it
// gave one ("show TOKEN"), so the desktop lets the first copy's window come forward.
struct InstanceRequest {
    std::string activationToken;
};
std::optional<InstanceRequest> parseInstanceRequest(std::string_view line);
std::string instanceRequestLine(const InstanceRequest& request);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        // This copy is the user's one program: it holds the lock (call listen() once the application exists).
        first,
        // Another copy runs and was asked to show its window: this one ends.
        handedOver,
        // Another copy holds the lock but did not take the request within the wait (it may be stuck): this one
        // ends too, saying so, rather than run a second engine.
        noAnswer,
        // No lock could be made (the folder is not usable): this copy runs alone, as it would have before.
        unavailable,
    };

    explicit SingleInstance(std::filesystem::path folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or hands over to its holder (waiting up to `wait` for it to listen: it may be starting).
    Claim claim(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Main thread, after claim() gave `first` and a Qt application exists: answers later copies from now on.
    // False, with the reason in problem(), when the socket cannot be made.
    bool listen();

    std::string problem() const { return problem_; }
    std::filesystem::path socketPath() const { return folder_ / "instance.sock"; }

signals:
    // A later copy asked for the window; the token (possibly empty) is the launcher's activation token.
    void showRequested(const QString& activationToken);

private:
    std::filesystem::path folder_;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> server_;
    std::string problem_;
};

}  // namespace vantorelle
