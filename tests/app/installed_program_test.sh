#!/usr/bin/env bash
# The installed program is the Debian package's (made once per test run by packaging/make-deb), unpacked with
# dpkg-deb -x into a temporary root. It holds no path of the folders it was built in, and takes its resources and its
# camera extension from its own prefix only: a path of the build (say /tmp/build) may not exist on the user's
# computer, and whoever creates it there could plant an identity.json that sends the password elsewhere, or a program
# that the application starts. A copy run from its build folder still uses the source tree and the build.
#
#     tests/app/installed_program_test.sh BUILD_DIR SOURCE_DIR PACKAGE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
packages=$(realpath "$3")
extension_id=durezu.quorvan.vantorelle.app.camera
fail() { echo "FAIL: $*" >&2; exit 1; }

mapfile -t debs < <(find "$packages" -maxdepth 1 -name "vantorelle_*_$(dpkg --print-architecture).deb")
[ ${#debs[@]} -eq 1 ] || fail "expected one package in $packages, found ${#debs[@]}"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "${debs[0]}" "$root"
prefix=$root/usr

program=$prefix/bin/vantorelle
extension=$prefix/lib/vantorelle/SystemExtensions/$extension_id/vantorelle-camera
[ -x "$program" ] || fail "$program is not in the package"
[ -x "$extension" ] || fail "$extension is not in the package"
# No file of the package, program or text, names the build or the source tree.
while IFS= read -r -d '' file; do
    if found=$(strings -n 6 "$file" | grep -F -e "$build" -e "$source"); then
        fail "${file#"$root"} holds paths of the build: $(echo "$found" | head -5)"
    fi
done < <(find "$root" -type f -print0)

expected="resources: $prefix/share/vantorelle
camera extension: $prefix/lib/vantorelle/SystemExtensions/$extension_id"
where=$(env -u VANTORELLE_RESOURCES "$program" --locations)
[ "$where" = "$expected" ] || fail "the installed program looks elsewhere: $where"
[ -f "$prefix/share/vantorelle/Vantorelle.driver" ] || fail "the resources were not installed"
[ -x "$prefix/lib/vantorelle/vantorelle-camera-setup" ] || fail "the camera set-up helper was not installed"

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
echo "ok: the package holds no path of $build or $source"
