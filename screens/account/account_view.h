#pragma once

// The Account screen's state and texts: who is signed in and "Sign out", the login item, the four settings of the
// engine controller, and the version label.
//
//     AccountView { id: view; engine: Environment.engine; auth: Environment.auth }    // QML
//     Switch { checked: view.launchAtLogin; onToggled: view.setLaunchAtLogin(checked) }
//
// The login item acts only on a change the user makes (setLaunchAtLogin): the switch starts from the entry's status
// when the screen is made, and reading that status never registers or unregisters anything. A build without an
// account service (`skipped`) shows a card naming no one, without "Sign out", that says sign-in isn't set up.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <memory>

#include "app/models/account_session.h"
#include "audio/engine_controller.h"
#include "platform/desktop/login_item.h"

namespace vantorelle {

class AccountView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vantorelle::EngineController* engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(vantorelle::AccountSession* auth READ auth WRITE setAuth NOTIFY accountChanged)
    Q_PROPERTY(QString kicker READ kicker CONSTANT)
    Q_PROPERTY(QString accountStatus READ accountStatus NOTIFY accountChanged)
    Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY accountChanged)
    Q_PROPERTY(QString cardCaption READ cardCaption NOTIFY accountChanged)
    Q_PROPERTY(bool showsSignOut READ showsSignOut NOTIFY accountChanged)
    Q_PROPERTY(QString signOutLabel READ signOutLabel CONSTANT)
    Q_PROPERTY(QString startupKicker READ startupKicker CONSTANT)
    Q_PROPERTY(QString experimentsKicker READ experimentsKicker CONSTANT)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString loginError READ loginError NOTIFY loginErrorChanged)
    Q_PROPERTY(bool showsLoginError READ showsLoginError NOTIFY loginErrorChanged)
    Q_PROPERTY(QString loginItemTitle READ loginItemTitle CONSTANT)
    Q_PROPERTY(QString loginItemCaption READ loginItemCaption CONSTANT)
    Q_PROPERTY(QString watermarkTitle READ watermarkTitle CONSTANT)
    Q_PROPERTY(QString watermarkCaption READ watermarkCaption CONSTANT)
    Q_PROPERTY(QString contributeTitle READ contributeTitle CONSTANT)
    Q_PROPERTY(QString contributeCaption READ contributeCaption CONSTANT)
    Q_PROPERTY(QString autoActivateTitle READ autoActivateTitle CONSTANT)
    Q_PROPERTY(QString autoActivateCaption READ autoActivateCaption CONSTANT)
    Q_PROPERTY(QString gateTitle READ gateTitle CONSTANT)
    Q_PROPERTY(QString gateCaption READ gateCaption CONSTANT)
    Q_PROPERTY(QString versionLabel READ versionLabel CONSTANT)
    Q_PROPERTY(bool showWatermark READ showWatermark WRITE setShowWatermark NOTIFY settingsChanged)
    Q_PROPERTY(bool contributeRecordings READ contributeRecordings WRITE setContributeRecordings NOTIFY settingsChanged)
    Q_PROPERTY(bool canContribute READ canContribute CONSTANT)
    Q_PROPERTY(bool autoActivate READ autoActivate WRITE setAutoActivate NOTIFY settingsChanged)
    Q_PROPERTY(bool elGateEnabled READ elGateEnabled NOTIFY settingsChanged)

public:
    // The login item of the running program in the user's autostart folder, read once, now.
    explicit AccountView(QObject* parent = nullptr);
    // Another login item: for tests.
    explicit AccountView(std::unique_ptr<LoginItem> loginItem, QObject* parent = nullptr);
    ~AccountView() override;

    EngineController* engine() const { return engine_; }
    void setEngine(EngineController* engine);
    AccountSession* auth() const { return auth_; }
    void setAuth(AccountSession* auth);

    QString kicker() const;
    // The user's name, else the e-mail, else "Signed in"; "Not signed in" in a build without an account service.
    QString accountStatus() const;
    // The e-mail, else "Quorvan Durezu account".
    QString cardTitle() const;
    QString cardCaption() const;
    bool showsSignOut() const;
    QString signOutLabel() const;
    QString startupKicker() const;
    QString experimentsKicker() const;

    bool launchAtLogin() const { return launchAtLogin_; }
    const QString& loginError() const { return loginError_; }
    bool showsLoginError() const { return !loginError_.isEmpty(); }
    QString loginItemTitle() const;
    QString loginItemCaption() const;
    QString watermarkTitle() const;
    QString watermarkCaption() const;
    QString contributeTitle() const;
    QString contributeCaption() const;
    QString autoActivateTitle() const;
    QString autoActivateCaption() const;
    QString gateTitle() const;
    QString gateCaption() const;

    // "Vantorelle <short version> (<build>) · <commit>" from the program's version keys, "?" for a missing version
    // or build and "dev" for a missing commit.
    static QString appVersionLabel(const QVariantMap& info);
    QString versionLabel() const;

    // The engine controller's settings, read at each redraw and written the moment a switch flips.
    bool showWatermark() const { return engine_ && engine_->showWatermark(); }
    void setShowWatermark(bool on);
    bool contributeRecordings() const { return engine_ && engine_->contributeRecordings(); }
    // Whether this build can send takes at all: the switch shows only where it can.
    static bool canContribute();
    void setContributeRecordings(bool on);
    bool autoActivate() const { return engine_ && engine_->autoActivate(); }
    void setAutoActivate(bool on);
    bool elGateEnabled() const { return engine_ && engine_->elGateEnabled(); }

    Q_INVOKABLE void signOut();
    // The user flipped the login-item switch: registers or unregisters. A failure shows the system's text and the
    // switch takes the state the entry now has, which is then applied in turn (once).
    Q_INVOKABLE void setLaunchAtLogin(bool on);
    // Writes the setting and, while audio runs, the running audio service's gate.
    Q_INVOKABLE void setElectrolarynxGate(bool on);

signals:
    void engineChanged();
    void accountChanged();
    void launchAtLoginChanged();
    void loginErrorChanged();
    void settingsChanged();

private:
    void applyLaunchAtLogin(bool on, bool retry);

    QPointer<EngineController> engine_;
    QMetaObject::Connection engineConnection_;
    QPointer<AccountSession> auth_;
    QMetaObject::Connection authConnection_;
    std::unique_ptr<LoginItem> loginItem_;
    bool launchAtLogin_ = false;
    QString loginError_;
};

}  // namespace vantorelle
