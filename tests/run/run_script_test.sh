#!/usr/bin/env bash
# scripts/run as a user meets it, on a build's programs as they are: a checkout
# of the test's own whose scripts/run is the real one, with an install step and
# a cmake that do nothing (the build is not touched while other tests run its
# programs), a sim root and a working folder of the test's own, no display.
#
#   run_script_test.sh SOURCE_DIR BUILD_DIR CASE
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
name=$3

# Each case: the run's arguments (and environment); the lines its console must
# show, the texts it must not show and those it must show exactly once (fixed
# strings, one a line); whether it has a display (an Xvfb of the test's own,
# as a desktop's); how it ends: "fails" (by itself, non-zero, or the status
# given in status[]), "succeeds" (by itself, zero) or "runs" (until Ctrl-C,
# once its console shows the last expected line); "refused" when it must end
# before installing or building anything; "other_terminal" when, while it
# runs, the line it prints for another terminal must reach its simulator.
declare -A args env display lines absent once ends status_wanted refused other_terminal

# The command line, refused before anything is installed or built.
args[help]="--help"
lines[help]="usage: scripts/run [--board MODEL[,key=value...]]... [kcapsim options]
       scripts/run --info [--board ...]...
Once the boards are up it prints the line that lets another terminal reach"
absent[help]="kcapsim: sim root"
ends[help]=succeeds
refused[help]=1

args[unknown_option]="--info --bogus"
lines[unknown_option]="run: unknown option --bogus (scripts/run --help lists the options)"
ends[unknown_option]=fails
status_wanted[unknown_option]=2
refused[unknown_option]=1

args[unknown_board_model]="--sample 1 --board 8008 --board 9999,serial=X"
lines[unknown_board_model]="run: --board 9999,serial=X: unknown board model '9999' (models: 8008, 8032)"
absent[unknown_board_model]="kcapsim: sim root"
ends[unknown_board_model]=fails
status_wanted[unknown_board_model]=2
refused[unknown_board_model]=1

args[info_kcapsim_ends]="--info --board 8008,bus=999"
lines[info_kcapsim_ends]="kcapsim: bad board option 'bus=999'
run: kcapsim ended (exit status 2) before its boards were up; its reason is above"
absent[info_kcapsim_ends]="kCAP_System_Init
kcap-ringdemo"
ends[info_kcapsim_ends]=fails

args[info_no_board]="--info --board 8008,boot=never"
lines[info_no_board]="kCAP_System_Init: 3 (No KCAP boards were detected)
run: kcapinfo ended with status 1: the library has no board that came up"
absent[info_no_board]="kcap-ringdemo"
ends[info_no_board]=fails

args[info_board_not_up]="--info --board 8008 --no-board-programs"
env[info_board_not_up]="KCAP_WAIT_MS=2000"
lines[info_board_not_up]="kcapinfo: no board came up; board 0: Operation timed out
run: kcapinfo ended with status 1: the library has no board that came up"
absent[info_board_not_up]="kcap-ringdemo"
ends[info_board_not_up]=fails

args[info_boards]="--info"
# The transport demo's count is its own test's point; here a short exchange.
env[info_boards]="KCAP_RING_RECORDS=20000"
lines[info_boards]="export KCAP_SIM_ROOT=@WORK@/sim
kCAP_System_Init: 0 (The operation completed successfully.)
  init status: The operation completed successfully.
kcap-ringdemo: success"
absent[info_boards]="run: kcapinfo ended"
once[info_boards]="fn0 kcap0: board 0.0"
ends[info_boards]=succeeds

args[sample_kcapsim_ends]="--sample 1 --board 8008,bus=999"
lines[sample_kcapsim_ends]="kcapsim: bad board option 'bus=999'
run: kcapsim ended (exit status 2) before its boards were up; its reason is above"
absent[sample_kcapsim_ends]="kCAP_System_Init
run: the recorder's files are in"
ends[sample_kcapsim_ends]=fails

args[centre_kcapsim_ends]="--board 8008,bus=999"
lines[centre_kcapsim_ends]="kcapsim: bad board option 'bus=999'
run: kcapsim ended (exit status 2) before its boards were up; its reason is above"
absent[centre_kcapsim_ends]="run: no display
run: Ctrl-C ends it"
ends[centre_kcapsim_ends]=fails

