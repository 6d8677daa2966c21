// The design-system components as screens use them: real QML, pointer events through QTest, the offscreen platform.

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QQuickItem>
#include <algorithm>
#include <string>

#include "app/design/component_rules.h"
#include "app/design/design_tokens.h"
#include "tests/app/quick_support.h"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::centreOf;
using testing::cursorOf;
using testing::findNamed;
using testing::moveTo;
using testing::processFor;
using testing::processUntil;

// Takes the place of the desktop's handler for the addresses a test opens.
class OpenedUrls : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;
    // QDesktopServices calls this by its name "open" through the meta-object system, so it has to
    // stay Q_INVOKABLE and keep a single QUrl argument.
    Q_INVOKABLE void open(const QUrl& url) { urls.append(url); }
};

// GoogleTest builds a new fixture for each test, so no test sees another's QML engine. The windows
// are locals of the test bodies and therefore go before the engine that made them.
class DesignComponentTest : public ::testing::Test {
protected:
    std::unique_ptr<QQmlEngine> engine_ = testing::makeQmlEngine();
};

// Reads through the meta-object, so properties declared in QML, such as barScale, work too. A
// property that does not exist converts to 0, so a misspelt name passes when the expected value is
// 0.
bool near(QQuickItem* item, const char* property, double value) {
    return std::abs(item->property(property).toDouble() - value) < 1e-6;
}

const QByteArray kHoverWindow = R"(
import QtQuick
import Vantorelle.Design
Window {
    width: 300; height: 160
    property alias button: button
    DSHover {
        id: button
        objectName: "button"
        x: 100; y: 55; width: 100; height: 50
        tint: DS.accent; strength: 0.06; radius: 8
        Rectangle { anchors.fill: parent; color: "white" }
    }
}
)";

TEST_F(DesignComponentTest, DSHoverWashesUnderThePointerAndShrinksWhilePressed) {
    auto window = testing::showQml(*engine_, kHoverWindow);
    ASSERT_TRUE(window);
    auto* button = findNamed(window.get(), QStringLiteral("button"));
    auto* hoverWash = findNamed(button, QStringLiteral("hoverWash"));
    auto* pressWash = findNamed(button, QStringLiteral("pressWash"));
    ASSERT_TRUE(button && hoverWash && pressWash);
    // The button spans 100 to 200 across and 55 to 105 down, which makes this (150, 80); the (10,
    // 10) used elsewhere is well outside it.
    const QPoint inside = centreOf(button);

    // The pointer starts outside, so that the next move is a real entry.
    moveTo(window.get(), QPoint(10, 10));
    EXPECT_TRUE(processUntil([&] { return near(hoverWash, "opacity", 0) && near(pressWash, "opacity", 0); }));
    EXPECT_EQ(cursorOf(window.get()), Qt::ArrowCursor);

    moveTo(window.get(), inside);
    EXPECT_TRUE(processUntil([&] { return near(hoverWash, "opacity", 0.06); }));
    // Needs no wait: the press wash was already at 0, and hovering must not move it.
    EXPECT_TRUE(near(pressWash, "opacity", 0));
    EXPECT_EQ(cursorOf(window.get()), Qt::PointingHandCursor);

    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, inside);
    // The three values must hold at the same moment. The press wash replaces the hover wash
    // instead of adding to it, though the pointer is still inside: with strength 0.06 the hover
    // wash falls to 0 and the press wash reaches 0.108, 1.8 times the strength.
    EXPECT_TRUE(processUntil([&] {
        return near(hoverWash, "opacity", 0) && near(pressWash, "opacity", 0.108) && near(button, "scale", 0.99);
    })) << hoverWash->opacity()
        << " " << pressWash->opacity() << " " << button->scale();

    // Released inside the button, so the hover state must come back without another move.
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_TRUE(processUntil(
        [&] { return near(hoverWash, "opacity", 0.06) && near(pressWash, "opacity", 0) && near(button, "scale", 1); }));

    moveTo(window.get(), QPoint(10, 10));
    EXPECT_TRUE(processUntil([&] { return near(hoverWash, "opacity", 0); }));
    EXPECT_EQ(cursorOf(window.get()), Qt::ArrowCursor);
}

