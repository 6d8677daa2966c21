#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace vantorelle {

// Runs `fn` on `pool` and hands back a future holding its result or exactly the exception it threw
// (QtConcurrent::run would wrap ours in QUnhandledException, and callers tell errors apart by type).
template <class F>
auto runOnPool(QThreadPool* pool, F fn) -> QFuture<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    pool->start([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<T>)
                fn();
            else
                promise->addResult(fn());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

}  // namespace vantorelle
