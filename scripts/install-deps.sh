#!/usr/bin/env bash
# Installs every package that building, running and testing Quillon needs, from
# Debian's archive. Safe to run again: it does nothing when all are present.
#
# Run as root, or as a user who may use sudo: sudo then asks for that user's
# password on the terminal. Without a terminal (ssh host make run, a CI job)
# sudo cannot ask, so run this once beforehand:  sudo scripts/install-deps.sh
set -euo pipefail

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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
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

say "installing ${#missing[@]} Debian packages that building, running and testing Quillon need"
say "(a fresh system downloads about 150 MiB; this takes a few minutes):"
say "  ${missing[*]}"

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

say "updating the package lists..."
run apt-get update
say "downloading and installing..."
run apt-get install -y --no-install-recommends "${missing[@]}"
say "done"
