#pragma once

// What the sign-in, Account and guide suites share: the application with its main window at the minimum size (a
// fake account session unless a test brings the real one), the camera's activation scripted so that no camera
// extension starts (and a runtime folder of its own, so none that another test started answers), and a user's hands:
// clicking a named item (scrolled into view first) and typing into a named field.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>
#include <memory>

#include "platform/camera/extension_activator.h"
#include "tests/app/screenshot_support.h"
#include "tests/support/microphone_feed.h"
#include "tests/support/scripted_extension_activator.h"

namespace vantorelle::testing {

class ScreenTest : public ScreenshotTest {
protected:
    // The test sound server's microphone pipe, found through the runtime folder that scripts/test names.
    const std::string microphonePipe_ = testMicrophonePipe();
    // A runtime folder of the test's own: no camera extension another test started answers here.
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", (folders_.path() / "run").string()};

    ScreenTest() {
        std::filesystem::create_directories(folders_.path() / "run");
        ExtensionActivator::setShared(activator_);
    }
    ~ScreenTest() override {
        app_.reset();
        ExtensionActivator::setShared(nullptr);
    }

    // The application with the session `options` makes (the account service itself, say).
    VantorelleApp& startAppWith(VantorelleApp::Options options) {
        folders_.markDriverInstalled();
        options.converterFactory = passThroughFactory();
        options.useTray = false;
        app_ = std::make_unique<VantorelleApp>(std::move(options));
        app_->buildScenes();
        EXPECT_TRUE(app_->mainWindow() && QTest::qWaitForWindowExposed(app_->mainWindow()));
        return *app_;
    }

    QQuickWindow* window() const { return app_->mainWindow(); }
    // The item of that name in the main window, once it is there and visible.
    QQuickItem* shown(const char* name) {
        QQuickItem* found = nullptr;
        processUntil([&] {
            found = findNamed(window(), QString::fromLatin1(name));
            return found && found->isVisible();
        });
        return found && found->isVisible() ? found : nullptr;
    }
    // The item of that name inside `container`.
    static QQuickItem* inside(QQuickItem* container, const char* name) {
        return findNamed(container, QString::fromLatin1(name));
    }
    // Scrolls the screen that holds `item` until all of it is in the window, as a user would before clicking it.
    // Again after the layout has settled: a column that has just grown says so a moment later.
    void scrollIntoView(QQuickItem* item) {
        QQuickItem* flickable = item->parentItem();
        while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
        for (int pass = 0; flickable && pass < 3; ++pass) {
            const QRectF box = item->mapRectToItem(flickable, QRectF(0, 0, item->width(), item->height()));
            const qreal y = flickable->property("contentY").toReal();
            if (box.top() < 0) flickable->setProperty("contentY", y + box.top());
            if (box.bottom() > flickable->height())
                flickable->setProperty("contentY", y + box.bottom() - flickable->height());
            processFor(std::chrono::milliseconds(30));
        }
    }
    // Clicks the middle of the named item, as a user would; false when it is not there to click.
    bool clickOn(QQuickItem* item) {
        if (!item) return false;
        scrollIntoView(item);
        click(window(), centreOf(item));
        processFor(std::chrono::milliseconds(30));
        return true;
    }
    bool clickOn(const char* name) { return clickOn(shown(name)); }
    // Types `text` where the keyboard focus is, one character at a time, as key presses carrying it.
    void type(const QString& text) {
        for (const uint character : text.toUcs4()) {
            const QString one = QString::fromUcs4(reinterpret_cast<const char32_t*>(&character), 1);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, one);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, one);
            QCoreApplication::sendEvent(window(), &press);
            QCoreApplication::sendEvent(window(), &release);
        }
        processFor(std::chrono::milliseconds(20));
    }
    // Clicks into the named field and types `text` into it.
    void typeInto(const char* field, const QString& text) {
        ASSERT_TRUE(clickOn(field)) << field;
        type(text);
    }
    void pressReturn() {
        QTest::keyClick(window(), Qt::Key_Return);
        processFor(std::chrono::milliseconds(20));
    }
    // The main window's content at this height: the whole column of a screen that scrolls.
    void resizeTo(int height) {
        window()->resize(1000, height);
        processUntil([&] { return window()->height() == height; });
    }

    std::shared_ptr<ScriptedExtensionActivator> activator_ = std::make_shared<ScriptedExtensionActivator>();
};

}  // namespace vantorelle::testing
