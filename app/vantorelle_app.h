#pragma once

// The application object: owns, for the life of the process, the one EngineController and the one account session,
// and shows the two scenes: the main window (title "Vantorelle", at least 1000 × 660) and the menu-bar extra (a tray
// icon that toggles the widget's window). Closing the main window destroys its content; "Open Vantorelle…" raises
// it, or builds it anew with a fresh ContentView, never a second one. With a tray host the program outlives its
// window; without one, closing the window ends it. Quitting stops the engine first.
//
//     QApplication app(argc, argv);
//     registerDesignFonts();
//     VantorelleApp shell;
//     return shell.run();

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRect>
#include <functional>
#include <memory>

#include "app/models/account_session.h"
#include "audio/converter_factory.h"
#include "audio/engine_controller.h"
#include "practice/listener_self_test.h"
#include "practice/upload_service.h"

namespace vantorelle {

class ContentView;
class MenuBarExtra;
class MenuWidget;
class SingleInstance;

class VantorelleApp : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Builds the converters of the engine controller.
        EngineController::ConverterFactory converterFactory = buildConverter;
        // The listener self-test, installed before the engine controller is made (it runs it at creation).
        std::function<void()> listenerSelfTest = runSelfTestIfPresent;
        // Makes the account session; by default the account service over the identity service that identity.json
        // names (`skipped` without it), its credentials in the desktop's keyring.
        std::function<std::unique_ptr<AccountSession>()> makeAccountSession;
        // Replaces the start-up task of each new main-window content (by default: the upload client's token
        // provider set to the account session's, then a flush of the upload queue).
        std::function<void()> contentStartupTask;
        // Whether to put an icon into the desktop's tray when it has a tray host.
        bool useTray = true;
    };

    VantorelleApp();
    explicit VantorelleApp(Options options, QObject* parent = nullptr);
    ~VantorelleApp() override;

    // Builds the scenes and runs the main loop until Quit; returns the loop's exit code.
    int run();
    // Makes the engine and the account session, the tray icon when a tray host exists, and shows the main window.
    void buildScenes();

    // Made on first use, then kept for the life of the application object.
    EngineController& engine();
    AccountSession& auth();
    QQmlEngine& qmlEngine() { return qml_; }

    // The main window and its content while it is open, else null.
    QQuickWindow* mainWindow() const { return mainWindow_; }
    ContentView* contentView() const;
    // The widget's window once it was first shown, else null.
    QQuickWindow* widgetWindow() const { return widgetWindow_; }
    MenuWidget* menuWidget() const;
    MenuBarExtra* menuBarExtra() const { return extra_.get(); }

    // Shows the main window: raises the open one, or builds one with a fresh content.
    void openMainWindow();
    // A later start of the program (launcher, login item, terminal) shows the main window, as Open Vantorelle… does.
    void answerLaterStarts(SingleInstance& instance);
    // Shows the widget's window at the icon's place (or the screen's top-right corner), or hides it when shown.
    void toggleWidget(const QRect& iconGeometry = {});
    // Stops the engine, then ends the main loop.
    void quit();

    // The upload client's access-token provider: the account session's current access token, holding the session
    // weakly; none once the session is gone.
    static UploadService::TokenProvider accessTokenProvider(AccountSession* auth);

signals:
    void mainWindowOpened();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QQuickWindow* createWindow(const QUrl& page);
    void runContentStartupTask();
    void placeWidget(const QRect& iconGeometry);

    Options options_;
    std::unique_ptr<EngineController> engine_;
    std::unique_ptr<AccountSession> auth_;
    QQmlEngine qml_;
    std::unique_ptr<MenuBarExtra> extra_;
    QPointer<QQuickWindow> mainWindow_;
    QPointer<QQuickWindow> widgetWindow_;
};

}  // namespace vantorelle
