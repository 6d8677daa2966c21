/*
 * Keeps the latest camera picture and paints it fitted and clipped; with no picture, paint still
 * draws the outline, so the frame stays visible.
 */
#include "screens/live/preview_item.h"

#include <QPainter>
#include <QPainterPath>

#include "app/design/design_tokens.h"

namespace vantorelle {

PreviewItem::PreviewItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

QRectF PreviewItem::fittedRect(const QSizeF& picture, const QRectF& frame) {
    if (picture.isEmpty() || frame.isEmpty()) return {};
    // A 640×480 picture in a 300×150 frame scales to 200×150 and starts 50 from the left edge.
    const QSizeF size = picture.scaled(frame.size(), Qt::KeepAspectRatio);
    return {frame.x() + (frame.width() - size.width()) / 2, frame.y() + (frame.height() - size.height()) / 2,
            size.width(), size.height()};
}

void PreviewItem::setImage(const QImage& image) {
    // A new frame arrives about ten times a second; the same one again draws nothing.
    if (image.cacheKey() == image_.cacheKey()) return;
    image_ = image;
    emit imageChanged();
    update();
}

void PreviewItem::paint(QPainter* painter) {
    // The half-pixel inset keeps the one-pixel outline wholly inside the item; on the bare bounds
    // its outer half would be cut off.
    const QRectF frame(0.5, 0.5, width() - 1, height() - 1);
    QPainterPath shape;
    shape.addRoundedRect(frame, DS::radius, DS::radius);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (!image_.isNull()) {
        // The clip must end before the outline is drawn, or it would trim the stroke.
        painter->save();
        painter->setClipPath(shape);
        painter->drawImage(fittedRect(image_.size(), QRectF(0, 0, width(), height())), image_);
        painter->restore();
    }
    painter->setPen(QPen(DS::hairline(), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(shape);
}

}  // namespace vantorelle
