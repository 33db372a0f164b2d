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

# The name table of the export directory. binutils prints its entries as
# "[   i] Name" (i: ordinal less the ordinal base) or, in older versions, as
# "[   i] +base[   n] hint Name" (n: the ordinal).
base=$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[ \t]*//p' | head -1)
base=${base:-1}
exports=$(printf '%s\n' "$dump" | awk -v base="$base" '
  /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
  table && /^[ \t]*\[/ {
    line = $0
    n = split(line, words, /[ \t]+/)
    name = words[n]
    if (line ~ /\+base\[/) {
      sub(/^.*\+base\[[ \t]*/, "", line); sub(/\].*$/, "", line); ordinal = line + 0
    } else {
      sub(/^[ \t]*\[[ \t]*/, "", line); sub(/\].*$/, "", line); ordinal = line + base
    }
    print ordinal, name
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
  echo "ok: Quillon64.dll exports the seven names with ordinals 1 to 7"
fi

# Exports without a name would not show in the name table: the counts of the
# export directory ("Number in:") must both be seven.
addresses=$(printf '%s\n' "$dump" | sed -n 's/^[ \t]*Export Address Table[ \t]*\([0-9a-fA-F]\{8\}\)$/\1/p' | head -1)
names=$(printf '%s\n' "$dump" | sed -n 's/^[ \t]*\[Name Pointer\/Ordinal\] Table[ \t]*\([0-9a-fA-F]\{8\}\)$/\1/p' | head -1)
if [ -z "$addresses" ] || [ $((16#$addresses)) -ne 7 ] || [ -z "$names" ] || [ $((16#$names)) -ne 7 ]; then
  fail "Quillon64.dll's export directory holds ${addresses:-?} addresses and ${names:-?} names, expected 7 and 7"
else
  echo "ok: nothing else is exported (7 addresses, 7 names)"
fi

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
