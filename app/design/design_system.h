#pragma once

// The `DS` singleton of the design module: the tokens and the components' rules as QML reads them.
//
//     import Vantorelle.Design
//     Rectangle { color: DS.paper; radius: DS.radius }
//     DSText { text: DS.capitalizedWords(engine.voice); font.pointSize: DS.pt(13) }

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointF>
#include <QQuickItem>
#include <QString>

namespace vantorelle {

class DesignSystem : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(DS)
    QML_SINGLETON
    Q_PROPERTY(QColor paper READ paper CONSTANT)
    Q_PROPERTY(QColor paperShade READ paperShade CONSTANT)
    Q_PROPERTY(QColor ink READ ink CONSTANT)
    Q_PROPERTY(QColor hairline READ hairline CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor teal50 READ teal50 CONSTANT)
    Q_PROPERTY(QColor teal200 READ teal200 CONSTANT)
    Q_PROPERTY(QColor teal300 READ teal300 CONSTANT)
    Q_PROPERTY(QColor teal400 READ teal400 CONSTANT)
    Q_PROPERTY(QColor teal600 READ teal600 CONSTANT)
    Q_PROPERTY(QColor teal700 READ teal700 CONSTANT)
    Q_PROPERTY(QColor teal800 READ teal800 CONSTANT)
    Q_PROPERTY(QColor grey300 READ grey300 CONSTANT)
    Q_PROPERTY(QColor grey400 READ grey400 CONSTANT)
    Q_PROPERTY(QColor grey500 READ grey500 CONSTANT)
    Q_PROPERTY(QColor grey600 READ grey600 CONSTANT)
    Q_PROPERTY(double radius READ radius CONSTANT)
    Q_PROPERTY(QString bodyFamily READ bodyFamily CONSTANT)
    Q_PROPERTY(QString displayFamily READ displayFamily CONSTANT)
    Q_PROPERTY(QString systemFamily READ systemFamily CONSTANT)
    Q_PROPERTY(QString monospaceFamily READ monospaceFamily CONSTANT)

public:
    explicit DesignSystem(QObject* parent = nullptr);

    QColor paper() const;
    QColor paperShade() const;
    QColor ink() const;
    QColor hairline() const;
    QColor accent() const;
    QColor teal50() const;
    QColor teal200() const;
    QColor teal300() const;
    QColor teal400() const;
    QColor teal600() const;
    QColor teal700() const;
    QColor teal800() const;
    QColor grey300() const;
    QColor grey400() const;
    QColor grey500() const;
    QColor grey600() const;
    double radius() const;
    QString bodyFamily() const;
    QString displayFamily() const;
    QString systemFamily() const;
    QString monospaceFamily() const;

    // A colour at a reduced opacity ("DS.alpha(DS.accent, 0.14)").
    Q_INVOKABLE QColor alpha(const QColor& color, double opacity) const;
    // The point size that shows `size` as the same number of logical pixels, as the screens' sizes are meant.
    Q_INVOKABLE double pt(double size) const;

    Q_INVOKABLE double hoverWash(bool hovered, bool pressed, double strength) const;
    Q_INVOKABLE double pressWash(bool pressed, double strength) const;
    Q_INVOKABLE double pressScale(bool pressed) const;
    Q_INVOKABLE int meterBarHeight(int index) const;
    Q_INVOKABLE double meterBarScale(int index, bool active, double level) const;
    Q_INVOKABLE QColor helpLinkColor(bool hovered) const;
    Q_INVOKABLE QColor selectionRingColor(bool selected) const;
    Q_INVOKABLE QColor alertLabelColor(bool destructive) const;
    Q_INVOKABLE QColor alertOutlineColor(bool destructive) const;
    Q_INVOKABLE bool withinCircle(const QPointF& point, double diameter) const;
    Q_INVOKABLE QString kicker(const QString& text) const;
    Q_INVOKABLE QString capitalizedWords(const QString& text) const;

    // A button or link that goes away (hidden, disabled) under the pointer hands the cursor back: the window looks
    // again at what lies under the pointer's last place, `scenePosition`, as if the pointer had moved there.
    Q_INVOKABLE void refreshCursor(QQuickItem* item, const QPointF& scenePosition) const;

    // Whether HelpLink shows for this address, and opening it with the desktop's handler; a bad address opens nothing.
    Q_INVOKABLE bool isLinkAddress(const QString& text) const;
    Q_INVOKABLE bool openLink(const QString& text) const;
};

namespace DS {
// The point size that shows `size` as the same number of logical pixels on the primary screen (96 dpi without one):
// DS.pt in QML, and the fonts that C++ items paint with.
double pointSize(double size);
}  // namespace DS

}  // namespace vantorelle
