// The program's resident memory around voice builds: before a recording is dropped on the Voices screen's build card,
// at the peak of the build, and once the build has ended (done, failed or, with --cancel, cancelled at its first
// percent), for each of a few drops in a row, on full-size generated weights. The screen runs on the offscreen
// platform with Qt Quick's software renderer, so no display is needed.
//
//     build/bench/vantorelle_voice_build_memory RECORDING [tries] [--cancel]

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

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

namespace {

using namespace vantorelle;

void processFor(qint64 ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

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
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    const std::filesystem::path recording = std::filesystem::absolute(argv[1]);
    int tries = 3;
    bool cancel = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cancel") == 0)
            cancel = true;
        else
            tries = std::max(1, std::atoi(argv[i]));
    }

    testing::TempDir dir;
    const auto resources = dir / "resources";
    std::filesystem::create_directories(resources);
    std::printf("writing full-size generated weights...\n");
    const CpuEncoder::Config native = CpuEncoder::native();
    testing::encoderArchive({.frames = native.frames, .layers = native.layers, .ffn = 4096, .finalNorm = false})
        .write(resources / "encoder_weights");
    testing::speakerEncoderArchive().write(resources / "speaker_encoder");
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
        Window { width: 1000; height: 660; visible: true; VoicesScreen { anchors.fill: parent } })",
                      QUrl(QStringLiteral("qrc:/bench/window.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    processFor(1000);
    auto* view = findNamed<VoicesView>(window->contentItem(), QStringLiteral("voicesView"));
    auto* card = findNamed<QQuickItem>(window->contentItem(), QStringLiteral("buildCard"));
    if (!view || !card) {
        std::fprintf(stderr, "the Voices screen did not load\n");
        return 1;
    }
    const VoiceBuildJob& job = view->card()->job();

    const double first = statusMiB("VmRSS");
    std::printf("resident before the first drop: %.0f MiB\n", first);
    for (int i = 0; i < tries; ++i) {
        const double before = statusMiB("VmRSS");
        resetPeak();
        // Where the card is now: a finished build's remarks move it.
        const QPointF at = card->mapToScene(QPointF(card->width() / 2, card->height() / 2));
        QElapsedTimer clock;
        clock.start();
        testing::FileDrag(window.get(), {QUrl::fromLocalFile(QString::fromStdString(recording.string()))}).dropAt(at);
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
