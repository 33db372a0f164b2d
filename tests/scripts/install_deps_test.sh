#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins for the package tools (nothing
# is installed): what a non-root user meets with sudo, without sudo, and
# when the package tool fails.
# Usage: install_deps_test.sh SOURCE_DIR
set -u
script="${1:?usage: install_deps_test.sh SOURCE_DIR}/scripts/install-deps.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A PATH of stand-ins and only the tools the script may use.
make_bin() {
  local bin=$1
  mkdir -p "$bin"
  for tool in bash env cat rm mktemp grep sed tr head tail wc sort dirname basename printf true false sleep awk cp chmod; do
    local real
    real=$(command -v "$tool") && ln -sf "$real" "$bin/$tool"
  done
  # Nothing is installed; the user is not root.
  printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"
  printf '#!/bin/sh\n[ "$1" = "-u" ] && echo 1000 && exit 0\nexec /usr/bin/id "$@"\n' >"$bin/id"
  # The package tool: records how it was run, prints a lot, fails when asked.
  cat >"$bin/apt-get" <<'TOOL'
#!/bin/sh
echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset}" >>"$RECORD"
i=0
while [ $i -lt 200 ]; do echo "Get:$i http://deb.example/ some-package"; i=$((i + 1)); done
if [ -n "${FAIL_INSTALL:-}" ] && [ "$1" = "install" ]; then echo "E: Unable to locate package nonsense"; exit 100; fi
exit 0
TOOL
  chmod +x "$bin/dpkg-query" "$bin/id" "$bin/apt-get"
}

# sudo as Debian's: the environment is cleared except for what is named on
# the command line (through env).
sudo_stand_in() {
  cat >"$1/sudo" <<'TOOL'
#!/bin/sh
echo "sudo $*" >>"$RECORD"
[ "$1" = "-n" ] && shift
[ "$1" = "-v" ] && exit 0
exec /usr/bin/env -i PATH="$PATH" RECORD="$RECORD" FAIL_INSTALL="${FAIL_INSTALL:-}" "$@"
TOOL
  chmod +x "$1/sudo"
}

# 1. Not root, no sudo: a clear way out, not "sudo: command not found".
bin="$work/nosudo"
make_bin "$bin"
out=$(PATH="$bin" RECORD="$work/nosudo.log" bash "$script" 2>&1)
status=$?
[ $status -eq 1 ] || fail "without sudo: exit status $status, expected 1"
grep -q "as root" <<<"$out" || fail "without sudo: no advice to run it as root: $out"
grep -q "libgtest-dev" <<<"$out" || fail "without sudo: the packages are not listed: $out"
grep -q "command not found" <<<"$out" && fail "without sudo: $out"

# 2. With sudo: the package tool runs non-interactively, quietly, after one
# line that says what is installed and why.
bin="$work/sudo"
make_bin "$bin"
sudo_stand_in "$bin"
out=$(PATH="$bin" RECORD="$work/sudo.log" bash "$script" </dev/null 2>&1)
status=$?
[ $status -eq 0 ] || fail "with sudo: exit status $status: $out"
grep -q "apt-get update DEBIAN_FRONTEND=noninteractive" "$work/sudo.log" ||
  fail "with sudo: DEBIAN_FRONTEND did not reach apt-get update: $(cat "$work/sudo.log")"
grep -q "apt-get install.*DEBIAN_FRONTEND=noninteractive" "$work/sudo.log" ||
  fail "with sudo: DEBIAN_FRONTEND did not reach apt-get install: $(cat "$work/sudo.log")"
grep -q "Get:" <<<"$out" && fail "with sudo: the package tool's own output is shown"
[ "$(wc -l <<<"$out")" -le 10 ] || fail "with sudo: $(wc -l <<<"$out") lines of output: $out"
grep -q "libmbedtls-dev" <<<"$out" || fail "with sudo: what is installed is not said: $out"

# 3. The package tool fails: its whole output is shown.
out=$(PATH="$bin" RECORD="$work/fail.log" FAIL_INSTALL=1 bash "$script" </dev/null 2>&1)
status=$?
[ $status -ne 0 ] || fail "failing install: exit status 0"
grep -q "E: Unable to locate package nonsense" <<<"$out" || fail "failing install: the tool's error is not shown: $out"
grep -q "Get:199" <<<"$out" || fail "failing install: the tool's output is not shown whole"

