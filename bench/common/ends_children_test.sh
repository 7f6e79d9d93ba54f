#!/bin/bash
# ends_children.sh on stand-in benchmarks that live in a folder of this test
# below /tmp, beside a bystander program started from that folder. Whatever
# the stand-in does, the bystander keeps running and the folder stays; a
# stand-in that leaves its child, its kcapsim's board program or its
# scratch folder behind is reported, and what it left is ended and removed.
#
#   ends_children_test.sh ENDS_CHILDREN_SH
set -u
check=$1
dir=$(mktemp -d /tmp/kcap-ends-children.XXXXXX) || exit 1
bystander=
cleanup() {
    if [ -n "$bystander" ]; then
        kill -KILL "$bystander" 2>/dev/null
        wait "$bystander" 2>/dev/null
    fi
    # Stand-in processes a failed check may have left (ours by their program).
    for info in "$dir"/*.info; do
        [ -e "$info" ] || continue
        for p in $(sed -n 's/^pid //p' "$info"); do
            tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline" | grep -qx "$dir/standin-peer" && kill -KILL "$p"
        done
        for f in $(sed -n 's/^folder //p' "$info"); do rm -rf "$f"; done
    done
    rm -rf "$dir"
}
trap cleanup EXIT

# The benchmark: a scratch folder below /tmp and one child working in it,
# a helper (up) or a kcapsim serving a sim root there (kcapsim). Ended by
# SIGINT or SIGTERM it ends the child and removes the folder, unless LEAVE
# names what it leaves: child, folder, or board (its kcapsim's board program).
cat >"$dir/bench" <<'EOF'
#!/bin/bash
mode=$1 leave=$2
here=$(dirname "$0")
scratch=$(mktemp -d /tmp/kcap-standin.XXXXXX) || exit 1
echo "folder $scratch" >>"$STANDIN_INFO"
if [ "$mode" = up ]; then
    "$here/standin-peer" sink "$scratch/windows" &
else
    "$here/kcapsim" --root "$scratch/root" "$leave" &
fi
child=$!
echo "pid $child" >>"$STANDIN_INFO"
finish() {
    if [ "$leave" != child ]; then
        kill -TERM "$child"
        wait "$child"
    fi
    [ "$leave" = folder ] || rm -rf "$scratch"
    exit $((128 + $1))
}
trap 'finish 2' INT
trap 'finish 15' TERM
while :; do sleep 0.1; done
EOF

# kcapsim: ready once its board program runs; ended by SIGTERM, it ends
# that program first unless told to leave it.
cat >"$dir/kcapsim" <<'EOF'
#!/bin/bash
root=$2 leave=$3
mkdir -p "$root/kernel" || exit 1
"$(dirname "$0")/standin-peer" board "$root" &
board=$!
echo "pid $board" >>"$STANDIN_INFO"
: >"$root/kernel/ready"
trap '[ "$leave" = board ] || { kill -TERM $board; wait $board; }; exit 0' TERM
while :; do sleep 0.1; done
EOF

# A helper or a board program: runs until SIGTERM.
cat >"$dir/standin-peer" <<'EOF'
#!/bin/bash
trap 'exit 0' TERM
while :; do sleep 0.1; done
EOF
chmod +x "$dir/bench" "$dir/kcapsim" "$dir/standin-peer"

# A program of the user's, started from the same folder.
mkdir "$dir/bin" && cp "$(command -v sleep)" "$dir/bin/sleep" || exit 1
"$dir/bin/sleep" 3600 &
bystander=$!

# Running: not gone, not ended waiting to be reaped.
alive() {
    local s
    read -r s 2>/dev/null <"/proc/$1/stat" || return 1
    s=${s##*) }
    [ "${s%% *}" != Z ]
}

failures=0
passed=0
# name, signal, --up name (- for a kcapsim), child, what it leaves, exit
# status, what the report says (- for nothing in particular)
while read -r name sig up mode leave want says; do
    info=$dir/$name.info
    : >"$info"
    args=()
    [ "$up" != - ] && args=(--up "$up")
    got=$(STANDIN_INFO=$info ENDS_CHILDREN_POLL=0.05 "$check" "${args[@]}" "$sig" 1 "$dir/bench" "$mode" "$leave" 2>&1 </dev/null)
    rc=$?
    problems=()
    [ "$rc" = "$want" ] || problems+=("exit status $rc, expected $want")
    [ "$says" = - ] || grep -qF -- "$says" <<<"$got" || problems+=("no \"$says\" in the report")
    alive "$bystander" || problems+=("the bystander $dir/bin/sleep was ended")
    [ -x "$dir/bench" ] || problems+=("the folder $dir was removed")
    for p in $(sed -n 's/^pid //p' "$info"); do
        for _ in $(seq 100); do alive "$p" || break; sleep 0.1; done
        alive "$p" && problems+=("process $p of the stand-in still runs")
    done
    for f in $(sed -n 's/^folder //p' "$info"); do
        [ -e "$f" ] && problems+=("its scratch folder $f is still there")
    done
    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok: $name"
        passed=$((passed + 1))
    else
        echo "FAILED: $name"
        printf '  %s\n' "${problems[@]}"
        sed 's/^/  | /' <<<"$got"
        failures=$((failures + 1))
        # A bystander that was ended fails the cases after it too: start another.
        if ! alive "$bystander"; then
            "$dir/bin/sleep" 3600 &
            bystander=$!
        fi
    fi
done <<'EOF'
helper-ends          INT   standin-peer  up       none    0  -
helper-left          TERM  standin-peer  up       child   1  left running:
folder-left          INT   standin-peer  up       folder  1  is left
kcapsim-ends         TERM  -             kcapsim  none    0  -
board-program-left   TERM  -             kcapsim  board   1  left running:
kcapsim-folder-left  INT   -             kcapsim  folder  1  is left
EOF
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
