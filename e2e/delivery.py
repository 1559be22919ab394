#!/usr/bin/env python3
"""Delivers spoken messages with the Tonecast program itself to the local SIP service
(scripts/sip-service.sh: Kamailio and a recording baresip) and checks what arrived.

    delivery.py --tonecast PATH [--mode netns|loopback] [--case pcm] [--case alaw]
                [--case wrong-password] [--runs N --loss PERCENT --report]

Checks of one delivery (any failure makes the exit status 1):
  * baresip's recording, aligned with the source, has a normalised correlation above
    0.99 and holds every 30 ms frame of the source;
  * the call ended by the caller's SIP BYE (baresip reports the peer's reset, Kamailio
    relayed the BYE) and the registrar holds no binding for the caller afterwards;
  * with a wrong password the caller is never registered and nothing reaches the callee;
  * the capture of the whole exchange (namespace link, or loopback ports) has no
    malformed packet and no error-level expert item in SIP, SDP, RTP or RTCP.
With --report (the reliability run), deliveries are counted and described, never failed.
Every wait is bounded, and every process started here is stopped by its pid.
Exit status 77: the mode cannot run here (no root for a namespace, tools missing).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import wavecheck  # noqa: E402

SERVICE = os.path.join(TOP, "scripts", "sip-service.sh")
MESSAGE_TEXT = ("This is Tonecast with a test message. "
                "One, two, three, four, five. The message ends now.")
SKIP = 77


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def wait_until(seconds, predicate, step=0.1):
    limit = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= limit:
            return value
        time.sleep(step)


def stop_process(proc, name, sig=signal.SIGTERM, grace=5.0):
    """Stops one process that this script started, by its pid, within a bound."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        log("  %s (pid %d) did not stop, killing it" % (name, proc.pid))
        proc.kill()
        proc.wait(timeout=grace)


def make_messages(folder):
    """A spoken message, 8 kHz mono, as 16-bit PCM and as A-law WAV files."""
    speech = os.path.join(folder, "speech.wav")
    subprocess.run(["espeak-ng", "-v", "en", "-s", "165", "-w", speech, MESSAGE_TEXT],
                   check=True, timeout=60)
    files = {}
    for name, enc in (("pcm", ["-b", "16", "-e", "signed-integer"]), ("alaw", ["-b", "8", "-e", "a-law"])):
        path = os.path.join(folder, "message-%s.wav" % name)
        subprocess.run(["sox", speech, "-r", "8000", "-c", "1"] + enc + [path, "norm", "-3"],
                       check=True, timeout=60)
        files[name] = path
    return files


class Service:
    """One run of scripts/sip-service.sh, read back from its service.env."""

    def __init__(self, folder, netns, lifetime):
        self.folder = folder
        args = ["bash", SERVICE, "up", "--dir", folder, "--lifetime", str(lifetime)]
        if netns:
            args.append("--netns")
        self.env = {}
        try:
            out = subprocess.run(args, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            self.down()
            raise Failure("the SIP service did not come up within 60 s")
        if out.returncode != 0:
            raise Failure("the SIP service did not come up:\n" + out.stdout + out.stderr)
        with open(os.path.join(folder, "service.env")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                self.env[key] = subprocess.run(["bash", "-c", "printf %s " + value],
                                               capture_output=True, text=True).stdout
        self.kam_log = os.path.join(folder, "kamailio.log")
        self.bs_log = os.path.join(folder, "baresip.log")

    def __getitem__(self, key):
        return self.env[key]

    def kamcmd(self, *args):
        out = subprocess.run(["kamcmd", "-s", "unix:" + self.env["TC_CTL"]] + list(args),
                             capture_output=True, text=True, timeout=10)
        return out.stdout + out.stderr

    def binding(self, user):
        """The registrar's contacts for user, or None when it holds none."""
        text = self.kamcmd("ul.lookup", "location", user)
        if "AOR not found" in text or "Contact" not in text:
            return None
        return re.findall(r"Address: (\S+)", text)

    def down(self):
        subprocess.run(["bash", SERVICE, "down", "--dir", self.folder],
                       capture_output=True, text=True, timeout=60)

    def add_loss(self, percent):
        """Drops PERCENT % of the datagrams entering the namespace, at random."""
        ns, dev = self.env["TC_NETNS"], self.env["TC_VETH"] + "n"
        rules = ("table inet tonecast_loss {\n"
                 " chain ingress {\n"
                 "  type filter hook prerouting priority -300; policy accept;\n"
                 "  iifname \"%s\" meta l4proto udp numgen random mod 100 lt %d drop\n"
                 " }\n"
                 "}\n" % (dev, percent))
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True,
                       check=True, timeout=10)


class LogTail:
    """The part of a growing log file written after this object was made."""

    def __init__(self, path):
        self.path = path
        self.start = os.path.getsize(path) if os.path.exists(path) else 0

    def text(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.start)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""


class Capture:
    """tshark writing everything on one interface (optionally filtered) to a file."""

    def __init__(self, folder, name, interface, bpf=None, netns=None):
        self.file = os.path.join(folder, name + ".pcapng")
        self.err = open(os.path.join(folder, name + ".tshark.log"), "w")
        args = ["tshark", "-n", "-q", "-i", interface, "-w", self.file]
        if bpf:
            args += ["-f", bpf]
        if netns:
            args = ["ip", "netns", "exec", netns] + args
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.err)
        ready = wait_until(10, lambda: "Capturing on" in open(self.err.name).read()
                           or self.proc.poll() is not None)
        if self.proc.poll() is not None or not ready:
            stop_process(self.proc, "tshark")
            raise Failure("tshark could not capture on %s: %s" % (interface, open(self.err.name).read()))

    def stop(self):
        time.sleep(0.5)  # the last datagrams
        stop_process(self.proc, "tshark", signal.SIGINT, grace=10)
        self.err.close()


