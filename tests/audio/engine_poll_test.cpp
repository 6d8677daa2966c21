// The engine's once-a-second poll against a sound server that is not there, or that accepts the connection and never
// answers: the lookups wait for their time-out, and they must do it off the main thread.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "audio/engine_controller.h"
#include "engine/passthrough_converter.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A local socket that takes every connection and then says nothing, as a hung sound server does.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
            return;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client >= 0) clients_.push_back(client);
            }
        });
    }
    ~SilentServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (int client : clients_) ::close(client);
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> clients_;
    std::thread thread_;
};

TEST(EnginePoll, TheMainLoopKeepsTurningWhileTheSoundServerDoesNotAnswer) {
    // Fault mended: the poll's lookups ran on the main thread and held it for their whole time-out, every second.
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "a server that never answers" : "no server");
        TempDir dir;
        ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
        ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
        const std::string socket = (dir / "native").string();
        ScopedEnv server("PULSE_SERVER", "unix:" + socket);
        std::unique_ptr<SilentServer> silent;
        if (listening) silent = std::make_unique<SilentServer>(socket);

        EngineController engine([](EngineKind) { return std::make_unique<PassthroughConverter>(); });
        // Figures that only a finished poll replaces.
        engine.applyPoll({QStringLiteral("stale")}, true, false);

        // A timer of the main loop that should fire every 20 ms; the longest gap between two firings tells whether
        // anything held the loop. The poll's own timer ticks every second meanwhile.
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longestGap = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, clock.elapsed() - last);
            last = clock.elapsed();
        });
        ticker.start(20);
        engine.pollDevices();
        const auto polled = [&] { return engine.listeners().isEmpty() && !engine.driverInstalled(); };
        while (clock.elapsed() < 3000 || (!polled() && clock.elapsed() < 15000))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

        EXPECT_LT(longestGap, 500) << "the main loop stood still for " << longestGap << " ms";
        // The lookups still finished, off the main thread, and told the engine what they found.
        EXPECT_TRUE(polled()) << "no poll finished in " << clock.elapsed() << " ms";
    }
}

}  // namespace
}  // namespace vantorelle
