#pragma once

// The screenshot program's groundwork: each test sets the application into one state, grabs a window, checks a few
// pixels and writes <name>.png into screenshots/ in the build folder. Screens add their states as tests of their own:
//
//     TEST_F(ScreenshotTest, PracticeIdle) {
//         auto& app = startApp(State::loggedIn, /*installed=*/true);
//         app.contentView()->select(SidebarItem::practice);
//         const QImage image = shoot(*app.mainWindow(), "practice-idle");
//         EXPECT_EQ(pixel(image, 600, 300), DS::paper().rgb());
//     }

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <memory>

#include "app/design/design_tokens.h"
#include "tests/app/shell_support.h"

namespace vantorelle::testing {

class ScreenshotTest : public ::testing::Test {
protected:
    using State = AccountSession::State;

    // The application with a fake account session settled on `state` and, when `installed`, the virtual microphone
    // installed; its main window shown at the minimum size.
    VantorelleApp& startApp(State state, bool installed, EngineController::ConverterFactory factory = {}) {
        if (installed) folders_.markDriverInstalled();
        auto options = shellOptions(&account_, state);
        if (factory) options.converterFactory = std::move(factory);
        app_ = std::make_unique<VantorelleApp>(options);
        app_->buildScenes();
        EXPECT_TRUE(app_->mainWindow());
        if (app_->mainWindow()) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(app_->mainWindow()));
        }
        return *app_;
    }

    // Lets bindings, loaders and animations settle, grabs the window and writes the picture.
    QImage shoot(QQuickWindow& window, const char* name) {
        processFor(std::chrono::milliseconds(300));
        const QImage image = window.grabWindow().convertToFormat(QImage::Format_RGB32);
        const QString folder = QStringLiteral(VANTORELLE_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        EXPECT_TRUE(image.save(folder + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png")))
            << "cannot write " << name;
        return image;
    }

    static QRgb pixel(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xffffff; }
    // `color` at `opacity` over `ground`, as the renderer blends it, to within rounding.
    static QRgb over(const QColor& color, double opacity, const QColor& ground) {
        const auto mix = [&](int a, int b) { return qRound(a * opacity + b * (1 - opacity)); };
        return qRgb(mix(color.red(), ground.red()), mix(color.green(), ground.green()),
                    mix(color.blue(), ground.blue())) &
               0xffffff;
    }
    static bool close(QRgb a, QRgb b, int tolerance = 2) {
        return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
               std::abs(qBlue(a) - qBlue(b)) <= tolerance;
    }

    PrivateFolders folders_;
    FakeAccount* account_ = nullptr;
    std::unique_ptr<VantorelleApp> app_;
};

}  // namespace vantorelle::testing
