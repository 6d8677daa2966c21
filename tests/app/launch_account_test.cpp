// The program's own account session at launch, end to end: the account service made from identity.json in the
// resource folder, against the loopback identity service, with what an earlier run left in the keyring's application
// entry (the private keyring of scripts/keyring-session; without a Secret Service these skip). The window root routes
// on its restore, and the start-up task's upload carries its access token, or none when the credentials cannot be had.

#include <gtest/gtest.h>

#include <QUuid>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/base/settings.h"
#include "platform/identity/credentials.h"
#include "practice/upload_service.h"
#include "tests/app/shell_support.h"
#include "tests/app/upload_api.h"
#include "tests/support/identity_test_server.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using State = AccountSession::State;
using testing::processUntil;
using testing::ScopedEnv;

template <class T>
bool settles(const QFuture<T>& future) {
    return processUntil([&] { return future.isFinished(); }, 30s);
}

bool keyringAvailable() {
    static const bool available = [] {
        CredentialsManager probe(QStringLiteral("vantorelle-launch-probe-") + QUuid::createUuid().toString(), nullptr);
        auto stored = probe.store({.accessToken = QStringLiteral("probe"),
                                   .idToken = {},
                                   .refreshToken = std::nullopt,
                                   .expiresAt = QDateTime::currentDateTimeUtc()});
        const bool ok = settles(stored) && stored.result();
        auto cleared = probe.clear();
        settles(cleared);
        return ok;
    }();
    return available;
}

class LaunchWithAccount : public ::testing::Test {
protected:
    LaunchWithAccount() {
        Settings().setValue(SettingsKey::contributeRecordings, true);
        std::ofstream(resources_ / "identity.json") << identity_.identityJson().dump();
        std::ofstream(resources_ / "ca.pem") << readAll(api_.server().caFile()) << readAll(identity_.caFile());
    }
    void SetUp() override {
        if (!keyringAvailable()) GTEST_SKIP() << "no Secret Service here: run under scripts/keyring-session";
        identity_.addUser({.email = "ada@example.com", .password = "correct horse", .name = "Ada Lovelace"});
    }
    ~LaunchWithAccount() override {
        app_.reset();
        UploadService::setTokenProvider({});
        if (!keyringAvailable()) return;
        CredentialsManager store(QString::fromLatin1(CredentialsManager::kService), nullptr);
        settles(store.clear());
    }

    static std::string readAll(const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // What an earlier run of the program left in its keyring entry.
    void storedBeforehand(const testing::IdentityTestServer::Issued& tokens, QDateTime expiresAt) {
        CredentialsManager store(QString::fromLatin1(CredentialsManager::kService), nullptr);
        auto stored = store.store({.accessToken = QString::fromStdString(tokens.accessToken),
                                   .idToken = QString::fromStdString(tokens.idToken),
                                   .refreshToken = QString::fromStdString(tokens.refreshToken),
                                   .expiresAt = expiresAt});
        ASSERT_TRUE(settles(stored) && stored.result());
    }
    // The program as it starts: its own account session, nothing of the test's but the engine's converter.
    VantorelleApp& launch() {
        VantorelleApp::Options options;
        options.converterFactory = testing::passThroughFactory();
        options.useTray = false;
        app_ = std::make_unique<VantorelleApp>(options);
        app_->buildScenes();
        EXPECT_TRUE(processUntil([&] { return app_->auth().state() != State::unknown; }, 30s));
        return *app_;
    }
    // The slot request of the one queued take, once the take went out.
    testing::RecordedRequest uploadedTake() {
        EXPECT_TRUE(processUntil([&] { return api_.putsArrived(1); }, 30s));
        const auto requests = api_.slotRequests();
        return requests.empty() ? testing::RecordedRequest{} : requests.back();
    }

    testing::PrivateFolders folders_;
    testing::UploadApi api_;
    testing::IdentityTestServer identity_;
    testing::TempDir resources_;
    ScopedEnv resourcesEnv_{"VANTORELLE_RESOURCES", resources_.path().string()};
    ScopedEnv trust_{"VANTORELLE_CA_FILE", (resources_ / "ca.pem").string()};
    ScopedEnv base_{"VANTORELLE_UPLOAD_BASE_URL", api_.baseUrl()};
    std::unique_ptr<VantorelleApp> app_;
};

TEST_F(LaunchWithAccount, SignedInTheQueuedTakeGoesOutWithTheUsersAccessToken) {
    const auto tokens = identity_.issue("ada@example.com");
    storedBeforehand(tokens, QDateTime::currentDateTimeUtc().addSecs(3600));
    testing::UploadApi::enqueue(folders_.path(), QStringLiteral("The birch canoe slid."));
    auto& app = launch();
    EXPECT_EQ(app.auth().state(), State::loggedIn);
    EXPECT_EQ(app.auth().userEmail(), QStringLiteral("ada@example.com"));
    EXPECT_TRUE(processUntil([&] { return app.contentView()->showsMainLayout(); }));
    const auto slot = uploadedTake();
    EXPECT_EQ(slot.header("authorization"), "Bearer " + tokens.accessToken);
    EXPECT_FALSE(nlohmann::json::parse(slot.body).contains("device_id"));
}

TEST_F(LaunchWithAccount, WhenTheCredentialsCannotBeHadTheTakeGoesOutWithoutAToken) {
    // An access token that has expired, and a refresh token the service no longer honours.
    storedBeforehand(identity_.issue("ada@example.com"), QDateTime::currentDateTimeUtc().addSecs(-60));
    identity_.revokeAll();
    testing::UploadApi::enqueue(folders_.path(), QStringLiteral("Glue the sheet."));
    auto& app = launch();
    EXPECT_EQ(app.auth().state(), State::loggedOut);
    EXPECT_TRUE(processUntil([&] { return app.contentView()->showsSignIn(); }));
    const auto slot = uploadedTake();
    EXPECT_EQ(slot.header("authorization"), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(slot.body).value("device_id", ""), UploadService::deviceID().toStdString());
    EXPECT_GE(identity_.grantCount("refresh_token"), 1u) << "the renewal was asked for, and refused";
}

}  // namespace
}  // namespace vantorelle
