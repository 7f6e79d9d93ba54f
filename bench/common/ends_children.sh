#!/bin/bash
# Starts a benchmark, sends it a signal DELAY seconds after its first kcapsim
# is up, and checks that the benchmark ends with 128 + the signal and that
# nothing it started outlives it: no child or grandchild of it (kcapsim,
# board programs, helpers), no process whose command line names one of its
# sim roots, no sim root left.
#
#   ends_children.sh [--up NAME] SIGNAL DELAY PROGRAM [ARG...]
#
# --up NAME: the run counts as started once a child process named NAME runs
# (a benchmark that starts no kcapsim); the scratch folders its arguments
# name (below /tmp or /dev/shm) then count as the sim roots.
#
# Exit status 0 when all ended; 1, with what was left (then killed and
# removed here), when not.
set -u
up_name=""
if [ "${1:-}" = "--up" ]; then
    up_name=$2
    shift 2
fi
sig=$1
delay=$2
shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# The signal's default disposition: a background program of a script, or
# one started where the signal is ignored, would ignore SIGINT.
env --default-signal="$sig" "$@" >"$out" 2>&1 &
bench=$!

# The sim root a kcapsim serves, from its command line.
root_of() { tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | sed -n '/^--root$/{n;p;q}'; }
# The folders below /tmp or /dev/shm a process's arguments name (--out=DIR/... too).
folders_of() {
    tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | sed -n 's|^\(--[a-z-]*=\)\{0,1\}\(/tmp/[^/]*\)/.*|\2|p; s|^\(--[a-z-]*=\)\{0,1\}\(/dev/shm/[^/]*\)/.*|\2|p' | sort -u
}

up=""
what=${up_name:-kcapsim}
for _ in $(seq 1200); do
    if [ -n "$up_name" ]; then
        p=$(pgrep -P "$bench" -x "$up_name" | head -n 1)
        if [ -n "$p" ]; then up=$p; break; fi
    else
        for p in $(pgrep -P "$bench" -x kcapsim); do
            r=$(root_of "$p")
            if [ -n "$r" ] && [ -e "$r/kernel/ready" ]; then up=$r; break 2; fi
        done
    fi
    if ! kill -0 "$bench" 2>/dev/null; then
        echo "the benchmark ended before a $what of its own came up:"
        cat "$out"
        exit 1
    fi
    sleep 0.1
done
if [ -z "$up" ]; then
    echo "no $what of the benchmark came up in 120 s"
    pkill -KILL -P "$bench"
    kill -KILL "$bench"
    exit 1
fi
sleep "$delay"

# Everything the benchmark runs now, two generations down, and its sim roots.
kids=$(pgrep -P "$bench")
grandkids=$(for k in $kids; do pgrep -P "$k"; done)
if [ -n "$up_name" ]; then
    roots=$(for k in $(pgrep -P "$bench" -x "$up_name"); do folders_of "$k"; done | sort -u)
else
    roots=$(for k in $(pgrep -P "$bench" -x kcapsim); do root_of "$k"; done)
fi
echo "benchmark $bench; children: $(echo $kids); grandchildren: $(echo $grandkids); sim roots: $(echo $roots)"

if ! kill -s "$sig" "$bench" 2>/dev/null; then
    echo "the benchmark ended before the signal (choose a longer run or a shorter delay)"
    exit 1
fi
wait "$bench"
rc=$?
echo "the benchmark ended with status $rc after SIG$sig"
status=0
if [ $rc -ne $((128 + $(kill -l "$sig"))) ]; then
    echo "expected status $((128 + $(kill -l "$sig")))"
    status=1
fi

left=""
for p in $kids $grandkids; do
    # Reaped and gone, or a zombie of an ended parent that init reaps.
    if [ -e "/proc/$p" ] && [ "$(sed -n 's/^State:\s*\(.\).*/\1/p' "/proc/$p/status" 2>/dev/null)" != Z ]; then
        left="$left $p"
    fi
done
for r in $roots; do
    left="$left $(pgrep -f "$r")"
    [ -e "$r" ] && echo "sim root $r is left"
done
left=$(echo $left)
if [ -n "$left" ]; then
    echo "left running:"
    ps -o pid,ppid,args -p "${left// /,}"
    kill -KILL $left 2>/dev/null
fi
[ -n "$left" ] && status=1
for r in $roots; do
    if [ -e "$r" ]; then
        rm -rf "$r"
        status=1
    fi
done
if [ $status -ne 0 ]; then
    echo "the benchmark's output:"
    tail -n 20 "$out"
fi
exit $status
