#!/usr/bin/env bash
# The Windows host and library under Wine against the Linux simulator, over
# loopback TCP:
#   1. without a simulator, quillon-setup.exe --query reports "Management
#      device not found." (install state 7): with no device named (the
#      device interface list is empty under Wine) and with a TCP port that
#      nobody serves;
#   2. with quillon-vmp --tcp, --query reports the same properties, install
#      state and package decisions as the Linux build does for the demo;
#   3. quillon-setup.exe installs the demo packages: result 2 (reboot
#      needed), the simulated server reports the new system ROM and the REST
#      tool (vexrest.exe) has queued the side-car package.
# Usage: wine_e2e.sh WINDOWS_BIN LINUX_BIN SOURCE_DIR WORK_DIR
set -uo pipefail
wbin=${1:?usage: wine_e2e.sh WINDOWS_BIN LINUX_BIN SOURCE_DIR WORK_DIR}
lbin=${2:?}
root=${3:?}
work=${4:?}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

for f in "$wbin/quillon-setup.exe" "$wbin/Quillon64.dll" "$wbin/vexrest.exe" "$lbin/quillon-vmp" \
         "$lbin/quillon-setup" "$lbin/Quillon64.so" "$lbin/demo-packages"; do
  [ -e "$f" ] || { echo "FAIL: $f is missing (make build and make windows first)"; exit 1; }
done

