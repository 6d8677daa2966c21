/*
 * Runs jobs one at a time on a thread of its own. Immediate and timed work goes into a shared
 * state under its mutex, and each addition wakes the thread, whose loop takes one entry and runs
 * it with the mutex released, so a job may queue more work. Immediate jobs go first, even before
 * timed ones already overdue. Destruction lets the immediate jobs still waiting run, then ends the
 * loop.
 */
#include "platform/base/serial_queue.h"

#include <future>

namespace vantorelle {

SerialQueue::Timer& SerialQueue::Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        // The timer held so far is cancelled first; otherwise its ticks would go on with no handle
        // left to stop them.
        cancel();
        cancelled_ = std::move(other.cancelled_);
    }
    return *this;
}

void SerialQueue::Timer::cancel() noexcept {
    // Only sets a flag that the loop reads when the entry comes due, so a tick already running is
    // not waited for.
    if (cancelled_) cancelled_->store(true);
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([state = state_] { loop(state); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // A thread cannot join itself, so a queue destroyed by its own job detaches; the loop carries
    // on with its own share of the state.
    if (isCurrent())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
}

void SerialQueue::async(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& job) {
    // Queued from the queue's own thread, the job would wait behind the very job that is waiting
    // for it.
    if (isCurrent()) {
        job();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        try {
            job();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();  // a job's exception reaches the caller who waited for it
}

size_t SerialQueue::waitingJobs() const {
    std::lock_guard lock(state_->mutex);
    return state_->jobs.size();
}

void SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> job) {
    schedule({.due = Clock::now() + delay, .job = std::make_shared<std::function<void()>>(std::move(job))});
}

SerialQueue::Timer SerialQueue::repeat(Clock::duration period, std::function<void()> tick) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The first tick is due at once, not after one period.
    schedule({.due = Clock::now(),
              .period = period,
              .job = std::make_shared<std::function<void()>>(std::move(tick)),
              .cancelled = cancelled});
    return Timer(std::move(cancelled));
}

void SerialQueue::schedule(Scheduled entry) {
    {
        std::lock_guard lock(state_->mutex);
        entry.order = state_->nextOrder++;
        state_->scheduled.push(std::move(entry));
    }
    state_->wake.notify_one();
}

void SerialQueue::loop(const std::shared_ptr<State>& state) {
    auto& s = *state;
    for (;;) {
        std::function<void()> job;
        std::shared_ptr<std::function<void()>> timed;
        {
            std::unique_lock lock(s.mutex);
            for (;;) {
                if (!s.jobs.empty()) {
                    job = std::move(s.jobs.front());
                    s.jobs.pop_front();
                    break;
                }
                if (s.stopping) return;  // nothing left to run; what is scheduled for later is dropped
                if (s.scheduled.empty()) {
                    s.wake.wait(lock);
                    continue;
                }
                const Clock::time_point now = Clock::now();
                if (s.scheduled.top().due > now) {
                    s.wake.wait_until(lock, s.scheduled.top().due);
                    continue;
                }
                Scheduled entry = s.scheduled.top();
                s.scheduled.pop();
                // A cancelled repeat ends here, since its next tick is never pushed.
                if (entry.cancelled && entry.cancelled->load()) continue;
                if (entry.period > Clock::duration::zero()) {
                    // The next tick stays on the grid; those whose time passed while the queue was busy are skipped.
                    Scheduled next = entry;
                    next.due += entry.period;
                    // With period 10, a tick due at 0 and taken at 35 moves to 10, then by (25 /
                    // 10 + 1) * 10 = 30 to 40.
                    if (next.due <= now) next.due += ((now - next.due) / entry.period + 1) * entry.period;
                    next.order = s.nextOrder++;
                    s.scheduled.push(std::move(next));
                }
                timed = std::move(entry.job);
                break;
            }
        }
        try {
            if (timed)
                (*timed)();
            else
                job();
        } catch (...) {
            // Nobody waits for an async job's outcome; one failed job must not end the queue.
        }
    }
}

}  // namespace vantorelle
