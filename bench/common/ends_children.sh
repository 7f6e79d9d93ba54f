#!/bin/bash
# Starts a benchmark, sends it a signal DELAY seconds after its first kcapsim
# is up, and checks that the benchmark ends with 128 + the signal and that
# nothing it started outlives it: no process this script saw it start
# (kcapsim, board programs, helpers, at any depth) and no scratch folder of
# its own (sim roots among them) left.
#
#   ends_children.sh [--up NAME] SIGNAL DELAY PROGRAM [ARG...]
#
# --up NAME: the run counts as started once a child process named NAME runs
# (a benchmark that starts no kcapsim).
#
# What the benchmark started: the processes below it in the process tree,
# looked at every ENDS_CHILDREN_POLL seconds (default 0.1) from its start
# until it has ended, each known by its process id and start time (an id
# that a later, unrelated process takes is not it). A process that its
# starter left before a look found it (started and orphaned in between) is
# not seen.
#
# Its scratch folders: entries of /tmp, /dev/shm or $TMPDIR that were not
# there when the run started and that an argument of one of those processes
# names (--root DIR, --out=DIR/file, NAME=DIR, a bare path). Whatever was
# there before the run (the build folder, a checkout, other programs'
# folders) is never one, whatever its path.
#
# Exit status 0 when all ended; 1, with what was left, when not. What was
# left is then ended here (SIGKILL) and removed: only processes and folders
# found as above, nothing found by a name or a path alone.
set -u
up_name=""
if [ "${1:-}" = "--up" ]; then
    up_name=$2
    shift 2
fi
sig=$1
delay=$2
shift 2
poll=${ENDS_CHILDREN_POLL:-0.1}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# The entries of the temporary folders before the run, with their inodes
# ($TMPDIR first: it may lie in /tmp). Each folder by its name and, when
# that is a link, by its real path too.
bases=()
for b in ${TMPDIR:+"$TMPDIR"} /dev/shm /tmp; do
    b=${b%/}
    for c in "$b" "$(realpath -e "$b" 2>/dev/null)"; do
        [ -n "$c" ] && [ -d "$c" ] || continue
        [[ " ${bases[*]} " == *" $c "* ]] || bases+=("$c")
    done
done
declare -A before=()
while read -r ino path; do
    before[$path]=$ino
done < <(for b in "${bases[@]}"; do find "$b" -mindepth 1 -maxdepth 1 -printf '%i %p\n' 2>/dev/null; done)

# The signal's default disposition: a background program of a script, or
# one started where the signal is ignored, would ignore SIGINT.
env --default-signal="$sig" "$@" >"$out" 2>&1 &
bench=$!

