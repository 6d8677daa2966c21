// How long the window stops redrawing after recordings are dropped on the Voices screen's build card, on full-size
// generated weights: the longest gap between two frames of a window whose content animates without pause, from the
// drop until the build reports its first percent, and within half a second of the drop (the drop's own work, apart
// from other processes taking the processor while the build encodes). Frames come from Qt Quick's software renderer on
// the offscreen platform, so no display is needed; the main thread draws them, so anything that holds the main thread
// shows here.
//
//     build/bench/vantorelle_voices_drop [repetitions]

#include <QElapsedTimer>
#include <QQuickWindow>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/voices_screen_bench.h"
#include "screens/voices/voice_build_card.h"
#include "tests/screens/file_drag.h"
#include "tests/voices/media_fixtures.h"

namespace {

using namespace vantorelle;
using bench::processFor;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Gap {
    double ms = 0;       // its length
    double startMs = 0;  // when it began, from `from`
};

// The longest time between consecutive frames at or after `from` (the first counted from `from` itself).
Gap longestGap(const std::vector<qint64>& frames, qint64 from, qint64 to) {
    Gap longest;
    qint64 previous = from;
    const auto consider = [&](qint64 t) {
        const double ms = static_cast<double>(t - previous) / 1e6;
        if (ms > longest.ms) longest = {ms, static_cast<double>(previous - from) / 1e6};
        previous = t;
    };
    for (qint64 t : frames) {
        if (t < from) continue;
        if (t > to) break;
        consider(t);
    }
    consider(to);
    return longest;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    bench::VoicesScreenBench screen(argc, argv, R"(
        // Something that changes every frame, so the window redraws for as long as the main thread lets it.
        Rectangle {
            width: 20; height: 20; color: "black"
            RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }
        })");
    if (!screen.window) return 1;
    const auto recording = screen.dir / "speech.wav";
    auto samples = testing::readPcm16(testing::speechData("goforward.raw"));
    const auto more = testing::readPcm16(testing::speechData("numbers.raw"));
    samples.insert(samples.end(), more.begin(), more.end());
    testing::writeFloatWav(recording, samples, 16000);
    std::vector<qint64> frames;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(screen.window.get(), &QQuickWindow::frameSwapped, [&] { frames.push_back(clock.nsecsElapsed()); });
    if (!screen.loaded()) return 1;
    VoicesView* view = screen.view;
    const QPointF at = screen.cardCentre();

    std::vector<double> stalls, atDrops;
    for (int i = 0; i < repetitions; ++i) {
        frames.clear();
        processFor(500);
        const qint64 before = clock.nsecsElapsed();
        const double usual = longestGap(frames, frames.empty() ? 0 : frames.front(), before).ms;

        const qint64 dropped = clock.nsecsElapsed();
        testing::FileDrag(screen.window.get(), {QUrl::fromLocalFile(QString::fromStdString(recording.string()))})
            .dropAt(at);
        const VoiceBuildJob& job = view->card()->job();
        while (clock.nsecsElapsed() - dropped < 60'000'000'000LL) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            const auto& stage = job.stage();
            if ((stage.kind == VoiceBuildStage::Kind::working && stage.percent > 0) ||
                (stage.kind != VoiceBuildStage::Kind::working && clock.nsecsElapsed() - dropped > 1'000'000'000LL))
                break;
        }
        const qint64 reported = clock.nsecsElapsed();
        const Gap stall = longestGap(frames, dropped, reported);
        // The drop's own work: what the main thread does for it happens within the first half second.
        const Gap atDrop = longestGap(frames, dropped, std::min(reported, dropped + 500'000'000LL));
        stalls.push_back(stall.ms);
        atDrops.push_back(atDrop.ms);
        std::printf(
            "drop %d: longest frame gap %.1f ms, from %.0f ms after the drop (within 500 ms of it: %.1f ms); "
            "the first percent came %.0f ms after the drop; longest gap before the drop %.1f ms\n",
            i + 1, stall.ms, stall.startMs, atDrop.ms, static_cast<double>(reported - dropped) / 1e6, usual);
        view->card()->cancelBuild();
        QThreadPool::globalInstance()->waitForDone();
        processFor(200);
    }
    std::printf("median longest frame gap after a drop: %.1f ms, within 500 ms of it: %.1f ms, over %d drops\n",
                median(stalls), median(atDrops), repetitions);
    return 0;
}
