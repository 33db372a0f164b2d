#!/usr/bin/env bash
# Checks the Windows build's binaries with the toolchain's objdump:
#  - Quillon64.dll exports exactly the host contract, by name, with ordinals
#    Cleanup 1, GetInterfaceVersion 2, GetProperty 3, Initialize 4, Install 5,
#    Install3 6 and SetProgressCallback 7;
#  - the library and the programs import only DLLs that every Windows system
#    has (no toolchain runtime DLL has to lie beside them).
# Usage: check_exports.sh BIN_DIR
set -uo pipefail
bin=${1:?usage: check_exports.sh BIN_DIR}
objdump=x86_64-w64-mingw32-objdump
failed=0
fail() { echo "FAIL: $*"; failed=1; }

dll=$bin/Quillon64.dll
[ -f "$dll" ] || { echo "FAIL: $dll is missing"; exit 1; }
dump=$("$objdump" -p "$dll") || { echo "FAIL: objdump cannot read $dll"; exit 1; }

# The name table of the export directory: lines "[   n] +base[ k] 0xhint Name".
exports=$(printf '%s\n' "$dump" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
  table && /^[ \t]*\[/ {
    # [   0] +base[   1]  0000 Cleanup
    line = $0
    sub(/^[ \t]*\[[ 0-9]*\][ \t]*\+base\[[ \t]*/, "", line)
    split(line, parts, /\][ \t]*/)
    ordinal = parts[1] + 0
    n = split(line, words, /[ \t]+/)
    print ordinal, words[n]
    next
  }
  table && NF == 0 { table = 0 }')
expected="1 Cleanup
2 GetInterfaceVersion
3 GetProperty
4 Initialize
5 Install
6 Install3
7 SetProgressCallback"
if [ "$(printf '%s\n' "$exports" | sort -n)" != "$expected" ]; then
  fail "Quillon64.dll exports (ordinal name):"
  printf '%s\n' "$exports" | sed 's/^/  /'
  echo "expected:"
  printf '%s\n' "$expected" | sed 's/^/  /'
else
  echo "ok: Quillon64.dll exports the seven names with ordinals 1 to 7 and nothing else"
fi

# Exports without a name would not show in the name table: the address table
# must hold exactly seven entries too.
count=$(printf '%s\n' "$dump" | sed -n 's/^Number in:[ \t]*//p' | head -1)
addresses=$(printf '%s\n' "$dump" | awk '/^\tExport Address Table/ {t=1; next} t && /^\t\t\[/ {n++} t && !/^\t\t/ {t=0} END {print n+0}')
if [ "$addresses" != "7" ]; then
  fail "Quillon64.dll's export address table has $addresses entries, expected 7"
fi
: "$count"

# DLLs every supported Windows has; api-ms-win-* sets are part of the system.
system_dll='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|ws2_32|bcrypt|cfgmgr32|setupapi|psapi|msvcrt|ucrtbase|ntdll|version|shlwapi|crypt32|rpcrt4|api-ms-win-[a-z0-9-]+)\.dll$'
for f in "$bin"/*.dll "$bin"/*.exe; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  imports=$("$objdump" -p "$f" | sed -n 's/^[ \t]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  bad=$(printf '%s\n' "$imports" | grep -Ev "$system_dll" | grep -v '^$' || true)
  if [ -n "$bad" ]; then
    fail "$name imports DLLs that are not part of Windows: $(echo $bad)"
  else
    echo "ok: $name imports only system DLLs ($(echo $imports))"
  fi
done
exit $failed
