#include "engine/cpu/compute_pool.h"

#include <immintrin.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace vantorelle::cpu {

namespace {

using Clock = std::chrono::steady_clock;

// Set while a thread runs a loop's body: a loop started from there runs inline.
thread_local bool tInsideBody = false;
// The most threads a loop started on this thread takes (0: no limit of its own).
thread_local int tThreadLimit = 0;

struct Job {
    explicit Job(FunctionRef<void(int64_t)> b) : body(b) {}
    FunctionRef<void(int64_t)> body;
    int64_t count = 0;
    uint64_t id = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    // The pool's threads that may join besides the caller, and how many have.
    int helpers = 0;
    std::atomic<int> joined{0};
    // Set by whoever finishes the last tile; the caller sleeps on it once its spin is over.
    std::atomic<uint32_t> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error;

    // Takes tiles until none is left.
    void work() {
        tInsideBody = true;
        for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                body(i);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
                finished.store(1, std::memory_order_release);
                finished.notify_one();
            }
        }
        tInsideBody = false;
    }
};

void relax() {
    _mm_pause();
}

}  // namespace

struct ComputePool::Impl {
    std::mutex owner;  // held by the caller whose loop runs; setThreads takes it too
    std::vector<std::thread> workers;
    std::vector<pid_t> tids;
    mutable std::mutex tidsMutex;
    std::condition_variable tidsKnown;
    std::atomic<int> threads{1};
    std::atomic<int64_t> spinMicros{100};

    // A loop is published as `current` with its id in `currentId`; a worker that saw a new id counts itself in
    // `inJob` before it looks at `current`, and the caller takes the loop back (current = null) and waits for inJob to
    // reach zero before its Job, which lives on its stack, goes.
    std::atomic<Job*> current{nullptr};
    std::atomic<uint64_t> currentId{0};
    std::atomic<int> inJob{0};
    uint64_t lastId = 0;  // the owner's

    std::atomic<uint32_t> wake{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> stopping{false};

    void start(int n) {
        stopping = false;
        threads = std::max(1, n);
        for (int i = 1; i < threads; ++i) workers.emplace_back([this] { loop(); });
        // Every worker is known by its id before the pool is used: a priority request reaches all of them.
        std::unique_lock lock(tidsMutex);
        tidsKnown.wait(lock, [&] { return tids.size() + 1 == static_cast<size_t>(threads.load()); });
    }

    void stop() {
        stopping = true;
        wake.fetch_add(1);
        wake.notify_all();
        for (std::thread& t : workers) t.join();
        workers.clear();
        std::lock_guard lock(tidsMutex);
        tids.clear();
    }

    void loop() {
        omp_set_num_threads(1);
        {
            std::lock_guard lock(tidsMutex);
            tids.push_back(gettid());
        }
        tidsKnown.notify_all();
        uint64_t seen = 0;
        while (waitForWork(seen)) {
            const uint64_t id = currentId.load();
            inJob.fetch_add(1);
            if (Job* job = current.load(); job && job->id != seen) {
                seen = job->id;
                if (job->joined.fetch_add(1) < job->helpers) job->work();
            } else {
                seen = id;  // that loop was already taken back
            }
            inJob.fetch_sub(1);
        }
    }

    // Spins for a while, then sleeps, until a loop other than `seen` is published; false when stopping.
    bool waitForWork(uint64_t seen) {
        const auto until = Clock::now() + std::chrono::microseconds(spinMicros.load(std::memory_order_relaxed));
        for (int i = 0;; ++i) {
            if (stopping.load(std::memory_order_relaxed)) return false;
            if (currentId.load(std::memory_order_acquire) != seen) return true;
            relax();
            if ((i & 63) == 63 && Clock::now() >= until) break;
        }
        for (;;) {
            sleepers.fetch_add(1);
            const uint32_t w = wake.load();
            if (stopping.load() || currentId.load() != seen) {
                sleepers.fetch_sub(1);
                return !stopping.load();
            }
            wake.wait(w);
            sleepers.fetch_sub(1);
        }
    }

    void publish(Job& job) {
        job.id = ++lastId;
        current.store(&job);
        currentId.store(job.id);
        if (sleepers.load() > 0) {
            wake.fetch_add(1);
            wake.notify_all();
        }
    }

    // Waits for every tile, then takes the loop back from the workers. The last tiles usually end within microseconds:
    // spin that long. A worker the scheduler set aside can hold one for a whole time slice: then sleep until it is
    // done rather than spin against it, or yield (which on a busy computer hands the core to other work for a slice,
    // and the wake-up comes late).
    void finish(Job& job) {
        const auto until = Clock::now() + std::chrono::microseconds(spinMicros.load(std::memory_order_relaxed));
        for (int i = 0; job.done.load(std::memory_order_acquire) < job.count; ++i) {
            relax();
            if ((i & 63) == 63 && Clock::now() >= until) {
                job.finished.wait(0, std::memory_order_acquire);
                break;
            }
        }
        current.store(nullptr);
        while (inJob.load() != 0) relax();
    }
};

ComputePool& ComputePool::shared() {
    static ComputePool pool(defaultThreads());
    return pool;
}

int ComputePool::defaultThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hardware == 0 ? 1u : hardware, 1u, 8u));
}

