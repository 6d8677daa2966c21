#pragma once

// The Voices screen in a window of its own, as the benchmarks of a drop on its build card need it: full-size generated
// encoder weights in a temporary folder as the program's resources, private data and configuration folders, and the
// screen on the offscreen platform with Qt Quick's software renderer, so no display is needed.
//
//     VoicesScreenBench screen(argc, argv, "Rectangle { ... }");  // QML beside the screen in the window, or ""
//     if (!screen.loaded()) return 1;                               // the reason is on stderr
//     testing::FileDrag(screen.window.get(), {url}).dropAt(screen.cardCentre());

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/design/design_fonts.h"
#include "app/models/environment.h"
#include "app/qml_modules.h"
#include "engine/cpu_encoder.h"
#include "engine/passthrough_converter.h"
#include "screens/voices/voices_view.h"
#include "tests/support/encoder_archive.h"
#include "tests/support/speaker_archive.h"
#include "tests/support/temp_dir.h"

namespace vantorelle::bench {

inline void processFor(qint64 ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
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

class VoicesScreenBench {
public:
    VoicesScreenBench(int& argc, char** argv, const char* besideTheScreen)
        : resources_(writeResources(dir.path())),
          resourcesEnv_("VANTORELLE_RESOURCES", resources_.string()),
          data_("XDG_DATA_HOME", (dir / "data").string()),
          config_("XDG_CONFIG_HOME", (dir / "config").string()),
          app_(offscreen(argc), argv),
          engine_([](EngineKind) { return std::make_unique<PassthroughConverter>(); }) {
        registerDesignFonts();
        linkQmlModules();
        qml_.addImportPath(QStringLiteral("qrc:/qt/qml"));
        Environment::install(qml_, &engine_, nullptr);
        QQmlComponent component(&qml_);
        component.setData(QByteArray(R"(
            import QtQuick
            import Vantorelle.Voices
            Window {
                width: 1000; height: 660; visible: true
                VoicesScreen { anchors.fill: parent }
                )") + besideTheScreen +
                              "\n}",
                          QUrl(QStringLiteral("qrc:/bench/window.qml")));
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        if (!window) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            return;
        }
    }

    // Lets the screen settle, then finds its view and build card; false, with the reason on stderr, when it did not
    // load. Connect to the window's frames before this, to count them from the start.
    bool loaded() {
        if (!window) return false;
        processFor(1000);
        view = findNamed<VoicesView>(window->contentItem(), QStringLiteral("voicesView"));
        card = findNamed<QQuickItem>(window->contentItem(), QStringLiteral("buildCard"));
        if (view && card) return true;
        std::fprintf(stderr, "the Voices screen did not load\n");
        return false;
    }

    // Where the build card is now (a finished build's remarks move it), for a drop.
    QPointF cardCentre() const { return card->mapToScene(QPointF(card->width() / 2, card->height() / 2)); }

    testing::TempDir dir;

private:
    // Before the application object: the platform is chosen when it is made.
    static int& offscreen(int& argc) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        return argc;
    }
    static std::filesystem::path writeResources(const std::filesystem::path& dir) {
        const auto resources = dir / "resources";
        std::filesystem::create_directories(resources);
        std::printf("writing full-size generated weights...\n");
        const CpuEncoder::Config native = CpuEncoder::native();
        testing::encoderArchive({.frames = native.frames, .layers = native.layers, .ffn = 4096, .finalNorm = false})
            .write(resources / "encoder_weights");
        testing::speakerEncoderArchive().write(resources / "speaker_encoder");
        return resources;
    }

    std::filesystem::path resources_;
    testing::ScopedEnv resourcesEnv_, data_, config_;
    QApplication app_;
    EngineController engine_;
    QQmlEngine qml_;

public:
    std::unique_ptr<QQuickWindow> window;
    VoicesView* view = nullptr;
    QQuickItem* card = nullptr;
};

}  // namespace vantorelle::bench
