#include "screens/practice/screen_font.h"

#include <QGuiApplication>
#include <QScreen>

namespace vantorelle {

QFont screenFont(const char* family, double size, QFont::Weight weight) {
    QFont font(QString::fromLatin1(family));
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96.0;
    font.setPointSizeF(size * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

}  // namespace vantorelle
