#!/usr/bin/env bash
# Installs every package that building, running and testing Quillon needs, from
# Debian's archive. Safe to run again: it does nothing when all are present.
#
# Run as root, or as a user who may use sudo: sudo then asks for that user's
# password on the terminal. Without a terminal (ssh host make run, a CI job)
# sudo cannot ask, so run this once beforehand:  sudo scripts/install-deps.sh
#
# `install-deps.sh windows` installs what the Windows cross-build needs instead
# (`make windows`): Debian's mingw-w64 toolchain (posix threads), Wine to run
# the Windows tests, and what building mbed TLS for Windows from Debian's
# source package takes. `apt-get source` needs a deb-src entry for the archive
# the binary packages come from: when the system has none, this adds
# /etc/apt/sources.list.d/quillon-deb-src.sources (or quillon-deb-src.list),
# the same addresses, suites and components as the system's deb entries with
# the type deb-src, and nothing else.
#
# QUILLON_APT_DIR names another apt configuration folder than /etc/apt (for
# this script's own tests).
set -euo pipefail

target=${1:-linux}
apt_dir=${QUILLON_APT_DIR:-/etc/apt}

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-dev            # libFuzzer and the sanitizers
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  librapidxml-dev libmbedtls-dev   # the engine
  libssl-dev nlohmann-json3-dev    # the virtual management processor
  dmidecode libxml2-utils          # cross-checks in the tests
  libxml2-dev                      # the discovery report fuzzer checks that its output parses
  python3
)
if [ "$target" = windows ]; then
  packages=(
    cmake ninja-build python3
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    wine64 wine                      # the Windows tests run under Wine
    dpkg-dev                         # apt-get source unpacks with dpkg-source
    libmbedtls-dev                   # its version is the one built for Windows
    googletest librapidxml-dev nlohmann-json3-dev
  )
elif [ "$target" != linux ]; then
  echo "usage: install-deps.sh [linux|windows]" >&2
  exit 2
fi

# True when apt knows a deb-src entry (apt-get source works).
have_deb_src() {
  grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' "$apt_dir/sources.list" "$apt_dir/sources.list.d/" 2>/dev/null
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

need_src=0
if [ "$target" = windows ] && ! have_deb_src; then
  need_src=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ]; then
  exit 0
fi

say() { echo "install-deps: $*"; }

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    {
      say "not running as root, and sudo is not installed."
      say "Run this script as root (su -c scripts/install-deps.sh), or have these"
      say "Debian packages installed, then run make again:"
      say "  ${missing[*]}"
    } >&2
    exit 1
  fi
  if [ -t 0 ]; then
    sudo=(sudo)
  else
    # No terminal to ask for a password on: sudo may only go ahead without one.
    sudo=(sudo -n)
  fi
fi

if [ ${#missing[@]} -ne 0 ]; then
say "installing ${#missing[@]} Debian packages that building, running and testing Quillon need"
say "(a fresh system downloads about 150 MiB; this takes a few minutes):"
say "  ${missing[*]}"
fi

if [ ${#sudo[@]} -ne 0 ]; then
  if ! "${sudo[@]}" -v; then
    {
      say "sudo did not let this user install packages."
      if [ ! -t 0 ]; then
        say "There is no terminal to ask for the password on: run once, in a terminal,"
        say "  sudo scripts/install-deps.sh"
        say "or install the packages above as root, then run make again."
      fi
    } >&2
    exit 1
  fi
fi

# The package tool's own output goes to a file and is shown only when it
# fails. DEBIAN_FRONTEND travels on the command line: sudo clears the
# environment.
log=$(mktemp "${TMPDIR:-/tmp}/quillon-install-deps.XXXXXX")
trap 'rm -f "$log"' EXIT
run() {
  if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "$@" >"$log" 2>&1; then
    {
      say "'$*' failed; its output:"
      cat "$log"
    } >&2
    exit 1
  fi
}

# The deb-src twin of every deb entry the system has, in the file format the
# entry came in.
add_deb_src() {
  local sources=$apt_dir/sources.list.d
  local out
  out=$(mktemp "${TMPDIR:-/tmp}/quillon-deb-src.XXXXXX")
  local f stanza_files=() list_lines=""
  for f in "$sources"/*.sources; do
    [ -f "$f" ] && stanza_files+=("$f")
  done
  if [ ${#stanza_files[@]} -ne 0 ]; then
    # deb822 stanzas: keep the ones of type deb, typed deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
           gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
      "${stanza_files[@]}" >"$out"
    if [ -s "$out" ]; then
      say "adding $sources/quillon-deb-src.sources (deb-src entries for apt-get source)"
      "${sudo[@]}" cp "$out" "$sources/quillon-deb-src.sources"
      "${sudo[@]}" chmod 644 "$sources/quillon-deb-src.sources"
      rm -f "$out"
      return
    fi
  fi
  list_lines=$(grep -hE '^[[:space:]]*deb[[:space:]]' "$apt_dir/sources.list" "$sources"/*.list 2>/dev/null |
               sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' || true)
  if [ -n "$list_lines" ]; then
    printf '%s\n' "$list_lines" >"$out"
    say "adding $sources/quillon-deb-src.list (deb-src entries for apt-get source)"
    "${sudo[@]}" cp "$out" "$sources/quillon-deb-src.list"
    "${sudo[@]}" chmod 644 "$sources/quillon-deb-src.list"
  else
    say "no deb entry found to add a deb-src entry for; apt-get source will fail" >&2
  fi
  rm -f "$out"
}

if [ $need_src -eq 1 ]; then
  add_deb_src
fi

say "updating the package lists..."
run apt-get update
if [ ${#missing[@]} -ne 0 ]; then
  say "downloading and installing..."
  run apt-get install -y --no-install-recommends "${missing[@]}"
fi
say "done"
