// The start-up task of each new main-window content: the upload client asks the account session for its token, and
// the queue of accepted takes is flushed, against a real HTTPS upload server on 127.0.0.1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/settings.h"
#include "practice/practice_uploader.h"
#include "practice/upload_service.h"
#include "tests/app/shell_support.h"
#include "tests/app/upload_api.h"
#include "tests/support/https_test_server.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using State = AccountSession::State;
using testing::RecordedRequest;
using testing::ScopedEnv;

// An upload API of the test's own, answering as the real one does, and private folders with consent given.
class LaunchTest : public ::testing::Test {
protected:
    LaunchTest() { Settings().setValue(SettingsKey::contributeRecordings, true); }
    ~LaunchTest() override { UploadService::setTokenProvider({}); }

    void enqueue(const QString& prompt) { api_.enqueue(folders_.path(), prompt); }
    std::vector<RecordedRequest> slotRequests() const { return api_.slotRequests(); }
    bool putsArrived(size_t count) const { return api_.putsArrived(count); }

    testing::PrivateFolders folders_;
    testing::UploadApi api_;
    ScopedEnv trust_{"VANTORELLE_CA_FILE", api_.server().caFile().string()};
    ScopedEnv base_{"VANTORELLE_UPLOAD_BASE_URL", api_.baseUrl()};
    testing::FakeAccount* account_ = nullptr;
};

TEST_F(LaunchTest, AQueuedTakeGoesOutWhenTheWindowFirstShowsWithTheSignedInUsersToken) {
    struct Case {
        const char* name;
        std::optional<QString> token;
    };
    for (const Case& c : {Case{"signed out", std::nullopt}, Case{"signed in", QStringLiteral("token-1")}}) {
        SCOPED_TRACE(c.name);
        const size_t before = slotRequests().size();
        enqueue(QStringLiteral("The birch canoe slid."));
        auto options = testing::shellOptions(&account_, c.token ? State::loggedIn : State::loggedOut);
        VantorelleApp app(options);
        static_cast<testing::FakeAccount&>(app.auth()).token = c.token;
        app.buildScenes();
        ASSERT_TRUE(testing::processUntil([&] { return putsArrived(before + 1); }, 10s));
        const RecordedRequest slot = slotRequests().back();
        const auto body = nlohmann::json::parse(slot.body);
        if (c.token) {
            EXPECT_EQ(slot.header("authorization"), "Bearer " + c.token->toStdString());
            EXPECT_FALSE(body.contains("device_id"));
        } else {
            EXPECT_EQ(slot.header("authorization"), std::nullopt);
            EXPECT_EQ(body.value("device_id", ""), UploadService::deviceID().toStdString());
        }
        EXPECT_TRUE(std::filesystem::is_empty(PracticeUploader::queueDirectory()));
    }
}

TEST_F(LaunchTest, AfterASignInTheNextUploadCarriesTheTokenWithoutReinstalling) {
    VantorelleApp app(testing::shellOptions(&account_, State::loggedOut));
    app.buildScenes();
    auto& account = static_cast<testing::FakeAccount&>(app.auth());
    enqueue(QStringLiteral("Glue the sheet."));
    PracticeUploader::shared().flush();
    ASSERT_TRUE(testing::processUntil([&] { return putsArrived(1); }, 10s));
    EXPECT_EQ(slotRequests().back().header("authorization"), std::nullopt);

    // The user signs in; the next take (the practice model flushes after each) goes out with the token.
    account.token = QStringLiteral("token-2");
    account.set(State::loggedIn);
    enqueue(QStringLiteral("Hoist the load."));
    PracticeUploader::shared().flush();
    ASSERT_TRUE(testing::processUntil([&] { return putsArrived(2); }, 10s));
    EXPECT_EQ(slotRequests().back().header("authorization"), "Bearer token-2");
}

// A build without identity.json still converts a voice: the program's own session settles on skipped, the main layout
// shows, and takes go out with the anonymous device identifier.
TEST_F(LaunchTest, WithoutIdentityJsonTheMainLayoutShowsAndTheTakeGoesOutWithoutAToken) {
    testing::TempDir resources;
    ScopedEnv noIdentity("VANTORELLE_RESOURCES", resources.path().string());
    enqueue(QStringLiteral("Hoist the load."));
    VantorelleApp::Options options;
    options.converterFactory = testing::passThroughFactory();
    options.useTray = false;
    VantorelleApp app(options);
    app.buildScenes();
    EXPECT_EQ(app.auth().state(), State::skipped);
    EXPECT_TRUE(app.contentView()->showsMainLayout());
    ASSERT_TRUE(testing::processUntil([&] { return putsArrived(1); }, 10s));
    EXPECT_EQ(slotRequests().back().header("authorization"), std::nullopt);
}

TEST(AccessTokenProvider, AnswersNoneOnceTheSessionIsGone) {
    auto session = std::make_unique<testing::FakeAccount>();
    session->token = QStringLiteral("token-3");
    const UploadService::TokenProvider provider = VantorelleApp::accessTokenProvider(session.get());
    std::optional<QString> answer;
    provider([&](std::optional<QString> token) { answer = token; });
    EXPECT_EQ(answer, QStringLiteral("token-3"));
    session.reset();
    answer = QStringLiteral("stale");
    provider([&](std::optional<QString> token) { answer = token; });
    EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace vantorelle