export QUILLON_TIME_SCALE=${QUILLON_TIME_SCALE:-20}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# One component directory per build: host, engine, REST tool, description
# file and the demo packages side by side.
wdemo=$work/windows-demo
ldemo=$work/linux-demo
mkdir -p "$wdemo" "$ldemo"
cp "$wbin/quillon-setup.exe" "$wbin/Quillon64.dll" "$wbin/vexrest.exe" "$wdemo/"
cp "$lbin/quillon-setup" "$lbin/Quillon64.so" "$ldemo/"
[ -x "$lbin/vexrest" ] && cp "$lbin/vexrest" "$ldemo/"
for d in "$wdemo" "$ldemo"; do
  cp "$root"/examples/demo/*.xml "$d/"
  cp "$lbin"/demo-packages/* "$d/"
done
scenario=$root/examples/scenarios/demo.json
login=(/u "${QUILLON_DEMO_USER:-admin}" /p "${QUILLON_DEMO_PASSWORD:-quillon-demo}")

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
trap cleanup EXIT

# Runs the Windows host in its component directory; the Windows side sees
# the work folder through drive Z:.
win_setup() {
  (cd "$wdemo" && timeout 300 wine ./quillon-setup.exe "$@")
}

# The JSON result line of a run, without what differs between runs.
result_of() {
  python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    line = line.strip()
    if not line.startswith("{"):
        continue
    r = json.loads(line)
    if r.get("type") != "result":
        continue
    for k in ("duration_s", "previous_install"):
        r.pop(k, None)
    print(json.dumps(r, sort_keys=True))
' "$1"
}

field() {
  python3 -c 'import json,sys; r=json.loads(sys.argv[1]); v=r
for k in sys.argv[2].split("."): v = v[k] if isinstance(v, dict) else None
print(v)' "$1" "$2"
}

# Starts the simulator over loopback TCP; sets sim_port and rest_port.
start_tcp_sim() {
  local name=$1
  local dir=$work/$name
  mkdir -p "$dir"
  "$lbin/quillon-vmp" --tcp 0 --port-file "$dir/port" --rest-tcp 0 --rest-port-file "$dir/rest-port" \
    --scenario "$scenario" --state "$dir/state.json" >"$dir/vmp.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$dir/port" ] && [ -s "$dir/rest-port" ] && break
    sleep 0.1
  done
  sim_port=$(cat "$dir/port" 2>/dev/null)
  rest_port=$(cat "$dir/rest-port" 2>/dev/null)
  [ -n "$sim_port" ] && [ -n "$rest_port" ] || { echo "FAIL: the simulator did not start: $(cat "$dir/vmp.log")"; exit 1; }
}

export QUILLON_STATE_DIR=$work/state QUILLON_RUN_DIR=$work/state
mkdir -p "$work/state"

# ---- 1. no device --------------------------------------------------------
unset QUILLON_CHIF_DEVICE
FLASHDEBUGLOG=$work/nodevice.log win_setup --query --json >"$work/nodevice.out" 2>"$work/nodevice.err"
status=$?
r=$(result_of "$work/nodevice.out")
if [ "$status" -eq 0 ] && [ "$(field "$r" install_state.number)" = 7 ] &&
   [ "$(field "$r" install_state.message)" = "Management device not found." ]; then
  ok "no device named: install state 7, \"Management device not found.\""
else
  fail "no device named: exit $status, result: $r $(cat "$work/nodevice.err")"
fi

# The library's load handler: its banner and both handler lines, in the
# text-mode log (CR LF line ends).
missing=""
for line in "Quillon engine for Windows" "Quillon!DllMain: DLL_PROCESS_ATTACH" "Quillon!DllMain: DLL_PROCESS_DETACH"; do
  grep -q "\] $line"$'\r'"\$" "$work/nodevice.log" 2>/dev/null || missing="$missing \"$line\""
done
if [ -z "$missing" ]; then
  ok "DllMain: banner, attach and detach lines in the debug log"
else
  fail "DllMain: the debug log lacks$missing"
fi

# A port nobody serves: find one that is free, then leave it closed.
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
QUILLON_CHIF_DEVICE=tcp:127.0.0.1:$closed_port FLASHDEBUGLOG=$work/closed.log \
  win_setup --query --json >"$work/closed.out" 2>"$work/closed.err"
status=$?
r=$(result_of "$work/closed.out")
if [ "$status" -eq 0 ] && [ "$(field "$r" install_state.number)" = 7 ] &&
   [ "$(field "$r" install_state.message)" = "Management device not found." ]; then
  ok "nobody on tcp:127.0.0.1:$closed_port: install state 7, \"Management device not found.\""
else
  fail "nobody on the TCP port: exit $status, result: $r $(cat "$work/closed.err")"
fi

# ---- 2. the same install state as the Linux build --------------------------
mkdir -p "$work/linux-sim"
"$lbin/quillon-vmp" --socket "$work/linux-sim/vexchif.sock" --scenario "$scenario" \
  --state "$work/linux-sim/state.json" >"$work/linux-sim/vmp.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$work/linux-sim/vexchif.sock" ] && break; sleep 0.1; done
(cd "$ldemo" && QUILLON_CHIF_DEVICE=$work/linux-sim/vexchif.sock FLASHDEBUGLOG=$work/linux-query.log \
  timeout 300 ./quillon-setup --query --json "${login[@]}") >"$work/linux-query.out" 2>"$work/linux-query.err"
linux=$(result_of "$work/linux-query.out")

start_tcp_sim windows-sim
QUILLON_CHIF_DEVICE=tcp:127.0.0.1:$sim_port FLASHDEBUGLOG=$work/windows-query.log \
  win_setup --query --json "${login[@]}" >"$work/windows-query.out" 2>"$work/windows-query.err"
windows=$(result_of "$work/windows-query.out")
if [ -z "$linux" ]; then
  fail "the Linux build gave no result: $(cat "$work/linux-query.err")"
elif [ "$linux" != "$windows" ]; then
  fail "--query differs: Linux $linux; Windows $windows $(tail -5 "$work/windows-query.err")"
elif [ "$(field "$windows" install_state.number)" != 2 ]; then
  fail "--query: install state is not 2 (an upgrade): $windows"
else
  ok "--query over TCP reports what the Linux build reports (install state 2, both packages upgrades)"
fi

# ---- 3. install -------------------------------------------------------------
QUILLON_CHIF_DEVICE=tcp:127.0.0.1:$sim_port VEXREST_SOCKET=tcp:127.0.0.1:$rest_port \
  FLASHDEBUGLOG=$work/windows-install.log \
  win_setup --json --no-reboot-marker "${login[@]}" >"$work/windows-install.out" 2>"$work/windows-install.err"
status=$?
r=$(result_of "$work/windows-install.out")
state=$work/windows-sim/state.json
installed=$(python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
rom = [d["version"] for d in s.get("devices", {}).get("inventory", {}).get("devices", [])
       if d["id"] == "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}"]
tasks = [t.get("name", "") for t in s.get("taskqueue", [])]
print((rom[0] if rom else "-") + "|" + ",".join(tasks))' "$state" 2>/dev/null)
if [ "$status" -eq 2 ] && [ "$(field "$r" result)" = 2 ] && [[ "$installed" == 2.12*"|"*demo-platdef-1.2.4* ]]; then
  ok "install under Wine: result 2, system ROM now ${installed%%|*}, task queue ${installed#*|}"
else
  fail "install under Wine: exit $status, result $r, server: $installed; $(tail -20 "$work/windows-install.err")"
  grep -E "ERROR|InstallWorker|REST Tool" "$work/windows-install.log" | tail -20
fi

echo "$failures failed"
[ $failures -eq 0 ]
