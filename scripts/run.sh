#!/bin/sh
# Installs what Tonecast needs (Debian 12), builds it and opens its window. Arguments go
# to the program: [--server-port N] [--sip-port N] [--rtp-port N] and up to seven values
# (user, account id, password, domain, destination, sound file, "/call").
# Where no display exists the window opens under Xvfb, or with Qt's offscreen platform
# when Xvfb is missing.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/run"

sh "$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target tonecast
program="$build/app/tonecast"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
    exec "$program" "$@"
elif command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a "$program" "$@"
else
    QT_QPA_PLATFORM=offscreen exec "$program" "$@"
fi