def dissect(capture_file, sip_ports):
    """Returns (problems, summary lines) of a capture: malformed packets and error-level
    expert items, and the SIP messages seen."""
    base = ["tshark", "-n", "-r", capture_file,
            "--enable-heuristic", "rtp_udp", "--enable-heuristic", "rtcp_udp"]
    for port in sorted(set(sip_ports)):
        if port != 5060:
            base += ["-d", "udp.port==%d,sip" % port]
    out = subprocess.run(base + ["-Y", "_ws.malformed || _ws.expert.severity >= 0x00800000",
                                 "-T", "fields", "-E", "separator=|",
                                 "-e", "frame.number", "-e", "frame.protocols",
                                 "-e", "_ws.expert.message", "-e", "_ws.expert.severity"],
                         capture_output=True, text=True, timeout=120)
    problems = []
    for line in out.stdout.splitlines():
        number, protocols, message, severity = (line.split("|") + ["", "", "", ""])[:4]
        names = protocols.split(":")
        if "icmp" in names:
            continue  # the truncated copy of a datagram inside an ICMP error
        malformed = "_ws.malformed" in protocols or "malformed" in message.lower()
        ours = any(p in names for p in ("sip", "sdp", "rtp", "rtcp"))
        if malformed or ours:
            problems.append("frame %s (%s): %s" % (number, protocols, message))
    if out.returncode != 0:
        problems.append("tshark failed: " + out.stderr.strip())
    summary = subprocess.run(base + ["-Y", "sip", "-T", "fields", "-E", "separator= ",
                                     "-e", "ip.src", "-e", "udp.srcport", "-e", "ip.dst",
                                     "-e", "udp.dstport", "-e", "sip.Request-Line",
                                     "-e", "sip.Status-Line", "-e", "sip.CSeq"],
                             capture_output=True, text=True, timeout=120).stdout.splitlines()
    counts = subprocess.run(base + ["-q", "-z", "io,stat,0,rtp,rtcp,sip"],
                            capture_output=True, text=True, timeout=120).stdout
    return problems, summary, counts


