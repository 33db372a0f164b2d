#!/usr/bin/env bash
# Makes the Wine prefix the Windows tests run in (its first start takes a
# while, so it is done once, here, rather than inside a test's time limit).
# Usage: wine-prefix.sh DIR
set -euo pipefail
prefix=${1:?usage: wine-prefix.sh DIR}
if [ -f "$prefix/system.reg" ]; then
  exit 0
fi
echo "wine-prefix: creating the Wine prefix $prefix (once)"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No display is needed: the tests are console programs.
if ! timeout 600 wineboot -i >"$prefix.log" 2>&1; then
  echo "wine-prefix: wineboot failed; its output:" >&2
  cat "$prefix.log" >&2
  exit 1
fi
wineserver -w || true