TEST_F(DesignComponentTest, TheCursorGoesWithAButtonThatDisappearsUnderThePointer) {
    // Fault mended: a button that went away under the pointer (a sheet's button, a list row) never got its exit, so
    // the pointing hand pushed on entry stayed for good. The cursor belongs to the item and goes with it.
    for (const char* way : {"destroyed", "hidden", "disabled"}) {
        SCOPED_TRACE(way);
        // Each round needs its own window, since the first one deletes the button.
        auto window = testing::showQml(*engine_, kHoverWindow);
        ASSERT_TRUE(window);
        // A QPointer turns null when its item is deleted, as happens in the "destroyed" round.
        QPointer<QQuickItem> button = findNamed(window.get(), QStringLiteral("button"));
        moveTo(window.get(), QPoint(10, 10));
        moveTo(window.get(), centreOf(button));
        // Without this the last check would prove nothing: a cursor that never became the hand
        // would be an arrow already.
        ASSERT_TRUE(processUntil([&] { return cursorOf(window.get()) == Qt::PointingHandCursor; }));

        if (way == std::string("destroyed")) {
            // Deleted at once, not through deleteLater, so the item is gone before another event
            // is handled.
            delete button.data();
        } else if (way == std::string("hidden")) {
            button->setVisible(false);
        } else {
            button->setEnabled(false);
        }
        // The pointer is not moved again. The arrow has to return because the item went away, not
        // because of an exit event.
        EXPECT_TRUE(processUntil([&] { return cursorOf(window.get()) == Qt::ArrowCursor; }, 2s))
            << "the cursor is still " << cursorOf(window.get());
    }
}

