#!/bin/sh
# Regenerates src/app/resources/splash.png and tq84.png, and the installed
# icon sizes in packaging/icons, from tools/splash-art.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S "$root/tools/splash-art" -B "$build" -G Ninja >/dev/null
cmake --build "$build" >/dev/null
QT_QPA_PLATFORM=offscreen "$build/splash-art" "$root/src/app/resources" "$root/packaging/icons"
ls -l "$root/src/app/resources"
find "$root/packaging/icons" -name '*.png' | sort
