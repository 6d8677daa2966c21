#pragma once

// The camera preview of the live demo: a picture fitted inside the item keeping its aspect ratio, centred, clipped to
// the design system's rounded rectangle and outlined by it with a hairline. Painted with QPainter, so it draws the
// same on the software renderer.
//
//     CameraPreview { image: view.previewImage; width: parent.width; height: 150 }

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QVariant>

namespace vantorelle {

class PreviewItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(CameraPreview)
    // A QImage; held as a variant so QML passes it along without knowing the type.
    Q_PROPERTY(QVariant image READ imageVariant WRITE setImageVariant NOTIFY imageChanged)

public:
    explicit PreviewItem(QQuickItem* parent = nullptr);

    // Where a picture of `picture` size lands in `frame`: as large as fits, its aspect kept, centred.
    static QRectF fittedRect(const QSizeF& picture, const QRectF& frame);

    const QImage& image() const { return image_; }
    void setImage(const QImage& image);
    QVariant imageVariant() const { return image_; }
    void setImageVariant(const QVariant& image) { setImage(image.value<QImage>()); }

    void paint(QPainter* painter) override;

signals:
    void imageChanged();

private:
    QImage image_;
};

}  // namespace vantorelle
