#include "app/vantorelle_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QScreen>
#include <cstdio>

#include "app/content_view.h"
#include "app/menu_bar_extra.h"
#include "app/menu_widget.h"
#include "app/models/auth_session.h"
#include "app/models/environment.h"
#include "app/qml_modules.h"
#include "platform/desktop/single_instance.h"
#include "practice/practice_uploader.h"

namespace vantorelle {

namespace {

const QUrl kMainWindowPage(QStringLiteral("qrc:/qt/qml/Vantorelle/App/MainWindow.qml"));
const QUrl kWidgetWindowPage(QStringLiteral("qrc:/qt/qml/Vantorelle/App/MenuWidgetWindow.qml"));

}  // namespace

VantorelleApp::VantorelleApp() : VantorelleApp(Options{}) {}

VantorelleApp::VantorelleApp(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    // The modules are compiled into the program under this resource folder.
    linkQmlModules();
    qml_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The application decides when to end: with a tray icon the program outlives its windows.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

VantorelleApp::~VantorelleApp() {
    // The windows' bindings read the models: they go first.
    delete widgetWindow_.data();
    delete mainWindow_.data();
    extra_.reset();
}

EngineController& VantorelleApp::engine() {
    if (!engine_) {
        if (options_.listenerSelfTest) EngineController::setListenerSelfTest(options_.listenerSelfTest);
        engine_ = std::make_unique<EngineController>(options_.converterFactory);
    }
    return *engine_;
}

AccountSession& VantorelleApp::auth() {
    if (!auth_) {
        if (options_.makeAccountSession) auth_ = options_.makeAccountSession();
        if (!auth_) auth_ = std::make_unique<AuthSession>();
    }
    return *auth_;
}

int VantorelleApp::run() {
    buildScenes();
    return QCoreApplication::exec();
}

void VantorelleApp::buildScenes() {
    Environment::install(qml_, &engine(), &auth());
    if (options_.useTray && !extra_ && MenuBarExtra::available()) {
        extra_ = std::make_unique<MenuBarExtra>(engine());
        connect(extra_.get(), &MenuBarExtra::clicked, this, &VantorelleApp::toggleWidget);
        connect(extra_.get(), &MenuBarExtra::openWindowRequested, this, &VantorelleApp::openMainWindow);
        connect(extra_.get(), &MenuBarExtra::quitRequested, this, &VantorelleApp::quit);
    }
    openMainWindow();
}

QQuickWindow* VantorelleApp::createWindow(const QUrl& page) {
    Environment::install(qml_, &engine(), &auth());
    QQmlComponent component(&qml_, page);
    QObject* made = component.create();
    auto* window = qobject_cast<QQuickWindow*>(made);
    if (!window) {
        std::fprintf(stderr, "vantorelle: cannot show %s: %s\n", qPrintable(page.toString()),
                     qPrintable(component.errorString()));
        delete made;
        return nullptr;
    }
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    return window;
}

ContentView* VantorelleApp::contentView() const {
    return mainWindow_ ? mainWindow_->findChild<ContentView*>() : nullptr;
}

MenuWidget* VantorelleApp::menuWidget() const {
    return widgetWindow_ ? widgetWindow_->findChild<MenuWidget*>() : nullptr;
}

void VantorelleApp::openMainWindow() {
    if (widgetWindow_) widgetWindow_->hide();
    if (mainWindow_) {
        mainWindow_->show();
        mainWindow_->raise();
        mainWindow_->requestActivate();
        return;
    }
    mainWindow_ = createWindow(kMainWindowPage);
    if (!mainWindow_) return;
    mainWindow_->installEventFilter(this);
    mainWindow_->show();
    mainWindow_->requestActivate();
    runContentStartupTask();
    emit mainWindowOpened();
}

void VantorelleApp::answerLaterStarts(SingleInstance& instance) {
    connect(&instance, &SingleInstance::showRequested, this, [this](const QString& activationToken) {
        // The launcher's token lets the desktop bring the window forward: Wayland's activation reads it once.
        if (!activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
        openMainWindow();
    });
}

bool VantorelleApp::eventFilter(QObject* watched, QEvent* event) {
    // Closing the window destroys its content; without a tray icon nothing else is left to show, so the program ends.
    if (watched == mainWindow_ && event->type() == QEvent::Close) {
        mainWindow_->deleteLater();
        if (!extra_) quit();
    }
    return QObject::eventFilter(watched, event);
}

UploadService::TokenProvider VantorelleApp::accessTokenProvider(AccountSession* auth) {
    return [weak = QPointer<AccountSession>(auth)](UploadService::TokenCompletion completion) {
        AccountSession* session = weak.data();
        if (!session) {
            completion(std::nullopt);
            return;
        }
        session->currentAccessToken(std::move(completion));
    };
}

void VantorelleApp::runContentStartupTask() {
    if (options_.contentStartupTask) {
        options_.contentStartupTask();
        return;
    }
    // The provider is read at each upload request, so a later sign-in counts without installing it again; the flush
    // runs on the queue's own thread and the window stays live.
    UploadService::setTokenProvider(accessTokenProvider(&auth()));
    PracticeUploader::shared().flush();
}

void VantorelleApp::toggleWidget(const QRect& iconGeometry) {
    if (!widgetWindow_) {
        widgetWindow_ = createWindow(kWidgetWindowPage);
        if (!widgetWindow_) return;
        // The widget closes when it loses the focus, as a menu does.
        connect(widgetWindow_, &QWindow::activeChanged, this, [this] {
            if (widgetWindow_ && !widgetWindow_->isActive()) widgetWindow_->hide();
        });
        if (MenuWidget* widget = menuWidget()) {
            connect(widget, &MenuWidget::openWindowRequested, this, &VantorelleApp::openMainWindow);
            connect(widget, &MenuWidget::quitRequested, this, &VantorelleApp::quit);
        }
    } else if (widgetWindow_->isVisible()) {
        widgetWindow_->hide();
        return;
    }
    placeWidget(iconGeometry);
    widgetWindow_->show();
    widgetWindow_->raise();
    widgetWindow_->requestActivate();
}

void VantorelleApp::placeWidget(const QRect& iconGeometry) {
    QScreen* screen = iconGeometry.isValid() ? QGuiApplication::screenAt(iconGeometry.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size(widgetWindow_->width(), widgetWindow_->height());
    QPoint at(area.right() - size.width() - 8, area.top() + 8);
    if (iconGeometry.isValid()) {
        // Below an icon in the top half of the screen, above one in the bottom half.
        at.setX(iconGeometry.center().x() - size.width() / 2);
        at.setY(iconGeometry.center().y() < area.center().y() ? iconGeometry.bottom() + 4
                                                              : iconGeometry.top() - size.height() - 4);
    }
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    widgetWindow_->setPosition(at);
}

void VantorelleApp::quit() {
    // No stream of ours may outlive the program: the engine stops before the loop ends.
    if (engine_) engine_->stop();
    if (extra_) extra_->trayIcon().hide();
    QCoreApplication::quit();
}

}  // namespace vantorelle
