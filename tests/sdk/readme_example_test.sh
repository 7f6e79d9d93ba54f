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

# The C block after the marker line, and the build command that names first.c.
awk '/<!-- example: first.c -->/ { on = 1; next } on && /^```c/ { code = 1; next } code && /^```/ { exit } code { print }' \
  "$src/README.md" >"$work/first.c"
command=$(grep -E '^ +cc .* first\.c ' "$src/README.md" | head -n 1 | sed -E 's/^ +//; s/ +#.*$//')
if [ ! -s "$work/first.c" ] || [ -z "$command" ]; then
  echo "README.md has no example (marker '<!-- example: first.c -->') or no command that builds it" >&2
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
(cd "$work" && ./first) >"$work/first.out" 2>"$work/first.err" || status=$?
cat "$work/first.out"
if [ "$status" -ne 0 ] || ! grep -qx "board 0: The operation completed successfully." "$work/first.out"; then
  echo "the example ended with status $status" >&2
  cat "$work/first.err" >&2
  exit 1
fi