# A process's start time (clock ticks after boot) and state letter (Z: ended,
# not reaped yet) into st_start and st_state; both empty once it is gone.
stat_of() {
    local s
    st_start=
    st_state=
    read -r s 2>/dev/null <"/proc/$1/stat" || return 0
    s=${s##*) }
    set -- $s
    st_state=$1
    st_start=${20}
}

declare -A started=()  # pid -> start time: what the benchmark started, still running
declare -A roots=()    # folder -> inode: its scratch folders
declare -A named=()    # arguments already traced to a folder made before the run or to a root
# A process seen before, still running (not a later process of the same id);
# one that has ended is forgotten.
running() {
    stat_of "$1"
    if [ -n "$st_start" ] && [ "$st_start" = "${started[$1]:-}" ] && [ "$st_state" != Z ]; then
        return 0
    fi
    unset "started[$1]"
    return 1
}
# The scratch folder a path names, into scratch and scratch_ino: the entry
# of a temporary folder it lies in, when that entry was made during the run.
# Returns 1 while the path's entry is not there (it may be made later).
scratch_of() {
    local p=$1 b top ino
    scratch=
    scratch_ino=
    for b in "${bases[@]}"; do
        case $p in
        "$b"/?*) ;;
        *) continue ;;
        esac
        top=${p#"$b"/}
        top=$b/${top%%/*}
        ino=$(stat -c %i "$top" 2>/dev/null) || return 1
        if [ "${before[$top]:-}" != "$ino" ]; then
            scratch=$top
            scratch_ino=$ino
        fi
        return 0
    done
}
# One look at the process tree: the benchmark's descendants (also those of
# its descendants seen before and since orphaned) are recorded, and the
# scratch folders their arguments name.
look() {
    local seeds=$bench p a args
    for p in "${!started[@]}"; do
        running "$p" && seeds="$seeds $p"
    done
    for p in $(ps -e -o pid=,ppid= | awk -v seeds="$seeds" '
            { parent[$1] = $2 }
            END {
                n = split(seeds, s, " ")
                for (i = 1; i <= n; ++i) mine[s[i]] = 1
                do {
                    more = 0
                    for (q in parent)
                        if (!(q in mine) && (parent[q] in mine)) { mine[q] = 1; more = 1 }
                } while (more)
                for (q in mine) print q
            }'); do
        [ "$p" = "$bench" ] && continue
        stat_of "$p"
        [ -n "$st_start" ] && [ "$st_state" != Z ] || continue
        started[$p]=$st_start
        mapfile -d "" args 2>/dev/null <"/proc/$p/cmdline" || continue
        for a in "${args[@]}"; do
            # --out=PATH, NAME=PATH or a bare PATH.
            [[ $a == /* ]] || a=${a#*=}
            [[ $a == /* ]] && [ -z "${named[$a]:-}" ] || continue
            scratch_of "$a" || continue
            named[$a]=1
            [ -n "$scratch" ] && [ -z "${roots[$scratch]:-}" ] && roots[$scratch]=$scratch_ino
        done
    done
    return 0
}
benchmark_running() {
    stat_of "$bench"
    [ -n "$st_start" ] && [ "$st_state" != Z ]
}

# Ends what the benchmark left (processes it started, its scratch folders)
# and says what that was; status 1 when there was something.
end_leftovers() {
    local left=() p r ino found=0
    for p in "${!started[@]}"; do
        running "$p" && left+=("$p")
    done
    for r in "${!roots[@]}"; do
        [ -e "$r" ] && echo "sim root $r is left"
    done
    if [ ${#left[@]} -gt 0 ]; then
        found=1
        echo "left running:"
        ps -o pid,ppid,args -p "$(IFS=,; echo "${left[*]}")"
        for p in "${left[@]}"; do
            running "$p" && kill -KILL "$p" 2>/dev/null
        done
    fi
    for r in "${!roots[@]}"; do
        [ -e "$r" ] || continue
        found=1
        ino=$(stat -c %i "$r" 2>/dev/null)
        [ "$ino" = "${roots[$r]}" ] && rm -rf "$r"
    done
    return $found
}

up=""
what=${up_name:-kcapsim}
for _ in $(seq 1200); do
    look
    if [ -n "$up_name" ]; then
        p=$(pgrep -P "$bench" -x "$up_name" | head -n 1)
        if [ -n "$p" ]; then up=$p; break; fi
    else
        for p in $(pgrep -P "$bench" -x kcapsim); do
            r=$(tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline" | sed -n '/^--root$/{n;p;q}')
            if [ -n "$r" ] && [ -e "$r/kernel/ready" ]; then up=$r; break 2; fi
        done
    fi
    if ! benchmark_running; then
        echo "the benchmark ended before a $what of its own came up:"
        cat "$out"
        wait "$bench"
        end_leftovers
        exit 1
    fi
    sleep "$poll"
done
if [ -z "$up" ]; then
    echo "no $what of the benchmark came up in 120 s"
    kill -KILL "$bench"
    wait "$bench"
    end_leftovers
    exit 1
fi

# The delay, with the benchmark's processes looked at all along.
end=$((${EPOCHREALTIME/[.,]/} + $(awk -v d="$delay" 'BEGIN { printf "%d", d * 1e6 }')))
while [ "${EPOCHREALTIME/[.,]/}" -lt "$end" ]; do
    look
    sleep "$poll"
done
look
pids=$(for p in "${!started[@]}"; do running "$p" && echo "$p"; done | sort -n)
echo "benchmark $bench; processes it started: ${pids//$'\n'/ }; scratch folders: ${!roots[*]}"

if ! kill -s "$sig" "$bench" 2>/dev/null; then
    echo "the benchmark ended before the signal (choose a longer run or a shorter delay)"
    wait "$bench"
    end_leftovers
    exit 1
fi
# What it starts while it ends is its own too.
while benchmark_running; do
    look
    sleep "$poll"
done
look
wait "$bench"
rc=$?
echo "the benchmark ended with status $rc after SIG$sig"
status=0
if [ $rc -ne $((128 + $(kill -l "$sig"))) ]; then
    echo "expected status $((128 + $(kill -l "$sig")))"
    status=1
fi
end_leftovers || status=1
if [ $status -ne 0 ]; then
    echo "the benchmark's output:"
    tail -n 20 "$out"
fi
exit $status
