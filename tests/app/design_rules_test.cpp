// The design tokens, the rules inside the design-system components, and the fonts the build compiles in.

#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

#include "app/design/component_rules.h"
#include "app/design/design_fonts.h"
#include "app/design/design_tokens.h"
#include "app/design/monospaced_digits.h"

namespace vantorelle {
namespace {

TEST(DesignTokens, EachTokenHoldsItsTableValues) {
    struct Case {
        const char* name;
        int red, green, blue;
        double alpha;
    };
    const Case cases[] = {
        {"paper", 242, 243, 243, 1},    {"paperShade", 233, 234, 234, 1}, {"ink", 30, 33, 32, 1},
        {"hairline", 30, 33, 32, 0.16}, {"accent", 47, 130, 115, 1},      {"teal50", 227, 242, 237, 1},
        {"teal200", 147, 207, 192, 1},  {"teal300", 95, 177, 160, 1},     {"teal400", 59, 148, 132, 1},
        {"teal600", 34, 121, 108, 1},   {"teal700", 23, 93, 82, 1},       {"teal800", 14, 66, 57, 1},
        {"grey300", 182, 185, 184, 1},  {"grey400", 151, 154, 153, 1},    {"grey500", 121, 124, 123, 1},
        {"grey600", 92, 95, 94, 1},
    };
    ASSERT_EQ(DS::tokens().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const DS::Token& token = DS::tokens()[i];
        EXPECT_STREQ(token.name, c.name);
        const QColor& color = token.color();
        EXPECT_EQ(color.spec(), QColor::Rgb);
        EXPECT_EQ(color.red(), c.red);
        EXPECT_FLOAT_EQ(color.redF(), c.red / 255.0f);
        EXPECT_EQ(color.green(), c.green);
        EXPECT_FLOAT_EQ(color.greenF(), c.green / 255.0f);
        EXPECT_EQ(color.blue(), c.blue);
        EXPECT_FLOAT_EQ(color.blueF(), c.blue / 255.0f);
        // Opacity is kept in 16 bits: 0.16 is as close as that allows.
        EXPECT_NEAR(color.alphaF(), c.alpha, 1.0 / 65535);
        // Made once: every read gives the same object.
        EXPECT_EQ(&token.color(), &token.color());
    }
    EXPECT_EQ(&DS::paper(), &DS::tokens()[0].color());
    EXPECT_EQ(DS::radius, 4);
}

TEST(DesignComponents, HoverWashesAndPressScale) {
    struct Case {
        bool hovered, pressed;
        double hoverWash, pressWash, scale;
    };
    // Strength 0.06, as the sidebar rows use it.
    for (const Case& c : {Case{false, false, 0, 0, 1}, Case{true, false, 0.06, 0, 1}, Case{true, true, 0, 0.108, 0.99},
                          Case{false, true, 0, 0.108, 0.99}}) {
        SCOPED_TRACE(testing::Message() << "hovered " << c.hovered << " pressed " << c.pressed);
        EXPECT_DOUBLE_EQ(DS::hoverWashOpacity(c.hovered, c.pressed, 0.06), c.hoverWash);
        EXPECT_NEAR(DS::pressWashOpacity(c.pressed, 0.06), c.pressWash, 1e-12);
        EXPECT_DOUBLE_EQ(DS::pressScale(c.pressed), c.scale);
    }
}

// A round button 88 across takes clicks on its circle, edge included, and none in the square's corners.
TEST(DesignComponents, ARoundButtonTakesClicksOnItsCircleOnly) {
    struct Case {
        double x, y;
        bool within;
    };
    for (const Case& c : {
             Case{44, 44, true},       // the centre
             Case{44, 0, true},        // the top of the edge
             Case{0, 44, true},        // its left end
             Case{88, 44, true},       // its right end
             Case{44, -0.5, false},    // just above it
             Case{88.5, 44, false},    // just right of it
             Case{6, 6, false},        // a corner of the square
             Case{87, 87, false},      // the opposite corner
             Case{13, 13, true},       // inside, near the corner: 43.8 from the centre
             Case{12.5, 12.5, false},  // outside, nearer the corner: 44.5 from the centre
         }) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        EXPECT_EQ(DS::withinCircle(c.x, c.y, 88), c.within);
    }
}

// An alert's destructive action looks like nothing else in the design: neither its text nor its outline is the teal
// and accent that every other button, Cancel among them, is drawn in.
TEST(DesignComponents, AnAlertsDestructiveActionIsDrawnInTheDestructiveColour) {
    EXPECT_EQ(DS::alertLabelColor(false), DS::teal800());
    EXPECT_EQ(DS::alertOutlineColor(false), DS::accent());
    EXPECT_EQ(DS::alertLabelColor(true), DS::destructiveColor());
    EXPECT_EQ(DS::alertOutlineColor(true), DS::destructiveColor());
    const QColor red = DS::destructiveColor();
    EXPECT_EQ(red, QColor(0xC0, 0x1C, 0x28));
    for (const DS::Token& token : DS::tokens()) EXPECT_NE(token.color().rgb(), red.rgb()) << token.name;
}

TEST(DesignComponents, MeterBarHeightsAndScales) {
    const int heights[] = {10, 17, 24, 31, 38, 15};
    for (int index = 0; index < 6; ++index) EXPECT_EQ(DS::meterBarHeight(index), heights[index]) << index;

    struct Case {
        int index;
        bool active;
        double level, scale;
    };
    for (const Case& c : {
             Case{0, true, 1, 0.6},
             Case{1, true, 1, 0.65},
             Case{8, true, 1, 1},
             Case{12, true, 1, 1},  // factor 1.2, clamped
             Case{0, true, 0.5, 0.3},
             Case{0, true, 0, 0.15},
             Case{0, true, 0.2, 0.15},  // 0.12 is under the floor
             Case{8, false, 1, 0.15},
             Case{3, false, 0, 0.15},
         }) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " active " << c.active << " level " << c.level);
        EXPECT_NEAR(DS::meterBarScale(c.index, c.active, c.level), c.scale, 1e-12);
    }
}

