#!/usr/bin/env bash
# The Debian package of this build (made once per test run by packaging/make-deb), unpacked with dpkg-deb -x into a
# temporary root: its launcher, icons, AppStream entry and polkit action are where a desktop looks and valid; its
# control file names what the program needs; purging it takes away the camera set-up's files; lintian finds no
# error and no warning that docs/packaging.md does not list.
#
#     tests/packaging/package_contents_test.sh PACKAGE_DIR BUILD_DIR SOURCE_DIR
set -euo pipefail
packages=$(realpath "$1")
build=$(realpath "$2")
source=$(realpath "$3")
app_id=durezu.quorvan.vantorelle.app
fail() { echo "FAIL: $*" >&2; exit 1; }

mapfile -t debs < <(find "$packages" -maxdepth 1 -name "vantorelle_*_$(dpkg --print-architecture).deb")
[ ${#debs[@]} -eq 1 ] || fail "expected one package in $packages, found ${#debs[@]}"
deb=${debs[0]}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"

for file in usr/bin/vantorelle usr/bin/vantorelle-engine usr/bin/vantorelle-practice usr/bin/vantorelle-camera-view \
    usr/lib/vantorelle/vantorelle-camera-setup \
    "usr/lib/vantorelle/SystemExtensions/$app_id.camera/vantorelle-camera"; do
    [ -f "$root/$file" ] && [ -x "$root/$file" ] || fail "$file is missing or not a program"
done
for file in usr/share/vantorelle/Vantorelle.driver usr/share/vantorelle/vantorelle-microphone.conf \
    usr/share/vantorelle/AppIcon.png usr/share/man/man1/vantorelle.1.gz \
    usr/share/doc/vantorelle/copyright usr/share/doc/vantorelle/changelog.gz \
    usr/share/doc/vantorelle/fonts/atkinson-hyperlegible/OFL.txt \
    usr/share/doc/vantorelle/fonts/bricolage-grotesque/OFL.txt; do
    [ -f "$root/$file" ] || fail "$file is missing"
done
# The helper runs as root: only beside the extension, never a second copy among the resources.
[ ! -e "$root/usr/share/vantorelle/vantorelle-camera-setup" ] || fail "the set-up helper is also in the share folder"
# Nothing outside /usr: /etc holds only what the camera's set-up writes, and purge takes that away.
[ "$(ls "$root" | grep -v '^DEBIAN$')" = usr ] || fail "the package holds files outside /usr: $(ls "$root")"

# The launcher.
desktop=$root/usr/share/applications/vantorelle.desktop
[ -f "$desktop" ] || fail "no desktop entry"
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
if echo "$out" | grep -E ': (error|warning):'; then fail "desktop-file-validate: $out"; fi
for line in Exec=vantorelle Icon=vantorelle StartupWMClass=Vantorelle; do
    grep -qxF "$line" "$desktop" || fail "the desktop entry has no $line"
done
grep -qE '^Categories=.*AudioVideo;.*Accessibility;' "$desktop" || fail "the desktop entry's categories"

# The icons, each at its size, a PNG made from the product mark.
for size in 48 64 128 256 512; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/vantorelle.png
    [ -f "$icon" ] || fail "no ${size}x${size} icon"
    read -r width height < <(od -An -tu1 -j16 -N8 "$icon" |
        awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
    [ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$icon is not a PNG"
    [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "$icon is $width x $height"
done

# The AppStream entry: valid, for the launcher, with this version's release.
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
[ -f "$metainfo" ] || fail "no AppStream entry"
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
[ "$(xmllint --xpath 'string(//launchable[@type="desktop-id"])' "$metainfo")" = vantorelle.desktop ] ||
    fail "the AppStream entry does not launch vantorelle.desktop"
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(xmllint --xpath 'string(//releases/release[1]/@version)' "$metainfo")" = "$project_version" ] ||
    fail "the AppStream entry's newest release is not $project_version"

# The polkit action: valid by polkit's own DTD, for the installed helper, an administrator's password every time.
policy=$root/usr/share/polkit-1/actions/$app_id.camera-setup.policy
[ -f "$policy" ] || fail "no polkit action"
out=$(xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" 2>&1) || fail "xmllint: $out"
action="//action[@id='$app_id.camera-setup']"
[ "$(xmllint --xpath "string($action/annotate[@key='org.freedesktop.policykit.exec.path'])" "$policy")" = \
    /usr/lib/vantorelle/vantorelle-camera-setup ] || fail "the action does not name the installed helper"
for when in allow_any allow_inactive allow_active; do
    [ "$(xmllint --xpath "string($action/defaults/$when)" "$policy")" = auth_admin ] || fail "$when is not auth_admin"
done
xmllint --xpath "string($action/message)" "$policy" | grep -q 'Vantorelle Camera' || fail "the action's message"

# The control file: the version, and what the program needs beyond its libraries.
control=$root/DEBIAN/control
field() { sed -n "s/^$1: //p" "$control"; }
case "$(field Version)" in
"$project_version" | "$project_version"[~+]git*) ;;
*) fail "version $(field Version) is not $project_version or a commit's build of it" ;;
esac
[ "${deb##*/}" = "vantorelle_$(field Version)_$(field Architecture).deb" ] || fail "the package's name ${deb##*/}"
depends=", $(field Depends),"
for needed in libc6 libqt6quick6 'pipewire-pulse | pulseaudio' qml6-module-qtquick-shapes fonts-inter \
    pocketsphinx-en-us libsecret-1-0 gstreamer1.0-plugins-good; do
    [[ $depends == *", $needed"[,\ ]* ]] || fail "Depends lacks $needed: $depends"
done
[ "$(field Recommends)" = "pkexec, v4l2loopback-dkms, qt6-wayland" ] || fail "Recommends: $(field Recommends)"

# Purging takes away what the camera set-up wrote (here under a root of its own), and nothing else.
etc=$(mktemp -d)
trap 'rm -rf "$root" "$etc"' EXIT
mkdir -p "$etc/etc/modules-load.d" "$etc/etc/modprobe.d" "$etc/etc/udev/rules.d"
touch "$etc/etc/modules-load.d/vantorelle-camera.conf" "$etc/etc/modprobe.d/vantorelle-camera.conf" \
    "$etc/etc/udev/rules.d/70-vantorelle-camera.rules" "$etc/etc/modprobe.d/other.conf"
DPKG_ROOT=$etc "$root/DEBIAN/postrm" remove
[ -f "$etc/etc/modprobe.d/vantorelle-camera.conf" ] || fail "remove took the camera's set-up away; only purge may"
DPKG_ROOT=$etc "$root/DEBIAN/postrm" purge
left=$(cd "$etc" && find etc -type f)
[ "$left" = etc/modprobe.d/other.conf ] || fail "purge left: $left"

# lintian: no error, and no warning beyond those docs/packaging.md lists (each with its reason).
report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: ' || true)
if echo "$report" | grep '^E: '; then fail "lintian reports errors"; fi
known=$(sed -n 's/^| `\([a-z0-9-]*\)` |.*/\1/p' "$source/docs/packaging.md")
unlisted=$(echo "$report" | sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' | sort -u | grep -vxF -f <(echo "$known") || true)
[ -z "$unlisted" ] || fail "lintian warnings not listed in docs/packaging.md: $unlisted"
echo "ok: ${deb##*/}"
