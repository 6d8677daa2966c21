// The program's processor time while it converts, with the Live screen shown: the application object as the program
// makes it (the pass-through converter in place of the engines), its main window on a private X display (Xvfb)
// drawn by the renderer the program picks there (chooseQuickRenderer: Qt Quick's software renderer when OpenGL is a
// software rasterizer, as without a graphics card), a private sound server with the virtual microphone, a tone
// on the test microphone and a call app (parecord) listening, so the screen redraws at every captured block and both
// marks pulse. The tone comes from a child process and the call app and the X server are processes of their own:
// the figure is this process's user and system time alone.
//
//     build/bench/vantorelle_live_screen_cpu [--server pulseaudio|pipewire] [--seconds 20]
//     QSG_RHI_BACKEND=opengl build/bench/vantorelle_live_screen_cpu       # OpenGL whatever it is
//     build/bench/vantorelle_live_screen_cpu --no-window                  # the same without any window

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/design/design_fonts.h"
#include "app/qml_modules.h"
#include "app/quick_renderer.h"
#include "app/vantorelle_app.h"
#include "audio/driver_installation.h"
#include "engine/passthrough_converter.h"
#include "platform/sound_server/audio_devices.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vantorelle {
namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A process's user and system time so far, from /proc (for the X server).
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // After the name: state (0) ... utime (11), stime (12), in clock ticks.
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The processes this program started, ended (by their ids) however it leaves.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            if (*it <= 0) continue;
            kill(*it, SIGTERM);
            waitpid(*it, nullptr, 0);
        }
    }
};

// A private X display: Xvfb on a number it picks itself; its number, or empty.
std::string startDisplay(pid_t& pid, const std::filesystem::path& folder) {
    const std::filesystem::path number = folder / "display";
    const std::string command = "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>'" + number.string() +
                                "' >'" + (folder / "xvfb.log").string() + "' 2>&1";
    pid = spawn({"/bin/sh", "-c", command});
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(number);
        std::string text;
        if (std::getline(in, text) && !text.empty()) return ":" + text;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// The tone on the test microphone, from a process of its own that ends with this one.
pid_t startTone(const std::string& pipe, int seconds) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<float> tone(static_cast<size_t>(16000) * static_cast<size_t>(seconds + 60));
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    testing::MicrophoneFeed feed(std::move(tone), pipe);
    for (;;) pause();
}

const char* apiName(QSGRendererInterface::GraphicsApi api) {
    switch (api) {
        case QSGRendererInterface::Software:
            return "Qt Quick software renderer";
        case QSGRendererInterface::OpenGL:
            return "OpenGL";
        case QSGRendererInterface::Vulkan:
            return "Vulkan";
        default:
            return "other";
    }
}

}  // namespace
}  // namespace vantorelle

