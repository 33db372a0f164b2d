#!/usr/bin/env bash
# Runs quillon-setup in the demo component against the simulated management
# processor: without switches it installs the demo packages and shows the
# flash as it happens. Usage: run-demo.sh BUILD_DIR [switches for quillon-setup...]
set -euo pipefail

build=${1:?usage: run-demo.sh BUILD_DIR [switches...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
bin="$build/bin"
demo="$build/demo"          # the component directory
sim="$build/demo-sim"       # the simulator's socket, state and log
scenario="$root/examples/scenarios/demo.json"

# The simulator and the engine share one clock; 20 times faster makes the
# processor's restart (45 s of waiting, then the probe) take seconds.
export QUILLON_TIME_SCALE="${QUILLON_TIME_SCALE:-20}"

# A component directory is the host program, the engine, the description
# file and the packages side by side, with the REST tool that queues side-car
# packages. Every run starts from the scenario afresh.
rm -rf "$demo" "$sim"
mkdir -p "$demo" "$sim"
cp "$bin/quillon-setup" "$bin/Quillon64.so" "$demo/"
[ -x "$bin/vexrest" ] && cp "$bin/vexrest" "$demo/"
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
tail_pid=""
cleanup() {
  if [ -n "$tail_pid" ]; then
    kill "$tail_pid" 2>/dev/null || true
    wait "$tail_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

state="$sim/vmp-state.json"
# The firmware the simulated server reports, from the simulator's state file.
show_server() {
  [ -f "$state" ] || return 0
  python3 - "$state" <<'EOF' || true
import json, sys
names = {
    "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}": "System ROM",
    "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}": "Management processor",
    "{b8f46d06-85db-465c-94fb-d106e61378ed}": "Platform definition table",
}
s = json.load(open(sys.argv[1]))
for d in s.get("devices", {}).get("inventory", {}).get("devices", []):
    print("   %-28s %s" % (names.get(d["id"], d["id"]), d["version"]))
queued = [q.get("text", "") for q in s.get("queued", [])]
tasks = [t.get("name", "") for t in s.get("taskqueue", [])]
print("   %-28s %s" % ("Queued by the flash", ", ".join(queued) or "-"))
print("   %-28s %s" % ("Installation task queue", ", ".join(tasks) or "-"))
EOF
}

if [ -x "$bin/quillon-vmp" ] && [ -f "$scenario" ]; then
  socket="$sim/vexchif.sock"
  export QUILLON_CHIF_DEVICE="$socket"
  "$bin/quillon-vmp" --socket "$socket" --scenario "$scenario" --state "$state" \
    >"$sim/vmp.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do
    [ -S "$socket" ] && break
    sleep 0.1
  done
  echo "== simulated management processor running ($scenario, time scale $QUILLON_TIME_SCALE)"
  show_server
else
  export QUILLON_CHIF_DEVICE="${QUILLON_CHIF_DEVICE:-$sim/no-device}"
  echo "== no simulator available; the engine runs without a management processor"
fi

# The demo processor requires a login. Unless the caller gives credentials of
# its own, log in with the demo scenario's account (a setting, not a secret:
# QUILLON_DEMO_USER and QUILLON_DEMO_PASSWORD override it).
args=("$@")
own_credentials=0
query=0
for a in "$@"; do
  case "${a,,}" in
    /u|-u|--u|/p|-p|--p|/c|-c|--c|/nosec|-nosec|--nosec|/bmcuser|/vexuser|/bmccred|/vexcred) own_credentials=1 ;;
    --query) query=1 ;;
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

# Beside quillon-setup's own progress display (the status texts and the
# percentages), what only the debug log tells: the install worker's steps,
# the restart wait, the flash session's errors and the REST tool's output.
if [ $query -eq 0 ] && [ "$FLASHDEBUGLOG" != "none" ]; then
  : >"$FLASHDEBUGLOG"
  # Ending tail ends the filters after it.
  tail -n 0 -F "$FLASHDEBUGLOG" 2>/dev/null > >(
    grep --line-buffered -E 'Quillon: ERROR |FlashComponent::InstallWorker: |Vex::WaitForRebootToComplete: |Vex::VerifyFirmwareIsAlive: (It|He)|REST Tool: ' |
      sed -u -e 's/^[0-9\/]* [0-9:.]* \[ *[0-9]*\] /   | /') &
  tail_pid=$!
fi

echo "== quillon-setup ${shown[*]}"
set +e
(cd "$demo" && ./quillon-setup "${args[@]}")
status=$?
set -e
sleep 0.3  # the last log lines reach the display
if [ -n "$tail_pid" ]; then
  kill "$tail_pid" 2>/dev/null || true
  wait "$tail_pid" 2>/dev/null || true
  tail_pid=""
  sleep 0.1
fi
echo "== quillon-setup exited with $status; debug log: $FLASHDEBUGLOG"
if [ -n "$sim_pid" ] && [ $query -eq 0 ]; then
  echo "== the simulated server now"
  show_server
fi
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
