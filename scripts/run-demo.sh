#!/usr/bin/env bash
# Runs quillon-setup in the demo component against the simulated management
# processor. Usage: run-demo.sh BUILD_DIR [switches for quillon-setup...]
set -euo pipefail

build=${1:?usage: run-demo.sh BUILD_DIR [switches...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$build/bin"
demo="$build/demo"
scenario="$root/examples/scenarios/demo.json"

# A component directory is the host program, the engine, the description
# file and the packages side by side.
rm -rf "$demo"
mkdir -p "$demo"
cp "$bin/quillon-setup" "$bin/Quillon64.so" "$demo/"
cp "$root"/examples/demo/*.xml "$demo/"
if [ -d "$bin/demo-packages" ]; then
  cp "$bin"/demo-packages/* "$demo/"
fi

export FLASHDEBUGLOG="${FLASHDEBUGLOG:-$demo/flash.debug.log}"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if [ -x "$bin/quillon-vmp" ] && [ -f "$scenario" ]; then
  socket="$demo/vexchif.sock"
  export QUILLON_CHIF_DEVICE="$socket"
  "$bin/quillon-vmp" --socket "$socket" --scenario "$scenario" --state "$demo/vmp-state.json" \
    >"$demo/vmp.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 50); do
    [ -S "$socket" ] && break
    sleep 0.1
  done
  echo "== simulated management processor running ($scenario)"
else
  export QUILLON_CHIF_DEVICE="${QUILLON_CHIF_DEVICE:-$demo/no-device}"
  echo "== no simulator available; the engine runs without a management processor"
fi

echo "== quillon-setup $*"
set +e
(cd "$demo" && ./quillon-setup "$@")
status=$?
set -e
echo "== quillon-setup exited with $status; debug log: $FLASHDEBUGLOG"
for f in "$demo"/*_disc.xml; do
  [ -f "$f" ] || continue
  echo "== discovery report $f"
  cat "$f"
done
# Installed, installed with a restart pending, and "nothing to install" are
# all normal outcomes of the demo; anything else is passed on.
case $status in
  0|2|3) exit 0 ;;
  *) exit $status ;;
esac
