#pragma once

// DSSymbol: a symbol by its name ("waveform", "person", "arrow.up.right"), drawn from a small SVG of this project
// and tinted with one colour, at a size given in points like the text beside it.
//
//     DSSymbol { name: "waveform"; color: DS.teal800; size: 14 }
//
// The drawings live in app/design/symbols/, one file per name; a name without a drawing draws nothing and reads
// `available` false.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>

namespace vantorelle {

// The drawing of a symbol in one colour on a transparent square of `side` logical pixels at `scale` device pixels
// each; a null image for a name without a drawing. The tray icon uses it too.
QImage renderSymbol(const QString& name, const QColor& color, double side, double scale = 1.0);

class SymbolItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(DSSymbol)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(double size READ size WRITE setSize NOTIFY sizeChanged)
    Q_PROPERTY(bool available READ available NOTIFY nameChanged)

public:
    explicit SymbolItem(QQuickItem* parent = nullptr);

    // Every name that has a drawing.
    static QStringList knownNames();

    const QString& name() const { return name_; }
    void setName(const QString& name);
    const QColor& color() const { return color_; }
    void setColor(const QColor& color);
    double size() const { return size_; }
    void setSize(double size);
    bool available() const { return available_; }

    void paint(QPainter* painter) override;

signals:
    void nameChanged();
    void colorChanged();
    void sizeChanged();

private:
    QString name_;
    QColor color_ = Qt::black;
    double size_ = 14;
    bool available_ = false;
};

}  // namespace vantorelle
