#pragma once

// The screens' visual vocabulary: sixteen colours, one corner radius, the type families. Screens and components name
// a token (`DS::accent()`, `DS::radius`) instead of writing a colour value; QML reads the same values through the `DS`
// singleton of the design module.
//
//     painter.fillRect(rect, DS::paper());
//     QColor wash = DS::accent(); wash.setAlphaF(0.14);
//
// The tokens are fixed: they follow neither a dark appearance nor accessibility settings. Each is made once, the first
// time any thread reads it, and shared from then on.

#include <QColor>
#include <QString>
#include <span>

namespace vantorelle::DS {

// One colour token: its name as screens spell it, its 8-bit channels and its opacity.
struct Token {
    const char* name;
    int red, green, blue;
    double alpha;
    const QColor& (*color)();
};

const QColor& paper();
const QColor& paperShade();
const QColor& ink();
const QColor& hairline();  // ink at opacity 0.16
const QColor& accent();
const QColor& teal50();
const QColor& teal200();
const QColor& teal300();
const QColor& teal400();
const QColor& teal600();
const QColor& teal700();
const QColor& teal800();
const QColor& grey300();
const QColor& grey400();
const QColor& grey500();
const QColor& grey600();

// All sixteen, in the order above.
std::span<const Token> tokens();

// A token at a reduced opacity, as screens use them ("accent at 0.14").
QColor withOpacity(const QColor& color, double opacity);

// The corner radius of fields, bordered button labels, cards and option rows, in points.
inline constexpr double radius = 4;

// Type families, selected by name. "Atkinson Hyperlegible" sets running text and controls, "Bricolage Grotesque" the
// display text; both are compiled into the program. The system font (symbols and small-capitals labels) is Inter;
// monospaced text is DejaVu Sans Mono.
inline constexpr char bodyFamily[] = "Atkinson Hyperlegible";
inline constexpr char displayFamily[] = "Bricolage Grotesque";
inline constexpr char systemFamily[] = "Inter";
inline constexpr char monospaceFamily[] = "DejaVu Sans Mono";

}  // namespace vantorelle::DS