class Delivery:
    def __init__(self, args, service, folder, case, wave):
        self.args, self.service, self.folder, self.case, self.wave = args, service, folder, case, wave
        self.result = {"case": case}

    def command(self, password):
        s = self.service
        argv = [self.args.tonecast]
        if s["TC_MODE"] == "loopback":
            argv += ["--server-port", s["TC_SERVER_PORT"], "--sip-port", s["TC_CLIENT_SIP_PORT"],
                     "--rtp-port", s["TC_CLIENT_RTP_PORT"]]
        argv += ["Tonecast test", s["TC_CALLER_USER"], password, s["TC_DOMAIN"],
                 s["TC_CALLEE_USER"], self.wave or "", "/call"]
        return argv

    def run(self):
        s = self.service
        seconds = 0.0
        if self.wave:
            seconds = len(wavecheck.read_wav(self.wave)[1]) / 8000.0
        wrong = self.case == "wrong-password"
        password = "not-" + s["TC_CALLER_PASS"] if wrong else s["TC_CALLER_PASS"]
        recordings_before = set(os.listdir(s["TC_REC_DIR"]))
        kam, bs = LogTail(s.kam_log), LogTail(s.bs_log)
        user = s["TC_CALLER_USER"]
        self.result["caller"] = user
        capture = None
        if self.args.capture:
            if s["TC_MODE"] == "netns":
                capture = Capture(self.folder, self.case, s["TC_VETH"])
            else:
                ports = [s["TC_SERVER_PORT"], s["TC_CLIENT_SIP_PORT"], s["TC_CLIENT_RTP_PORT"],
                         str(int(s["TC_CLIENT_RTP_PORT"]) + 1), s["TC_CALLEE_SIP_PORT"]]
                lo, hi = s["TC_CALLEE_RTP_PORTS"].split("-")
                bpf = "udp and (%s or portrange %s-%s)" % (
                    " or ".join("port " + p for p in ports), lo, str(int(hi) + 1))
                capture = Capture(self.folder, self.case, "lo", bpf)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        tool_log = open(os.path.join(self.folder, self.case + ".tonecast.log"), "w")
        started = time.monotonic()
        tool = subprocess.Popen(self.command(password), stdout=tool_log, stderr=subprocess.STDOUT,
                                env=env, cwd=self.folder)
        try:
            if wrong:
                self.wait_refused(kam, user, tool)
            else:
                self.wait_delivered(kam, bs, user, seconds, tool)
        finally:
            stop_process(tool, "tonecast")
            tool_log.close()
            if capture:
                capture.stop()
        self.result["seconds"] = round(time.monotonic() - started, 1)
        # The callee's side, once the call is over.
        wait_until(3, lambda: "terminated" in bs.text() or "established" not in bs.text())
        self.result["binding_after"] = s.binding(user)
        new = sorted(set(os.listdir(s["TC_REC_DIR"])) - recordings_before)
        recordings = [os.path.join(s["TC_REC_DIR"], n) for n in new if n.endswith("-dec.wav")]
        self.result["recordings"] = recordings
        self.result["kamailio"] = kam.text()
        self.result["baresip"] = bs.text()
        if capture:
            ports = [int(s["TC_SERVER_PORT"]), int(s["TC_CALLEE_SIP_PORT"]), int(s["TC_CLIENT_SIP_PORT"])]
            problems, summary, counts = dissect(capture.file, ports)
            self.result["wire_problems"] = problems
            self.result["sip_summary"] = summary
            self.result["capture_counts"] = counts
        if recordings and self.wave:
            _, src = wavecheck.read_wav(self.wave)
            _, rec = wavecheck.read_wav(recordings[-1])
            self.result.update(wavecheck.compare(src, rec))
        return self.result

    def wait_delivered(self, kam, bs, user, seconds, tool):
        """Until the caller has removed its registration and the callee's call is over."""
        bound = seconds + self.args.slack
        if self.case == "server-stop":
            # Kamailio goes away in the middle of the send: the wait must still end.
            relayed = wait_until(self.args.slack, lambda: "relayed to" in kam.text())
            pid = int(self.service["TC_KAM_PID"])
            os.kill(pid, signal.SIGTERM)
            wait_until(10, lambda: not os.path.exists("/proc/%d" % pid))
            self.result["server_stopped"] = bool(relayed)
            self.result["bound"] = bound
        done = wait_until(bound, lambda: (
            re.search(r"REGISTER for %s accepted \(Expires 0\)" % user, kam.text())
            and "terminated" in bs.text()) or tool.poll() is not None, step=0.2)
        self.result["completed"] = bool(done) and tool.poll() is None
        if tool.poll() is not None:
            self.result["tool_exit"] = tool.returncode

    def wait_refused(self, kam, user, tool):
        """Until the caller's answer to the challenge has been refused (challenged again),
        then a while longer to see that nothing else happens."""
        challenged = wait_until(self.args.slack, lambda: len(re.findall(
            r"REGISTER for %s challenged" % user, kam.text())) >= 2 or tool.poll() is not None)
        self.result["second_challenge"] = bool(challenged) and tool.poll() is None
        time.sleep(3)
        self.result["completed"] = False