args[centre_failure_box]="--board 8008,boot=never"
lines[centre_failure_box]="run: the control centre could not start: it shows its box \"kCAP System Init\"
run: screenshot of the box: @WORK@/run/kCAPControlCenter.ppm
<ALWYS> Found 0 KCAP board(s) in this system"
absent[centre_failure_box]="run: Ctrl-C ends it"
ends[centre_failure_box]=fails

# On a display the box stays until the user closes it; the reason is on the console meanwhile.
args[centre_failure_box_on_display]="--board 8008,boot=never"
display[centre_failure_box_on_display]=1
lines[centre_failure_box_on_display]="run: the control centre could not start: it shows its box \"kCAP System Init\"
<ALWYS> Found 0 KCAP board(s) in this system"
absent[centre_failure_box_on_display]="run: no display
run: screenshot"
ends[centre_failure_box_on_display]=runs

args[centre_ends_without_window]="--board 8008 --no-board-programs"
lines[centre_ends_without_window]="run: the control centre ended (exit status 0) without bringing its window up
<ERROR> Timeout waiting for ready signal"
absent[centre_ends_without_window]="run: screenshot
run: Ctrl-C ends it"
ends[centre_ends_without_window]=fails

args[centre_window]="--board 8008"
lines[centre_window]="export KCAP_SIM_ROOT=@WORK@/sim WINDIR=@WORK@/run/windows
run: screenshot: @WORK@/run/kCAPControlCenter.ppm
run: Ctrl-C ends it"
absent[centre_window]="run: the control centre could not start
run: the control centre ended
dbus-launch"
once[centre_window]="fn0 kcap0: board 0.0"
ends[centre_window]=runs
other_terminal[centre_window]=1

if [ -z "${ends[$name]:-}" ]; then
  echo "no case $name" >&2
  exit 2
fi

work=$(mktemp -d /tmp/kcap-run-test.XXXXXX)
pid=
xvfb=
# Ends what is left of the run (its process group), the display, then the folders.
cleanup() {
  if [ -n "$pid" ] && kill -0 -- "-$pid" 2>/dev/null; then
    kill -INT -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 200); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "---- console of scripts/run ${args[$name]}" >&2
  cat "$work/console" >&2 || true
  if [ -s "$work/xvfb.log" ]; then
    echo "---- the test's Xvfb (display ${DISPLAY:-none})" >&2
    cat "$work/xvfb.log" >&2
  fi
  exit 1
}

mkdir -p "$work/checkout/scripts" "$work/tools"
mkdir -m 700 "$work/sim"
ln -s "$src/scripts/run" "$work/checkout/scripts/run"
# The install step and cmake only note that they ran.
printf '#!/bin/sh\necho install-deps >>"%s/steps"\n' "$work" >"$work/checkout/scripts/install-deps"
printf '#!/bin/sh\necho cmake "$@" >>"%s/steps"\n' "$work" >"$work/tools/cmake"
chmod +x "$work/tools/cmake"
export PATH="$work/tools:$PATH"
export BUILD_DIR=$build KCAP_RUN_DIR=$work/run KCAP_SIM_ROOT=$work/sim
unset DISPLAY WINDIR KCAP_WAIT_MS KCAP_RING_RECORDS
if [ -n "${display[$name]:-}" ]; then
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 1 300); do grep -q '^[0-9][0-9]*$' "$work/display" 2>/dev/null && break; sleep 0.1; done
  grep -q '^[0-9][0-9]*$' "$work/display" || fail "Xvfb did not start"
  number=$(cat "$work/display")
  export DISPLAY=":$number"
fi

# The run in a process group of its own, as a shell starts a command: Ctrl-C
# reaches the whole group.
set -m
# shellcheck disable=SC2086
env ${env[$name]:-} "$work/checkout/scripts/run" ${args[$name]} >"$work/console" 2>&1 &
pid=$!
set +m

