#include "practice/practice_pool.h"

#include <QCoreApplication>
#include <QPointer>

namespace vantorelle {

namespace {

// The warm-up, the two listeners of the current take, and one more for a listener of a take just superseded, which
// still runs to its end.
constexpr int kThreads = 4;

}  // namespace

QThreadPool& practicePool() {
    // Owned by the application object, as Qt's global pool is waited for by it: a job still running when the program
    // ends (a model download) is waited for while everything it uses still exists, not after the statics have gone.
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(kThreads);
        pool->setObjectName(QStringLiteral("practice"));
    }
    return *pool;
}

}  // namespace vantorelle
