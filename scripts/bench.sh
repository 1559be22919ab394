#!/bin/bash
# Builds the benchmarks in an optimised build (build/bench, or $BENCH_BUILD_DIR) with -j2
# and runs them. They are never run by ctest: the pacing benchmark alone plays 2 x 1000
# frames of 30 ms (about one minute). Pass --frames N to play fewer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dir=${BENCH_BUILD_DIR:-build/bench}
mkdir -p "$(dirname "$dir")"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTONECAST_BUILD_APP=OFF >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j2 --target tonecast_bench_media tonecast_bench_sip >"$dir.build.log" 2>&1 \
    || { tail -60 "$dir.build.log"; exit 1; }

echo "=== media: playout pacing and A-law encoder"
"$dir/bench/tonecast_bench_media" "$@"

echo "=== sip: Close bound and hand-over latency"
"$dir/bench/tonecast_bench_sip"
