#pragma once

#include <QVariantMap>

namespace vantorelle {

// The program's version keys as this build wrote them: "CFBundleShortVersionString" (the project's version),
// "CFBundleVersion" (the build number, only when the build was given one: -DVANTORELLE_BUILD_NUMBER=...) and
// "VTGitCommit" (the short commit, refreshed at every build; only when built from a git checkout).
QVariantMap bundleInfo();

}  // namespace vantorelle
