#!/bin/bash
# Builds the benchmarks in an optimised build (build/bench, or $BENCH_BUILD_DIR) with -j2
# and runs them: playout pacing, A-law encoder, the pacer beside a plain sleeper and beside
# a CPU hog, sound file conversion, SIP hand-over, window start-up, tonecast-send with 64
# destinations at once, DNS look-ups beside a silent DNS server. They are never run by
# ctest: the pacing benchmarks play 4 x 1000 frames of 30 ms (about two minutes). Pass
# --frames N to play fewer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dir=${BENCH_BUILD_DIR:-build/bench}
mkdir -p "$(dirname "$dir")"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j2 --target tonecast_bench_media tonecast_bench_pacer tonecast_bench_sound tonecast_bench_sip tonecast_bench_app tonecast_bench_send tonecast_bench_resolver tonecast_bench_answer >"$dir.build.log" 2>&1 \
    || { tail -60 "$dir.build.log"; exit 1; }

echo "=== media: playout pacing and A-law encoder"
"$dir/bench/tonecast_bench_media" "$@"

echo "=== media: the pacer beside a plain absolute-deadline sleeper, and beside a CPU hog"
"$dir/bench/tonecast_bench_pacer" "$@"

echo "=== media: conversion of a 10-minute 48 kHz stereo file (WAV, MP3): speed, peak memory"
"$dir/bench/tonecast_bench_sound"

echo "=== sip: Close bound and hand-over latency"
"$dir/bench/tonecast_bench_sip"

echo "=== window: start to window shown, idle resident memory"
"$dir/bench/tonecast_bench_app"

echo "=== tonecast-send: 64 destinations at once, 30 s each, beside one alone (about 70 s)"
"$dir/bench/tonecast_bench_send" --parallel 64 --seconds 30

echo "=== resolver: look-ups against dnsmasq and numeric ones beside look-ups stuck on a silent server (about 20 s)"
"$dir/bench/tonecast_bench_resolver"

echo "=== tonecast-send: one delivery's CPU beside baresip's; time to answer the server at --parallel 256 and 512 (about 2 minutes)"
"$dir/bench/tonecast_bench_answer" --seconds 10