int main(int argc, char** argv) {
    using namespace vantorelle;
    std::string kind = "pulseaudio";
    int seconds = 20;
    bool window = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--server" && i + 1 < argc) {
            kind = argv[++i];
        } else if (arg == "--no-window") {
            window = false;
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            return std::fprintf(stderr, "usage: %s [--server pulseaudio|pipewire] [--seconds N] [--no-window]\n",
                                argv[0]),
                   2;
        }
    }
    if ((kind != "pulseaudio" && kind != "pipewire") || seconds < 1 || seconds > 3600)
        return std::fprintf(stderr, "--server takes pulseaudio or pipewire, --seconds 1 to 3600\n"), 2;

    testing::PrivateSoundServer server(kind);
    if (!server.started()) return std::fprintf(stderr, "the private %s did not start\n", kind.c_str()), 1;
    server.use();
    Children children;
    children.pids.push_back(startTone((server.runtimeDir() / "microphone.fifo").string(), seconds));

    // Settings, the installed virtual microphone and the user's files in private folders, never the user's.
    testing::TempDir home;
    for (const char* folder : {"config", "data", "display"}) std::filesystem::create_directories(home / folder);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    installDriver();
    finishDriverActions();

    pid_t xvfb = -1;
    const std::string display = startDisplay(xvfb, home / "display");
    children.pids.push_back(xvfb);
    if (display.empty()) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    QApplication app(argc, argv);
    {
        registerDesignFonts();
        linkQmlModules();
        // As the program does.
        chooseQuickRenderer();
        VantorelleApp::Options options;
        options.converterFactory = [](EngineKind) { return std::make_unique<PassthroughConverter>(); };
        options.useTray = false;
        VantorelleApp shell(options);
        // What draws the window.
        std::string renderer = "none (no window)";
        std::mutex rendererMutex;
        if (window) {
            shell.buildScenes();
            QQuickWindow* main = shell.mainWindow();
            renderer.clear();
            QObject::connect(
                main, &QQuickWindow::afterRendering, main,
                [&, main] {
                    std::lock_guard lock(rendererMutex);
                    if (!renderer.empty()) return;
                    renderer = apiName(main->rendererInterface()->graphicsApi());
                    if (QOpenGLContext* gl = QOpenGLContext::currentContext())
                        renderer += std::string(", ") +
                                    reinterpret_cast<const char*>(gl->functions()->glGetString(GL_RENDERER));
                },
                Qt::DirectConnection);
        }

        // Runs the main loop, asleep between its events, until `done` holds (looked at ten times a second) or
        // `limit` passes.
        const auto waitFor = [](const std::function<bool()>& done, std::chrono::seconds limit) {
            QEventLoop loop;
            QTimer check;
            QObject::connect(&check, &QTimer::timeout, &loop, [&] {
                if (done()) loop.quit();
            });
            check.start(100);
            QTimer::singleShot(limit, &loop, &QEventLoop::quit);
            if (!done()) loop.exec();
            return done();
        };
        EngineController& engine = shell.engine();
        if (!waitFor([&] { return engine.driverLoaded(); }, std::chrono::seconds(10)))
            return std::fprintf(stderr, "the virtual microphone did not load\n"), 1;
        engine.start();
        if (!waitFor([&] { return engine.state() == EngineState::live; }, std::chrono::seconds(10)))
            return std::fprintf(stderr, "the engine did not go live: %s\n",
                                engine.lastError().value_or(QString()).toStdString().c_str()),
                   1;
        std::string source;
        for (const auto& d : AudioDevices::shared().devices().value_or(std::vector<AudioDevice>{}))
            if (d.uid == kDriverDeviceUID) source = d.sourceName;
        children.pids.push_back(
            spawn({"parecord", "--raw", "-d", source, "--property=application.name=Call App", "/dev/null"}));
        if (!waitFor([&] { return !engine.listeners().isEmpty(); }, std::chrono::seconds(10)))
            return std::fprintf(stderr, "the call app was not listed\n"), 1;
        // Settle: the first redraws build the scene and the glyph caches.
        waitFor([] { return false; }, std::chrono::seconds(3));

        const std::string loadBefore = loadAverage();
        const double startCpu = cpuSeconds();
        const double startX = cpuSecondsOf(xvfb);
        const auto startWall = Clock::now();
        waitFor([] { return false; }, std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - startWall).count();
        const double used = cpuSeconds() - startCpu;
        const double usedX = cpuSecondsOf(xvfb) - startX;
        const bool stillLive = engine.state() == EngineState::live;

        std::printf("sound server: private %s; display: Xvfb %s, Qt platform %s\n", kind.c_str(), display.c_str(),
                    QGuiApplication::platformName().toStdString().c_str());
        {
            std::lock_guard lock(rendererMutex);
            std::printf("renderer: %s\n", renderer.c_str());
        }
        std::printf("processors: %ld; load average before: %s, after: %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                    loadBefore.c_str(), loadAverage().c_str());
        std::printf("live for %.1f s with %s and a call app listening%s\n", wall,
                    window ? "the Live screen shown" : "no window",
                    stillLive ? "" : " (the engine stopped on the way!)");
        std::printf("program's processor time: %.2f s, %.1f %% of one core (goal: at most 10 %%)\n", used,
                    100.0 * used / wall);
        std::printf("the X server's, drawing it: %.1f %% of one core\n", 100.0 * usedX / wall);
        engine.stop();
        return stillLive ? 0 : 1;
    }
}
