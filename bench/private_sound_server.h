#pragma once

// A private sound server for the audio benchmarks, as scripts/test starts one for the tests: a pipe source as the
// microphone and a null sink as the speaker, in a folder of its own, reached through PULSE_SERVER; stopped when the
// object goes. The desktop's sound server is never touched.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace vantorelle::bench {

class PrivateSoundServer {
public:
    explicit PrivateSoundServer(const std::filesystem::path& dir) {
        for (auto sub : {"home", "run", "config"}) std::filesystem::create_directories(dir / sub);
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        const auto run = (dir / "run").string();
        std::ofstream(dir / "server.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << run << "/native\n"
            << "load-module module-null-sink sink_name=test_speaker sink_properties=device.description=Speaker\n"
            << "load-module module-pipe-source source_name=test_microphone file=" << run
            << "/microphone.fifo format=s16le rate=16000 channels=1 source_properties=device.description=Microphone\n"
            << "set-default-sink test_speaker\nset-default-source test_microphone\n";
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        const std::string config = (dir / "server.pa").string();
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "-F",
                                         config,
                                         "--daemonize=no",
                                         "--system=false",
                                         "--use-pid-file=no",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit",
                                         "--log-target=file:" + (dir / "server.log").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        setenv("PULSE_SERVER", ("unix:" + run + "/native").c_str(), 1);
    }
    ~PrivateSoundServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace vantorelle::bench
