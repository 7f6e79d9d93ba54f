#!/usr/bin/env bash
# cmake --install into a prefix of its own, the prefix moved elsewhere, and
# everything used from there: no installed file names the build or source
# tree or the first prefix, every RUNPATH is relative to its file, every
# kcap library an installed program loads is the moved prefix's own, the
# desktop entry starts an installed program, and the README's example builds
# with pkg-config and find_package and runs against the moved kcapsim
# (installed_example.sh).
#
#   install_prefix_test.sh SOURCE_DIR BUILD_DIR LIBDIR
#
# LIBDIR is the build's library folder below the prefix (CMAKE_INSTALL_LIBDIR).
set -euo pipefail
src=$(cd "$1" && pwd -P)
build=$(cd "$2" && pwd -P)
libdir=$3
here=$(cd "$(dirname "$0")" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/kcap-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

first=$work/first-prefix
cmake --install "$build" --prefix "$first" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}
[ -d "$first" ] || fail "cmake --install installed nothing"
mkdir -p "$work/moved/deeper"
prefix=$work/moved/deeper/kcap
mv "$first" "$prefix"
echo "installed into $first, moved to $prefix"

for program in kcapsim kcapinfo kcaprecord psrecord psaudio mfwusecase usbdiosim kCAPControlCenter; do
  [ -x "$prefix/bin/$program" ] || fail "no bin/$program"
done
for file in include/kcap/kcap_sdk.h include/kcap/status/kcap_status.h "$libdir/libkcap_sdk.so"; do
  [ -e "$prefix/$file" ] || fail "no $file"
done

# Nothing refers to where it was built or first installed (a path below one
# of them: a tree named /tmp/k is no reference to /tmp/kcapsim-<uid>).
for tree in "$build" "$src" "$first"; do
  refs=$(grep -rlF -- "$tree/" "$prefix" || true)
  [ -z "$refs" ] || fail "installed files name $tree: $refs"
done

# The ELF files: relative RUNPATHs only, and the kcap libraries they load
# resolve inside the moved prefix.
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q 'ELF' || continue
  rel=${file#"$prefix"/}
  runpath=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  IFS=: read -r -a entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    case "$entry" in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "$rel has the RUNPATH entry $entry" ;;
    esac
  done
  deps=$(ldd "$file" 2>&1) || fail "ldd $rel: $deps"
  ! grep -q 'not found' <<<"$deps" || fail "$rel: $(grep 'not found' <<<"$deps")"
  while read -r lib path; do
    case "$(readlink -f "$path")" in "$prefix"/*) ;; *) fail "$rel loads $lib from $path, not from the prefix" ;; esac
  done < <(awk '$1 ~ /^lib(kcap|hidapi-hidraw)/ { print $1, $3 }' <<<"$deps")
done < <(find "$prefix" -type f -print0)
hid=$(ldd "$prefix/bin/kCAPControlCenter" | awk '$1 == "libhidapi-hidraw.so.0" { print $3 }')
[ "$(readlink -f "$hid")" = "$(readlink -f "$prefix/$libdir/kcap/hidapi-standin/libhidapi-hidraw.so.0")" ] ||
  fail "kCAPControlCenter loads libhidapi-hidraw.so.0 from ${hid:-nowhere}, not the prefix's stand-in"

# The desktop entry starts an installed program.
desktop=$prefix/share/applications/kCAPControlCenter.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$prefix/bin/${exec_line%% *}" ] || fail "the desktop entry's Exec=$exec_line is no installed program"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop"; fi

# pkg-config and CMake find the moved prefix; the pkg-config build loads the
# library through LD_LIBRARY_PATH, as from a prefix outside the loader's paths.
lib=$prefix/$libdir
PKG_CONFIG_PATH=$lib/pkgconfig CMAKE_PREFIX_PATH=$prefix LD_LIBRARY_PATH=$lib \
  "$here/installed_example.sh" "$src/README.md" "$prefix" "$work/example"
