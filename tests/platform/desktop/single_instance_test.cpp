// One program per user: a later copy finds the first through the lock and its socket, hands over, and ends.

#include "platform/desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <cstring>
#include <future>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using Claim = SingleInstance::Claim;

// A later copy's claim runs on a thread of its own, as in a process of its own: the first copy answers from this
// thread's event loop, which runs until the claim is decided.
Claim claimElsewhere(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                     std::function<void()> meanwhile = {}) {
    auto later = std::async(std::launch::async, [folder, wait] { return SingleInstance(folder).claim(wait); });
    QElapsedTimer clock;
    clock.start();
    bool done = false;
    while (later.wait_for(5ms) != std::future_status::ready) {
        if (meanwhile && !done && clock.elapsed() > 300) {
            meanwhile();
            done = true;
        }
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return later.get();
}

TEST(SingleInstance, ALaterCopyHandsOverWithItsTokenAndTheFirstIsAskedToShow) {
    TempDir dir;
    SingleInstance first(dir.path());
    ASSERT_EQ(first.claim(), Claim::first);
    ASSERT_TRUE(first.listen()) << first.problem();
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    {
        ScopedEnv token("XDG_ACTIVATION_TOKEN", "launcher-token_42");
        EXPECT_EQ(claimElsewhere(dir.path(), 5s), Claim::handedOver);
    }
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0][0].toString(), QStringLiteral("launcher-token_42"));

    // Again, with no token: the first copy still answers every later start.
    ScopedEnv noToken("XDG_ACTIVATION_TOKEN", std::nullopt);
    ScopedEnv noStartupId("DESKTOP_STARTUP_ID", std::nullopt);
    EXPECT_EQ(claimElsewhere(dir.path(), 5s), Claim::handedOver);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(shown[1][0].toString().isEmpty());
}

TEST(SingleInstance, ALaterCopyWaitsForAFirstThatIsStillStarting) {
    TempDir dir;
    SingleInstance first(dir.path());
    ASSERT_EQ(first.claim(), Claim::first);
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    // The first copy listens only once its application exists, 300 ms into the later copy's wait.
    EXPECT_EQ(claimElsewhere(dir.path(), 5s, [&first] { ASSERT_TRUE(first.listen()); }), Claim::handedOver);
    EXPECT_EQ(shown.size(), 1);
}

TEST(SingleInstance, AFirstThatNeverListensLeavesTheLaterCopyToEndSayingSo) {
    TempDir dir;
    SingleInstance first(dir.path());
    ASSERT_EQ(first.claim(), Claim::first);
    SingleInstance later(dir.path());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(later.claim(400ms), Claim::noAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(later.problem().empty());
}

TEST(SingleInstance, TheNextCopyAfterACrashIsFirstAndReplacesTheSocketLeftBehind) {
    TempDir dir;
    // What a copy that crashed leaves: the lock file (its lock went with the process) and a socket file no one
    // listens on.
    {
        SingleInstance crashed(dir.path());
        ASSERT_EQ(crashed.claim(), Claim::first);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(dir / "instance.sock"));

    SingleInstance next(dir.path());
    ASSERT_EQ(next.claim(1s), Claim::first);
    ASSERT_TRUE(next.listen()) << next.problem();
    QSignalSpy shown(&next, &SingleInstance::showRequested);
    EXPECT_EQ(claimElsewhere(dir.path(), 5s), Claim::handedOver);
    EXPECT_EQ(shown.size(), 1);
}

TEST(SingleInstance, AStrangersLinesShowNothingAndTheFirstKeepsAnswering) {
    TempDir dir;
    SingleInstance first(dir.path());
    ASSERT_EQ(first.claim(), Claim::first);
    ASSERT_TRUE(first.listen());
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    for (const QByteArray& line : {QByteArray("quit\n"), QByteArray("show a b\n"), QByteArray(4096, 'x')}) {
        QLocalSocket stranger;
        stranger.connectToServer(QString::fromStdString((dir / "instance.sock").string()));
        ASSERT_TRUE(stranger.waitForConnected(2000));
        stranger.write(line);
        stranger.flush();
        // The first copy answers or closes the connection, within its request's time limit.
        QElapsedTimer clock;
        clock.start();
        while (stranger.state() == QLocalSocket::ConnectedState && clock.elapsed() < 5000) {
            QCoreApplication::processEvents();
            stranger.waitForReadyRead(10);
            stranger.readAll();
        }
        EXPECT_NE(stranger.state(), QLocalSocket::ConnectedState) << line.left(20).constData();
    }
    EXPECT_EQ(shown.size(), 0);
    EXPECT_EQ(claimElsewhere(dir.path(), 5s), Claim::handedOver);
    EXPECT_EQ(shown.size(), 1);
}

TEST(SingleInstance, RequestLines) {
    const std::string longest(256, 't');
    const struct {
        const char* line;
        std::optional<std::string> token;  // nullopt: not a request
    } cases[] = {
        {"show", ""},
        {"show abc-123.x", "abc-123.x"},
        {"show ", std::nullopt},
        {"show a b", std::nullopt},
        {"shows", std::nullopt},
        {"", std::nullopt},
        {"quit", std::nullopt},
        {"show \x01", std::nullopt},
        {"show t\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto request = parseInstanceRequest(c.line);
        ASSERT_EQ(request.has_value(), c.token.has_value()) << c.line;
        if (request) {
            EXPECT_EQ(request->activationToken, *c.token) << c.line;
        }
    }
    EXPECT_EQ(parseInstanceRequest("show " + longest)->activationToken, longest);
    EXPECT_FALSE(parseInstanceRequest("show " + longest + "t"));
    // A token that cannot travel is left out, never sent broken.
    EXPECT_EQ(instanceRequestLine({"a b"}), "show");
    EXPECT_EQ(instanceRequestLine({"tok"}), "show tok");
}

}  // namespace
}  // namespace vantorelle