TEST_F(DesignComponentTest, HelpLinkShowsAndOpensOnlyAWellFormedAddress) {
    OpenedUrls opened;
    const char* schemes[] = {"https", "http", "mailto", "file"};
    // Handlers are registered per scheme and for the whole process; with these in place a click
    // lands in the recorder instead of starting a desktop program.
    for (const char* scheme : schemes) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opened, "open");

    struct Case {
        const char* address;
        bool shown;
    };
    // The refused addresses differ in kind: words with spaces, a scheme with no host, nothing at
    // all, and a bare word that is a scheme's name but has no colon.
    for (const Case& c : {Case{"https://example.org/help", true}, Case{"not an address", false},
                          Case{"https://", false}, Case{"", false}, Case{"file", false}}) {
        SCOPED_TRACE(c.address);
        opened.urls.clear();
        // The address is pasted into a QML string literal unescaped, so a new case must not
        // contain a double quote or a backslash.
        const QByteArray qml = QByteArray(R"(
import QtQuick
import Vantorelle.Design
Window {
    width: 300; height: 100
    HelpLink { objectName: "link"; x: 20; y: 30; label: "Zoom help"; url: ")") +
                               c.address + R"(" }
}
)";
        auto window = testing::showQml(*engine_, qml);
        ASSERT_TRUE(window);
        auto* link = findNamed(window.get(), QStringLiteral("link"));
        ASSERT_TRUE(link);
        EXPECT_EQ(link->isVisible(), c.shown);
        testing::click(window.get(), centreOf(link) + QPoint(5, 0));
        // A fixed wait, because the refused cases expect nothing to happen and so offer no
        // condition to wait for.
        processFor(50ms);
        EXPECT_EQ(opened.urls.size(), c.shown ? 1 : 0);
        if (!c.shown) continue;
        // The size check above does not stop the test; value(0) gives an empty QUrl if nothing was
        // opened, where indexing would fail.
        EXPECT_EQ(opened.urls.value(0), QUrl(QString::fromLatin1(c.address)));

        // Under the pointer it turns from teal700 to teal800 and shows the pointing hand; leaving restores both.
        auto* label = findNamed(link, QStringLiteral("linkLabel"));
        // The click left the pointer on the link, so it has to move away before the resting colour
        // can be read.
        moveTo(window.get(), QPoint(290, 90));
        EXPECT_TRUE(processUntil([&] { return label->property("color").value<QColor>() == DS::teal700(); }));
        moveTo(window.get(), centreOf(link));
        EXPECT_TRUE(processUntil([&] { return label->property("color").value<QColor>() == DS::teal800(); }));
        EXPECT_EQ(cursorOf(window.get()), Qt::PointingHandCursor);
        moveTo(window.get(), QPoint(290, 90));
        EXPECT_TRUE(processUntil([&] { return label->property("color").value<QColor>() == DS::teal700(); }));
        EXPECT_EQ(cursorOf(window.get()), Qt::ArrowCursor);
    }
    // The recorder dies with this test, and later tests must not have their addresses sent to it.
    for (const char* scheme : schemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

TEST_F(DesignComponentTest, MeterBarSizesAndScalesFromItsBottomEdge) {
    auto window = testing::showQml(*engine_, R"(
import QtQuick
import Vantorelle.Design
Window {
    id: window
    width: 100; height: 100
    property real level: 1
    Row {
        MeterBar { objectName: "bar1"; index: 1; active: true; level: window.level }
        MeterBar { objectName: "bar12"; index: 12; active: true; level: window.level }
        MeterBar { objectName: "idle"; index: 8; active: false; level: window.level }
    }
}
)");
    ASSERT_TRUE(window);
    auto* bar1 = findNamed(window.get(), QStringLiteral("bar1"));
    auto* bar12 = findNamed(window.get(), QStringLiteral("bar12"));
    auto* idle = findNamed(window.get(), QStringLiteral("idle"));
    EXPECT_EQ(bar1->height(), 17);
    EXPECT_EQ(bar1->width(), 6);
    // At full level index 1 scales to 0.65. Index 12 has a factor of 1.2 and is held at 1. The
    // idle bar stays at the floor of 0.15 although its level is 1 as well.
    EXPECT_TRUE(processUntil(
        [&] { return near(bar1, "barScale", 0.65) && near(bar12, "barScale", 1) && near(idle, "barScale", 0.15); }));
    // The bars bind to the window's level, so this one change reaches them all. Silence leaves an
    // active bar at 0.15, not at 0.
    window->setProperty("level", 0);
    EXPECT_TRUE(processUntil([&] { return near(bar1, "barScale", 0.15) && near(bar12, "barScale", 0.15); }));
}

TEST_F(DesignComponentTest, BlinkPulsesOnlyWhileActive) {
    auto window = testing::showQml(*engine_, R"(
import QtQuick
import Vantorelle.Design
Window {
    width: 100; height: 100
    Blink { objectName: "blink"; width: 8; height: 8; Rectangle { width: 8; height: 8; color: DS.teal400 } }
}
)");
    ASSERT_TRUE(window);
    auto* blink = findNamed(window.get(), QStringLiteral("blink"));
    // Gives the lowest content opacity seen during the span. The condition returns false every
    // time, so processUntil keeps sampling until the time is up; a result of 1 means no sample was
    // dimmed.
    const auto lowestOver = [&](std::chrono::milliseconds span) {
        double lowest = 1;
        processUntil(
            [&] {
                lowest = std::min(lowest, blink->property("contentOpacity").toDouble());
                return false;
            },
            span);
        return lowest;
    };

    EXPECT_DOUBLE_EQ(lowestOver(1200ms), 1.0) << "an inactive Blink dimmed its content";
    blink->setProperty("active", true);
    EXPECT_LT(lowestOver(1200ms), 0.5) << "an active Blink did not pulse";
    blink->setProperty("active", false);
    // The content must be back at full opacity before the next measurement, or the end of the last
    // pulse would count as a new one.
    EXPECT_TRUE(processUntil([&] { return near(blink, "contentOpacity", 1); }, 1s));
    EXPECT_DOUBLE_EQ(lowestOver(1200ms), 1.0) << "the pulse went on after Blink was turned off";
    // Turning it off must not leave the animation unable to start again.
    blink->setProperty("active", true);
    EXPECT_LT(lowestOver(1200ms), 0.5) << "turned on again, Blink did not pulse";
}

TEST_F(DesignComponentTest, KickerShowsItsTextInCapitalsAndTextFromOutsideStaysPlain) {
    auto window = testing::showQml(*engine_, R"(
import QtQuick
import Vantorelle.Design
Window {
    width: 300; height: 100
    Kicker { objectName: "kicker"; text: "Voice" }
    DSText { id: markup; objectName: "markup"; y: 40; text: "<b>Zoom</b>" }
    Text { objectName: "plain"; y: 70; textFormat: Text.PlainText; text: "<b>Zoom</b>"; font: markup.font }
    Text { objectName: "rich"; y: 70; textFormat: Text.StyledText; text: "<b>Zoom</b>"; font: markup.font }
}
)");
    ASSERT_TRUE(window);
    auto* kickerLabel = findNamed(findNamed(window.get(), QStringLiteral("kicker")), QStringLiteral("kickerLabel"));
    EXPECT_EQ(kickerLabel->property("text").toString(), QStringLiteral("VOICE"));
    // Markup shows as typed: the brackets take their room.
    auto* markup = findNamed(window.get(), QStringLiteral("markup"));
    // Both references use the DSText's own font, so the widths differ only by how the markup is
    // treated.
    EXPECT_NEAR(markup->implicitWidth(), findNamed(window.get(), QStringLiteral("plain"))->implicitWidth(), 1);
    // As typed the text has 11 characters, while the styled one draws only the 4 of "Zoom"; the
    // factor of 1.5 leaves room for the bold letters being wider.
    EXPECT_GT(markup->implicitWidth(), findNamed(window.get(), QStringLiteral("rich"))->implicitWidth() * 1.5);
}

// The alert's destructive action stands apart from the Cancel beside it: its label, outline and washes are in the
// desktop's destructive colour, Cancel's in the teal and accent of every other button.
TEST_F(DesignComponentTest, AnAlertDrawsItsDestructiveActionInTheDestructiveColour) {
    auto window = testing::showQml(*engine_, R"(
import QtQuick
import Vantorelle.Design
Window {
    width: 600; height: 300; color: DS.paper
    DSAlert {
        objectName: "alert"
        title: "Remove \u201cGrandpa\u201d?"
        message: "Deletes the voice."
        buttons: ["Remove voice", "Cancel"]
        destructive: 0
        Component.onCompleted: open()
    }
}
)");
    ASSERT_TRUE(window);
    // Looked up as a plain QObject, not as an item; the buttons are then searched for from its
    // contentItem.
    auto* alert = findNamed<QObject>(window.get(), QStringLiteral("alert"));
    ASSERT_TRUE(alert && processUntil([&] { return alert->property("opened").toBool(); }));
    auto* content = alert->property("contentItem").value<QQuickItem*>();
    QQuickItem* remove = findNamed(content, QStringLiteral("alertButton0"));
    QQuickItem* cancel = findNamed(content, QStringLiteral("alertButton1"));
    ASSERT_TRUE(remove && cancel);
    EXPECT_EQ(remove->property("tint").value<QColor>(), DS::destructiveColor());
    EXPECT_EQ(cancel->property("tint").value<QColor>(), DS::accent());

    testing::processFor(100ms);
    const QImage image = window->grabWindow();
    // Pixels of `button` within a few steps of `color`: its text and outline, drawn smooth.
    const auto drawnIn = [&](QQuickItem* button, const QColor& color) {
        // Scene coordinates index the grabbed image directly, which holds while the device pixel
        // ratio is 1.
        const QRect area = button->mapRectToScene(QRectF(0, 0, button->width(), button->height())).toRect();
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The three channel differences are added up. Against the destructive 192, 28, 40,
                // a pixel of 196, 32, 44 is 12 away and counts; 197, 32, 44 is 13 away and does
                // not.
                if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) +
                        std::abs(c.blue() - color.blue()) <=
                    12)
                    ++count;
            }
        return count;
    };
    EXPECT_GT(drawnIn(remove, DS::destructiveColor()), 40);
    EXPECT_EQ(drawnIn(remove, DS::accent()), 0);
    // teal800 is the label colour of an ordinary alert button, and accent its outline, so both
    // must be absent here.
    EXPECT_EQ(drawnIn(remove, DS::teal800()), 0);
    EXPECT_GT(drawnIn(cancel, DS::accent()), 40);
    EXPECT_EQ(drawnIn(cancel, DS::destructiveColor()), 0);
    // An alert that names no destructive action draws none.
    alert->setProperty("destructive", -1);
    // Read without waiting: the tint follows the property as soon as it is set, and -1 matches no
    // button's index.
    EXPECT_EQ(remove->property("tint").value<QColor>(), DS::accent());
}

