// The badge's pixels over a known grey frame: where the pill lies, its two looks, the white microphone with and
// without its slash, the mark, clipping to small frames, the cache and the timing.

#include "camera/badge_stamper.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr uint8_t kGrey = 100;

CapturedFrame greyFrame(int width, int height) {
    auto image = std::make_shared<camera::PixelBuffer>(width, height, camera::kPixelFormatBGRA);
    for (size_t i = 0; i < image->size(); i += 4) {
        image->data()[i] = image->data()[i + 1] = image->data()[i + 2] = kGrey;
        image->data()[i + 3] = 255;
    }
    return {image, {1234, 600}, {20, 600}};
}

struct Bgr {
    int b, g, r;
};
Bgr at(const CapturedFrame& frame, int x, int y) {
    const uint8_t* p = frame.image->data() + size_t(y) * frame.image->bytesPerRow() + size_t(x) * 4;
    return {p[0], p[1], p[2]};
}

// The pill's colour over the grey: the colour, premultiplied, plus what its alpha lets through.
Bgr pillOverGrey(bool live) {
    const double a = live ? 0.92 : 0.55;
    const double r = live ? 0.714 : 0, g = live ? 0.51 : 0, b = live ? 0.208 : 0;
    auto mix = [&](double c) { return int(std::lround(c * a * 255 + kGrey * (1 - a))); };
    return {mix(b), mix(g), mix(r)};
}

void expectNear(Bgr got, Bgr want, int tolerance = 3) {
    EXPECT_NEAR(got.b, want.b, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.r, want.r, tolerance);
}

bool isGrey(Bgr p) {
    return p.b == kGrey && p.g == kGrey && p.r == kGrey;
}

// The badge's columns in a row: the first and one past the last pixel that is not the grey.
std::pair<int, int> span(const CapturedFrame& frame, int y) {
    int first = -1, last = -1;
    for (int x = 0; x < frame.image->width(); ++x) {
        if (isGrey(at(frame, x, y))) continue;
        if (first < 0) first = x;
        last = x;
    }
    return {first, last + 1};
}

class BadgeTest : public ::testing::Test {
protected:
    // The mark is AppIcon.png from the resource folders: the repository's, or an empty folder's none.
    void useMark(bool withMark) {
        resources_.emplace("VANTORELLE_RESOURCES",
                           withMark ? std::string(VANTORELLE_SOURCE_RESOURCES) : empty_.path().string());
    }
    TempDir empty_;
    std::optional<ScopedEnv> resources_;
};

TEST_F(BadgeTest, ThePillSitsInRows34To107FromTheBottomInEitherLook) {
    useMark(true);
    const auto frame = greyFrame(1280, 720);
    for (bool live : {true, false}) {
        SCOPED_TRACE(live);
        BadgeStamper stamper;
        const auto stamped = stamper.stamp(frame, QStringLiteral("Vantorelle · voice augmented"), live);
        ASSERT_TRUE(stamped);
        ASSERT_NE(stamped->image, frame.image);
        // Centred: 124 pixels from x = 578. Between the mark and the microphone the pill shows bare.
        const int x = 578 + 16 + 52 + 7;
        for (int y : {720 - 108, 720 - 72, 720 - 35}) expectNear(at(*stamped, x, y), pillOverGrey(live));
        EXPECT_TRUE(isGrey(at(*stamped, x, 720 - 109))) << "row 108 from the bottom is the camera's";
        EXPECT_TRUE(isGrey(at(*stamped, x, 720 - 34))) << "row 33 from the bottom is the camera's";
        EXPECT_EQ(span(*stamped, 720 - 71), std::pair(578, 578 + 124));
        // The mark is drawn in its square, not the pill's colour.
        const Bgr mark = at(*stamped, 578 + 16 + 26, 720 - 34 - 37);
        const Bgr pill = pillOverGrey(live);
        EXPECT_GT(std::abs(mark.b - pill.b) + std::abs(mark.g - pill.g) + std::abs(mark.r - pill.r), 60);
        // The input frame is untouched: it stays in the ring and may go out again.
        EXPECT_TRUE(isGrey(at(frame, x, 720 - 72)));
        EXPECT_EQ(stamped->presentation, frame.presentation);
        EXPECT_EQ(stamped->duration, frame.duration);
    }
}

