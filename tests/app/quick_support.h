#pragma once

// Helpers for tests that drive real QML windows with real (synthesised) pointer events.

#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vantorelle::testing {

// Runs the main loop (bindings, animations, queued calls, timers) until `done` holds or `limit` passes.
inline bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

inline void processFor(std::chrono::milliseconds span) {
    processUntil([] { return false; }, span);
}

// A QML engine that finds the program's modules.
inline std::unique_ptr<QQmlEngine> makeQmlEngine() {
    auto engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    return engine;
}

// A window made from QML text whose root is a Window, shown and exposed.
inline std::unique_ptr<QQuickWindow> showQml(QQmlEngine& engine, const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/inline.qml")));
    std::unique_ptr<QObject> made(component.create());
    if (!made) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(made.release()));
    if (!window) {
        ADD_FAILURE() << "the QML root is not a Window";
        return nullptr;
    }
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
}

// The object named `name` anywhere under `root`, among its QObject children and, for items, their visual children
// (a Repeater's or a Loader's items are not always QObject children of what holds them).
template <class T = QQuickItem>
T* findNamed(QObject* root, const QString& name) {
    if (!root) return nullptr;
    if (auto* window = qobject_cast<QQuickWindow*>(root)) {
        if (T* found = root->findChild<T*>(name)) return found;
        return findNamed<T>(window->contentItem(), name);
    }
    if (root->objectName() == name) {
        if (T* found = qobject_cast<T*>(root)) return found;
    }
    for (QObject* child : root->children())
        if (T* found = findNamed<T>(child, name)) return found;
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
        for (QQuickItem* child : item->childItems())
            if (child->parent() != root)
                if (T* found = findNamed<T>(child, name)) return found;
    }
    return nullptr;
}

// Lets the window finish laying out what changed (a layout is redone on the next polish, not at once), so positions
// read next are where the items will be when the pointer arrives.
inline void settle(QQuickWindow* window) {
    if (QQuickTest::qIsPolishScheduled(window)) QQuickTest::qWaitForPolish(window);
}

// The centre of `item` in its window's coordinates.
inline QPoint centreOf(const QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

inline void moveTo(QQuickWindow* window, QPoint at) {
    QTest::mouseMove(window, at);
    QCoreApplication::processEvents();
}

inline void click(QQuickWindow* window, QPoint at) {
    QTest::mouseMove(window, at);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
}

inline Qt::CursorShape cursorOf(const QQuickWindow* window) {
    return window->cursor().shape();
}

}  // namespace vantorelle::testing
