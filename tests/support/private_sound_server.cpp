#include "tests/support/private_sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <vector>

extern char** environ;

namespace vantorelle::testing {

namespace {

const char kScript[] = VANTORELLE_SOURCE_DIR "/scripts/sound-server";

}  // namespace

PrivateSoundServer::PrivateSoundServer(std::string kind) : kind_(std::move(kind)) {
    watch();
    start();
}

PrivateSoundServer::~PrivateSoundServer() {
    stop();
    if (watcher_ >= 0) ::close(watcher_);
    if (watcherPid_ > 0) waitpid(watcherPid_, nullptr, 0);
}

// The server's processes are not this process's children and would outlive a test that crashed before its
// destructors ran. A watcher waits for the end of a pipe that only this process holds, and then stops the server.
void PrivateSoundServer::watch() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"/bin/sh", "-c", "read -r _; exec \"$0\" stop \"$1\" >/dev/null 2>&1", kScript,
                                     dir_.path().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    if (posix_spawn(&watcherPid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) watcherPid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (watcherPid_ > 0)
        watcher_ = ends[1];
    else
        ::close(ends[1]);
}

bool PrivateSoundServer::script(const std::string& command) {
    std::vector<std::string> args = {kScript, command};
    if (command == "start") args.push_back(kind_);
    args.push_back(dir_.path().string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its output (the address, or why the server did not start) goes to a file, never into the caller's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "script.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PrivateSoundServer::start() {
    address_.clear();
    if (!script("start")) {
        // Why it did not start is in the script's log, which goes with the folder: the failed test shows it.
        std::ifstream log(dir_ / "script.log");
        std::cerr << "--- the private " << kind_ << " did not start:\n";
        // An empty buffer written to a stream fails it, and std::cerr would say nothing more.
        if (log.peek() != std::ifstream::traits_type::eof()) std::cerr << log.rdbuf();
        std::cerr << std::flush;
        return false;
    }
    std::ifstream in(dir_ / "address");
    std::getline(in, address_);
    return started();
}

void PrivateSoundServer::stop() {
    script("stop");
}

void PrivateSoundServer::use() const {
    setenv("PULSE_SERVER", address_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
}

bool PrivateSoundServer::kill(int signal) {
    std::ifstream in(dir_ / "pids");
    std::string name;
    pid_t pid = 0;
    while (in >> name >> pid)
        if (name == kind_) return ::kill(pid, signal) == 0;
    return false;
}

}  // namespace vantorelle::testing