def check(result, mode):
    """The failures of one delivery, as texts."""
    errors = []
    case, kam, bs = result["case"], result["kamailio"], result["baresip"]
    if "tool_exit" in result:
        errors.append("tonecast ended by itself with status %s" % result["tool_exit"])
    if result.get("binding_after"):
        errors.append("the registrar still holds %s for the caller" % result["binding_after"])
    for p in result.get("wire_problems", []):
        errors.append("on the wire: " + p)
    if case == "server-stop":
        # Nothing can complete without the server; the run only has to end in time.
        errors = []
        if not result.get("server_stopped"):
            errors.append("the INVITE was never relayed, so the server was not stopped mid-send")
        if result["seconds"] > result.get("bound", 0) + 15:
            errors.append("the run took %.1f s, beyond its bound" % result["seconds"])
        return errors
    if case == "wrong-password":
        if not result["second_challenge"]:
            errors.append("the REGISTER with the wrong password was never challenged a second time")
        answered = len(re.findall(r"REGISTER for %s challenged" % result["caller"], kam))
        if answered > 2:
            errors.append("the client answered the second challenge too (%d REGISTERs)" % answered)
        if re.search(r"REGISTER for %s accepted" % result["caller"], kam):
            errors.append("the caller got registered with a wrong password")
        if "INVITE" in kam or "Call established" in bs or "incoming call" in bs.lower():
            errors.append("something reached the callee")
        if result["recordings"]:
            errors.append("the callee recorded something")
        return errors
    if not result["completed"]:
        errors.append("the delivery did not complete within its bound")
    if "in-dialog BYE" not in kam:
        errors.append("Kamailio relayed no BYE to the callee")
    if "Connection reset by peer" not in bs:
        errors.append("the callee did not see the call ended by the caller's BYE")
    if not result["recordings"]:
        errors.append("the callee recorded nothing")
        return errors
    if result["correlation"] <= 0.99:
        errors.append("correlation %.4f is not above 0.99" % result["correlation"])
    if result["recorded_frames"] < result["frames"]:
        errors.append("the recording holds %.1f frames, the source %d"
                      % (result["recorded_frames"], result["frames"]))
    if result["missing"]:
        errors.append("%d of %d frames of the source missing from the recording (first: %s)"
                      % (len(result["missing"]), result["frames"], result["missing"][:8]))
    return errors


