#pragma once

// The two type families of the screens, compiled into the program from the fonts that scripts/setup fetches:
// Atkinson Hyperlegible Regular and Italic, Bricolage Grotesque Regular and SemiBold. Register them once, after the
// application object exists and before any window; text set in a family that did not register falls back to the
// system font (Inter), and a line on stderr names it.
//
//     QApplication app(argc, argv);
//     registerDesignFonts();

#include <QString>
#include <QStringList>

namespace vantorelle {

// Registers every face compiled in; returns the families still missing afterwards (empty when all are there) and
// writes one line to stderr for each.
QStringList registerDesignFonts();

// Whether a family with this name and this weight (QFont::Weight) and style is available to the process.
bool fontFaceAvailable(const QString& family, int weight, bool italic);

}  // namespace vantorelle
