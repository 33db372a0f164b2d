#!/usr/bin/env bash
# Installs every package that building, running and testing Quillon needs, from
# Debian's archive. Safe to run again: it does nothing when all are present.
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

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
