#pragma once

// Stand-ins for the practice model's listeners, its background runner and its recorder, each under the test's
// control: a listener answers only when the test says so, the runner knows which of its jobs are done, and the
// recorder writes the take the test asks for and reports the levels the test sets.

#include <QCoreApplication>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sound_server/take_recorder.h"
#include "practice/practice_listener.h"

namespace vantorelle::testing {

// Every grading waits until the test answers it, oldest first.
class ScriptedListener : public PracticeListener {
public:
    explicit ScriptedListener(bool loaded = true) : loaded_(loaded) {}
    ~ScriptedListener() override { failAll(); }

    Grading::Result grade(const std::filesystem::path&, const QString& prompt) override {
        std::future<Outcome> answer;
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw std::runtime_error("test over");
            prompts_.push_back(prompt);
            waiting_.emplace_back();
            answer = waiting_.back().get_future();
        }
        changed_.notify_all();
        Outcome o = answer.get();
        if (o.error) std::rethrow_exception(o.error);
        return o.result;
    }
    void load() override {
        ++loads;
        loaded_ = true;
    }
    bool isLoaded() const override { return loaded_; }

    // The oldest waiting grading returns `result` (or throws `error`); waits for one to arrive first.
    void answer(const Grading::Result& result) { settleOldest({result, nullptr}); }
    void fail(std::exception_ptr error) { settleOldest({{}, std::move(error)}); }
    // Gradings still waiting for an answer.
    size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    std::vector<QString> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }
    // Ends every waiting grading, and every later one, with a failure, so no thread stays blocked after a test.
    void failAll() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& p : waiting_) p.set_value({{}, std::make_exception_ptr(std::runtime_error("test over"))});
        waiting_.clear();
    }

    void setLoaded(bool loaded) { loaded_ = loaded; }
    std::atomic<int> loads{0};

private:
    struct Outcome {
        Grading::Result result;
        std::exception_ptr error;
    };

    void settleOldest(Outcome o) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !waiting_.empty(); }))
            throw std::runtime_error("no grading came to be answered");
        waiting_.front().set_value(std::move(o));
        waiting_.pop_front();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::promise<Outcome>> waiting_;
    std::vector<QString> prompts_;
    bool closed_ = false;
    std::atomic<bool> loaded_;
};

// Runs each job on a thread of its own and counts those that have returned, so that a test can wait until every job
// not held up by a listener has handed its outcome to the main thread.
class BackgroundJobs {
public:
    ~BackgroundJobs() {
        for (std::thread& t : threads_) t.join();
    }

    std::function<void(std::function<void()>)> runner() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mutex_);
            ++started_;
            threads_.emplace_back([this, job = std::move(job)] {
                job();
                std::lock_guard done(mutex_);
                ++finished_;
            });
        };
    }

    // Waits until all jobs have returned but `held` (those waiting for a listener's answer), then runs what they
    // queued on the main thread.
    void settle(const std::function<size_t()>& held) {
        // Polled: a job that comes to wait in a listener tells nobody here.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex_);
                if (finished_ + held() == started_) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        QCoreApplication::processEvents();
    }

private:
    std::mutex mutex_;
    size_t started_ = 0;
    size_t finished_ = 0;
    std::vector<std::thread> threads_;
};

// What the fake recorders do: how many bytes each take holds, how many arms from now on fail, the level the meter
// reads.
struct RecorderScript {
    size_t takeBytes = 8000;
    int failures = 0;
    float level = TakeRecorder::kSilence;
    int made = 0;
    int live = 0;  // made and not yet stopped
};

// Writes `takeBytes` bytes to the take when it stops, as a recorder completes its file.
class ScriptedRecorder : public TakeRecorder {
public:
    ScriptedRecorder(std::filesystem::path file, RecorderScript& script) : file_(std::move(file)), script_(script) {
        ++script_.made;
        ++script_.live;
    }
    ~ScriptedRecorder() override { stop(); }

    void updateMeters() override { level_ = script_.level; }
    float averagePower(int) const override { return level_; }
    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        --script_.live;
        std::ofstream(file_, std::ios::binary) << std::string(script_.takeBytes, '\x01');
    }

    static std::function<std::unique_ptr<TakeRecorder>(const std::filesystem::path&)> factory(RecorderScript& s) {
        return [&s](const std::filesystem::path& file) -> std::unique_ptr<TakeRecorder> {
            if (s.failures > 0) {
                --s.failures;
                throw std::runtime_error("sound server: Connection refused");
            }
            return std::make_unique<ScriptedRecorder>(file, s);
        };
    }

private:
    std::filesystem::path file_;
    RecorderScript& script_;
    float level_ = kSilence;
    bool stopped_ = false;
};

}  // namespace vantorelle::testing
