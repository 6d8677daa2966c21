#pragma once

// Helpers for tests that talk to the private sound server that scripts/test starts (PULSE_SERVER points at it).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_devices.h"

extern char** environ;

namespace vantorelle::testing {

#define SKIP_WITHOUT_SOUND_SERVER()                                                                         \
    do {                                                                                                    \
        if (!::vantorelle::AudioDevices::shared().reachable())                                              \
            GTEST_SKIP() << "no sound server is reachable (scripts/test starts one and sets PULSE_SERVER)"; \
    } while (0)

// Polls `done` until it holds or `limit` passes, the way the program's once-a-second poll learns of changes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Runs pactl with these arguments against the test server and waits for it; true when it succeeded.
inline bool pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "pactl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A call app: parecord recording from one source under a chosen application name, stopped when the test ends.
class Recorder {
public:
    Recorder(const std::string& source, const std::string& applicationName) {
        std::vector<std::string> args = {
            "parecord", "--raw", "-d", source, "--property=application.name=" + applicationName, "/dev/null"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "parecord", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Recorder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    pid_t pid() const { return pid_; }

    // Whether the server shows this recorder's running stream.
    bool recording() const {
        for (const auto& p : AudioDevices::shared().inputProcesses().value_or(std::vector<InputProcess>{}))
            if (p.pid == pid_ && !p.devices.empty()) return true;
        return false;
    }

private:
    pid_t pid_ = -1;
};

// A module loaded for one test and unloaded after it.
class ScopedModule {
public:
    ScopedModule(const std::string& name, const std::string& argument)
        : index_(AudioDevices::shared().loadModule(name, argument)) {}
    ~ScopedModule() {
        if (index_) AudioDevices::shared().unloadModule(*index_);
    }
    ScopedModule(const ScopedModule&) = delete;
    ScopedModule& operator=(const ScopedModule&) = delete;
    bool loaded() const { return index_.has_value(); }

private:
    std::optional<std::uint32_t> index_;
};

}  // namespace vantorelle::testing
