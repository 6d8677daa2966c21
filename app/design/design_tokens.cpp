/*
 * Keeps the sixteen colours in one constant table and derives both ways of reading them from it:
 * the named accessors and the list from `tokens()`. Each accessor picks its row by index, and
 * `color` turns that row into a shared QColor on first use. The list carries pointers to those
 * same functions, so walking it and calling an accessor yield the same object.
 */
#include "app/design/design_tokens.h"

#include <array>
#include <utility>

namespace vantorelle::DS {

namespace {

struct Value {
    const char* name;
    int red, green, blue;
    double alpha;
};

// Row order matters: the accessors below address rows by number, so a row inserted in the middle
// shifts every later colour unless their indices move too.
constexpr std::array<Value, 16> kValues = {{
    {"paper", 242, 243, 243, 1.0},
    {"paperShade", 233, 234, 234, 1.0},
    {"ink", 30, 33, 32, 1.0},
    {"hairline", 30, 33, 32, 0.16},
    {"accent", 47, 130, 115, 1.0},
    {"teal50", 227, 242, 237, 1.0},
    {"teal200", 147, 207, 192, 1.0},
    {"teal300", 95, 177, 160, 1.0},
    {"teal400", 59, 148, 132, 1.0},
    {"teal600", 34, 121, 108, 1.0},
    {"teal700", 23, 93, 82, 1.0},
    {"teal800", 14, 66, 57, 1.0},
    {"grey300", 182, 185, 184, 1.0},
    {"grey400", 151, 154, 153, 1.0},
    {"grey500", 121, 124, 123, 1.0},
    {"grey600", 92, 95, 94, 1.0},
}};

// A function-local static: made on first use, and C++ guarantees a single maker when several threads come at once.
template <size_t I>
const QColor& color() {
    static const QColor value = [] {
        const Value& v = kValues[I];
        QColor made(v.red, v.green, v.blue);
        // Set separately because the constructor's fourth argument would be an integer from 0 to
        // 255, while the table gives a fraction such as 0.16.
        made.setAlphaF(v.alpha);
        return made;
    }();
    return value;
}

// Expands to one Token per index, pairing each row with the `color` instance for the same row.
template <size_t... I>
constexpr std::array<Token, sizeof...(I)> makeTable(std::index_sequence<I...>) {
    return {
        {Token{kValues[I].name, kValues[I].red, kValues[I].green, kValues[I].blue, kValues[I].alpha, &color<I>}...}};
}

// Built at compile time: it stores function pointers only, so no QColor is made until one is
// called.
constexpr std::array<Token, kValues.size()> kTokens = makeTable(std::make_index_sequence<kValues.size()>());

}  // namespace

const QColor& paper() {
    return color<0>();
}
const QColor& paperShade() {
    return color<1>();
}
const QColor& ink() {
    return color<2>();
}
const QColor& hairline() {
    return color<3>();
}
const QColor& accent() {
    return color<4>();
}
const QColor& teal50() {
    return color<5>();
}
const QColor& teal200() {
    return color<6>();
}
const QColor& teal300() {
    return color<7>();
}
const QColor& teal400() {
    return color<8>();
}
const QColor& teal600() {
    return color<9>();
}
const QColor& teal700() {
    return color<10>();
}
const QColor& teal800() {
    return color<11>();
}
const QColor& grey300() {
    return color<12>();
}
const QColor& grey400() {
    return color<13>();
}
const QColor& grey500() {
    return color<14>();
}
const QColor& grey600() {
    return color<15>();
}

std::span<const Token> tokens() {
    return kTokens;
}

// Works on a copy, so the shared token stays as it is. Opaque tokens end up at exactly the given
// opacity, up to QColor's rounding.
QColor withOpacity(const QColor& color, double opacity) {
    QColor result = color;
    result.setAlphaF(color.alphaF() * opacity);
    return result;
}

}  // namespace vantorelle::DS
