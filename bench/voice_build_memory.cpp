// The program's resident memory around voice builds: before a recording is dropped on the Voices screen's build card,
// at the peak of the build, and once the build has ended (done, failed or, with --cancel, cancelled at its first
// percent), for each of a few drops in a row, on full-size generated weights. The screen runs on the offscreen
// platform with Qt Quick's software renderer, so no display is needed.
//
//     build/bench/vantorelle_voice_build_memory RECORDING [tries] [--cancel]

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/voices_screen_bench.h"
#include "screens/voices/voice_build_card.h"
#include "tests/screens/file_drag.h"

namespace {

using namespace vantorelle;
using bench::processFor;

// A line of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double statusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(std::string(key) + ":", 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
    return 0;
}

// Starts the peak over again from what is resident now.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

QString describe(const VoiceBuildStage& stage) {
    switch (stage.kind) {
        case VoiceBuildStage::Kind::idle:
            return QStringLiteral("idle");
        case VoiceBuildStage::Kind::working:
            return QStringLiteral("working %1 %").arg(stage.percent);
        case VoiceBuildStage::Kind::failed:
            return QStringLiteral("failed: ") + stage.message;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RECORDING [tries] [--cancel]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path recording = std::filesystem::absolute(argv[1]);
    int tries = 3;
    bool cancel = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cancel") == 0)
            cancel = true;
        else
            tries = std::max(1, std::atoi(argv[i]));
    }

    bench::VoicesScreenBench screen(argc, argv, "");
    if (!screen.loaded()) return 1;
    VoicesView* view = screen.view;
    const VoiceBuildJob& job = view->card()->job();

    const double first = statusMiB("VmRSS");
    std::printf("resident before the first drop: %.0f MiB\n", first);
    for (int i = 0; i < tries; ++i) {
        const double before = statusMiB("VmRSS");
        resetPeak();
        const QPointF at = screen.cardCentre();
        QElapsedTimer clock;
        clock.start();
        testing::FileDrag(screen.window.get(), {QUrl::fromLocalFile(QString::fromStdString(recording.string()))})
            .dropAt(at);
        // The drop reaches the card through the event loop.
        while (job.stage().kind != VoiceBuildStage::Kind::working && clock.elapsed() < 5'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (job.stage().kind != VoiceBuildStage::Kind::working) {
            std::fprintf(stderr, "try %d: the drop started no build\n", i + 1);
            return 1;
        }
        bool cancelled = false;
        while (job.stage().kind == VoiceBuildStage::Kind::working && clock.elapsed() < 1'200'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (cancel && !cancelled && job.stage().percent > 0) {
                view->card()->cancelBuild();
                cancelled = true;
            }
        }
        const QString ending = cancelled     ? QStringLiteral("cancelled")
                               : job.built() ? QStringLiteral("built")
                                             : describe(job.stage());
        QThreadPool::globalInstance()->waitForDone();
        processFor(500);
        std::printf(
            "try %d (%s, %.1f s): resident %.0f MiB before, peak %.0f MiB, %.0f MiB after (%+.0f MiB on the "
            "first drop's %.0f)\n",
            i + 1, qPrintable(ending), static_cast<double>(clock.elapsed()) / 1000.0, before, statusMiB("VmHWM"),
            statusMiB("VmRSS"), statusMiB("VmRSS") - first, first);
    }
    return 0;
}
