#pragma once

// The fonts the screen's painted items set their text in, sized as the QML text beside them is: `size` logical
// pixels, whatever the screen's dots per inch.

#include <QFont>

namespace vantorelle {

QFont screenFont(const char* family, double size, QFont::Weight weight = QFont::Normal);

}  // namespace vantorelle
