/*
 * Builds a QFont from a Latin-1 family name and a weight, with the size converted by
 * DS::pointSize.
 */
#include "screens/practice/screen_font.h"

#include "app/design/design_system.h"

namespace vantorelle {

QFont screenFont(const char* family, double size, QFont::Weight weight) {
    QFont font(QString::fromLatin1(family));
    font.setPointSizeF(DS::pointSize(size));
    font.setWeight(weight);
    return font;
}

}  // namespace vantorelle
