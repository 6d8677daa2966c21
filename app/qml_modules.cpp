#include "app/qml_modules.h"

#include <QtQml/qqmlextensionplugin.h>

// One line per QML module the program imports; a screen's module adds its own here and links its plugin target.
Q_IMPORT_QML_PLUGIN(Vantorelle_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Vantorelle_ModelsPlugin)
Q_IMPORT_QML_PLUGIN(Vantorelle_AppPlugin)
Q_IMPORT_QML_PLUGIN(Vantorelle_LivePlugin)
Q_IMPORT_QML_PLUGIN(Vantorelle_VoicesPlugin)
Q_IMPORT_QML_PLUGIN(Vantorelle_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Vantorelle_GuidePlugin)
Q_IMPORT_QML_PLUGIN(Vantorelle_PracticePlugin)

namespace vantorelle {

void linkQmlModules() {}

}  // namespace vantorelle
