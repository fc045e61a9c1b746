#!/usr/bin/env bash
# install-tree-test.sh BUILD_DIR
# Installs the build tree into a temporary prefix as `cmake --install` does for a user, and checks
# that every file is where the desktop, man and systemd look for it, that the desktop entry, the
# metainfo and the man page pass their tools (each run when installed: scripts/install-deps
# installs them), and that the installed program answers without a display.
set -uo pipefail
build=$1
prefix=$(mktemp -d /tmp/wirrow-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }

id=org.wirrow.Wirrow
for f in bin/wirrow share/wirrow/WirrowHelp.zip share/applications/$id.desktop \
         share/icons/hicolor/32x32/apps/$id.png share/icons/hicolor/48x48/apps/$id.png \
         share/metainfo/$id.metainfo.xml share/man/man1/wirrow.1 lib/systemd/user/wirrow-headless@.service; do
  [ -s "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/bin/wirrow" ] || fail "bin/wirrow is not executable"
for size in 32 48; do
  file "$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -q "PNG image data, $size x $size" ||
    fail "the ${size} px icon is not a ${size}x${size} PNG"
done
# The help book the program opens from its installed place is the one built from resources/help.
python3 -c 'import sys, zipfile; sys.exit(0 if "wirrow.hhp" in zipfile.ZipFile(sys.argv[1]).namelist() else 1)' \
  "$prefix/share/wirrow/WirrowHelp.zip" || fail "the help book has no wirrow.hhp"
# The example unit starts the installed program headless.
grep -qx "ExecStart=$prefix/bin/wirrow -headless -f %h/.config/wirrow/%i.preset -connect" \
  "$prefix/lib/systemd/user/wirrow-headless@.service" || fail "the unit does not start $prefix/bin/wirrow headless"

[ "$(env -u DISPLAY "$prefix/bin/wirrow" --version)" = "Wirrow 0.7.1" ] || fail "the installed program's --version"

run_tool() {   # run_tool TOOL ARGS...: runs it when installed, else says it was skipped
  if command -v "$1" >/dev/null; then
    "$@" || fail "$*"
  else
    echo "SKIPPED: $1 is not installed"
  fi
}
run_tool desktop-file-validate "$prefix/share/applications/$id.desktop"
run_tool appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml"
if command -v man >/dev/null; then
  page=$(MANPAGER=cat MANWIDTH=80 man -l "$prefix/share/man/man1/wirrow.1" 2>&1) || fail "man -l"
  for heading in SYNOPSIS OPTIONS "HEADLESS MODE" "PRESET FILES"; do
    grep -q "^$heading" <<<"$page" || fail "the man page has no $heading section"
  done
  grep -q -- "-headless -f PRESET -connect" <<<"$page" || fail "the man page shows no headless command line"
else
  echo "SKIPPED: man is not installed"
fi

[ $failures -eq 0 ] && echo "install tree: all checks passed"
exit $((failures > 0))