expected() { sed "s|@WORK@|$work|g" <<<"${lines[$name]}"; }
# Waits up to $1 s for the run to end; its exit status in $status.
status=
await_end() {
  for _ in $(seq 1 $(($1 * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && return 1
  status=0
  wait "$pid" || status=$?
  return 0
}

# Another terminal with nothing of the run's environment but the line the run
# printed for it: kcapsim and usbdiosim answer there, and an application's
# Init finds the boards held by the control centre (9).
from_other_terminal() {
  local export_line out
  export_line=$(grep -m 1 '^export KCAP_SIM_ROOT=' "$work/console") || fail "no export line"
  other() {
    env -u KCAP_SIM_ROOT -u USBDIOSIM_ROOT -u WINDIR -u LD_LIBRARY_PATH bash -c "$export_line; cd \"\$KCAP_SIM_ROOT\" && $*" 2>&1
  }
  out=$(other "'$build/bin/kcapsim' --ctl status") || fail "kcapsim --ctl status from another terminal: $out"
  grep -q '^fn0 kcap0: .*: started;.* running$' <<<"$out" || fail "kcapsim --ctl status from another terminal: $out"
  out=$(other "'$build/bin/usbdiosim' --ctl list") || fail "usbdiosim --ctl list from another terminal: $out"
  grep -q 'KD-0001' <<<"$out" || fail "usbdiosim --ctl list from another terminal: $out"
  ! out=$(other "'$build/bin/kcapinfo' --wait 5000") || fail "kcapinfo from another terminal succeeded: $out"
  grep -qF 'kCAP_System_Init: 9' <<<"$out" || fail "kcapinfo from another terminal: $out"
}

case "${ends[$name]}" in
  fails | succeeds)
    await_end 300 || fail "still running after 300 s"
    if [ -n "${status_wanted[$name]:-}" ]; then
      [ "$status" -eq "${status_wanted[$name]}" ] || fail "ended with status $status, not ${status_wanted[$name]}"
    elif [ "${ends[$name]}" = fails ]; then
      [ "$status" -ne 0 ] || fail "ended with status 0"
    else
      [ "$status" -eq 0 ] || fail "ended with status $status"
    fi
    ;;
  runs)
    last=$(expected | tail -n 1)
    for _ in $(seq 1 3000); do
      grep -qF -- "$last" "$work/console" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null || fail "ended before Ctrl-C"
    grep -qF -- "$last" "$work/console" || fail "no line \"$last\" within 300 s"
    [ -z "${other_terminal[$name]:-}" ] || from_other_terminal
    kill -INT -- "-$pid"
    await_end 120 || fail "still running 120 s after Ctrl-C"
    ;;
esac

while IFS= read -r line; do
  grep -qF -- "$line" "$work/console" || fail "no line \"$line\""
done < <(expected)
while IFS= read -r text; do
  [ -z "$text" ] || ! grep -qF -- "$text" "$work/console" || fail "the console shows \"$text\""
done <<<"${absent[$name]:-}"
while IFS= read -r text; do
  [ -z "$text" ] || [ "$(grep -cF -- "$text" "$work/console")" -eq 1 ] || fail "the console shows \"$text\" $(grep -cF -- "$text" "$work/console") times"
done <<<"${once[$name]:-}"
if [ -n "${refused[$name]:-}" ]; then
  [ ! -e "$work/steps" ] || fail "it installed or built before refusing: $(tr '\n' ';' <"$work/steps")"
else
  grep -qx 'install-deps' "$work/steps" || fail "it did not run the install step"
fi

# A screenshot the run names is a picture: the box, or the main window (1000 x 850).
shot=$work/run/kCAPControlCenter.ppm
case "$name" in
  centre_failure_box) [ "$(head -c 2 "$shot" 2>/dev/null)" = P6 ] || fail "no screenshot of the box" ;;
  centre_window) [ "$(head -n 2 "$shot" 2>/dev/null | tr '\n' ' ')" = "P6 1000 850 " ] || fail "no screenshot of the window" ;;
  centre_failure_box_on_display) [ ! -e "$shot" ] || fail "a screenshot on a display" ;;
esac

# Nothing the run started outlives it.
for _ in $(seq 1 300); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 -- "-$pid" 2>/dev/null || fail "processes of the run are left: $(pgrep -a -g "$pid" | tr '\n' ';')"
pid=
echo "scripts/run ${args[$name]}: ${ends[$name]} as expected (status $status)"
