#pragma once

// The root of the main window: routes between the paper placeholder, the sign-in screen and the main layout by the
// account state, keeps the chosen section of the sidebar, and asks to install the virtual microphone each time the
// main layout appears while it is missing. One ContentView lives as long as one main window's content.
//
//     ContentView { id: view; engine: Environment.engine; auth: Environment.auth }   // QML
//     Loader { active: view.showsMainLayout; ... }

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlListProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>

#include "app/models/account_session.h"
#include "app/sidebar_item.h"
#include "audio/engine_controller.h"

namespace vantorelle {

class ContentView;

// One row of the sidebar: its section, title and symbol, whether it is the chosen one, and its colours.
class SidebarEntry : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the window root makes the rows")
    Q_PROPERTY(vantorelle::SidebarItems::SidebarItem item READ item CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString symbol READ symbol CONSTANT)
    Q_PROPERTY(bool selected READ selected NOTIFY selectedChanged)
    Q_PROPERTY(QColor textColor READ textColor NOTIFY selectedChanged)
    Q_PROPERTY(QColor washColor READ washColor NOTIFY selectedChanged)

public:
    SidebarEntry(SidebarItem item, ContentView& view);

    SidebarItem item() const { return item_; }
    QString title() const;
    QString symbol() const;
    bool selected() const;
    // teal800 when selected, ink at 0.75 otherwise.
    QColor textColor() const;
    // accent at 0.14 when selected, clear otherwise.
    QColor washColor() const;

    // The row was clicked: its section becomes the chosen one.
    Q_INVOKABLE void choose();

signals:
    void selectedChanged();

private:
    SidebarItem item_;
    ContentView& view_;
};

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
    Q_PROPERTY(QQmlListProperty<vantorelle::SidebarEntry> rows READ rows CONSTANT)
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
    // One row per section, in order.
    const QList<SidebarEntry*>& entries() const { return rows_; }
    QQmlListProperty<SidebarEntry> rows() { return {this, &rows_}; }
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
    QList<SidebarEntry*> rows_;
    bool showInstallPrompt_ = false;
};

}  // namespace vantorelle
