#pragma once

// What the shell's tests share: an account session whose state the test sets, private XDG folders, the virtual
// microphone's definition file (which alone makes the engine read "installed"), and the application object.

#include <gtest/gtest.h>

#include <QFile>
#include <QPromise>
#include <QQuickWindow>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "app/content_view.h"
#include "app/models/account_session.h"
#include "app/vantorelle_app.h"
#include "audio/driver_installation.h"
#include "engine/passthrough_converter.h"
#include "tests/app/quick_support.h"
#include "tests/support/temp_dir.h"

namespace vantorelle::testing {

// An account session whose state, user and error text the test sets; a restore settles on `restoreTo` when one is
// given. Each sign-in, sign-up and reset is recorded and stays under way until the test finishes it (finish()),
// as a slow service would.
class FakeAccount : public AccountSession {
public:
    struct Call {
        QString operation;  // "signIn", "signUp", "signInWith", "resetPassword"
        QStringList arguments;
    };

    explicit FakeAccount(std::optional<State> restoreTo = std::nullopt) : restoreTo_(restoreTo) {}
    State state() const override { return state_; }
    std::optional<QString> lastError() const override { return lastError_; }
    std::optional<QString> userName() const override { return name; }
    std::optional<QString> userEmail() const override { return email; }
    void restoreSession() override {
        ++restores;
        if (restoreTo_) set(*restoreTo_);
    }
    QFuture<void> signIn(const QString& e, const QString& password) override { return begin("signIn", {e, password}); }
    QFuture<void> signUp(const QString& e, const QString& password) override { return begin("signUp", {e, password}); }
    QFuture<void> signInWith(const QString& connection) override { return begin("signInWith", {connection}); }
    QFuture<bool> resetPassword(const QString& e) override {
        calls.push_back({QStringLiteral("resetPassword"), {e}});
        reset_ = std::make_shared<QPromise<bool>>();
        reset_->start();
        return reset_->future();
    }
    void signOut() override {
        ++signOuts;
        setLastError(std::nullopt);
        set(State::loggedOut);
    }
    void clearLastError() override { setLastError(std::nullopt); }
    void currentAccessToken(TokenCompletion completion) override { completion(token); }

    void set(State state) {
        if (state == state_) return;
        state_ = state;
        emit stateChanged();
    }
    void setLastError(std::optional<QString> text) {
        if (text == lastError_) return;
        lastError_ = std::move(text);
        emit lastErrorChanged();
    }
    // Ends the operation under way; a reset answers `accepted`.
    void finish(bool accepted = true) {
        if (pending_) std::exchange(pending_, nullptr)->finish();
        if (reset_) {
            reset_->addResult(accepted);
            std::exchange(reset_, nullptr)->finish();
        }
    }
    bool operationUnderWay() const { return pending_ || reset_; }

    int restores = 0;
    int signOuts = 0;
    std::vector<Call> calls;
    // What the session answers for an access token, and the user it names.
    std::optional<QString> token;
    std::optional<QString> name;
    std::optional<QString> email;

private:
    QFuture<void> begin(const char* operation, QStringList arguments) {
        calls.push_back({QString::fromLatin1(operation), std::move(arguments)});
        pending_ = std::make_shared<QPromise<void>>();
        pending_->start();
        return pending_->future();
    }

    State state_ = State::unknown;
    std::optional<State> restoreTo_;
    std::optional<QString> lastError_;
    std::shared_ptr<QPromise<void>> pending_;
    std::shared_ptr<QPromise<bool>> reset_;
};

// Private configuration and data folders for one test: settings, the installed definition, voices.
class PrivateFolders {
public:
    PrivateFolders() {
        std::filesystem::create_directories(dir_ / "config");
        std::filesystem::create_directories(dir_ / "data");
    }
    // The virtual microphone counts as installed once its definition is in the user's configuration.
    void markDriverInstalled() {
        std::filesystem::create_directories(installedDriverPath().parent_path());
        std::ofstream(installedDriverPath()) << "# installed by the test\n";
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
};

inline EngineController::ConverterFactory passThroughFactory() {
    return [](EngineKind) { return std::make_unique<PassthroughConverter>(); };
}

// An application object with a fake account session and no tray icon.
inline VantorelleApp::Options shellOptions(FakeAccount** account,
                                           std::optional<AccountSession::State> restoreTo = std::nullopt) {
    VantorelleApp::Options options;
    options.converterFactory = passThroughFactory();
    options.useTray = false;
    options.makeAccountSession = [account, restoreTo] {
        auto made = std::make_unique<FakeAccount>(restoreTo);
        *account = made.get();
        return made;
    };
    return options;
}

// Writes a small QML page into `folder` whose root item carries `name`, for a screen slot.
inline QUrl probePage(const std::filesystem::path& folder, const QString& name) {
    const auto file = folder / (name.toStdString() + ".qml");
    std::ofstream(file) << "import QtQuick\nItem { objectName: \"" << name.toStdString() << "\" }\n";
    return QUrl::fromLocalFile(QString::fromStdString(file.string()));
}

}  // namespace vantorelle::testing
