#!/bin/sh
# Takes a picture of Tonecast's window under Xvfb and writes it as PNG.
# usage: scripts/screenshot.sh [output.png [tonecast arguments...]]
# The program is $TONECAST_PROGRAM, else build/run/app/tonecast (built when missing).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-tonecast.png}
[ $# -gt 0 ] && shift
program=${TONECAST_PROGRAM:-$top/build/run/app/tonecast}
if [ ! -x "$program" ]; then
    cmake -S "$top" -B "$top/build/run" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$top/build/run" -j2 --target tonecast
    program="$top/build/run/app/tonecast"
fi

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
i=0
while [ ! -s "$work/display" ]; do
    i=$((i + 1)); [ $i -gt 100 ] && { cat "$work/xvfb.log"; exit 1; }
    sleep 0.1
done
DISPLAY=:$(cat "$work/display")
export DISPLAY

# The trace reports when the window has been shown.
TONECAST_TRACE=1 QT_QPA_PLATFORM=xcb "$program" "$@" 2>"$work/app.log" &
app_pid=$!
i=0
until grep -q 'window shown' "$work/app.log"; do
    i=$((i + 1)); [ $i -gt 100 ] && { cat "$work/app.log"; exit 1; }
    sleep 0.1
done
sleep 0.5 # let the first paint reach the screen
# The trace names the window, whatever the language of its caption.
window=$(sed -n 's/.*window shown \(0x[0-9a-f]*\).*/\1/p' "$work/app.log" | head -1)
xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$out"
echo "$out"
