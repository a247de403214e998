#!/usr/bin/env bash
# scripts/package on this build: the package holds the programs, the helper, the desktop entry,
# the icon, the user unit, the polkit action and the AppStream metainfo at the paths the programs
# and software centres expect; its Depends names the libraries the programs link; lintian finds
# no error; appstreamcli accepts the metainfo; installed into a throwaway root with dpkg,
# `orvane --version` runs from there, and removing it leaves nothing behind.
set -euo pipefail

source_dir=$1
build_dir=$2
work=$(mktemp -d /tmp/orvane-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

BUILD_DIR=$build_dir OUT_DIR=$work bash "$source_dir/scripts/package" >"$work/package.txt" 2>&1 ||
    fail "scripts/package: $(tail -n 20 "$work/package.txt")"
deb=$(tail -n1 "$work/package.txt")
[ -f "$deb" ] || fail "no package at '$deb'"
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

dpkg-deb --contents "$deb" | awk '{print $NF}' >"$work/contents.txt"
for file in ./usr/bin/orvane ./usr/bin/orvane-camera ./usr/bin/orvane-send ./usr/libexec/orvane-v4l2-setup \
    ./usr/share/applications/orvane.desktop ./usr/share/icons/hicolor/scalable/apps/orvane.svg \
    ./usr/share/systemd/user/orvane-camera.service ./usr/share/metainfo/com.mostrel.orvane.metainfo.xml \
    ./usr/share/polkit-1/actions/com.mostrel.pellix.v4l2-setup.policy \
    ./usr/share/doc/orvane/copyright ./usr/share/doc/orvane/changelog.gz ./usr/share/man/man1/orvane.1.gz; do
    grep -qx -- "$file" "$work/contents.txt" || fail "$file is not in the package"
done

depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for library in libqt6widgets6 libqt6svg6 libqt6dbus6 libpipewire-0.3-0 libavcodec59 libswscale6 libssl3 \
    libqrencode4 libc6 fonts-noto-cjk; do
    [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] || fail "Depends lacks $library"
done

lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || {
    cat "$work/lintian.txt" >&2
    fail "lintian found errors"
}
echo "lintian: $(grep -c '^E:' "$work/lintian.txt" || true) errors, $(grep -c '^W:' "$work/lintian.txt" || true) warnings"
sed 's/^/  /' "$work/lintian.txt"

# A root of its own with an empty package database; no maintainer scripts need to run.
target=$work/root
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/lib/dpkg/triggers"
touch "$target/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$target" --log=/dev/null --force-depends --force-script-chrootless "$@"; }
dpkg_root -i "$deb" >"$work/dpkg.txt" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.txt")"
version=$("$target/usr/bin/orvane" --version) || fail "orvane --version from the installed package"
[ "$version" = "orvane $(dpkg-deb --field "$deb" Version)" ] || fail "orvane --version says '$version'"
grep -qx "ExecStart=/usr/bin/orvane-camera" "$target/usr/share/systemd/user/orvane-camera.service" ||
    fail "the user unit does not start /usr/bin/orvane-camera"
# As software centres read it: no network here, so the screenshot addresses are checked for form only.
appstreamcli validate --no-net --pedantic "$target/usr/share/metainfo/com.mostrel.orvane.metainfo.xml" \
    >"$work/appstream.txt" 2>&1 || fail "appstreamcli validate: $(cat "$work/appstream.txt")"
echo "appstream: $(tail -n1 "$work/appstream.txt")"
grep -q '<launchable type="desktop-id">orvane.desktop</launchable>' \
    "$target/usr/share/metainfo/com.mostrel.orvane.metainfo.xml" || fail "the metainfo does not name orvane.desktop"
[ -f "$target/usr/share/applications/orvane.desktop" ] || fail "the metainfo's launchable is not installed"
grep -q '>/usr/libexec/orvane-v4l2-setup<' "$target/usr/share/polkit-1/actions/com.mostrel.pellix.v4l2-setup.policy" ||
    fail "the polkit action does not name /usr/libexec/orvane-v4l2-setup"
dpkg_root -r orvane >"$work/dpkg-remove.txt" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg-remove.txt")"
left=$(find "$target" -path "$target/var" -prune -o -type f -print)
[ -z "$left" ] || fail "left after removal: $left"
echo "ok: $version installed and removed"
