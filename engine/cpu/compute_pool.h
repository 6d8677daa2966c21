#pragma once

// The engine's compute threads: one process-wide set over which every model op spreads its tiles.
//
//     cpu::ComputePool& pool = cpu::ComputePool::shared();
//     pool.parallelFor(tiles, [&](int64_t tile) { runTile(tile); });   // the caller takes part, returns when done
//
// The program, not OpenMP's environment, chooses how many threads take part and how an idle one waits: it spins for a
// short while, so the next op of the same call starts at once, then sleeps, so a quiet engine costs nothing and a busy
// computer gets its cores back. Work goes out in small tiles that threads take one at a time, so a thread the scheduler
// has set aside delays only the tile it holds, not a whole static share. Bodies run oneDNN kernels made for one
// thread; OpenMP is kept to one thread on every thread that runs them, so no second team competes for the cores.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorelle::cpu {

// A callable passed down for the length of one call, without copying or allocating: it refers to the caller's
// object, which must outlive the call.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FunctionRef>)
        FunctionRef(F&& f)  // NOLINT: converting, like a function pointer
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(args...); }) {}
    R operator()(Args... args) const { return call_(object_, args...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

class ComputePool {
public:
    // The process's pool, with the thread count defaultThreads() gives; made on first use.
    static ComputePool& shared();

    explicit ComputePool(int threads);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // Threads taking part in a loop, the caller included (1: everything runs on the caller). Waits for a running loop.
    void setThreads(int threads);
    int threads() const;
    // How long an idle thread spins before it sleeps.
    void setSpin(std::chrono::microseconds spin);

    // Runs body(i) for every i in [0, count) and returns when all have returned; the first exception a body throws is
    // rethrown here once the others finished. Called from inside a body it runs on the calling thread alone; loops of
    // two threads take turns (each op is milliseconds), so two users of the engine share its threads op by op.
    void parallelFor(int64_t count, FunctionRef<void(int64_t)> body);

    // Loops started on the calling thread while it lives take at most `threads` threads, the caller included: a
    // background user of the engine (the Whisper listener) keeps to fewer cores. The pool is still taken in turns, op
    // by op: another user's loop waits for the narrower op to end, it does not run beside it on the threads left.
    class ThreadLimit {
    public:
        explicit ThreadLimit(int threads);
        ~ThreadLimit();
        ThreadLimit(const ThreadLimit&) = delete;
        ThreadLimit& operator=(const ThreadLimit&) = delete;

    private:
        int before_;
    };

    // The kernel's ids of the pool's own threads (the callers' are not among them), for priority requests.
    std::vector<pid_t> threadIds() const;

    // One thread per core, at most 8. On the 8-core development machine fewer threads were no better on a busy
    // computer either (beside stress-ng, 6 threads converted as fast as 8 and 4 a fifth slower); past 8, a converter's
    // tiles get too short to keep more threads busy.
    static int defaultThreads();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Keeps OpenMP to one thread on the calling thread for its lifetime (and restores the earlier count): oneDNN kernels
// made or run under it use no OpenMP team of their own.
class SingleThreadedOpenMP {
public:
    SingleThreadedOpenMP();
    ~SingleThreadedOpenMP();
    SingleThreadedOpenMP(const SingleThreadedOpenMP&) = delete;
    SingleThreadedOpenMP& operator=(const SingleThreadedOpenMP&) = delete;

private:
    int before_;
};

}  // namespace vantorelle::cpu
