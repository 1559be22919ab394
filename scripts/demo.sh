#!/bin/bash
# First run: brings up the local SIP service (scripts/sip-service.sh, on 127.0.0.1,
# no privileges), makes a spoken sample message and opens Tonecast with every field
# filled in for that service.
#
#   scripts/demo.sh PROGRAM          window filled in; click ENVOYER, close it to stop
#   scripts/demo.sh PROGRAM --send   sends at once, waits for the end of the delivery,
#                                    prints what the callee recorded and stops
#
# Without a display the window cannot be clicked, so the demo sends at once.
# The service, the program and everything else started here are stopped by pid when
# the demo ends, also on Ctrl-C or on a failed step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:?usage: demo.sh PROGRAM [--send]}
send=0
[ "${2:-}" = --send ] && send=1

display=0
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && display=1
if [ $send = 0 ] && [ $display = 0 ]; then
    echo "No display: the demo sends at once (as with --send)."
    send=1
fi

work=$(mktemp -d /tmp/tonecast-demo.XXXXXX)
service="$work/service"
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    bash "$top/scripts/sip-service.sh" down --dir "$service" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "=== Local SIP service (Kamailio + baresip on 127.0.0.1)"
bash "$top/scripts/sip-service.sh" up --dir "$service" --lifetime 7200
# shellcheck disable=SC1091
. "$service/service.env"

sample="$work/sample-message.wav"
espeak-ng -v en -s 160 -w "$work/speech.wav" \
    "Hello. This is a message delivered by Tonecast, through a local SIP service. Goodbye."
sox "$work/speech.wav" -r 8000 -c 1 -b 16 -e signed-integer "$sample" norm -3

# The password goes to the window as its digest in braces, the form a command file
# holds, so that it appears on no command line.
ha1=$(printf '%s' "$TC_CALLER_USER:$TC_DOMAIN:$TC_CALLER_PASS" | md5sum | cut -d' ' -f1)
args=(--server-port "$TC_SERVER_PORT" --sip-port "$TC_CLIENT_SIP_PORT" --rtp-port "$TC_CLIENT_RTP_PORT"
      "Tonecast demo" "$TC_CALLER_USER" "{$ha1}" "$TC_DOMAIN" "$TC_CALLEE_USER" "$sample")

figures() {
    python3 - "$sample" "$TC_REC_DIR" <<'EOF'
import glob, os, sys
sys.path.insert(0, os.path.join(os.environ["TOP"], "e2e"))
import wavecheck
sample, folder = sys.argv[1], sys.argv[2]
recs = sorted(glob.glob(os.path.join(folder, "*-dec.wav")), key=os.path.getmtime)
if not recs:
    print("The callee recorded nothing.")
    sys.exit(1)
_, src = wavecheck.read_wav(sample)
_, rec = wavecheck.read_wav(recs[-1])
r = wavecheck.compare(src, rec)
print("The callee recorded %.2f s (%.0f frames of 30 ms) in %s" % (len(rec) / 8000, r["recorded_frames"], recs[-1]))
print("The sample lasts %.2f s (%d frames)" % (len(src) / 8000, r["frames"]))
print("Correlation with the sample after alignment: %.4f (offset %d samples)" % (r["correlation"], r["lag"]))
print("Frames of the sample missing from the recording: %d" % len(r["missing"]))
EOF
}
export TOP="$top"

bs_start=$(stat -c %s "$service/baresip.log")
kam_start=$(stat -c %s "$service/kamailio.log")
delivered() {
    tail -c +$((kam_start + 1)) "$service/kamailio.log" | grep -q "REGISTER for $TC_CALLER_USER accepted (Expires 0)" &&
        tail -c +$((bs_start + 1)) "$service/baresip.log" | grep -q "terminated"
}

if [ $send = 0 ]; then
    echo
    echo "=== Tonecast is open, filled in for the local service:"
    echo "    account $TC_CALLER_USER at $TC_DOMAIN (server port $TC_SERVER_PORT), destination $TC_CALLEE_USER"
    echo "    message $sample"
    echo "Click ENVOYER to send it; the callee (baresip) answers and records it."
    echo "Close the window to stop the demo and see what the callee recorded."
    "$program" "${args[@]}" &
    pid=$!
    wait "$pid" || true
    pid=""
    echo
    figures || true
    echo "Logs and recordings: $work"
    exit 0
fi

echo
echo "=== Sending the sample message to $TC_CALLEE_USER at once"
seconds=$(soxi -D "$sample")
bound=$(( ${seconds%.*} + 30 ))
limit=$(( $(date +%s) + bound ))
if [ $display = 1 ]; then
    "$program" "${args[@]}" /call &
else
    QT_QPA_PLATFORM=offscreen "$program" "${args[@]}" /call &
fi
pid=$!
until delivered; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "Tonecast ended before the delivery was complete." >&2
        break
    fi
    if [ "$(date +%s)" -ge "$limit" ]; then
        echo "The delivery did not complete within $bound s." >&2
        break
    fi
    sleep 0.2
done
ok=0
delivered && ok=1
[ $ok = 1 ] && echo "Delivered: the callee's call ended by the caller's BYE, the registration is removed."
sleep 0.5
figures || ok=0
echo "Logs and recordings: $work"
[ $ok = 1 ]
