#include "practice/practice_pool.h"

namespace vantorelle {

namespace {

// The warm-up, the two listeners of the current take, and one more for a listener of a take just superseded, which
// still runs to its end.
constexpr int kThreads = 4;

struct PracticePool {
    PracticePool() {
        pool.setMaxThreadCount(kThreads);
        pool.setObjectName(QStringLiteral("practice"));
    }
    QThreadPool pool;
};

}  // namespace

QThreadPool& practicePool() {
    static PracticePool made;
    return made.pool;
}

}  // namespace vantorelle
