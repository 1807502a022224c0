#!/usr/bin/env bash
# Checks the Debian package of a build folder (default build/) without
# installing it: its files, its desktop entry, lintian, and the unpacked
# programs' versions.
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
# TQ84_VERSION, TQ84_DEB, TQ84_PROGRAMS, written by cmake/Package.cmake.
source "$build/package-check.env"

fail() {
  echo "package check: $*" >&2
  exit 1
}

[ -f "$TQ84_DEB" ] || fail "no package $TQ84_DEB (cmake --build $build --target package)"
[ "$(dpkg-deb -f "$TQ84_DEB" Version)" = "$TQ84_VERSION" ] || fail "package version is not $TQ84_VERSION"

files=$(dpkg-deb -c "$TQ84_DEB" | awk '{print $NF}')
expected=(./usr/share/applications/tq84.desktop ./usr/share/doc/tq84/README.md ./usr/share/doc/tq84/copyright)
for size in 16 32 48 64 128 256; do
  expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/tq84.png")
done
for program in $TQ84_PROGRAMS; do
  expected+=("./usr/bin/$program" "./usr/share/man/man1/$program.1.gz")
done
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$TQ84_DEB" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/tq84.desktop" || fail "the desktop entry does not validate"

# Every program answers --version with its name and the package's version,
# without a display (a window that builds its QApplication first gets the
# offscreen platform).
for program in $TQ84_PROGRAMS; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen timeout 20 "$unpacked/usr/bin/$program" --version) ||
    fail "$program --version failed"
  [ "$(head -n1 <<<"$out")" = "$program $TQ84_VERSION" ] || fail "$program --version said: $out"
done

# Errors fail the check; warnings are shown.
lintian --fail-on error "$TQ84_DEB" || fail "lintian reports errors"
echo "package check: $(basename "$TQ84_DEB") passed ($(wc -l <<<"$files") entries, programs: $TQ84_PROGRAMS)"
