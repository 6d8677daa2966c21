#pragma once

// The decisions inside the design-system components, kept out of QML so they are tested here: how strong a button's
// washes are, how far it shrinks, where a round button takes clicks, how an alert marks its destructive action, how
// tall a meter bar is and how far it rises, how a kicker and a voice identifier are cased, and which link addresses
// may be opened.

#include <QColor>
#include <QString>
#include <QUrl>
#include <optional>

namespace vantorelle::DS {

// DSHover: the wash while the pointer rests on a button that is not pressed (`strength`, else 0) ...
double hoverWashOpacity(bool hovered, bool pressed, double strength);
// ... the stronger wash while it is pressed (`strength` × 1.8, else 0) ...
double pressWashOpacity(bool pressed, double strength);
// ... and the button's scale: 0.99 pressed, 1 otherwise.
double pressScale(bool pressed);

// MeterBar: each bar's own fixed height, (index × 37 mod 30) + 10 points.
int meterBarHeight(int index);
// MeterBar: its vertical scale, 0.15 at rest; when active, its own factor ((index × 53 mod 50) / 60 + 0.6) times the
// level, held between 0.15 and 1.
double meterBarScale(int index, bool active, double level);

// HelpLink: teal800 while the pointer rests on it, teal700 otherwise.
QColor helpLinkColor(bool hovered);
// selectionIndicator: the ring in accent when selected, grey300 otherwise.
QColor selectionRingColor(bool selected);

// The desktop's colour for the label of an action that destroys something: GNOME's, made for text on a light ground.
// The design has no red of its own and Qt's palette names none, so it is fixed like the tokens.
const QColor& destructiveColor();
// DSAlert: a button's label text, and its outline and washes. The action that destroys something is drawn in the
// destructive colour, so it never looks like the Cancel beside it; every other button is DSButtonLabel's teal800 text
// in an accent outline.
QColor alertLabelColor(bool destructive);
QColor alertOutlineColor(bool destructive);

// A round button's click area: whether `point`, in the button's own coordinates, lies on the circle of `diameter`
// drawn in its square (its edge included), so the square's corners outside the circle take no clicks.
bool withinCircle(double x, double y, double diameter);

// Kicker: the text in upper case ("Voice" reads "VOICE").
QString kickerText(const QString& text);

// Each word (split at white space) with its first letter in upper case and the rest in lower case: "mavik" reads
// "Mavik", "voice-1A2B3C4D" reads "Voice-1a2b3c4d". The white space itself is kept as it was.
QString capitalizedWords(const QString& text);

// HelpLink: the address to open, when `text` is a well-formed absolute address (a scheme, and a host for web
// addresses); nothing otherwise, so a link to a bad address shows and opens nothing.
std::optional<QUrl> linkTarget(const QString& text);

}  // namespace vantorelle::DS
