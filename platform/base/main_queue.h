#pragma once

// Work that another thread (a sound-server thread, a background load, the conversion queue) must hand to a model
// object of the main thread: queued on the main thread's event loop, never run in place, and dropped when the object
// is gone by the time it would run.
//
//     // on the main thread, where the callback is set up:
//     auto onLevel = mainQueueCallback(this, [](EngineController* self, float level) { self->setInputLevel(level); });
//     // later, on any thread:
//     onLevel(0.4f);

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <type_traits>
#include <utility>

namespace vantorelle {

// Queues `fn(target)` on the main thread. `target` is held weakly: when it has been destroyed before the job runs,
// nothing happens. Without an application object there is no main loop, and the job is dropped.
template <class T, class F>
void runOnMain(const QPointer<T>& target, F&& fn) {
    static_assert(std::is_base_of_v<QObject, T>);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [target, fn = std::forward<F>(fn)]() mutable {
            if (T* alive = target.data()) fn(alive);
        },
        Qt::QueuedConnection);
}

// A callable that any thread may invoke; each call queues `fn(target, args...)` on the main thread as above.
// Make it on the main thread (or wherever `target` is known to be alive): the weak reference is taken here.
template <class T, class F>
auto mainQueueCallback(T* target, F fn) {
    return [weak = QPointer<T>(target), fn = std::move(fn)](auto... args) {
        runOnMain(weak, [fn, args...](T* alive) { fn(alive, args...); });
    };
}

}  // namespace vantorelle
