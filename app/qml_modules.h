#pragma once

namespace vantorelle {

// Links the QML modules compiled into the program (the design system, the models, the shell, and each screen's
// module), so the QML engine finds them by their import names. The application object calls it.
void linkQmlModules();

}  // namespace vantorelle
