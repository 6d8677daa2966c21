// The screenshot program: the main window at its minimum size in each state of its root and each section, and the
// menu-bar widget in the states it can reach without a sound server; pictures in screenshots/ of the build folder.

#include <gtest/gtest.h>

#include <future>

#include "app/menu_widget.h"
#include "app/sidebar_item.h"
#include "tests/app/screenshot_support.h"

namespace vantorelle {
namespace {

using testing::findNamed;
using testing::processUntil;

#define EXPECT_PIXEL_NEAR(image, x, y, expected)                                                           \
    EXPECT_TRUE(close(pixel(image, x, y), expected)) << "pixel (" << x << ", " << y << ") is " << std::hex \
                                                     << pixel(image, x, y) << " instead of about " << (expected)

class WindowScreenshot : public testing::ScreenshotTest {
protected:
    // The main layout's own marks: the sidebar's shade at its left, the hairline at x = 200, paper right of it (and
    // in the screens' right margin).
    void expectMainLayout(const QImage& image) {
        ASSERT_EQ(image.size(), QSize(1000, 660));
        const QRgb shade = over(DS::paperShade(), 0.6, DS::paper());
        EXPECT_PIXEL_NEAR(image, 100, 400, shade);
        EXPECT_PIXEL_NEAR(image, 199, 600, shade);
        EXPECT_PIXEL_NEAR(image, 200, 330, over(DS::ink(), 0.16, DS::paper()));
        EXPECT_PIXEL_NEAR(image, 201, 330, DS::paper().rgb() & 0xffffff);
        EXPECT_PIXEL_NEAR(image, 970, 330, DS::paper().rgb() & 0xffffff);
    }
};

TEST_F(WindowScreenshot, Unknown) {
    auto& app = startApp(State::unknown, false);
    const QImage image = shoot(*app.mainWindow(), "window-unknown");
    // Paper and nothing else: no sidebar, no divider.
    for (const QPoint at : {QPoint(5, 5), QPoint(100, 400), QPoint(200, 330), QPoint(600, 330), QPoint(995, 655)})
        EXPECT_PIXEL_NEAR(image, at.x(), at.y(), DS::paper().rgb() & 0xffffff);
}

TEST_F(WindowScreenshot, SignIn) {
    auto& app = startApp(State::loggedOut, false);
    const QImage image = shoot(*app.mainWindow(), "window-signin");
    EXPECT_FALSE(findNamed(app.mainWindow(), QStringLiteral("sidebar")));
    EXPECT_TRUE(findNamed(app.mainWindow(), QStringLiteral("signInSlot"))->property("active").toBool());
    EXPECT_PIXEL_NEAR(image, 100, 400, DS::paper().rgb() & 0xffffff);
    EXPECT_PIXEL_NEAR(image, 200, 330, DS::paper().rgb() & 0xffffff);
}

TEST_F(WindowScreenshot, InstallAlert) {
    auto& app = startApp(State::loggedIn, false);
    ASSERT_TRUE(processUntil([&] {
        auto* alert = app.mainWindow()->findChild<QObject*>(QStringLiteral("installAlert"));
        return alert && alert->property("visible").toBool();
    }));
    const QImage image = shoot(*app.mainWindow(), "window-install-alert");
    // The layout dims under the alert; the alert's card is paper in the middle of the window.
    const QRgb dimmedShade = over(DS::ink(), 0.25, QColor::fromRgb(over(DS::paperShade(), 0.6, DS::paper())));
    EXPECT_PIXEL_NEAR(image, 100, 600, dimmedShade);
    EXPECT_PIXEL_NEAR(image, 500, 330, DS::paper().rgb() & 0xffffff);
}

TEST_F(WindowScreenshot, EachSection) {
    const struct {
        SidebarItem item;
        const char* name;
    } sections[] = {{SidebarItem::live, "window-live"},
                    {SidebarItem::practice, "window-practice"},
                    {SidebarItem::voices, "window-voices"},
                    {SidebarItem::account, "window-account"},
                    {SidebarItem::guide, "window-guide"}};
    auto& app = startApp(State::loggedIn, true);
    for (const auto& section : sections) {
        SCOPED_TRACE(section.name);
        app.contentView()->select(section.item);
        const QImage image = shoot(*app.mainWindow(), section.name);
        expectMainLayout(image);
        // The selected row carries the accent wash; the others do not.
        const auto* row = findNamed(app.mainWindow(), QStringLiteral("sidebarRow:") + rawValue(section.item));
        ASSERT_TRUE(row);
        const QPoint inRow = row->mapToScene(QPointF(row->width() - 8, row->height() / 2)).toPoint();
        const QRgb shade = over(DS::paperShade(), 0.6, DS::paper());
        EXPECT_PIXEL_NEAR(image, inRow.x(), inRow.y(), over(DS::accent(), 0.14, QColor::fromRgb(shade)));
    }
}

class WidgetScreenshot : public testing::ScreenshotTest {
protected:
    QQuickWindow& showWidget(VantorelleApp& app) {
        app.toggleWidget();
        EXPECT_TRUE(app.widgetWindow());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app.widgetWindow()));
        return *app.widgetWindow();
    }
    QString text(QQuickWindow& window, const char* item) {
        return findNamed(&window, QString::fromLatin1(item))->property("text").toString();
    }
};

