#!/bin/sh
# Installs what Tonecast needs (Debian 12), builds it and opens its window. Without
# arguments it first brings up a local SIP service to send to (see scripts/demo.sh);
# "--send" sends a sample message there at once. Other arguments go to the program:
# [--server-port N] [--sip-port N] [--rtp-port N] and up to seven values
# (user, account id, password, domain, destination, sound file, "/call").
# Where no display exists the window opens under Xvfb, or with Qt's offscreen platform
# when Xvfb is missing.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/run"

sh "$top/scripts/setup.sh" "$top/scripts/packages-run.txt"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target tonecast
program="$build/app/tonecast"

# No arguments: the first-run demo against a local SIP service (scripts/demo.sh);
# --send: the same demo, sending the sample message at once.
if [ $# -eq 0 ] || [ "$1" = --send ]; then
    exec bash "$top/scripts/demo.sh" "$program" "$@"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
    exec "$program" "$@"
elif command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a "$program" "$@"
else
    QT_QPA_PLATFORM=offscreen exec "$program" "$@"
fi
