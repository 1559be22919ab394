#!/bin/bash
# Delivery over a lossy link (outside the default test command): the local SIP service in
# its network namespace drops a share of the datagrams entering it at random (nftables,
# "numgen random mod 100 lt N drop"; this kernel has no netem), and tonecast-send
# delivers the spoken test message RUNS times, each time to a freshly started service.
# Reports how many deliveries complete (exit status 0 and every check of the loss-free
# test), how many registrations were left behind, and what the callee received; it does
# not fail on losses. Then one send during which Kamailio is stopped shows that
# tonecast-send still ends within its bound. Needs root (network namespace).
#
#   scripts/reliability.sh [RUNS] [LOSS_PERCENT]      (defaults: 20 deliveries, 5 %)
#
# TONECAST_SEND=PATH uses that program instead of building one in build/reliability.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
loss=${2:-5}
build="$top/build/reliability"
program=${TONECAST_SEND:-}
if [ -z "$program" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j2 --target tonecast-send
    program="$build/send/tonecast-send"
fi
python3 "$top/e2e/delivery.py" --send "$program" --mode netns --case pcm \
    --runs "$runs" --loss "$loss" --report
python3 "$top/e2e/delivery.py" --send "$program" --mode netns --case server-stop \
    --slack 10 --report
