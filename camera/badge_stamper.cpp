#include "camera/badge_stamper.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <cstring>

#include "engine/resource_locations.h"

namespace vantorelle {

namespace {

// The microphone, our own shape in a kSymbolWidth x kSymbolHeight box: a capsule, the cradle around its lower half,
// the stem and the foot.
QPainterPath microphone() {
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(7, 0, 12, 22), 6, 6);
    QPainterPath cradle;
    cradle.moveTo(2.5, 13);
    cradle.arcTo(QRectF(2.5, 2.5, 21, 21), 180, 180);
    cradle.moveTo(13, 24);
    cradle.lineTo(13, 31);
    cradle.moveTo(8, 32.5);
    cradle.lineTo(18, 32.5);
    QPainterPathStroker stroke;
    stroke.setWidth(3);
    stroke.setCapStyle(Qt::RoundCap);
    return capsule.united(stroke.createStroke(cradle));
}

// The struck-through microphone: a gap cut along the diagonal, and the stroke in it.
QPainterPath slashedMicrophone() {
    QPainterPath diagonal;
    diagonal.moveTo(2, 2);
    diagonal.lineTo(24, 32);
    QPainterPathStroker gap;
    gap.setWidth(7);
    QPainterPathStroker line;
    line.setWidth(3);
    line.setCapStyle(Qt::RoundCap);
    return microphone().subtracted(gap.createStroke(diagonal)).united(line.createStroke(diagonal));
}

QColor pillColor(bool live) {
    return live ? QColor::fromRgbF(0.714f, 0.51f, 0.208f, 0.92f) : QColor::fromRgbF(0, 0, 0, 0.55f);
}

}  // namespace

std::optional<QImage> BadgeStamper::loadLogoImage() {
    const auto file = bundleResourceURL("AppIcon", "png");
    if (!file) return std::nullopt;
    QImage mark(QString::fromStdString(file->string()));
    if (mark.isNull()) return std::nullopt;
    return mark.scaled(256, 256, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

std::optional<QImage> BadgeStamper::badgeImage(const QString& text, bool live) {
    if (labelCache_ && labelCache_->text == text && labelCache_->live == live) return labelCache_->image;
    if (!logoImage_) logoImage_ = loadLogoImage();
    const auto& logo = *logoImage_;
    const int w = width(logo.has_value());
    // BGRA in memory, premultiplied: the frames' own layout.
    QImage badge(w, kHeight, QImage::Format_ARGB32_Premultiplied);
    if (badge.isNull()) return std::nullopt;
    badge.fill(Qt::transparent);
    {
        QPainter painter(&badge);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setPen(Qt::NoPen);
        QPainterPath pill;
        pill.addRoundedRect(QRectF(0, 0, w, kHeight), kHeight / 2.0, kHeight / 2.0);
        painter.fillPath(pill, pillColor(live));
        if (logo) painter.drawImage(QRectF(16, 11, 52, 52), *logo);
        // Centred vertically: 20 rows above and below the symbol.
        painter.translate(logo ? 82 : 16, 20);
        painter.fillPath(live ? microphone() : slashedMicrophone(), QColor::fromRgbF(1, 1, 1, 0.96f));
    }
    labelCache_ = Label{text, live, badge};
    return badge;
}

std::optional<CapturedFrame> BadgeStamper::stamp(const CapturedFrame& frame, const QString& text, bool live) {
    if (text.isEmpty() || !frame.image || frame.image->pixelFormat() != camera::kPixelFormatBGRA) return std::nullopt;
    const auto badge = badgeImage(text, live);
    if (!badge) return std::nullopt;
    const camera::PixelBuffer& in = *frame.image;
    // The pool is sized by the frame; a frame of another size gets a new one rather than rows that do not fit.
    if (!stampPool_ || poolWidth_ != in.width() || poolHeight_ != in.height()) {
        stampPool_ = std::make_unique<camera::PixelBufferPool>(in.width(), in.height(), camera::kPixelFormatBGRA, 3);
        poolWidth_ = in.width();
        poolHeight_ = in.height();
    }
    auto out = stampPool_->makeBuffer();
    if (!out || out->bytesPerRow() != in.bytesPerRow()) return std::nullopt;
    std::memcpy(out->data(), in.data(), in.size());
    QImage canvas(out->data(), out->width(), out->height(), qsizetype(out->bytesPerRow()),
                  QImage::Format_ARGB32_Premultiplied);
    {
        // The painter clips to the frame: a frame narrower than the badge or shorter than its 108 rows is drawn on
        // only where it has pixels.
        QPainter painter(&canvas);
        const int x = std::max(0, (out->width() - badge->width()) / 2);
        const int y = out->height() - kBottomMargin - kHeight;
        painter.drawImage(x, y, *badge);
    }
    return CapturedFrame{std::move(out), frame.presentation, frame.duration};
}

}  // namespace vantorelle
