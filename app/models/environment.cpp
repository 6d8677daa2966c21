#include "app/models/environment.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace vantorelle {

void Environment::install(QQmlEngine& qml, EngineController* engine, AccountSession* auth) {
    auto* environment = qml.findChild<Environment*>(QString(), Qt::FindDirectChildrenOnly);
    if (!environment) environment = new Environment(&qml);
    environment->engine_ = engine;
    environment->auth_ = auth;
}

Environment* Environment::create(QQmlEngine* qml, QJSEngine*) {
    auto* environment = qml->findChild<Environment*>(QString(), Qt::FindDirectChildrenOnly);
    if (!environment) environment = new Environment(qml);
    // The QML engine's child: QML must not take it over and delete it.
    QJSEngine::setObjectOwnership(environment, QJSEngine::CppOwnership);
    return environment;
}

}  // namespace vantorelle