TEST(DesignComponents, TextCasing) {
    EXPECT_EQ(DS::kickerText(QStringLiteral("Voice")), QStringLiteral("VOICE"));
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {
             Case{"mavik", "Mavik"},
             Case{"voice-1A2B3C4D", "Voice-1a2b3c4d"},
             Case{"anna maria", "Anna Maria"},
             Case{"  two\tWORDS ", "  Two\tWords "},
             Case{"", ""},
             Case{"élodie", "Élodie"},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(DS::capitalizedWords(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }
}

TEST(DesignComponents, HelpLinkOpensOnlyWellFormedAbsoluteAddresses) {
    // Fault mended: an address from configuration that was not a well-formed absolute URL reached the opener.
    struct Case {
        const char* address;
        bool opens;
    };
    for (const Case& c : {
             Case{"https://example.org/help", true},
             Case{"mailto:help@example.org", true},
             Case{"", false},
             Case{"   ", false},
             Case{"example.org/help", false},
             Case{"/usr/share/doc", false},
             Case{"https://", false},
             Case{"https:///path-only", false},
             Case{"mailto:", false},
             Case{"https://exa mple.org", false},
             Case{"ht tp://example.org", false},
             Case{"https://[::1", false},
         }) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(DS::linkTarget(QString::fromUtf8(c.address)).has_value(), c.opens);
    }
}

TEST(MonospacedDigits, EachDigitTakesTheWidestDigitsCell) {
    // Atkinson Hyperlegible's own digits differ in width ("1" is narrow): in a figure they must not.
    const QFont font(QString::fromLatin1(DS::bodyFamily), 13);
    const QList<qreal> widths = MonospacedDigits::advances(QStringLiteral("1118 ms"), font);
    ASSERT_EQ(widths.size(), 7);
    const QFontMetricsF metrics(font);
    ASSERT_LT(metrics.horizontalAdvance(QLatin1Char('1')), metrics.horizontalAdvance(QLatin1Char('8')));
    qreal widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit) widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(widths[i], widest) << i;
    EXPECT_DOUBLE_EQ(widths[4], metrics.horizontalAdvance(QLatin1Char(' ')));
    EXPECT_DOUBLE_EQ(widths[5], metrics.horizontalAdvance(QLatin1Char('m')));
}

TEST(DesignFonts, BothFamiliesAreCompiledInWithTheirFaces) {
    // Fails when the build found no fonts: run scripts/setup, which fetches them, and build again.
    const QStringList missing = registerDesignFonts();
    EXPECT_TRUE(missing.isEmpty()) << "missing families: " << missing.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(fontFaceAvailable(QString::fromLatin1(DS::bodyFamily), QFont::Normal, false));
    EXPECT_TRUE(fontFaceAvailable(QString::fromLatin1(DS::bodyFamily), QFont::Normal, true));
    EXPECT_TRUE(fontFaceAvailable(QString::fromLatin1(DS::displayFamily), QFont::Normal, false));
    EXPECT_TRUE(fontFaceAvailable(QString::fromLatin1(DS::displayFamily), QFont::DemiBold, false));
    // The system font and the monospaced one come from Debian's packages.
    for (const char* family : {DS::systemFamily, DS::monospaceFamily}) {
        EXPECT_TRUE(QFontDatabase::families().contains(QString::fromLatin1(family))) << family;
    }
    // A family asked for by name resolves to itself, not to a look-alike.
    QFont display(QString::fromLatin1(DS::displayFamily));
    display.setWeight(QFont::DemiBold);
    EXPECT_EQ(QFontInfo(display).family(), QString::fromLatin1(DS::displayFamily));
}

}  // namespace
}  // namespace vantorelle
