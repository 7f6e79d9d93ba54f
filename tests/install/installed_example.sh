#!/usr/bin/env bash
# The README's example program against an installed kcap: built with the
# README's pkg-config command (cc ... $(pkg-config --cflags --libs kcap_sdk))
# and its CMake project (find_package(kcap_sdk)), both run against the
# installed kcapsim on a sim root of its own; each must print
# "board 0: The operation completed successfully.". The board root must hold
# what the installed kcapsim lays out from its own files (the board tools and
# the board's ALSA plugin).
#
#   installed_example.sh README PREFIX WORK
#
# PREFIX is the installation (/usr for the packages): pkg-config, CMake and
# the loader must find the library there, through the caller's environment
# (PKG_CONFIG_PATH, CMAKE_PREFIX_PATH, LD_LIBRARY_PATH for the pkg-config
# build) or the system's own search paths. WORK is an empty folder of the
# caller's, which it removes. Every line it prints starts with "example: ".
set -euo pipefail
readme=$1
prefix=$(cd "$2" && pwd -P)
work=$3
say() { echo "example: $*"; }
fail() {
  echo "example: FAILED: $*" >&2
  exit 1
}

sim=
root=
stop_sim() {
  [ -n "$sim" ] || return 0
  kill -INT "$sim" 2>/dev/null || true
  # kcapsim stops its board programs in order; a kcapsim that does not end
  # within a minute is killed (its board programs follow it).
  for _ in $(seq 1 600); do
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=
}
cleanup() {
  stop_sim
  [ -z "$root" ] || rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# under DIR FILE: FILE (resolved) lies below DIR.
under() { case "$(readlink -f "$2")" in "$1"/*) return 0 ;; *) return 1 ;; esac; }

# README blocks: block MARKER prints the fenced block after the marker line.
block() {
  awk -v marker="<!-- example: $1 -->" '$0 == marker { on = 1; next }
    on && /^```/ && !code { code = 1; next } code && /^```/ { exit } code { print }' "$readme"
}

# pkg-config, with the README's command; the example is saved where it reads it.
command=$(grep -E '^ +cc .*first\.c .*\$\(pkg-config --cflags --libs kcap_sdk\)' "$readme" | head -n 1 |
  sed -E 's/^ +//; s/ +#.*$//')
source=$(grep -oE '[^ ]*first\.c' <<<"$command" | head -n 1 || true)
program=$(sed -nE 's/.* -o ([^ ]+).*/\1/p' <<<"$command")
[ -n "$command" ] && [ -n "$program" ] ||
  fail "$readme has no command building first.c with \$(pkg-config --cflags --libs kcap_sdk) into a program (-o)"
mkdir -p "$work/$(dirname "$source")" "$work/$(dirname "$program")" "$work/cmake"
block first.c >"$work/$source"
[ -s "$work/$source" ] || fail "$readme has no example after '<!-- example: first.c -->'"
libdir=$(pkg-config --variable=libdir kcap_sdk) || fail "pkg-config finds no kcap_sdk"
say "pkg-config --cflags --libs kcap_sdk: $(pkg-config --cflags --libs kcap_sdk)"
under "$prefix" "$libdir" || fail "pkg-config's kcap_sdk is not the one in $prefix (libdir $libdir)"
say "$command"
(cd "$work" && bash -c "$command") || fail "$command failed"

# The README's CMake project, which reports where it found the package.
block CMakeLists.txt >"$work/cmake/CMakeLists.txt"
grep -q 'find_package(kcap_sdk' "$work/cmake/CMakeLists.txt" ||
  fail "$readme has no CMake project with find_package(kcap_sdk) after '<!-- example: CMakeLists.txt -->'"
echo 'message(STATUS "kcap_sdk ${kcap_sdk_VERSION} in ${kcap_sdk_DIR}")' >>"$work/cmake/CMakeLists.txt"
block first.c >"$work/cmake/first.c"
cmake -S "$work/cmake" -B "$work/cmake/build" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake/build" >>"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log" >&2
  fail "the README's CMake project with find_package(kcap_sdk) did not build"
}
found=$(sed -n 's/^-- kcap_sdk \(.*\) in \(.*\)$/\1 \2/p' "$work/cmake.log")
say "find_package(kcap_sdk): $found"
under "$prefix" "${found#* }/." || fail "find_package found kcap_sdk outside $prefix"

# Each build loads the library of the installation.
for built in "$work/$program" "$work/cmake/build/first"; do
  lib=$(ldd "$built" | awk '$1 == "libkcap_sdk.so.1" { print $3 }')
  [ -n "$lib" ] && under "$prefix" "$lib" ||
    fail "$built loads libkcap_sdk.so.1 from ${lib:-nowhere}, not from $prefix"
done

# The installed kcapsim, tied to this script by --starter-fd: should the
# script be killed, kcapsim and its board programs end too.
kcapsim=$prefix/bin/kcapsim
[ -x "$kcapsim" ] || fail "no $kcapsim"
root=$(mktemp -d "${TMPDIR:-/tmp}/kcap-installed.XXXXXX")
mkfifo "$work/starter"
exec {hold}<>"$work/starter"
exec {starter_r}<"$work/starter" {starter_w}>"$work/starter"
exec {hold}>&-
say "starting $kcapsim --root $root"
"$kcapsim" --root "$root" --starter-fd "$starter_r" </dev/null >"$work/kcapsim.out" 2>&1 {starter_w}>&- &
sim=$!
exec {starter_r}<&-
for _ in $(seq 1 1200); do
  [ -s "$root/kernel/ready" ] && break
  kill -0 "$sim" 2>/dev/null || {
    cat "$work/kcapsim.out" >&2
    fail "kcapsim ended before its board was up"
  }
  sleep 0.1
done
[ -s "$root/kernel/ready" ] || fail "kcapsim did not bring its board up within 120 s"
sed 's/^/example: /' "$work/kcapsim.out"

board=$root/boards/kcap0.0
for file in usr/sbin/flashcp usr/sbin/hwclock usr/lib/alsa-lib/libasound_module_pcm_kcap.so; do
  [ -s "$board/$file" ] || fail "the board root lacks $file (kcapsim did not find its board files in $prefix)"
done

run_example() {
  local name=$1 status=0
  shift
  (cd "$work" && unset WINDIR && KCAP_SIM_ROOT=$root "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err") || status=$?
  sed "s/^/example: $name: /" "$work/$name.out"
  if [ "$status" -ne 0 ] || ! grep -qx "board 0: The operation completed successfully." "$work/$name.out"; then
    cat "$work/$name.err" >&2
    fail "$name ended with status $status, without \"board 0: The operation completed successfully.\""
  fi
}
run_example pkg-config "./$program"
# The CMake build finds the library by its own RUNPATH.
run_example cmake env -u LD_LIBRARY_PATH ./cmake/build/first

stop_sim
say "kcapsim stopped"
say "passed"
