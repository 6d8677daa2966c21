/*
 * Computes the looks and click rules of the components as plain functions: the result depends on
 * the arguments alone and nothing is remembered between calls, so QML can bind to them freely.
 */
#include "app/design/component_rules.h"

#include <algorithm>

#include "app/design/design_tokens.h"

namespace vantorelle::DS {

// Pressing turns this wash off while pressWashOpacity turns its own on, so the two never add up.
double hoverWashOpacity(bool hovered, bool pressed, double strength) {
    return hovered && !pressed ? strength : 0.0;
}

double pressWashOpacity(bool pressed, double strength) {
    return pressed ? strength * 1.8 : 0.0;
}

double pressScale(bool pressed) {
    return pressed ? 0.99 : 1.0;
}

int meterBarHeight(int index) {
    // For indexes from 0 the height lies between 10 and 39: bars 0, 1 and 2 get 10, 17 and 24. As
    // 37 and 30 share no factor, heights repeat only after 30 bars.
    return (index * 37 % 30) + 10;
}

double meterBarScale(int index, bool active, double level) {
    if (!active) return 0.15;
    // The remainder is taken in integers and divided as a double; the factor runs from 0.6 to
    // about 1.42. Bar 1 has 3 / 60 + 0.6 = 0.65, so level 0.5 gives 0.325 and level 0.1 is lifted
    // to 0.15.
    const double factor = static_cast<double>(index * 53 % 50) / 60.0 + 0.6;
    return std::max(0.15, std::min(1.0, factor * level));
}

QColor helpLinkColor(bool hovered) {
    return hovered ? teal800() : teal700();
}

QColor selectionRingColor(bool selected) {
    return selected ? accent() : grey300();
}

const QColor& destructiveColor() {
    static const QColor color(192, 28, 40);  // #C01C28
    return color;
}

QColor alertLabelColor(bool destructive) {
    return destructive ? destructiveColor() : teal800();
}

QColor alertOutlineColor(bool destructive) {
    return destructive ? destructiveColor() : accent();
}

bool withinCircle(double x, double y, double diameter) {
    const double r = diameter / 2;
    const double dx = x - r, dy = y - r;
    // Comparing squares needs no root. With diameter 40, the point (20, 0) gives 400 <= 400 and
    // counts, while the corner (0, 0) gives 800 and does not.
    return dx * dx + dy * dy <= r * r;
}

QString kickerText(const QString& text) {
    return text.toUpper();
}

QString capitalizedWords(const QString& text) {
    QString result;
    result.reserve(text.size());
    bool wordStart = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace()) {
            result.append(c);
            wordStart = true;
            continue;
        }
        // A letter outside the basic plane is two code units: case the pair together.
        const qsizetype length = c.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString unit = text.mid(i, length);
        result.append(wordStart ? unit.toUpper() : unit.toLower());
        // Any character that is not white space ends the word's start, a digit included: "1ABC"
        // becomes "1abc".
        wordStart = false;
        i += length - 1;
    }
    return result;
}

std::optional<QUrl> linkTarget(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (text.trimmed().isEmpty() || !url.isValid() || url.isRelative()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if ((scheme == QLatin1String("https") || scheme == QLatin1String("http")) && url.host().isEmpty())
        return std::nullopt;
    // A mailto address has no host; the recipient stands in the path, so that is what must not be
    // empty.
    if (scheme == QLatin1String("mailto") && url.path().isEmpty()) return std::nullopt;
    return url;
}

}  // namespace vantorelle::DS
