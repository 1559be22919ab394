#!/bin/sh
# The window under Xvfb in English and in French, fresh and after a send refused for its
# file (the outcome area in red): the pictures are taken, and they differ (the captions,
# the outcome). The pictures stay in OUTDIR for a look.
# usage: check_screenshots.sh PROGRAM SCREENSHOT_SCRIPT OUTDIR
set -eu
program=$1 screenshot=$2 out=$3
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 77; }
mkdir -p "$out"
rm -f "$out"/window-*.png
port=$(python3 -c 'import socket
for _ in range(50):
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0))
    p = a.getsockname()[1]
    try:
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(("127.0.0.1", p + 1))
        print(p); break
    except OSError:
        pass')
unset LANGUAGE LC_ALL LC_MESSAGES
for lang in en_US fr_FR; do
    short=${lang%_*}
    LANG=$lang.UTF-8 TONECAST_PROGRAM=$program timeout 60 sh "$screenshot" \
        "$out/window-$short.png" --sip-port 0 --rtp-port "$port" >/dev/null
    [ -s "$out/window-$short.png" ] || { echo "no picture for $lang"; exit 1; }
    LANG=$lang.UTF-8 TONECAST_PROGRAM=$program timeout 60 sh "$screenshot" \
        "$out/window-$short-failed.png" --sip-port 0 --rtp-port "$port" -- \
        'Cabinet Martin' 0951234567 secret sip.example.net 0612345678 /nonexistent/message.wav \
        /call >/dev/null
    [ -s "$out/window-$short-failed.png" ] || { echo "no failure picture for $lang"; exit 1; }
    if cmp -s "$out/window-$short.png" "$out/window-$short-failed.png"; then
        echo "the failed send shows nothing in $lang"
        exit 1
    fi
done
if cmp -s "$out/window-en.png" "$out/window-fr.png"; then
    echo "the English and French windows look the same"
    exit 1
fi
echo "pictures: $out/window-*.png"
