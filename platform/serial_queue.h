#pragma once

// One worker thread that runs the jobs handed to it one at a time, in the order they came: the serial queue that
// keeps the conversion, an upload flush or a plug-in action from ever running twice at once.
//
//     SerialQueue queue("conversion");
//     queue.async([chunk] { convert(chunk); });   // returns at once
//     queue.sync([] {});                          // waits until everything queued before it has run

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vantorelle {

class SerialQueue {
public:
    explicit SerialQueue(std::string label = {});
    // Runs what is still queued, then ends the thread: nothing handed over is lost.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // A job that throws is abandoned there; the queue goes on with the next one.
    void async(std::function<void()> job);
    // Runs `job` on the queue after everything queued before it, and waits for it. Called from a job of this same
    // queue, it runs at once instead of waiting for itself forever.
    void sync(const std::function<void()>& job);

    // Jobs handed over that have not begun yet: lets a test know that a job it cannot see is waiting its turn.
    size_t waitingJobs() const;

    const std::string& label() const { return label_; }
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop();

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace vantorelle
