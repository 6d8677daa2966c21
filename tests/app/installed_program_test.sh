#!/usr/bin/env bash
# An installed copy of the program holds no path of the folders it was built in, and takes its resources and its
# camera extension from its own prefix only: a path of the build (say /tmp/build) may not exist on the user's
# computer, and whoever creates it there could plant an identity.json that sends the password elsewhere, or a program
# that the application starts. A copy run from its build folder still uses the source tree and the build.
#
#     tests/app/installed_program_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
extension_id=durezu.quorvan.vantorelle.app.camera
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

program=$prefix/bin/vantorelle
extension=$prefix/lib/vantorelle/SystemExtensions/$extension_id/vantorelle-camera
for binary in "$program" "$extension"; do
    [ -x "$binary" ] || fail "$binary was not installed"
    if found=$(strings -n 6 "$binary" | grep -F -e "$build" -e "$source"); then
        fail "$binary holds paths of the build: $(echo "$found" | head -5)"
    fi
done

expected="resources: $prefix/share/vantorelle
camera extension: $prefix/lib/vantorelle/SystemExtensions/$extension_id"
where=$(env -u VANTORELLE_RESOURCES "$program" --locations)
[ "$where" = "$expected" ] || fail "the installed program looks elsewhere: $where"
[ -f "$prefix/share/vantorelle/Vantorelle.driver" ] || fail "the resources were not installed"

# A build folder's marker that the user did not make (here: one anybody may write) beside the installed copy is not
# taken for a build folder.
printf '%s\n' "$source/resources" >"$prefix/vantorelle-build-folder"
chmod 666 "$prefix/vantorelle-build-folder"
where=$(env -u VANTORELLE_RESOURCES "$program" --locations)
[ "$where" = "$expected" ] || fail "a planted build marker was believed: $where"
if [ "$(id -u)" -eq 0 ]; then
    chmod 644 "$prefix/vantorelle-build-folder"
    chown nobody "$prefix/vantorelle-build-folder"
    where=$(env -u VANTORELLE_RESOURCES "$program" --locations)
    [ "$where" = "$expected" ] || fail "another user's build marker was believed: $where"
fi

where=$(env -u VANTORELLE_RESOURCES "$build/app/vantorelle" --locations)
[ "$where" = "resources: $source/resources
camera extension: $build/SystemExtensions/$extension_id" ] || fail "the program in the build folder looks elsewhere: $where"
echo "ok: $prefix holds no path of $build or $source"
