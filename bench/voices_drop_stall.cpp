// How long the window stops redrawing after recordings are dropped on the Voices screen's build card, on full-size
// generated weights: the longest gap between two frames of a window whose content animates without pause, from the
// drop until the build reports its first percent, and within half a second of the drop (the drop's own work, apart
// from other processes taking the processor while the build encodes). Frames come from Qt Quick's software renderer on
// the offscreen platform, so no display is needed; the main thread draws them, so anything that holds the main thread
// shows here.
//
//     build/bench/vantorelle_voices_drop [repetitions]

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/design/design_fonts.h"
#include "app/models/environment.h"
#include "app/qml_modules.h"
#include "engine/cpu_encoder.h"
#include "engine/passthrough_converter.h"
#include "screens/voices/voice_build_card.h"
#include "screens/voices/voices_view.h"
#include "tests/screens/file_drag.h"
#include "tests/support/encoder_archive.h"
#include "tests/support/speaker_archive.h"
#include "tests/support/temp_dir.h"
#include "tests/voices/media_fixtures.h"

namespace {

using namespace vantorelle;

void processFor(qint64 ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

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

// The object named `name` among the children of `root` and, for items, their visual children.
template <class T>
T* findNamed(QObject* root, const QString& name) {
    if (root->objectName() == name)
        if (T* found = qobject_cast<T*>(root)) return found;
    for (QObject* child : root->children())
        if (T* found = findNamed<T>(child, name)) return found;
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            if (T* found = findNamed<T>(child, name)) return found;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    testing::TempDir dir;
    const auto resources = dir / "resources";
    std::filesystem::create_directories(resources);
    std::printf("writing full-size generated weights...\n");
    const CpuEncoder::Config native = CpuEncoder::native();
    testing::encoderArchive({.frames = native.frames, .layers = native.layers, .ffn = 4096, .finalNorm = false})
        .write(resources / "encoder_weights");
    testing::speakerEncoderArchive().write(resources / "speaker_encoder");
    const auto recording = dir / "speech.wav";
    auto samples = testing::readPcm16(testing::speechData("goforward.raw"));
    const auto more = testing::readPcm16(testing::speechData("numbers.raw"));
    samples.insert(samples.end(), more.begin(), more.end());
    testing::writeFloatWav(recording, samples, 16000);
    testing::ScopedEnv resourcesEnv("VANTORELLE_RESOURCES", resources.string());
    testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());

    QApplication app(argc, argv);
    registerDesignFonts();
    linkQmlModules();
    EngineController engine([](EngineKind) { return std::make_unique<PassthroughConverter>(); });
    QQmlEngine qml;
    qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
    Environment::install(qml, &engine, nullptr);

    QQmlComponent component(&qml);
    component.setData(R"(
        import QtQuick
        import Vantorelle.Voices
        Window {
            width: 1000; height: 660; visible: true
            VoicesScreen { anchors.fill: parent }
            // Something that changes every frame, so the window redraws for as long as the main thread lets it.
            Rectangle {
                width: 20; height: 20; color: "black"
                RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }
            }
        })",
                      QUrl(QStringLiteral("qrc:/bench/window.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    std::vector<qint64> frames;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&] { frames.push_back(clock.nsecsElapsed()); });
    processFor(1000);

    auto* view = findNamed<VoicesView>(window->contentItem(), QStringLiteral("voicesView"));
    auto* card = findNamed<QQuickItem>(window->contentItem(), QStringLiteral("buildCard"));
    if (!view || !card) {
        std::fprintf(stderr, "the Voices screen did not load\n");
        return 1;
    }
    const QPointF at = card->mapToScene(QPointF(card->width() / 2, card->height() / 2));

    std::vector<double> stalls, atDrops;
    for (int i = 0; i < repetitions; ++i) {
        frames.clear();
        processFor(500);
        const qint64 before = clock.nsecsElapsed();
        const double usual = longestGap(frames, frames.empty() ? 0 : frames.front(), before).ms;

        const qint64 dropped = clock.nsecsElapsed();
        testing::FileDrag(window.get(), {QUrl::fromLocalFile(QString::fromStdString(recording.string()))}).dropAt(at);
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
