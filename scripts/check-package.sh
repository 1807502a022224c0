#!/usr/bin/env bash
# Checks the Debian package of a build folder (default build/) without
# installing it: its files, its desktop entry, lintian, and the unpacked
# programs' versions.
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
# TQ84_VERSION, TQ84_DEB, TQ84_PROGRAMS, TQ84_APPSTREAM_ID, TQ84_HELPER (the
# collector tq84ctl export becomes, where there is one), written by cmake/Package.cmake.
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
# The collector as services, the site's and a line's, and their files' examples.
units=(tq84-export.service tq84-export@.service)
for unit in "${units[@]}"; do
  expected+=("./usr/lib/systemd/system/$unit")
done
expected+=(./usr/share/doc/tq84/examples/site.toml ./usr/share/doc/tq84/examples/export.env)
# The collector's alert rules and dashboard.
expected+=(./usr/share/tq84/tq84-alerts.yml ./usr/share/tq84/tq84-bounds.yml.example ./usr/share/tq84/tq84-dashboard.json)
# The collector, and beside it the names its HTTP server loads OpenSSL by.
[ -z "$TQ84_HELPER" ] || expected+=("$TQ84_HELPER" "${TQ84_HELPER%/*}/libtq84-civetweb-ssl.so"
                                    "${TQ84_HELPER%/*}/libtq84-civetweb-crypto.so")
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$TQ84_DEB" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/tq84.desktop" || fail "the desktop entry does not validate"
promtool check rules "$unpacked/usr/share/tq84/tq84-alerts.yml" "$unpacked/usr/share/tq84/tq84-bounds.yml.example" >/dev/null ||
  fail "the packaged alert rules do not load in Prometheus"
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

# The installed README is the index of the user's pages: each page it links is
# installed beside it, and none of them speaks of the source's scripts.
docdir="$unpacked/usr/share/doc/tq84"
pages=$(grep -oE '\]\([a-z0-9-]+\.md' "$docdir/README.md" | sed 's/^](//' | sort -u)
[ -n "$pages" ] || fail "the installed README links no page"
for page in README.md $pages; do
  [ -f "$docdir/$page" ] || fail "the installed README links $page, which is not installed"
  said=$(grep -nE '\./(run|test|bench)\b' "$docdir/$page" | head -1) || true
  [ -z "$said" ] ||
    fail "the installed $page speaks of the source's scripts, which a user of the package has not (line $said): docs/developer.md is the source's page"
done
for heading in "serial ports" "Using it" "The port and the line" "The log format" "As a service"; do
  cat "$docdir"/*.md | grep -q "^## .*$heading" || fail "the installed guide has no section on $heading"
done

# The manual pages: every one with its SEE ALSO and no roff warning;
# tq84ctl's with a section for each command its --help lists, holding each
# option that command's --help lists, and the exit statuses, the log's
# columns and the files; tq84-trend's with its two usage lines apart.
ctl="$unpacked/usr/bin/tq84ctl"
for program in $TQ84_PROGRAMS; do
  page="$unpacked/usr/share/man/man1/$program.1.gz"
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$program.1: roff says: $warnings"
  zcat "$page" | grep -qx '.SH "\?SEE ALSO"\?' || fail "$program.1 has no SEE ALSO"
  # The guide's pages it names are installed.
  for named in $(zcat "$page" | sed -n 's/^\.IR \([^ ]*\.md\).*/\1/p'); do
    [ -f "$docdir/${named#/usr/share/doc/tq84/}" ] || fail "$program.1 names $named, which is not installed"
  done
