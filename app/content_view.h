#pragma once

// The root of the main window: routes between the paper placeholder, the sign-in screen and the main layout by the
// account state, keeps the chosen section of the sidebar, and asks to install the virtual microphone each time the
// main layout appears while it is missing. One ContentView lives as long as one main window's content.
//
//     ContentView { id: view; engine: Environment.engine; auth: Environment.auth }   // QML
//     Loader { active: view.showsMainLayout; ... }

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/account_session.h"
#include "app/sidebar_item.h"
#include "audio/engine_controller.h"

namespace vantorelle {

class ContentView : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(vantorelle::EngineController* engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(vantorelle::AccountSession* auth READ auth WRITE setAuth NOTIFY routeChanged)
    Q_PROPERTY(Route route READ route NOTIFY routeChanged)
    Q_PROPERTY(bool showsPaper READ showsPaper NOTIFY routeChanged)
    Q_PROPERTY(bool showsSignIn READ showsSignIn NOTIFY routeChanged)
    Q_PROPERTY(bool showsMainLayout READ showsMainLayout NOTIFY routeChanged)
    Q_PROPERTY(QUrl signInSource READ signInSource CONSTANT)
    Q_PROPERTY(vantorelle::SidebarItems::SidebarItem selection READ selection NOTIFY selectionChanged)
    Q_PROPERTY(QUrl detailSource READ detailSource NOTIFY selectionChanged)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY selectionChanged)
    Q_PROPERTY(bool showInstallPrompt READ showInstallPrompt NOTIFY showInstallPromptChanged)
    Q_PROPERTY(QString productName READ productName CONSTANT)
    Q_PROPERTY(QString footer READ footer CONSTANT)
    Q_PROPERTY(QString alertTitle READ alertTitle CONSTANT)
    Q_PROPERTY(QString alertMessage READ alertMessage CONSTANT)
    Q_PROPERTY(QString installButton READ installButton CONSTANT)
    Q_PROPERTY(QString laterButton READ laterButton CONSTANT)

public:
    // What the window shows.
    enum class Route { paper, signIn, mainLayout };
    Q_ENUM(Route)

    explicit ContentView(QObject* parent = nullptr);

    // unknown: paper; loggedOut: sign-in; loggedIn and skipped (a build without an account service): main layout.
    static Route routeFor(AccountSession::State state);

    EngineController* engine() const { return engine_; }
    void setEngine(EngineController* engine);
    AccountSession* auth() const { return auth_; }
    void setAuth(AccountSession* auth);

    // The content is shown: follow the account state from now on and ask the session to restore the signed-in
    // session (the root's start-up task). QML calls it once the object is complete; C++ callers call it themselves.
    void appear();
    void classBegin() override {}
    void componentComplete() override { appear(); }

    Route route() const { return route_; }
    bool showsPaper() const { return route_ == Route::paper; }
    bool showsSignIn() const { return route_ == Route::signIn; }
    bool showsMainLayout() const { return route_ == Route::mainLayout; }
    QUrl signInSource() const;

    SidebarItem selection() const { return selection_; }
    QUrl detailSource() const;
    // One entry per section, in order: item, title, symbol, selected, textColor, washColor.
    QVariantList rows() const;
    bool showInstallPrompt() const { return showInstallPrompt_; }

    QString productName() const;
    QString footer() const;
    QString alertTitle() const;
    QString alertMessage() const;
    QString installButton() const;
    QString laterButton() const;

    // A sidebar row was clicked.
    Q_INVOKABLE void select(vantorelle::SidebarItems::SidebarItem item);
    // The alert's buttons; either closes it.
    Q_INVOKABLE void install();
    Q_INVOKABLE void later();

signals:
    void engineChanged();
    void routeChanged();
    void selectionChanged();
    void showInstallPromptChanged();

private:
    void refreshRoute();
    void setShowInstallPrompt(bool show);

    QPointer<EngineController> engine_;
    QPointer<AccountSession> auth_;
    QMetaObject::Connection authConnection_;
    bool shown_ = false;
    Route route_ = Route::paper;
    SidebarItem selection_ = SidebarItem::live;
    bool showInstallPrompt_ = false;
};

}  // namespace vantorelle
