#!/usr/bin/env bash
# The README's example program: taken from README.md, built with the README's
# command against this build's header and library, and run against a kcapsim
# of its own; it must find the board up.
#
#   readme_example_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d /tmp/kcap-readme.XXXXXX)
sim=
cleanup() {
  [ -z "$sim" ] || { kill -INT "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# The checkout's build command (the one linking build/lib), the file it
# compiles and the program it writes; the C block after the marker line is
# saved where the command reads it.
command=$(grep -E '^ +cc .*first\.c .*-L build/lib' "$src/README.md" | head -n 1 | sed -E 's/^ +//; s/ +#.*$//')
source=$(grep -oE '[^ ]*first\.c' <<<"$command" | head -n 1 || true)
program=$(sed -nE 's/.* -o ([^ ]+).*/\1/p' <<<"$command")
if [ -z "$command" ] || [ -z "$program" ]; then
  echo "README.md has no command that builds first.c against build/lib into a program (-o)" >&2
  exit 1
fi
mkdir -p "$work/$(dirname "$source")" "$work/$(dirname "$program")"
awk '/<!-- example: first.c -->/ { on = 1; next } on && /^```c/ { code = 1; next } code && /^```/ { exit } code { print }' \
  "$src/README.md" >"$work/$source"
if [ ! -s "$work/$source" ]; then
  echo "README.md has no example (marker '<!-- example: first.c -->')" >&2
  exit 1
fi
# Run from a folder that looks like the checkout: sdk/ of the sources, build/ of this build.
ln -s "$src/sdk" "$work/sdk"
ln -s "$build" "$work/build"
echo "$command"
(cd "$work" && PWD="$work" bash -c "$command")

export KCAP_SIM_ROOT=$work/sim
unset WINDIR
"$build/bin/kcapsim" >"$work/kcapsim.out" 2>&1 &
sim=$!
for _ in $(seq 1 1200); do
  [ -e "$KCAP_SIM_ROOT/kernel/ready" ] && break
  kill -0 "$sim" 2>/dev/null || { cat "$work/kcapsim.out" >&2; exit 1; }
  sleep 0.1
done
status=0
(cd "$work" && "./$program") >"$work/first.out" 2>"$work/first.err" || status=$?
cat "$work/first.out"
if [ "$status" -ne 0 ] || ! grep -qx "board 0: The operation completed successfully." "$work/first.out"; then
  echo "the example ended with status $status" >&2
  cat "$work/first.err" >&2
  exit 1
fi
