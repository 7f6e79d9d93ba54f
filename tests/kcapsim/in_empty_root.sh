#!/usr/bin/env bash
# Runs a command whose machine root folder "/" is an empty folder of its own:
# in a private mount namespace, a fresh tmpfs with the system's folders and
# the build folder bound into it. A command that writes to "/" writes there,
# and the last line says what it created in that "/".
#
#   in_empty_root.sh BUILD_DIR COMMAND [ARGUMENT...]
#
# Exit status: the command's; 77 when no mount namespace can be made here.
set -u
build=$(cd "$1" && pwd) || exit 2
shift
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "in_empty_root: no private mount namespace here (needs root or user namespaces)" >&2
  exit 77
fi
top=$(mktemp -d /tmp/kcap-empty-root.XXXXXX) || exit 2
# shellcheck disable=SC2016
unshare -m --propagation private bash -c '
  top=$1 build=$2
  shift 2
  mount -t tmpfs -o mode=0755 kcap-empty-root "$top" || exit 2
  # Few mounts (each costs where the machine has many): the folders that are
  # links into /usr are links here too. /proc and /dev serve the sanitizers.
  for d in usr etc lib lib32 lib64 libx32 bin sbin proc dev; do
    if [ -L "/$d" ]; then
      ln -s "$(readlink "/$d")" "$top/$d" || exit 2
    elif [ -d "/$d" ]; then
      mkdir -p "$top/$d" && mount --bind "/$d" "$top/$d" || exit 2
    fi
  done
  mkdir -p "$top$build" && mount --bind "$build" "$top$build" || exit 2
  before=$(ls -A "$top")
  chroot "$top" /bin/sh -c "cd / && exec \"\$@\"" sh "$@"
  status=$?
  after=$(ls -A "$top")
  echo "created in /: $(comm -13 <(echo "$before") <(echo "$after") | tr "\n" " ")"
  exit "$status"
' in_empty_root "$top" "$build" "$@"
status=$?
rmdir "$top"
exit "$status"
