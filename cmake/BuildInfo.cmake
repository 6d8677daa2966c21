# Writes the program's version keys into OUTPUT (a C++ source defining vantorelle::bundleInfo()), at every build:
# VERSION and BUILD_NUMBER as configured (an empty build number is left out), and the short commit of SOURCE_DIR's
# checkout, left out outside git. The file is replaced only when its text changes, so an unchanged commit rebuilds
# nothing.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE git_result
                OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
set(keys "        {QStringLiteral(\"CFBundleShortVersionString\"), QStringLiteral(\"${VERSION}\")},\n")
if(NOT BUILD_NUMBER STREQUAL "")
    string(APPEND keys "        {QStringLiteral(\"CFBundleVersion\"), QStringLiteral(\"${BUILD_NUMBER}\")},\n")
endif()
if(git_result EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    string(APPEND keys "        {QStringLiteral(\"VTGitCommit\"), QStringLiteral(\"${commit}\")},\n")
endif()
file(WRITE ${OUTPUT}.new "// Written by cmake/BuildInfo.cmake at every build.\n#include \"screens/account/bundle_info.h\"\n\n"
     "namespace vantorelle {\n\nQVariantMap bundleInfo() {\n    return {\n${keys}    };\n}\n\n}  // namespace vantorelle\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