TEST_F(WidgetScreenshot, NotInstalled) {
    auto& app = startApp(State::loggedIn, false);
    QQuickWindow& widget = showWidget(app);
    const QImage image = shoot(widget, "widget-not-installed");
    EXPECT_EQ(image.width(), 340);
    EXPECT_FALSE(findNamed(&widget, QStringLiteral("activateButton"))->isEnabled());
    EXPECT_EQ(app.menuWidget()->microphoneText(), QStringLiteral("Not installed"));
    EXPECT_PIXEL_NEAR(image, 3, 3, DS::paper().rgb() & 0xffffff);
}

TEST_F(WidgetScreenshot, Stopped) {
    auto& app = startApp(State::loggedIn, true);
    QQuickWindow& widget = showWidget(app);
    const QImage image = shoot(widget, "widget-stopped");
    EXPECT_TRUE(findNamed(&widget, QStringLiteral("activateButton"))->isEnabled());
    EXPECT_EQ(text(widget, "stateText"), QStringLiteral("Idle"));
    EXPECT_EQ(findNamed(&widget, QStringLiteral("latencyValue"))->property("text").toString(), QStringLiteral("—"));
    // The button is not filled while stopped: paper inside its outline.
    const auto* button = findNamed(&widget, QStringLiteral("activateButton"));
    const QPoint inside = button->mapToScene(QPointF(6, 6)).toPoint();
    EXPECT_PIXEL_NEAR(image, inside.x(), inside.y(), DS::paper().rgb() & 0xffffff);
}

TEST_F(WidgetScreenshot, Loading) {
    // A converter that is still being built: the engine stays in loading until the test lets the build end.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto& app = startApp(State::loggedIn, true, [released](EngineKind) -> std::unique_ptr<VoiceConverter> {
        released.wait();
        throw std::runtime_error("abandoned by the test");
    });
    app.engine().applyPoll({}, true, true);
    app.engine().start();
    ASSERT_EQ(app.engine().state(), EngineState::loading);
    QQuickWindow& widget = showWidget(app);
    const QImage image = shoot(widget, "widget-loading");
    EXPECT_EQ(text(widget, "stateText"), QStringLiteral("Warming up"));
    EXPECT_EQ(app.menuWidget()->buttonText(), QStringLiteral("Deactivate"));
    EXPECT_EQ(app.menuWidget()->microphoneText(), QStringLiteral("Ready"));
    EXPECT_EQ(app.menuWidget()->listenerRows().value(0).toMap().value(QStringLiteral("value")), QStringLiteral("—"));
    app.engine().stop();
    release.set_value();
}

}  // namespace
}  // namespace vantorelle
