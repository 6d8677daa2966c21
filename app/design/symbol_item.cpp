#include "app/design/symbol_item.h"

#include <QDir>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QtMath>
#include <algorithm>

namespace vantorelle {

namespace {

constexpr char kSymbolFolder[] = ":/vantorelle/symbols";

}  // namespace

QStringList SymbolItem::knownNames() {
    // The drawings are compiled in: they never change while the program runs.
    static const QStringList names = [] {
        QStringList found;
        for (const QString& file : QDir(QString::fromLatin1(kSymbolFolder)).entryList({QStringLiteral("*.svg")}))
            found.append(file.chopped(4));
        return found;
    }();
    return names;
}

QImage renderSymbol(const QString& name, const QColor& color, double side, double scale) {
    // Only names the drawings know become file names: a name is never a path.
    if (side <= 0 || !SymbolItem::knownNames().contains(name)) return {};
    QSvgRenderer renderer(QString::fromLatin1(kSymbolFolder) + QLatin1Char('/') + name + QStringLiteral(".svg"));
    if (!renderer.isValid()) return {};
    const int pixels = qCeil(side * scale);
    QImage image(QSize(pixels, pixels), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // The drawing gives the shape; the colour comes from the token.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, pixels, pixels), color);
    painter.end();
    image.setDevicePixelRatio(scale);
    return image;
}

SymbolItem::SymbolItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setImplicitSize(size_, size_);
    setAntialiasing(true);
}

void SymbolItem::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    available_ = knownNames().contains(name_);
    emit nameChanged();
    update();
}

void SymbolItem::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

void SymbolItem::setSize(double size) {
    if (size == size_) return;
    size_ = size;
    setImplicitSize(size_, size_);
    emit sizeChanged();
    update();
}

void SymbolItem::paint(QPainter* painter) {
    // The drawing keeps its square shape, centred, as large as the item and the size allow.
    const double side = std::min({width(), height(), size_});
    const double scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QImage image = renderSymbol(name_, color_, side, scale);
    if (image.isNull()) return;
    painter->drawImage(QRectF((width() - side) / 2, (height() - side) / 2, side, side), image);
}

}  // namespace vantorelle
