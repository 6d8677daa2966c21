// Measures the camera extension's processor time per second of wall time while one application feeds it 30 frames
// a second and one call app watches: the extension, `vantorelle-camera-view feed` and `vantorelle-camera-view watch`
// run as their own processes on a private camera bus in a temporary folder, and the extension's user and system
// time is read from /proc before and after the measured span. It also times the BGRA to YUYV conversion that every
// frame costs on top when a v4l2loopback device is in use (there is none here).
//
//     build/bench/vantorelle_camera_cpu [seconds]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_extension/loopback_camera.h"
#include "platform/camera/camera_bus_client.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// User plus system time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (!(seconds > 0)) return 2;
    vantorelle::testing::TempDir dir;
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    std::filesystem::create_directories(dir / "run");

    double load[3] = {};
    getloadavg(load, 3);
    const pid_t extension = spawn({VANTORELLE_CAMERA_EXTENSION});
    for (int i = 0; i < 500 && !vantorelle::camera::CameraBusClient().identity(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string span = std::to_string(seconds + 4);
    const pid_t watch = spawn({VANTORELLE_CAMERA_VIEW, "watch", "--seconds", span});
    const pid_t feed = spawn({VANTORELLE_CAMERA_VIEW, "feed", "--seconds", span});
    std::this_thread::sleep_for(std::chrono::seconds(2));  // both running and the buffers warm

    const auto start = std::chrono::steady_clock::now();
    const double before = cpuSeconds(extension);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = cpuSeconds(extension) - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    stop(feed);
    stop(watch);
    stop(extension);
    std::printf("load average at start: %.2f %.2f %.2f; %u processors\n", load[0], load[1], load[2],
                std::thread::hardware_concurrency());
    std::printf("extension_cpu_seconds_per_second=%.4f over %.1f s (goal < 0.1)\n", used / wall, wall);

    using namespace vantorelle::camera;
    std::vector<uint8_t> bgra(kFrameBytes, 0x5a), yuyv(size_t(kFrameWidth) * 2 * kFrameHeight);
    constexpr int kFrames = 60;
    const auto convertStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i)
        convertBGRAToYUYV(bgra.data(), kFrameBytesPerRow, kFrameWidth, kFrameHeight, yuyv.data(), kFrameWidth * 2);
    const double perFrame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - convertStart).count() / kFrames;
    std::printf("yuyv_conversion_ms_per_frame=%.2f (%.3f s per second at 30 frames)\n", perFrame * 1e3, perFrame * 30);
    return 0;
}