TEST_F(BadgeTest, TheMicrophoneIsWhiteAndStruckThroughOnlyWhenNotLive) {
    useMark(false);
    const auto frame = greyFrame(1280, 720);
    // Without the mark the pill is 58 wide and the symbol starts 16 pixels in.
    const int left = (1280 - 58) / 2, top = 720 - 108;
    const int symbolX = left + 16, symbolY = top + 20;
    for (bool live : {true, false}) {
        SCOPED_TRACE(live);
        BadgeStamper stamper;
        const auto stamped = stamper.stamp(frame, QStringLiteral("text"), live);
        ASSERT_TRUE(stamped);
        EXPECT_EQ(span(*stamped, 720 - 71), std::pair(left, left + 58));
        // The capsule's middle: white at 0.96 over the pill.
        const Bgr capsule = at(*stamped, symbolX + 13, symbolY + 6);
        EXPECT_GE(std::min({capsule.b, capsule.g, capsule.r}), 240);
        // Left of the capsule, above the cradle: only the slash crosses there.
        const Bgr slashPath = at(*stamped, symbolX + 4, symbolY + 5);
        if (live)
            expectNear(slashPath, pillOverGrey(true));
        else
            EXPECT_GE(std::min({slashPath.b, slashPath.g, slashPath.r}), 200);
    }
}

TEST_F(BadgeTest, SmallFramesAreStampedOnlyWhereTheyHavePixels) {
    useMark(true);
    BadgeStamper stamper;
    // Narrower than the badge: it starts at the left edge, 34 rows above the bottom.
    const auto narrow = stamper.stamp(greyFrame(100, 200), QStringLiteral("text"), true);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->image->width(), 100);
    expectNear(at(*narrow, 8, 200 - 72), pillOverGrey(true));
    EXPECT_TRUE(isGrey(at(*narrow, 8, 200 - 109)));
    EXPECT_TRUE(isGrey(at(*narrow, 8, 200 - 34)));
    // Shorter than the badge's 108 rows, and narrow: the pill's lower part shows in the top rows, nothing is written
    // outside the picture.
    const auto tiny = stamper.stamp(greyFrame(40, 60), QStringLiteral("text"), true);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->image->size(), size_t(40 * 60 * 4));
    expectNear(at(*tiny, 37, 20), pillOverGrey(true));
    EXPECT_TRUE(isGrey(at(*tiny, 37, 59 - 33)));
    // Back to the camera's size: a pool of that size again.
    const auto full = stamper.stamp(greyFrame(1280, 720), QStringLiteral("text"), true);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->image->width(), 1280);
    EXPECT_EQ(full->image->height(), 720);
}

TEST_F(BadgeTest, TheBadgeIsRedrawnOnlyForANewTextOrLookAndNeverWithoutAText) {
    useMark(true);
    BadgeStamper stamper;
    const auto first = stamper.badgeImage(QStringLiteral("Vantorelle · voice augmented"), true);
    const auto again = stamper.badgeImage(QStringLiteral("Vantorelle · voice augmented"), true);
    const auto renamed = stamper.badgeImage(QStringLiteral("Vantorelle · voice not converted"), true);
    const auto idle = stamper.badgeImage(QStringLiteral("Vantorelle · voice not converted"), false);
    ASSERT_TRUE(first && again && renamed && idle);
    EXPECT_EQ(first->size(), QSize(124, 74));
    EXPECT_EQ(again->cacheKey(), first->cacheKey()) << "from the cache";
    EXPECT_NE(renamed->cacheKey(), first->cacheKey()) << "drawn anew";
    EXPECT_EQ(*renamed, *first) << "in the same look";
    EXPECT_NE(*idle, *renamed);

    const auto frame = greyFrame(1280, 720);
    EXPECT_FALSE(stamper.stamp(frame, QString(), true)) << "no text, no badge: the frame goes as it came";
}

}  // namespace
}  // namespace vantorelle