# 4. sudo wants a password and there is no terminal to ask on: say how to
# do the set-up once beforehand.
bin="$work/password"
make_bin "$bin"
printf '#!/bin/sh\necho "sudo $*" >>"$RECORD"\necho "sudo: a password is required" >&2\nexit 1\n' >"$bin/sudo"
chmod +x "$bin/sudo"
out=$(PATH="$bin" RECORD="$work/password.log" bash "$script" </dev/null 2>&1)
status=$?
[ $status -eq 1 ] || fail "sudo without a terminal: exit status $status"
grep -q "sudo -n" "$work/password.log" || fail "sudo without a terminal: sudo could try to ask: $(cat "$work/password.log")"
grep -q "sudo scripts/install-deps.sh" <<<"$out" || fail "sudo without a terminal: no advice: $out"

# 5. The Windows build's set-up: its own packages, and a deb-src twin of
# every deb entry when the system has none (for apt-get source), in the
# format the entries came in.
bin="$work/windows"
make_bin "$bin"
sudo_stand_in "$bin"
apt="$work/apt-deb822"
mkdir -p "$apt/sources.list.d"
cat >"$apt/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
# a comment kept with its stanza
URIs: http://deb.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/example.gpg

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main contrib
SOURCES
out=$(PATH="$bin" RECORD="$work/windows.log" QUILLON_APT_DIR="$apt" bash "$script" windows </dev/null 2>&1)
status=$?
[ $status -eq 0 ] || fail "windows: exit status $status: $out"
for p in g++-mingw-w64-x86-64-posix wine64 dpkg-dev libmbedtls-dev; do
  grep -q "apt-get install.* $p" "$work/windows.log" || fail "windows: $p is not installed: $(cat "$work/windows.log")"
done
grep -q "apt-get install.* clang" "$work/windows.log" && fail "windows: a package of the Linux build is installed too"
expected='Types: deb-src
# a comment kept with its stanza
URIs: http://deb.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/example.gpg

Types: deb-src
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main contrib'
added="$apt/sources.list.d/quillon-deb-src.sources"
if [ ! -f "$added" ]; then
  fail "windows: no deb-src entry added: $out"
elif [ "$(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$added")" != "$expected" ]; then
  fail "windows: the deb-src entries are not the deb entries retyped:"$'\n'"$(cat "$added")"
fi
grep -q "apt-get update" "$work/windows.log" || fail "windows: the package lists are not updated after adding deb-src"

# One-line entries give a one-line file; comments and other types stay out.
apt="$work/apt-lines"
mkdir -p "$apt/sources.list.d"
printf '# deb http://commented.example/ bookworm main\ndeb [arch=amd64] http://deb.example/debian bookworm main\n' >"$apt/sources.list"
PATH="$bin" RECORD="$work/windows-lines.log" QUILLON_APT_DIR="$apt" bash "$script" windows </dev/null >/dev/null 2>&1 ||
  fail "windows, one-line entries: exit status $?"
[ "$(cat "$apt/sources.list.d/quillon-deb-src.list" 2>/dev/null)" = "deb-src [arch=amd64] http://deb.example/debian bookworm main" ] ||
  fail "windows, one-line entries: $(cat "$apt/sources.list.d/quillon-deb-src.list" 2>&1)"

# A system that already has deb-src entries is left as it is.
apt="$work/apt-has-src"
mkdir -p "$apt/sources.list.d"
printf 'deb http://deb.example/debian bookworm main\ndeb-src http://deb.example/debian bookworm main\n' >"$apt/sources.list"
PATH="$bin" RECORD="$work/windows-src.log" QUILLON_APT_DIR="$apt" bash "$script" windows </dev/null >/dev/null 2>&1 ||
  fail "windows, deb-src present: exit status $?"
[ -z "$(ls "$apt/sources.list.d")" ] || fail "windows, deb-src present: added $(ls "$apt/sources.list.d")"

# An unknown target is a usage error.
PATH="$bin" RECORD="$work/bad.log" bash "$script" macos </dev/null >/dev/null 2>&1
status=$?
[ $status -eq 2 ] || fail "unknown target: exit status $status, expected 2"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install-deps checks passed"
