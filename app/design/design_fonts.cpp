/*
 * Loads the compiled-in font files and reports which design families are still missing afterwards.
 * It works through QFontDatabase, so the QGuiApplication must exist first, and registration has to
 * come before any text relies on these families or on their substitutes.
 */
#include "app/design/design_fonts.h"

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <cstdio>

#include "app/design/design_tokens.h"

namespace vantorelle {

namespace {

// Where the build puts the compiled-in faces (app/design/CMakeLists.txt).
constexpr char kFontFolder[] = ":/vantorelle/fonts";

}  // namespace

// Weight and slant must match in one and the same style; a bold upright face and a regular italic
// one do not add up to a bold italic.
bool fontFaceAvailable(const QString& family, int weight, bool italic) {
    if (!QFontDatabase::families().contains(family)) return false;
    for (const QString& style : QFontDatabase::styles(family)) {
        if (QFontDatabase::weight(family, style) == weight && QFontDatabase::italic(family, style) == italic)
            return true;
    }
    return false;
}

QStringList registerDesignFonts() {
    QDirIterator files(QString::fromLatin1(kFontFolder), {QStringLiteral("*.ttf")}, QDir::Files);
    while (files.hasNext()) QFontDatabase::addApplicationFont(files.next());

    QStringList missing;
    for (const char* family : {DS::bodyFamily, DS::displayFamily}) {
        const QString name = QString::fromLatin1(family);
        // Judged by family name rather than by what loading returned, so a copy installed on the
        // system counts as present.
        if (QFontDatabase::families().contains(name)) continue;
        missing.append(name);
        // A defined fallback rather than whatever the font matcher picks for an unknown name.
        QFont::insertSubstitution(name, QString::fromLatin1(DS::systemFamily));
        std::fprintf(stderr,
                     "vantorelle: the font family \"%s\" is missing (run scripts/setup, then build again); "
                     "its text is set in %s\n",
                     family, DS::systemFamily);
    }
    return missing;
}

}  // namespace vantorelle
