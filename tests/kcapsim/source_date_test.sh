#!/usr/bin/env bash
# The date a build stamps on kcapsim's driver package is the sources' date:
# SOURCE_DATE_EPOCH when set, else the date of the last commit of the
# checkout the sources are the top of, else a fixed date; never the time of
# the configure, so configuring again rebuilds nothing.
#
#   source_date_test.sh SOURCE_DATE_CMAKE
set -u
script=$1
git=$(command -v git) || { echo "no git here"; exit 77; }
work=$(mktemp -d /tmp/kcap-source-date.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

# A checkout whose last commit is of 2017-07-14 02:40:00 UTC, a folder in it,
# and a folder that is no checkout.
mkdir -p "$work/checkout" "$work/plain"
(
  cd "$work/checkout" &&
    "$git" init -q . &&
    mkdir sub && echo x >sub/file &&
    "$git" add sub/file &&
    GIT_COMMITTER_DATE="@1500000000 +0000" GIT_AUTHOR_DATE="@1400000000 +0000" \
      "$git" -c user.name=test -c user.email=test@example.org commit -q -m one
) || { echo "FAIL: no checkout made"; exit 1; }

fallback=1704067200
failed=0
# SOURCE_DATE_EPOCH ("-": unset, "(empty)": set empty, as unset) | folder |
# the date printed, or "error: TEXT"
while IFS='|' read -r epoch folder want; do
  [ -n "$epoch" ] || continue
  if [ "$epoch" = - ]; then
    got=$(cd / && env -u SOURCE_DATE_EPOCH cmake -DSOURCE_DIR="$work/$folder" -P "$script" 2>&1)
  elif [ "$epoch" = "(empty)" ]; then
    got=$(cd / && SOURCE_DATE_EPOCH='' cmake -DSOURCE_DIR="$work/$folder" -P "$script" 2>&1)
  else
    got=$(cd / && SOURCE_DATE_EPOCH=$epoch cmake -DSOURCE_DIR="$work/$folder" -P "$script" 2>&1)
  fi
  status=$?
  case "$want" in
    error:*)
      if [ "$status" -eq 0 ] || ! grep -qF -- "${want#error: }" <<<"$got"; then
        echo "FAIL: SOURCE_DATE_EPOCH=$epoch $folder: wanted an error \"${want#error: }\", got (status $status): $got"
        failed=1
      fi
      ;;
    *)
      if [ "$status" -ne 0 ] || [ "$got" != "$want" ]; then
        echo "FAIL: SOURCE_DATE_EPOCH=$epoch $folder: wanted $want, got (status $status): $got"
        failed=1
      fi
      ;;
  esac
done <<TABLE
1234567890|checkout|1234567890
1234567890|plain|1234567890
-|checkout|1500000000
(empty)|checkout|1500000000
-|checkout/sub|$fallback
-|plain|$fallback
yesterday|checkout|error: SOURCE_DATE_EPOCH is 'yesterday': it needs a number of seconds since 1970
-12|plain|error: SOURCE_DATE_EPOCH is '-12'
TABLE
[ "$failed" -eq 0 ] && echo "the sources' date as wanted in every case"
exit "$failed"
