#pragma once

// What the shell's tests share: an account session whose state the test sets, private XDG folders, the virtual
// microphone's definition file (which alone makes the engine read "installed"), and the application object.

#include <gtest/gtest.h>

#include <QFile>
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

// An account session whose state the test sets; a restore settles on `restoreTo` when one is given.
class FakeAccount : public AccountSession {
public:
    explicit FakeAccount(std::optional<State> restoreTo = std::nullopt) : restoreTo_(restoreTo) {}
    State state() const override { return state_; }
    void restoreSession() override {
        ++restores;
        if (restoreTo_) set(*restoreTo_);
    }
    void currentAccessToken(TokenCompletion completion) override { completion(token); }
    void set(State state) {
        if (state == state_) return;
        state_ = state;
        emit stateChanged();
    }
    int restores = 0;
    // What the session answers for an access token.
    std::optional<QString> token;

private:
    State state_ = State::unknown;
    std::optional<State> restoreTo_;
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
