#!/usr/bin/env bash
# Runs quillon-setup in the demo component against the simulated management
# processor. Usage: run-demo.sh BUILD_DIR [switches for quillon-setup...]
set -euo pipefail

build=${1:?usage: run-demo.sh BUILD_DIR [switches...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
bin="$build/bin"
demo="$build/demo"          # the component directory
sim="$build/demo-sim"       # the simulator's socket, state and log
scenario="$root/examples/scenarios/demo.json"

# A component directory is the host program, the engine, the description
# file and the packages side by side.
rm -rf "$demo" "$sim"
mkdir -p "$demo" "$sim"
cp "$bin/quillon-setup" "$bin/Quillon64.so" "$demo/"
cp "$root"/examples/demo/*.xml "$demo/"
if [ -d "$bin/demo-packages" ]; then
  cp "$bin"/demo-packages/* "$demo/"
fi

export FLASHDEBUGLOG="${FLASHDEBUGLOG:-$sim/flash.debug.log}"
# The demo's install history and reboot marker stay in the build folder, not
# in the machine's /var/lib/quillon and /run.
export QUILLON_STATE_DIR="${QUILLON_STATE_DIR:-$sim}"
export QUILLON_RUN_DIR="${QUILLON_RUN_DIR:-$sim}"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if [ -x "$bin/quillon-vmp" ] && [ -f "$scenario" ]; then
  socket="$sim/vexchif.sock"
  export QUILLON_CHIF_DEVICE="$socket"
  "$bin/quillon-vmp" --socket "$socket" --scenario "$scenario" --state "$sim/vmp-state.json" \
    >"$sim/vmp.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 50); do
    [ -S "$socket" ] && break
    sleep 0.1
  done
  echo "== simulated management processor running ($scenario)"
else
  export QUILLON_CHIF_DEVICE="${QUILLON_CHIF_DEVICE:-$sim/no-device}"
  echo "== no simulator available; the engine runs without a management processor"
fi

# The demo processor requires a login. Unless the caller gives credentials of
# its own, log in with the demo scenario's account (a setting, not a secret:
# QUILLON_DEMO_USER and QUILLON_DEMO_PASSWORD override it).
args=("$@")
# Without switches the demo shows what the engine finds and would do.
if [ ${#args[@]} -eq 0 ]; then
  args=(--query)
fi
own_credentials=0
for a in "$@"; do
  case "${a,,}" in
    /u|-u|--u|/p|-p|--p|/c|-c|--c|/nosec|-nosec|--nosec|/bmcuser|/vexuser|/bmccred|/vexcred) own_credentials=1 ;;
  esac
done
if [ $own_credentials -eq 0 ] && [ -n "$sim_pid" ]; then
  args+=(/u "${QUILLON_DEMO_USER:-admin}" /p "${QUILLON_DEMO_PASSWORD:-quillon-demo}")
fi
shown=()
for a in "${args[@]}"; do shown+=("$a"); done
for i in "${!shown[@]}"; do
  case "${shown[$i],,}" in /p|-p|--p|/bmcpw|/vexpw) [ $((i+1)) -lt ${#shown[@]} ] && shown[$((i+1))]="XXXXXXXX" ;; esac
done
echo "== quillon-setup ${shown[*]}"
set +e
(cd "$demo" && ./quillon-setup "${args[@]}")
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
