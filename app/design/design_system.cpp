/*
 * Answers reads and calls on the `DS` singleton in QML by forwarding them to the functions and
 * constants of namespace DS, so QML and C++ painting share one set of values and rules. The object
 * keeps no state of its own. The exceptions to plain forwarding reach into the running
 * application: the point size asks the primary screen, the cursor refresh posts an event to a
 * window, and opening a link hands it to the desktop.
 */
#include "app/design/design_system.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include "app/design/component_rules.h"
#include "app/design/design_tokens.h"

namespace vantorelle {

DesignSystem::DesignSystem(QObject* parent) : QObject(parent) {}

QColor DesignSystem::paper() const {
    return DS::paper();
}
QColor DesignSystem::paperShade() const {
    return DS::paperShade();
}
QColor DesignSystem::ink() const {
    return DS::ink();
}
QColor DesignSystem::hairline() const {
    return DS::hairline();
}
QColor DesignSystem::accent() const {
    return DS::accent();
}
QColor DesignSystem::teal50() const {
    return DS::teal50();
}
QColor DesignSystem::teal200() const {
    return DS::teal200();
}
QColor DesignSystem::teal300() const {
    return DS::teal300();
}
QColor DesignSystem::teal400() const {
    return DS::teal400();
}
QColor DesignSystem::teal600() const {
    return DS::teal600();
}
QColor DesignSystem::teal700() const {
    return DS::teal700();
}
QColor DesignSystem::teal800() const {
    return DS::teal800();
}
QColor DesignSystem::grey300() const {
    return DS::grey300();
}
QColor DesignSystem::grey400() const {
    return DS::grey400();
}
QColor DesignSystem::grey500() const {
    return DS::grey500();
}
QColor DesignSystem::grey600() const {
    return DS::grey600();
}
double DesignSystem::radius() const {
    return DS::radius;
}
QString DesignSystem::bodyFamily() const {
    return QString::fromLatin1(DS::bodyFamily);
}
QString DesignSystem::displayFamily() const {
    return QString::fromLatin1(DS::displayFamily);
}
QString DesignSystem::systemFamily() const {
    return QString::fromLatin1(DS::systemFamily);
}
QString DesignSystem::monospaceFamily() const {
    return QString::fromLatin1(DS::monospaceFamily);
}

// The opacity multiplies the colour's own alpha: `DS.alpha(DS.hairline, 0.5)` gives 0.16 × 0.5 =
// 0.08, not 0.5.
QColor DesignSystem::alpha(const QColor& color, double opacity) const {
    return DS::withOpacity(color, opacity);
}

// A point is 1/72 inch, so a size in logical pixels becomes size × 72 / dpi. At 96 dpi, 13 gives
// 9.75 points; at 72 dpi it stays 13.
double DS::pointSize(double size) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // A screen that reports zero dpi counts as 96, which keeps the division finite.
    return size * 72.0 / (dpi > 0 ? dpi : 96.0);
}

// The screen's dpi is not a property QML can watch, so a binding that calls this is not evaluated
// again when only the dpi changes.
double DesignSystem::pt(double size) const {
    return DS::pointSize(size);
}

double DesignSystem::hoverWash(bool hovered, bool pressed, double strength) const {
    return DS::hoverWashOpacity(hovered, pressed, strength);
}

double DesignSystem::pressWash(bool pressed, double strength) const {
    return DS::pressWashOpacity(pressed, strength);
}

double DesignSystem::pressScale(bool pressed) const {
    return DS::pressScale(pressed);
}

int DesignSystem::meterBarHeight(int index) const {
    return DS::meterBarHeight(index);
}

double DesignSystem::meterBarScale(int index, bool active, double level) const {
    return DS::meterBarScale(index, active, level);
}

QColor DesignSystem::helpLinkColor(bool hovered) const {
    return DS::helpLinkColor(hovered);
}

QColor DesignSystem::selectionRingColor(bool selected) const {
    return DS::selectionRingColor(selected);
}

QColor DesignSystem::alertLabelColor(bool destructive) const {
    return DS::alertLabelColor(destructive);
}

QColor DesignSystem::alertOutlineColor(bool destructive) const {
    return DS::alertOutlineColor(destructive);
}

// Takes the point apart because the rule in namespace DS works on plain numbers.
bool DesignSystem::withinCircle(const QPointF& point, double diameter) const {
    return DS::withinCircle(point.x(), point.y(), diameter);
}

QString DesignSystem::kicker(const QString& text) const {
    return DS::kickerText(text);
}

QString DesignSystem::capitalizedWords(const QString& text) const {
    return DS::capitalizedWords(text);
}

void DesignSystem::refreshCursor(QQuickItem* item, const QPointF& scenePosition) const {
    // An item that is null or no longer in a window has no cursor to hand back, so nothing is
    // posted. The event queue takes ownership of the event, which is why it is made with `new` and
    // not deleted here.
    QQuickWindow* window = item ? item->window() : nullptr;
    if (!window) return;
    // Posted, so the window sees the item already gone when it delivers the move; a move without buttons is a hover,
    // which sets the cursor of whatever is under the pointer now.
    QCoreApplication::postEvent(
        window, new QMouseEvent(QEvent::MouseMove, scenePosition, scenePosition, window->mapToGlobal(scenePosition),
                                Qt::NoButton, Qt::NoButton, Qt::NoModifier));
}

// Asks the same `linkTarget` as `openLink`, so the two agree on which addresses count as links.
bool DesignSystem::isLinkAddress(const QString& text) const {
    return DS::linkTarget(text).has_value();
}

bool DesignSystem::openLink(const QString& text) const {
    const auto url = DS::linkTarget(text);
    // A rejected address stops at the first operand, so the empty optional is not dereferenced and
    // the desktop is not asked. The result is also false when the desktop's handler could not be
    // started.
    return url && QDesktopServices::openUrl(*url);
}

}  // namespace vantorelle
