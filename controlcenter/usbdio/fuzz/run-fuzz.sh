#!/usr/bin/env bash
# Builds the USB module driver fuzzer with clang (libFuzzer, ASan, UBSan) and runs it.
#   run-fuzz.sh [seconds]      default 300; new inputs go to a temporary corpus
#   FUZZ_JOBS=n                parallel fuzzing processes (default 1)
#   FUZZ_MERGE=1 run-fuzz.sh   afterwards merge what was found into corpus/ (kept small)
# New seeds from the simulator: build usbdio_fuzz_seeds in the normal build and run
# it with a directory, then merge that directory as below.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-300}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-usbdio}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DKCAP_BUILD_TESTS=OFF -DKCAP_BUILD_BENCH=OFF -DKCAP_ONLY=controlcenter/usbdio \
  -DKCAP_USBDIO_FUZZ=ON >/dev/null
cmake --build "$build" --target usbdio_fuzz -j 4

jobs=${FUZZ_JOBS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
# Parallel jobs write their logs to the current directory.
(cd "$work" && "$build/bin/usbdio_fuzz" -max_total_time="$seconds" -max_len=8192 \
  -jobs="$jobs" -workers="$jobs" -artifact_prefix="$build/" -print_final_stats=1 \
  "$work/corpus" "$here/corpus")
if [ "$jobs" -gt 1 ]; then tail -n 12 "$work"/fuzz-0.log; fi
if [ "${FUZZ_MERGE:-0}" = 1 ]; then
  # Keep the corpus small: only inputs that add coverage to what is there.
  "$build/bin/usbdio_fuzz" -merge=1 -use_counters=0 -max_len=8192 "$here/corpus" "$work/corpus"
fi