TEST_F(DesignComponentTest, SymbolsAreDrawnByNameInTheirTint) {
    // Size and colour are the same for both symbols, so only the name can make the difference. The
    // second name is a path, not the name of a drawing.
    auto window = testing::showQml(*engine_, R"(
import QtQuick
import Vantorelle.Design
Window {
    width: 120; height: 60; color: "white"
    DSSymbol { objectName: "known"; x: 10; y: 10; name: "waveform"; size: 40; color: "#ff0000" }
    DSSymbol { objectName: "unknown"; x: 70; y: 10; name: "../../etc/passwd"; size: 40; color: "#ff0000" }
}
)");
    ASSERT_TRUE(window);
    EXPECT_TRUE(findNamed(window.get(), QStringLiteral("known"))->property("available").toBool());
    EXPECT_FALSE(findNamed(window.get(), QStringLiteral("unknown"))->property("available").toBool());
    const QImage image = window->grabWindow();
    const auto reddish = [&](QRect area) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The white background fails on green and blue. A smoothed edge pixel counts once
                // red covers a little over half of it: at 60% green and blue are about 102, at 50%
                // about 128.
                if (c.red() > 200 && c.green() < 120 && c.blue() < 120) ++count;
            }
        return count;
    };
    // The areas match each symbol's position and its size of 40, and they do not overlap, so one
    // symbol's pixels cannot count for the other.
    EXPECT_GT(reddish(QRect(10, 10, 40, 40)), 40) << "the waveform was not drawn in its tint";
    EXPECT_EQ(reddish(QRect(70, 10, 40, 40)), 0) << "a name without a drawing drew something";
}

}  // namespace
}  // namespace vantorelle

#include "design_components_test.moc"
