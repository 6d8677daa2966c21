#pragma once

// The badge along the bottom of every frame the virtual camera shows: a pill with the product mark and a microphone,
// gold with an open microphone while the voice is converted for someone listening, translucent black with a
// struck-through one otherwise.
//
//     BadgeStamper stamper;                                      // on the capture queue, for one pipeline's life
//     auto stamped = stamper.stamp(frame, u"Vantorelle · voice augmented"_s, /*live=*/true);
//     send(stamped ? *stamped : frame);                          // nothing: the frame goes out as it came
//
// The badge is drawn once per (text, live) pair and kept; a stamped frame is a copy from a pool with the badge
// composited over it, clipped to the frame, and the camera frame's timing. Not thread-safe: one queue uses it.

#include <QImage>
#include <QString>
#include <optional>

#include "platform/camera/camera_capture.h"

namespace vantorelle {

class BadgeStamper {
public:
    // Geometry in pixels: the pill's height, its lower edge above the frame's lower edge, the symbol's drawn size.
    static constexpr int kHeight = 74;
    static constexpr int kBottomMargin = 34;
    static constexpr int kSymbolHeight = 34;
    // Our microphone symbols have one fixed aspect, so their drawn width is fixed too.
    static constexpr int kSymbolWidth = 26;
    // The pill's width: 16 + mark 52 + 14 (when there is a mark) + the symbol + 16.
    static constexpr int width(bool withMark) { return (withMark ? 66 : 0) + kSymbolWidth + 32; }

    // The badge for `text` and `live`, from the cache when the pair is the one drawn last. Nothing when it cannot be
    // drawn.
    std::optional<QImage> badgeImage(const QString& text, bool live);
    // The frame with the badge centred 34 rows above its bottom (at the left edge when the frame is narrower than the
    // badge). Nothing when `text` is empty or the frame is not BGRA; then the frame is sent as it is.
    std::optional<CapturedFrame> stamp(const CapturedFrame& frame, const QString& text, bool live);

    // The product mark: AppIcon.png from the resource folders as a 256 x 256 picture; nothing without it.
    static std::optional<QImage> loadLogoImage();

private:
    struct Label {
        QString text;
        bool live = false;
        QImage image;
    };
    std::optional<Label> labelCache_;
    std::optional<std::optional<QImage>> logoImage_;  // loaded once, also when there is no mark
    std::unique_ptr<camera::PixelBufferPool> stampPool_;
    int poolWidth_ = 0;
    int poolHeight_ = 0;
};

}  // namespace vantorelle
