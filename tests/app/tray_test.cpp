// The menu-bar extra on a real X display with a real tray host: scripts/test starts Xvfb and trayer and names the
// display in VANTORELLE_TEST_DISPLAY. Without it these tests skip.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTimer>

#include "app/menu_bar_extra.h"
#include "tests/app/shell_support.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using State = AccountSession::State;
using testing::processUntil;

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "no test display with a tray host (scripts/test starts one)";
        ASSERT_TRUE(processUntil([] { return MenuBarExtra::available(); }, 5s)) << "the tray host is not there";
        auto options = testing::shellOptions(&account_, State::loggedIn);
        options.useTray = true;
        app_ = std::make_unique<VantorelleApp>(options);
        app_->buildScenes();
        ASSERT_TRUE(app_->menuBarExtra());
    }

    testing::PrivateFolders folders_;
    testing::FakeAccount* account_ = nullptr;
    std::unique_ptr<VantorelleApp> app_;
};

TEST_F(TrayTest, TheIconSitsInTheTrayWithTheWidgetsActions) {
    MenuBarExtra& extra = *app_->menuBarExtra();
    EXPECT_TRUE(extra.trayIcon().isVisible());
    EXPECT_EQ(extra.iconName(), QStringLiteral("waveform.slash"));
    EXPECT_FALSE(extra.trayIcon().icon().isNull());
    // The tray host embeds the icon and tells where.
    EXPECT_TRUE(processUntil([&] { return extra.trayIcon().geometry().isValid(); }, 5s));

    QStringList texts;
    for (QAction* action : extra.menu().actions())
        if (!action->isSeparator()) texts.append(action->text());
    EXPECT_EQ(texts,
              (QStringList{QStringLiteral("Activate"), QStringLiteral("Open Vantorelle…"), QStringLiteral("Quit")}));
    // Not installed: Activate is as unavailable here as in the widget.
    EXPECT_FALSE(extra.toggleAction()->isEnabled());
}

TEST_F(TrayTest, AClickTogglesTheWidgetAtTheIcon) {
    MenuBarExtra& extra = *app_->menuBarExtra();
    ASSERT_TRUE(processUntil([&] { return extra.trayIcon().geometry().isValid(); }, 5s));
    const QRect icon = extra.trayIcon().geometry();

    emit extra.trayIcon().activated(QSystemTrayIcon::Trigger);
    QQuickWindow* widget = app_->widgetWindow();
    ASSERT_TRUE(widget);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    // Right under the icon (the tray sits at the top of the screen), inside the screen.
    const QRect placed = widget->geometry();
    EXPECT_NEAR(placed.top(), icon.bottom() + 4, 2);
    EXPECT_TRUE(widget->screen()->availableGeometry().contains(placed)) << placed.x() << "," << placed.y();
    EXPECT_EQ(placed.width(), 340);

    emit extra.trayIcon().activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(processUntil([&] { return !widget->isVisible(); }));

    // Like a menu, it closes when another window takes the focus.
    emit extra.trayIcon().activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(processUntil([&] { return widget->isVisible() && widget->isActive(); }));
    app_->mainWindow()->requestActivate();
    EXPECT_TRUE(processUntil([&] { return !widget->isVisible(); }));
}

TEST_F(TrayTest, TheProgramOutlivesItsWindowAndQuitsFromTheMenu) {
    MenuBarExtra& extra = *app_->menuBarExtra();
    QTimer::singleShot(0, app_->mainWindow(), &QWindow::close);
    QTimer::singleShot(800, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 7) << "closing the window ended the program although it has a tray icon";
    EXPECT_EQ(app_->mainWindow(), nullptr);
    EXPECT_TRUE(extra.trayIcon().isVisible());

    // "Open Vantorelle…" from the menu brings a window back; "Quit" ends the loop.
    extra.openAction()->trigger();
    EXPECT_TRUE(app_->mainWindow());
    QTimer::singleShot(0, extra.quitAction(), &QAction::trigger);
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

}  // namespace
}  // namespace vantorelle