done
if [[ " $TQ84_PROGRAMS " == *" tq84ctl "* ]]; then
  page=$(zcat "$unpacked/usr/share/man/man1/tq84ctl.1.gz")
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS '"LOG FORMAT"' '"EXIT STATUS"' ENVIRONMENT FILES; do
    grep -qxF ".SH $section" <<<"$page" || fail "tq84ctl.1 has no section $section"
  done
  # Lines of the form "  name   summary" under "Commands:" in tq84ctl --help.
  commands=$("$ctl" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
  [ -n "$commands" ] || fail "tq84ctl --help lists no command"
  for command in $commands; do
    # The heading is .SS "name" or .SS "name ARGUMENTS", with roff's \- for -.
    section=$(C=".SS \"${command//-/\\-}" awk '
      $0 == ENVIRON["C"] "\"" || index($0, ENVIRON["C"] " ") == 1 {on = 1; next}
      /^\.S[SH] / {on = 0}
      on' <<<"$page")
    [ -n "$section" ] || fail "tq84ctl.1 has no section for the command $command"
    for option in $("$ctl" "$command" --help | grep -oE '^ +(-[a-zA-Z], )?--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z0-9-]+$'); do
      roff=${option//-/\\-}
      grep -qF "\fB$roff\fR" <<<"$section" || grep -qF "\fB$roff\fR" <<<"$(sed -n '/^\.SH OPTIONS/,/^\.SH COMMANDS/p' <<<"$page")" ||
        fail "tq84ctl.1: the option $option of $command is in neither its section nor OPTIONS"
    done
  done
  for status in $("$ctl" --help | sed -n '/^Exit status:/,$p' | grep -oE '^  [0-9]+' ); do
    sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p' <<<"$page" | grep -qx ".B $status" || fail "tq84ctl.1 lacks exit status $status"
  done
  # The signals' entry, with every command --help names there, and no other
  # entry carrying a piece of it.
  statuses=$(sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p' <<<"$page")
  signals=$(sed -n '/^\.B 130$/,/^\.\(TP\|SH\)/p' <<<"$statuses" | tail -n +2)
  for command in $("$ctl" --help | sed -n '/^Exit status:/,$p' | sed -n '/^ 1[0-9][0-9] /,/^  [0-9]/p' | tr ' ,;' '\n\n\n' |
                     grep -xE '[a-z]+' | grep -vxE 'the|signal|or|ended|by'); do
    grep -qw "$command" <<<"$signals" || fail "tq84ctl.1: the signals' exit status does not name $command"
  done
  [ "$(grep -c 'SIGHUP' <<<"$statuses")" = 1 ] || fail "tq84ctl.1: SIGHUP is not in the signals' exit status alone"
fi
# tq84ctl export finds the collector where the package puts it: with a port
# that is not there it gets past the options to opening it (status 4); and
# the package depends on the collector's libraries.
if [ -n "$TQ84_HELPER" ]; then
  status=0
  err=$(timeout 20 "$ctl" export --port "$unpacked/no-port" --prometheus 0 2>&1) || status=$?
  [ "$status" = 4 ] || fail "tq84ctl export with a missing port ended with status $status and said: $err"
  depends=$(dpkg-deb -f "$TQ84_DEB" Depends)
  for library in libmosquitto1 libcivetweb libprometheus-cpp-core libtomlplusplus3; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library (the collector's): $depends"
  done
fi
# The collector's units as systemd rates their exposure, 0 (none) to 10: at
# most 2.5 ("OK"); the directives they drop would each be a finding.
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (Debian package systemd)"
for unit in "${units[@]}"; do
  rating=$(systemd-analyze security --offline=true "$unpacked/usr/lib/systemd/system/$unit" 2>&1) || true
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p' <<<"$rating")
  [ -n "$score" ] || fail "systemd-analyze security rated no exposure for $unit: $rating"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' ||
    fail "$unit: exposure $score, above 2.5: $(grep '✗' <<<"$rating")"
done
# The site's example is a file the collector takes: read as
# tq84ctl export --check-config reads it (its ports are not opened).
if [ -n "$TQ84_HELPER" ]; then
  err=$(timeout 20 "$ctl" export --check-config "$unpacked/usr/share/doc/tq84/examples/site.toml" 2>&1 >/dev/null) ||
    fail "tq84ctl export --check-config refuses the example site.toml: $err"
fi
if [[ " $TQ84_PROGRAMS " == *" tq84-trend "* ]]; then
  usages=$(zcat "$unpacked/usr/share/man/man1/tq84-trend.1.gz" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' | grep -c '^\.B tq84\\-trend$\|^\.B tq84-trend$')
  [ "$usages" = 2 ] || fail "tq84-trend.1's synopsis has $usages usage lines, not 2"
fi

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