def describe(result):
    parts = ["%-14s" % result["case"]]
    if "correlation" in result:
        parts.append("correlation %.4f (pieced %.4f), lag %d samples, %d frames, %d missing, "
                     "%d received, %.1f recorded" % (
                         result["correlation"], result["pieced_correlation"], result["lag"],
                         result["frames"], len(result["missing"]), result["received_frames"],
                         result["recorded_frames"]))
    elif result["case"] != "wrong-password":
        parts.append("no recording")
    parts.append("completed" if result.get("completed") else "not completed")
    parts.append("%.1f s" % result["seconds"])
    return ", ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tonecast", help="the program to run")
    ap.add_argument("--self-test", action="store_true", help="check the checks, then exit")
    ap.add_argument("--mode", choices=["netns", "loopback"], default="netns")
    ap.add_argument("--case", action="append",
                    choices=["pcm", "alaw", "wrong-password", "server-stop"],
                    help="server-stop: Kamailio is stopped once the INVITE has been relayed")
    ap.add_argument("--runs", type=int, default=1, help="deliveries of each case")
    ap.add_argument("--loss", type=int, default=0, help="percent of datagrams dropped entering the namespace")
    ap.add_argument("--report", action="store_true", help="count and describe, never fail")
    ap.add_argument("--no-capture", dest="capture", action="store_false")
    ap.add_argument("--slack", type=float, default=25.0, help="seconds allowed beyond the message")
    ap.add_argument("--keep", help="keep the work files in this folder")
    args = ap.parse_args()
    # A stop request (ctest's time-out, Ctrl-C) still runs the tear-downs below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.self_test:
        return self_test()
    if not args.tonecast:
        ap.error("--tonecast is required")
    cases = args.case or ["pcm", "alaw", "wrong-password"]

    missing = [t for t in ("kamailio", "kamcmd", "baresip", "espeak-ng", "sox") if not shutil.which(t)]
    if args.capture:
        missing += [t for t in ("tshark",) if not shutil.which(t)]
    if args.mode == "netns":
        missing += [t for t in ("ip",) if not shutil.which(t)]
    if args.loss:
        missing += [t for t in ("nft",) if not shutil.which(t)]
    if missing:
        log("SKIP: not installed: " + " ".join(missing))
        return SKIP
    if not os.access(args.tonecast, os.X_OK):
        log("FAIL: no program at " + args.tonecast)
        return 1
    if args.mode == "netns" and os.geteuid() != 0:
        log("SKIP: the namespace mode needs root")
        return SKIP
    if args.mode == "netns":
        probe = "tonecast-probe-%d" % os.getpid()
        made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True, timeout=10)
        subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=10)
        if made.returncode != 0:
            log("SKIP: no network namespace can be made here: " + made.stderr.strip())
            return SKIP
    if args.mode == "loopback" and args.capture and os.geteuid() != 0:
        args.capture = False
        log("note: no capture on loopback without root")
    if args.loss and args.mode != "netns":
        log("FAIL: --loss needs --mode netns")
        return 1

    work = args.keep or tempfile.mkdtemp(prefix="tonecast-e2e.")
    os.makedirs(work, exist_ok=True)
    log("work files in " + work)
    messages = make_messages(work)
    failures, results = 0, []
    for run in range(args.runs):
        for case in cases:
            folder = os.path.join(work, "%s-%d" % (case, run + 1))
            os.makedirs(folder, exist_ok=True)
            service = None
            try:
                service = Service(os.path.join(folder, "service"), args.mode == "netns",
                                  lifetime=int(args.slack + 120))
                if args.loss:
                    service.add_loss(args.loss)
                wave = messages.get("pcm" if case == "server-stop" else case)
                result = Delivery(args, service, folder, case, wave).run()
                errors = check(result, args.mode)
            except Failure as e:
                result, errors = {"case": case, "seconds": 0}, [str(e)]
            finally:
                if service:
                    service.down()
            results.append((result, errors))
            label = "ok  " if not errors else ("dent" if args.report else "FAIL")
            log("%s %s" % (label, describe(result) if "kamailio" in result else case))
            for e in errors:
                log("       " + e)
            if errors and not args.report:
                failures += 1
                for line in result.get("sip_summary", []):
                    log("       | " + line)
    if args.report:
        report(results, args)
    if not args.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def report(results, args):
    for r, e in results:
        if r["case"] == "server-stop":
            log("server stopped mid-send: the run ended after %.1f s (bound %.1f s), %s; "
                "the callee recorded %s frames of %s" % (
                    r["seconds"], r.get("bound", 0), "ok" if not e else "; ".join(e),
                    r.get("received_frames", 0), r.get("frames", "?")))
    deliveries = [r for r, _ in results if r["case"] in ("pcm", "alaw")]
    if not deliveries:
        return
    complete = [r for r in deliveries if r.get("completed")]
    clean = [r for r, e in results if not e and r["case"] in ("pcm", "alaw")]
    log("")
    log("=== %d deliveries with %d%% loss entering the namespace" % (len(deliveries), args.loss))
    log("completed (un-REGISTER accepted, callee's call ended): %d of %d" % (len(complete), len(deliveries)))
    log("passed every check of the loss-free test: %d of %d" % (len(clean), len(deliveries)))
    with_rec = [r for r in deliveries if "correlation" in r]
    if with_rec:
        frames = sum(r["frames"] for r in with_rec)
        received = sum(r["received_frames"] for r in with_rec)
        recorded = sum(r["recorded_frames"] for r in with_rec)
        log("callee recorded something in %d of %d; frames recorded %d of %d sent (%.1f%%), "
            "frames of the source found %d (%.1f%%; a lost quiet frame goes unnoticed)"
            % (len(with_rec), len(deliveries), recorded, frames, 100.0 * recorded / frames,
               received, 100.0 * received / frames))
        for key, name in (("correlation", "correlation after one alignment"),
                          ("pieced_correlation", "correlation of the frames received, each in place")):
            values = sorted(r[key] for r in with_rec)
            log("%s: min %.4f, median %.4f, max %.4f"
                % (name, values[0], values[len(values) // 2], values[-1]))
        lost = sorted(r["frames"] - r["received_frames"] for r in with_rec)
        log("frames missing per recording: min %d, median %d, max %d"
            % (lost[0], lost[len(lost) // 2], lost[-1]))
    stuck = {}
    for r in deliveries:
        if not r.get("completed"):
            stage = stage_reached(r)
            stuck[stage] = stuck.get(stage, 0) + 1
    for stage, n in sorted(stuck.items()):
        log("incomplete, last stage reached %s: %d" % (stage, n))


def stage_reached(r):
    kam, bs = r.get("kamailio", ""), r.get("baresip", "")
    if "Expires 0)" in kam:
        return "un-REGISTER accepted"
    if "in-dialog BYE" in kam:
        return "BYE relayed"
    if "Call established" in bs:
        return "call established"
    if "relayed to" in kam:
        return "INVITE relayed"
    if "accepted (Expires 1800)" in kam:
        return "registered"
    return "not registered"


def self_test():
    """The checks must see what they are there to see."""
    import math
    import random
    import struct
    rnd = random.Random(6)
    src = []
    for k in range(100):  # a syllable-like signal: changing tones, some quiet frames
        f1, f2, amp = rnd.uniform(150, 400), rnd.uniform(800, 2500), rnd.choice([0, 3000, 9000])
        src += [int(amp * (math.sin(2 * math.pi * f1 * (k * 240 + i) / 8000)
                           + 0.5 * math.sin(2 * math.pi * f2 * (k * 240 + i) / 8000)) / 1.5)
                for i in range(240)]
    cases = [
        ("identical", src, lambda r: r["lag"] == 0 and r["correlation"] > 0.9999 and not r["missing"]),
        ("late start", [0] * 123 + src, lambda r: r["lag"] == 123 and not r["missing"]),
        ("frame 40 lost", src[:40 * 240] + src[41 * 240:],
         lambda r: 40 in r["missing"] and r["received_frames"] == 99 and r["recorded_frames"] == 99),
        ("eight frames lost", [x for k in range(100) if k not in (3, 17, 30, 44, 45, 60, 71, 90)
                               for x in src[k * 240:(k + 1) * 240]],
         lambda r: set(r["missing"]) <= {3, 17, 30, 44, 45, 60, 71, 90} and r["received_frames"] >= 92
         and r["recorded_frames"] == 92 and r["pieced_correlation"] > 0.9),
        ("last frame lost", src[:-240], lambda r: r["missing"] == [99] and r["received_frames"] == 99),
        ("noise", [rnd.randint(-9000, 9000) for _ in src], lambda r: r["correlation"] < 0.5),
    ]
    failed = 0
    for name, rec, good in cases:
        r = wavecheck.compare(src, rec)
        ok = good(r)
        failed += not ok
        log("%s compare, %s: lag %d, correlation %.4f, missing %s, received %d"
            % ("ok  " if ok else "FAIL", name, r["lag"], r["correlation"], r["missing"][:5], r["received_frames"]))
    if not shutil.which("tshark"):
        log("SKIP: tshark not installed")
        return SKIP
    with tempfile.TemporaryDirectory() as folder:
        capture = os.path.join(folder, "bad.pcap")
        with open(capture, "wb") as f:  # a truncated RTCP sender report, then a good SIP request
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
            sip = (b"OPTIONS sip:a@192.0.2.9 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK1\r\n"
                   b"From: <sip:b@192.0.2.9>;tag=1\r\nTo: <sip:a@192.0.2.9>\r\nCall-ID: 1\r\n"
                   b"CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n")
            for n, (payload, port) in enumerate(((b"\x81\xc8\x00\x40abcd", 5005), (sip, 5060))):
                udp = struct.pack("!HHHH", port, port, 8 + len(payload), 0) + payload
                ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                                 bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])) + udp
                f.write(struct.pack("<IIII", n, 0, len(ip), len(ip)) + ip)
        problems, summary, _ = dissect(capture, [5060])
        ok = len(problems) == 1 and "frame 1 " in problems[0] and len(summary) == 1
        failed += not ok
        log("%s wire check: %s; SIP seen: %s" % ("ok  " if ok else "FAIL", problems, summary))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
