#pragma once

// The shared model objects, as every screen's QML reaches them: `Environment.engine` and `Environment.auth`. The
// application puts them into its QML engine before it loads anything; a test puts its own.
//
//     Environment::install(qmlEngine, &engine, &auth);      // C++, once per QML engine
//     LiveView { engine: Environment.engine }               // QML

#include <QtQml/qqml.h>
#include <QObject>
#include <QPointer>

#include "app/models/account_session.h"
#include "audio/engine_controller.h"

class QQmlEngine;
class QJSEngine;

namespace vantorelle {

// EngineController is declared to QML here, so screens can name its type and its State cases.
struct EngineControllerForeign {
    Q_GADGET
    QML_FOREIGN(vantorelle::EngineController)
    QML_NAMED_ELEMENT(EngineController)
    QML_UNCREATABLE("the application owns the one engine controller")
};

class Environment : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(vantorelle::EngineController* engine READ engine CONSTANT)
    Q_PROPERTY(vantorelle::AccountSession* auth READ auth CONSTANT)

public:
    // Makes the objects of this QML engine's `Environment`; call before the engine loads anything. The objects stay
    // owned by the caller and must outlive the QML engine.
    static void install(QQmlEngine& qml, EngineController* engine, AccountSession* auth);
    // For the QML engine: the instance installed for it, or an empty one.
    static Environment* create(QQmlEngine* qml, QJSEngine* js);

    EngineController* engine() const { return engine_; }
    AccountSession* auth() const { return auth_; }

private:
    explicit Environment(QObject* parent) : QObject(parent) {}

    QPointer<EngineController> engine_;
    QPointer<AccountSession> auth_;
};

}  // namespace vantorelle
