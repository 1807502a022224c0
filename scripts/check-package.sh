#!/usr/bin/env bash
# Checks the Debian package of a build folder (default build/) without
# installing it: its files, its desktop entry, lintian, and the unpacked
# programs' versions.
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
# TQ84_VERSION, TQ84_DEB, TQ84_PROGRAMS, TQ84_APPSTREAM_ID, written by cmake/Package.cmake.
source "$build/package-check.env"

fail() {
  echo "package check: $*" >&2
  exit 1
}

[ -f "$TQ84_DEB" ] || fail "no package $TQ84_DEB (cmake --build $build --target package)"
[ "$(dpkg-deb -f "$TQ84_DEB" Version)" = "$TQ84_VERSION" ] || fail "package version is not $TQ84_VERSION"

# The window's Chinese texts need a CJK font; a placeholder Homepage is worse
# than none.
[ "$(dpkg-deb -f "$TQ84_DEB" Recommends)" = "fonts-noto-cjk | fonts-wqy-microhei" ] ||
  fail "Recommends is not fonts-noto-cjk | fonts-wqy-microhei: $(dpkg-deb -f "$TQ84_DEB" Recommends)"
[ -z "$(dpkg-deb -f "$TQ84_DEB" Homepage)" ] || fail "a Homepage field: $(dpkg-deb -f "$TQ84_DEB" Homepage)"

files=$(dpkg-deb -c "$TQ84_DEB" | awk '{print $NF}')
expected=(./usr/share/applications/tq84.desktop ./usr/share/doc/tq84/README.md ./usr/share/doc/tq84/copyright
          ./usr/share/doc/tq84/changelog.gz "./usr/share/metainfo/$TQ84_APPSTREAM_ID.metainfo.xml")
for size in 16 32 48 64 128 256; do
  expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/tq84.png")
done
for program in $TQ84_PROGRAMS; do
  expected+=("./usr/bin/$program" "./usr/share/man/man1/$program.1.gz")
done
# The collector of a line as a service, and its settings' example.
expected+=("./usr/lib/systemd/system/tq84-export@.service" ./usr/share/doc/tq84/examples/export.env)
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$TQ84_DEB" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/tq84.desktop" || fail "the desktop entry does not validate"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$TQ84_APPSTREAM_ID.metainfo.xml" >/dev/null || {
  appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$TQ84_APPSTREAM_ID.metainfo.xml" >&2
  fail "the AppStream metainfo does not validate"
}
grep -qF "<release version=\"$TQ84_VERSION\"" "$unpacked/usr/share/metainfo/$TQ84_APPSTREAM_ID.metainfo.xml" ||
  fail "the metainfo has no release $TQ84_VERSION"
zcat "$unpacked/usr/share/doc/tq84/changelog.gz" >"$unpacked/changelog"
distribution=$(dpkg-parsechangelog -l "$unpacked/changelog" -S Distribution)
[ "$distribution" = unstable ] || fail "the changelog's distribution is $distribution, not unstable"

# Every program answers --version with its name and the package's version,
# without a display (a window that builds its QApplication first gets the
# offscreen platform).
for program in $TQ84_PROGRAMS; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen timeout 20 "$unpacked/usr/bin/$program" --version) ||
    fail "$program --version failed"
  [ "$(head -n1 <<<"$out")" = "$program $TQ84_VERSION" ] || fail "$program --version said: $out"
done

# The windows without a display, as over ssh: one line and status 1, not Qt's
# abort; the same where DISPLAY names no server.
dead=917
while [ -e "/tmp/.X11-unix/X$dead" ]; do dead=$((dead + 1)); done
for program in tq84 tq84-trend; do
  [[ " $TQ84_PROGRAMS " == *" $program "* ]] || continue
  for display in "" ":$dead"; do
    status=0
    err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ${display:+DISPLAY=$display} \
      timeout 20 "$unpacked/usr/bin/$program" 2>&1 >/dev/null) || status=$?
    [ "$status" = 1 ] && [ "$(wc -l <<<"$err")" = 1 ] && [[ "$err" == "$program: no display: "* ]] ||
      fail "$program with DISPLAY='$display' ended with status $status and said: $err"
  done
done

# Errors fail the check, and so do the tags of a binary not built or stripped
# as Debian's are (hardening-*, binary-has-unneeded-section); other warnings
# and information are shown.
lintian_status=0
lintian_out=$(lintian --fail-on error --display-info "$TQ84_DEB" 2>&1) || lintian_status=$?
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
if [ "$lintian_status" != 0 ]; then
  echo "$lintian_out" >&2
  fail "lintian reports errors"
fi
[ -z "$lintian_out" ] || echo "$lintian_out"
! grep -E ': (hardening-[a-z-]+|binary-has-unneeded-section) ' <<<"$lintian_out" >/dev/null ||
  fail "the programs are not hardened or stripped as Debian's are (lintian above)"
echo "package check: $(basename "$TQ84_DEB") passed ($(wc -l <<<"$files") entries, programs: $TQ84_PROGRAMS)"