ComputePool::ComputePool(int threads) : impl_(std::make_unique<Impl>()) {
    impl_->start(threads);
}

ComputePool::~ComputePool() {
    impl_->stop();
}

void ComputePool::setThreads(int threads) {
    std::lock_guard lock(impl_->owner);
    if (std::max(1, threads) == impl_->threads.load()) return;
    impl_->stop();
    impl_->start(threads);
}

int ComputePool::threads() const {
    return impl_->threads.load();
}

void ComputePool::setSpin(std::chrono::microseconds spin) {
    impl_->spinMicros = std::max<int64_t>(0, spin.count());
}

std::vector<pid_t> ComputePool::threadIds() const {
    std::lock_guard lock(impl_->tidsMutex);
    return impl_->tids;
}

void ComputePool::parallelFor(int64_t count, FunctionRef<void(int64_t)> body) {
    if (count <= 0) return;
    Impl& m = *impl_;
    std::unique_lock lock(m.owner, std::defer_lock);
    const int width = tThreadLimit > 0 ? std::min(tThreadLimit, m.threads.load()) : m.threads.load();
    const bool alone = count == 1 || tInsideBody || width == 1;
    // Another thread's loop holds the pool (a voice build beside the live conversion): wait for it, an op's worth of
    // time, and take the pool in turn, so both go on at full width rather than one of them on a single thread.
    if (!alone) lock.lock();
    SingleThreadedOpenMP serial;
    if (alone) {
        const bool wasInside = tInsideBody;
        tInsideBody = true;
        try {
            for (int64_t i = 0; i < count; ++i) body(i);
        } catch (...) {
            tInsideBody = wasInside;
            throw;
        }
        tInsideBody = wasInside;
        return;
    }
    Job job(body);
    job.count = count;
    job.helpers = width - 1;
    m.publish(job);
    job.work();
    m.finish(job);
    if (job.error) std::rethrow_exception(job.error);
}

ComputePool::ThreadLimit::ThreadLimit(int threads) : before_(tThreadLimit) {
    tThreadLimit = std::max(1, threads);
}

ComputePool::ThreadLimit::~ThreadLimit() {
    tThreadLimit = before_;
}

SingleThreadedOpenMP::SingleThreadedOpenMP() : before_(omp_get_max_threads()) {
    if (before_ != 1) omp_set_num_threads(1);
}

SingleThreadedOpenMP::~SingleThreadedOpenMP() {
    if (before_ != 1) omp_set_num_threads(before_);
}

}  // namespace vantorelle::cpu
