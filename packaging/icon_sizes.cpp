// Writes the program's icon at each size an icon theme asks for, from the one large picture in resources/:
//
//     vantorelle-icon-sizes SOURCE.png THEME_FOLDER SIZE...
//
// makes THEME_FOLDER/<SIZE>x<SIZE>/apps/vantorelle.png for each SIZE. Exits non-zero, saying why, when the picture
// cannot be read or a file cannot be written.

#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: vantorelle-icon-sizes SOURCE.png THEME_FOLDER SIZE...\n");
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        std::fprintf(stderr, "vantorelle-icon-sizes: cannot read the picture %s\n", argv[1]);
        return 1;
    }
    const QString theme = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        const long side = std::strtol(argv[i], &end, 10);
        if (*argv[i] == '\0' || *end != '\0' || side < 16 || side > 1024) {
            std::fprintf(stderr, "vantorelle-icon-sizes: not a size: %s\n", argv[i]);
            return 2;
        }
        const QString folder = theme + QStringLiteral("/%1x%1/apps").arg(side);
        const QString file = folder + QStringLiteral("/vantorelle.png");
        const QImage scaled = source.convertToFormat(QImage::Format_ARGB32)
                                  .scaled(int(side), int(side), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!QDir().mkpath(folder) || !scaled.save(file, "PNG")) {
            std::fprintf(stderr, "vantorelle-icon-sizes: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
