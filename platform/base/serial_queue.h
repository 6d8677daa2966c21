#pragma once

// One worker thread that runs the jobs handed to it one at a time, in the order they came: the serial queue that
// keeps the conversion, an upload flush or a plug-in action from ever running twice at once. It also runs delayed
// jobs and repeating timers (the camera's 30 Hz frame timer and pump) on the same thread, between the other jobs.
//
//     SerialQueue queue("conversion");
//     queue.async([chunk] { convert(chunk); });   // returns at once
//     queue.sync([] {});                          // waits until everything queued before it has run
//     SerialQueue::Timer timer = queue.repeat(std::chrono::milliseconds(33), [] { tick(); });  // first tick now
//     timer.cancel();                             // or let the handle go
//
// Qt-free: the camera extension runs on it too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace vantorelle {

class SerialQueue {
public:
    // Timers and delays are measured on the monotonic clock: setting the wall clock never holds or rushes them.
    using Clock = std::chrono::steady_clock;

    // The handle of a repeating timer. Letting it go cancels the timer, so a handle stored in a member stops its
    // ticks when the owner goes. After cancel() returns no further tick starts; a tick the queue has already begun
    // runs to its end (from inside a tick, cancel() stops the ones after it).
    class Timer {
    public:
        Timer() = default;
        Timer(Timer&& other) noexcept = default;
        Timer& operator=(Timer&& other) noexcept;
        ~Timer() { cancel(); }
        void cancel() noexcept;
        bool active() const noexcept { return cancelled_ && !cancelled_->load(); }

    private:
        friend class SerialQueue;
        explicit Timer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
        std::shared_ptr<std::atomic<bool>> cancelled_;
    };

    explicit SerialQueue(std::string label = {});
    // Runs what is still queued, then ends the thread: nothing handed over with async() is lost. Delayed jobs whose
    // time has not come, and timers, are dropped. When the last owner lets go from inside one of the queue's own jobs
    // (a tick holding its object alive), it cannot wait for itself: the thread finishes the queue on its own.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // A job that throws is abandoned there; the queue goes on with the next one.
    void async(std::function<void()> job);
    // Runs `job` on the queue after everything queued before it, and waits for it. Called from a job of this same
    // queue, it runs at once instead of waiting for itself forever.
    void sync(const std::function<void()>& job);
    // Runs `job` on the queue once `delay` has passed (or a little later, when other jobs are running then).
    void asyncAfter(Clock::duration delay, std::function<void()> job);
    // Runs `tick` now and then every `period` (a period of zero or less runs it once). Ticks keep to the grid set by
    // the first one: a tick that comes late does not shift the later ones, and ticks missed while the queue was busy
    // are skipped, never run in a burst to catch up.
    [[nodiscard]] Timer repeat(Clock::duration period, std::function<void()> tick);

    // Jobs handed over that have not begun yet: lets a test know that a job it cannot see is waiting its turn.
    size_t waitingJobs() const;

    const std::string& label() const { return label_; }
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Scheduled {
        Clock::time_point due;
        uint64_t order = 0;  // keeps jobs due at the same time in the order they were scheduled
        Clock::duration period{};
        std::shared_ptr<std::function<void()>> job{};
        std::shared_ptr<std::atomic<bool>> cancelled{};  // none for a one-off delayed job
    };
    struct Later {
        bool operator()(const Scheduled& a, const Scheduled& b) const {
            return a.due != b.due ? a.due > b.due : a.order > b.order;
        }
    };

    // What the worker thread uses lives apart from the queue object, so the thread may outlive it (see above).
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        std::priority_queue<Scheduled, std::vector<Scheduled>, Later> scheduled;
        uint64_t nextOrder = 0;
        bool stopping = false;
    };

    void schedule(Scheduled entry);
    static void loop(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace vantorelle
