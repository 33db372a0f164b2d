#!/usr/bin/env bash
# Builds what the Windows cross-build needs beside the toolchain, for the
# target, into a folder of the build tree:
#   mbed TLS  from Debian's source package of the same version as the Linux
#             build's libmbedtls-dev (apt-get source; needs the deb-src entry
#             that `scripts/install-deps.sh windows` adds), configured as
#             Debian configures it (threading on, over the toolchain's POSIX
#             threads);
#   GoogleTest from the sources Debian's googletest package installs in
#             /usr/src/googletest.
# Header-only libraries (RapidXML, nlohmann JSON) are linked from /usr/include
# into the folder's include/ one by one, so the cross-compiler never sees the
# Linux system headers.
#
# Usage: scripts/build-windows-deps.sh DEPS_DIR
# Does nothing for a part already built (DEPS_DIR/<part>.done).
set -euo pipefail

deps=${1:?usage: build-windows-deps.sh DEPS_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=${JOBS:-2}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
mkdir -p "$prefix/include" "$deps/src"
say() { echo "windows-deps: $*"; }
log=$deps/build.log

run() {
  if ! "$@" >>"$log" 2>&1; then
    say "'$*' failed; the end of $log:" >&2
    tail -40 "$log" >&2
    exit 1
  fi
}

# ---- header-only libraries -----------------------------------------------
for h in rapidxml nlohmann; do
  if [ -e "/usr/include/$h" ] && [ ! -e "$prefix/include/$h" ]; then
    ln -s "/usr/include/$h" "$prefix/include/$h"
  fi
done
# nlohmann JSON's CMake package finds its headers relative to itself, so a
# link to it in the folder makes it use the linked headers above.
mkdir -p "$prefix/share/cmake"
if [ -d /usr/share/cmake/nlohmann_json ] && [ ! -e "$prefix/share/cmake/nlohmann_json" ]; then
  mkdir -p "$prefix/share/cmake/nlohmann_json"
  for f in /usr/share/cmake/nlohmann_json/*.cmake; do
    ln -s "$f" "$prefix/share/cmake/nlohmann_json/$(basename "$f")"
  done
fi

# ---- mbed TLS --------------------------------------------------------------
if [ ! -e "$deps/mbedtls.done" ]; then
  version=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true)
  if [ -z "$version" ]; then
    say "libmbedtls-dev is not installed; run scripts/install-deps.sh first" >&2
    exit 1
  fi
  say "building mbed TLS $version for Windows from Debian's source package"
  rm -rf "$deps/src/mbedtls"
  mkdir -p "$deps/src/mbedtls"
  (
    cd "$deps/src/mbedtls"
    run apt-get source --download-only "mbedtls=$version"
    run dpkg-source --no-check -x ./*.dsc tree
  )
  src=$deps/src/mbedtls/tree
  # The same configuration changes Debian's build makes.
  for option in MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_CMAC_C; do
    run python3 "$src/scripts/config.py" -f "$src/include/mbedtls/config.h" set "$option"
  done
  run cmake -S "$src" -B "$deps/src/mbedtls/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DMBEDTLS_FATAL_WARNINGS=OFF
  run cmake --build "$deps/src/mbedtls/build" -j "$jobs"
  run cmake --install "$deps/src/mbedtls/build"
  echo "$version" >"$deps/mbedtls.done"
fi

# ---- GoogleTest -------------------------------------------------------------
if [ ! -e "$deps/googletest.done" ]; then
  if [ ! -d /usr/src/googletest ]; then
    say "/usr/src/googletest is missing (Debian package googletest)" >&2
    exit 1
  fi
  say "building GoogleTest for Windows from /usr/src/googletest"
  run cmake -S /usr/src/googletest -B "$deps/src/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF
  run cmake --build "$deps/src/googletest" -j "$jobs"
  run cmake --install "$deps/src/googletest"
  touch "$deps/googletest.done"
fi
say "ready in $prefix"
