#pragma once

// A private sound server of one kind for one process, started by scripts/sound-server in a temporary folder: for
// measurements, and for tests that take the server away under a running program. It is stopped, by process id, when
// the object goes.
//
//     PrivateSoundServer server("pipewire");
//     if (!server.started()) ...;
//     server.use();                  // PULSE_SERVER and XDG_RUNTIME_DIR of this process point at it
//     server.kill(SIGKILL);          // the server dies as in a crash
//     server.start();                // and comes back at the same address

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vantorelle::testing {

class PrivateSoundServer {
public:
    // "pulseaudio" or "pipewire".
    explicit PrivateSoundServer(std::string kind);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool started() const { return !address_.empty(); }
    const std::string& kind() const { return kind_; }
    // What PULSE_SERVER takes; empty when the server did not start.
    const std::string& address() const { return address_; }
    // The folder that holds the test microphone's pipe, microphone.fifo.
    std::filesystem::path runtimeDir() const { return dir_ / "run"; }
    // The server's own XDG_CONFIG_HOME: PipeWire reads its configuration's drop-ins there at every start.
    std::filesystem::path configHome() const { return dir_ / "config"; }
    void use() const;

    // Starts the server (again, after stop() or kill(), at the same address); gives whether it answers.
    bool start();
    // Stops every process of the server.
    void stop();
    // Sends `signal` to the server's own process (pulseaudio, or pipewire; PipeWire's pulse server goes with it).
    bool kill(int signal);

private:
    bool script(const std::string& command);
    void watch();

    std::string kind_;
    TempDir dir_;
    std::string address_;
    int watcher_ = -1;
    pid_t watcherPid_ = -1;
};

}  // namespace vantorelle::testing
