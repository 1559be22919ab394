#!/usr/bin/env python3
"""Delivers spoken messages with Tonecast's programs to the local SIP service
(scripts/sip-service.sh: Kamailio and a recording baresip) and judges each outcome.

    delivery.py --send PATH [--window PATH] [--mode netns|loopback] [--case NAME ...]
                [--runs N --loss PERCENT --report]

All cases of one run share one start of the service. The cases:
  window          the window program, offscreen with "/call", a 16-bit PCM WAV file;
                  judged by the service (un-REGISTER accepted, the callee's call ended
                  by our BYE), then the window is closed
  alaw            tonecast-send, an A-law WAV file, the password from --password-file
  mp3             tonecast-send, an MP3 at 44.1 kHz stereo (password in TONECAST_PASSWORD);
                  the recording is compared with sox's own conversion to 8 kHz mono
  ulaw            tonecast-send to the callee that takes u-law only
  hangup          the callee hangs up 3 s into the message: hung-up-early, exit status 3
  unknown         a destination without a binding: the service's 404, rejected, status 5
  wrong-password  auth-failed, status 7: never registered, nothing reaches the callee
  service         SIPp as a stock caller (e2e/sipp-caller.xml): the service itself routes
                  a caller that follows its route set, so a failure of Tonecast's cases
                  is Tonecast's
  pcm             tonecast-send, a 16-bit PCM WAV file (the reliability run's case)
  server-stop     Kamailio is stopped once the INVITE has been relayed (reliability run)
  srtp            tonecast-send --srtp required to the callee that takes SRTP only: delivered,
                  media_encryption "srtp", and no RTP packet on the wire carries one of
                  our A-law frames in clear
  srtp-refused    tonecast-send --srtp required to the A-law callee, which takes no SRTP
                  (488): no-media, status 11, and no RTP at all on the wire
  window-srtp     the window program with --srtp required to the callee that takes SRTP
                  only, judged as "window" and "srtp" are
  tls-srtp        Kamailio over TLS only (sip-service.sh --transport tls, in a namespace):
                  tonecast-send --transport tls with --ca-file of the service's own CA and
                  no --srtp (optional over TLS) to the callee that takes SRTP only:
                  delivered, media_encryption "srtp", every INVITE over TLS offering
                  RTP/SAVP with keys, no RTP packet carrying one of our A-law frames in clear
  tls-fallback    the same service, a sips: domain and no --srtp, to the A-law callee, which
                  answers 488 to RTP/SAVP: called again without SRTP and delivered,
                  media_encryption "none"
                  The capture of the TLS group must show TLS records on port 5061 and no
                  SIP in clear at all.
  nat-hangup      tonecast-send in a home network behind a masquerading router, Kamailio a
                  stock registrar that rewrites no contact (sip-service.sh --nat), with
                  --stun to a STUN server of this script's own beside Kamailio: the registrar
                  holds our public address only, the offer names the public address and the
                  port the STUN server saw, and the callee's BYE mid-message reaches us
                  (hung-up-early, status 3)
  nat-relay       the same home network, Kamailio as providers run it for customers behind
                  NATs (nathelper's fix_nated_contact, rtpengine relaying the media;
                  sip-service.sh --nat --media-relay): delivered, correlation at least 0.98
  ipv6            tonecast-send in a client namespace joined to the service's by an IPv6-only
                  link (ULA addresses, no IPv4 anywhere on it; sip-service.sh --ipv6), the
                  domain an IPv6 address: delivered, correlation at least 0.98, the registrar
                  held our IPv6 address, and the capture of that link holds SIP, RTP and RTCP
                  over IPv6, every SDP naming IP6, and no IPv4 packet at all

Checks (any failure makes the exit status 1): tonecast-send's exit status and its JSON
line (destination, outcome, exit status, SIP status, seconds played, message length);
for a delivery, baresip's recording aligned with the source has a correlation of at
least 0.99 (0.98 for the MP3 and the u-law callee) and holds every 30 ms frame, the
call was ended by our BYE relayed by Kamailio, and the u-law callee got payload type 0;
after every case the registrar holds no binding for the caller; the capture of the
whole run has no malformed packet and no error-level expert item in SIP, SDP, RTP or
RTCP. With --report (scripts/reliability.sh) each run gets a fresh service, and
deliveries are counted and described, never failed.
Every wait is bounded, and every process started here is stopped by its pid. The
password reaches tonecast-send through a file or its environment, never its command line.
Exit status 77: the mode cannot run here (no root for a namespace, tools missing).
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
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
HANGUP_AFTER = 3.0  # seconds into the message at which the callee hangs up
UNKNOWN_USER = "2999"

# The exit statuses of tonecast-send and the outcome names of its JSON output.
EXIT = {"delivered": 0, "hung-up-early": 3, "busy": 4, "rejected": 5, "no-answer": 6,
        "auth-failed": 7, "unreachable": 8, "bad-file": 9, "local-error": 10,
        "no-media": 11, "interrupted": 12}

# What each case is: the program, the message, the callee, how the password is given,
# the outcome expected, and the correlation the recording must reach.
CASES = {
    "service": dict(program="sipp", message="pcm", callee="a-law", outcome="delivered"),
    "window": dict(program="window", message="pcm", callee="a-law", outcome="delivered"),
    "pcm": dict(program="send", message="pcm", callee="a-law", outcome="delivered"),
    "alaw": dict(program="send", message="alaw", callee="a-law", outcome="delivered"),
    "mp3": dict(program="send", message="mp3", callee="a-law", outcome="delivered",
                password="env", correlation=0.98),
    "ulaw": dict(program="send", message="pcm", callee="u-law", outcome="delivered",
                 correlation=0.98, payload_type=0),
    "hangup": dict(program="send", message="pcm", callee="a-law", outcome="hung-up-early"),
    "unknown": dict(program="send", message="pcm", callee="unknown", outcome="rejected",
                    sip_status=404),
    "wrong-password": dict(program="send", message="pcm", callee="a-law",
                           outcome="auth-failed", password="wrong"),
    "server-stop": dict(program="send", message="pcm", callee="a-law", outcome=None),
    "srtp": dict(program="send", message="pcm", callee="srtp", outcome="delivered",
                 srtp="required", encryption="srtp", correlation=0.98),
    "srtp-refused": dict(program="send", message="pcm", callee="a-law", outcome="no-media",
                         srtp="required", sip_status=488),
    "window-srtp": dict(program="window", message="pcm", callee="srtp", outcome="delivered",
                        srtp="required", encryption="srtp", correlation=0.98),
    "tls-srtp": dict(program="send", message="pcm", callee="srtp", outcome="delivered",
                     service="tls", encryption="srtp", correlation=0.98),
    "tls-fallback": dict(program="send", message="pcm", callee="a-law", outcome="delivered",
                         service="tls", sips=True, fallback=True),
    "nat-hangup": dict(program="send", message="pcm", callee="a-law", outcome="hung-up-early",
                       network="nat", stun=True),
    "nat-relay": dict(program="send", message="pcm", callee="a-law", outcome="delivered",
                      network="nat-relay", correlation=0.98),
    "ipv6": dict(program="send", message="pcm", callee="a-law", outcome="delivered",
                 network="ipv6", correlation=0.98),
}
# The service each network needs (sip-service.sh's options beyond --netns).
NETWORKS = {"nat": ["--nat"], "nat-relay": ["--nat", "--media-relay"], "ipv6": ["--ipv6"]}
DEFAULT_CASES = ["service", "window", "alaw", "mp3", "ulaw", "hangup", "unknown", "wrong-password",
                 "srtp", "srtp-refused", "window-srtp"]
# The services of their own that some cases need, in a namespace (sip-service.sh's options).
SERVICES = {"tls": ["--transport", "tls"]}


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
    """The spoken message as an 8 kHz mono 16-bit PCM WAV file, an A-law WAV file and an
    MP3 at 44.1 kHz stereo (its channels at different levels), with sox's conversion of
    that MP3 to 8 kHz mono as the reference it is judged against."""
    speech = os.path.join(folder, "speech.wav")
    subprocess.run(["espeak-ng", "-v", "en", "-s", "165", "-w", speech, MESSAGE_TEXT],
                   check=True, timeout=60)
    sox = lambda *a: subprocess.run(["sox"] + list(a), check=True, timeout=60)
    files, refs = {}, {}
    for name, enc in (("pcm", ["-b", "16", "-e", "signed-integer"]), ("alaw", ["-b", "8", "-e", "a-law"])):
        path = os.path.join(folder, "message-%s.wav" % name)
        sox(speech, "-r", "8000", "-c", "1", *enc, path, "norm", "-3")
        files[name] = refs[name] = path
    mp3 = os.path.join(folder, "message.mp3")
    sox(speech, "-r", "44100", "-c", "2", "-C", "128", mp3, "remix", "1v0.9", "1v0.6", "norm", "-3")
    ref = os.path.join(folder, "message-mp3-reference.wav")
    sox(mp3, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", ref)
    files["mp3"], refs["mp3"] = mp3, ref
    return files, refs


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            env[key] = subprocess.run(["bash", "-c", "printf %s " + value],
                                      capture_output=True, text=True).stdout
    return env


class Service:
    """One run of scripts/sip-service.sh, read back from its service.env."""

    def __init__(self, folder, netns, lifetime, extra=()):
        self.folder = folder
        args = ["bash", SERVICE, "up", "--dir", folder, "--lifetime", str(lifetime)]
        if netns:
            args.append("--netns")
        args += list(extra)
        try:
            out = subprocess.run(args, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            self.down()
            raise Failure("the SIP service did not come up within 60 s")
        if out.returncode != 0:
            raise Failure("the SIP service did not come up:\n" + out.stdout + out.stderr)
        self.env = read_env(os.path.join(folder, "service.env"))
        self.kam_log = os.path.join(folder, "kamailio.log")
        self.bs_log = os.path.join(folder, "baresip.log")

    def __getitem__(self, key):
        return self.env[key]

    def kamcmd(self, *args):
        out = subprocess.run(["kamcmd", "-s", "unix:" + self.env["TC_CTL"]] + list(args),
                             capture_output=True, text=True, timeout=10)
        return out.stdout + out.stderr

    def binding(self, user):
        """The registrar's contacts for user, or None when it holds none. (kamcmd would
        send a bare number as an integer, which the look-up refuses: "s:" keeps it a
        string.)"""
        text = self.kamcmd("ul.lookup", "location", "s:" + user)
        if "AOR not found" in text or "Contact" not in text:
            return None
        return re.findall(r"Address: (\S+)", text)

    def forget(self, user):
        self.kamcmd("ul.rm", "location", "s:" + user)

    def hang_up_callee(self):
        """Has baresip hang up its current call (its control interface, ctrl_tcp) and
        returns its response. Events may come first: netstrings are read until the one
        that answers the command, for at most 5 s."""
        command = json.dumps({"command": "hangup", "params": "", "token": "e2e"}).encode()
        with socket.create_connection((self.env["TC_CTRL_ADDR"], int(self.env["TC_CTRL_PORT"])),
                                      timeout=5) as s:
            s.sendall(b"%d:%s," % (len(command), command))
            limit, data = time.monotonic() + 5, b""
            while time.monotonic() < limit:
                s.settimeout(max(0.1, limit - time.monotonic()))
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
                while b":" in data:
                    length, _, rest = data.partition(b":")
                    if not length.isdigit() or len(rest) < int(length) + 1:
                        break
                    message, data = rest[:int(length)], rest[int(length) + 1:]
                    reply = json.loads(message)
                    if reply.get("response"):
                        return reply
            raise Failure("baresip did not answer the hang-up command: %r" % data[:300])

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
    """tshark writing everything on one interface (optionally filtered; of another
    network namespace if given) to a file."""

    def __init__(self, folder, name, interface, bpf=None, netns=None):
        self.file = os.path.join(folder, name + ".pcapng")
        self.err = open(os.path.join(folder, name + ".tshark.log"), "w")
        args = ["tshark", "-n", "-q", "-i", interface, "-w", self.file]
        if netns:
            args = ["ip", "netns", "exec", netns] + args  # which execs tshark: same pid
        if bpf:
            args += ["-f", bpf]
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


def tshark_base(capture_file, sip_ports):
    base = ["tshark", "-n", "-r", capture_file,
            "--enable-heuristic", "rtp_udp", "--enable-heuristic", "rtcp_udp"]
    for port in sorted(set(sip_ports)):
        if port != 5060:
            base += ["-d", "udp.port==%d,sip" % port]
    return base


class WireProblem(str):
    """A problem the dissector found: its text, and when and in which protocol."""

    def __new__(cls, time, protocol, text):
        problem = super().__new__(cls, text)
        problem.time, problem.protocol = time, protocol
        return problem


def dissect(capture_file, sip_ports):
    """Returns (problems, SIP messages seen, RTP packets seen) of a capture. Problems are
    malformed packets and error-level expert items; each SIP message is (time, text),
    each RTP packet (time, destination port, payload type)."""
    base = tshark_base(capture_file, sip_ports)
    out = subprocess.run(base + ["-Y", "_ws.malformed || _ws.expert.severity >= 0x00800000",
                                 "-T", "fields", "-E", "separator=|",
                                 "-e", "frame.number", "-e", "frame.protocols",
                                 "-e", "_ws.expert.message", "-e", "_ws.expert.severity",
                                 "-e", "frame.time_epoch"],
                         capture_output=True, text=True, timeout=120)
    problems = []
    for line in out.stdout.splitlines():
        number, protocols, message, severity, t = (line.split("|") + ["", "", "", "", ""])[:5]
        names = protocols.split(":")
        if "icmp" in names:
            continue  # the truncated copy of a datagram inside an ICMP error
        malformed = "_ws.malformed" in protocols or "malformed" in message.lower()
        ours = any(p in names for p in ("sip", "sdp", "rtp", "rtcp"))
        if malformed or ours:
            problems.append(WireProblem(float(t or 0), names[-1] if names else "",
                                        "frame %s (%s): %s" % (number, protocols, message)))
    if out.returncode != 0:
        problems.append(WireProblem(0.0, "", "tshark failed: " + out.stderr.strip()))
    sip = []
    for line in subprocess.run(base + ["-Y", "sip", "-T", "fields", "-E", "separator=|",
                                       "-e", "frame.time_epoch", "-e", "ip.src", "-e", "ipv6.src",
                                       "-e", "udp.srcport", "-e", "ip.dst", "-e", "ipv6.dst",
                                       "-e", "udp.dstport", "-e", "sip.Request-Line",
                                       "-e", "sip.Status-Line", "-e", "sip.CSeq"],
                               capture_output=True, text=True, timeout=120).stdout.splitlines():
        fields = line.split("|")
        sip.append((float(fields[0]), " ".join(f for f in fields[1:] if f)))
    rtp = []
    for line in subprocess.run(base + ["-Y", "rtp && !rtcp", "-T", "fields", "-E", "separator=|",
                                       "-e", "frame.time_epoch", "-e", "udp.dstport", "-e", "rtp.p_type",
                                       "-e", "rtp.payload"],
                               capture_output=True, text=True, timeout=120).stdout.splitlines():
        t, port, pt, payload = (line.split("|") + [""])[:4]
        if pt:
            rtp.append((float(t), int(port), int(pt.split(",")[0]),
                        bytes.fromhex(payload.replace(":", ""))))
    return problems, sip, rtp


def ipv6_wire_errors(capture_file, sip_ports):
    """What shows that a capture of an IPv6-only link is not that: an IPv4 packet, no
    SIP, RTP or RTCP over IPv6, an SDP whose connection is not IP6."""
    base = tshark_base(capture_file, sip_ports)

    def values(display_filter, field="frame.number"):
        out = subprocess.run(base + ["-Y", display_filter, "-T", "fields", "-e", field],
                             capture_output=True, text=True, timeout=120)
        return [v for v in out.stdout.split() if v]

    errors = []
    ipv4 = values("ip")
    if ipv4:
        errors.append("%d IPv4 packets on the IPv6-only link (first: frame %s)" % (len(ipv4), ipv4[0]))
    for name, display_filter in (("SIP", "ipv6 && sip"), ("RTP", "ipv6 && rtp && !rtcp"),
                                 ("RTCP", "ipv6 && rtcp")):
        if not values(display_filter):
            errors.append("no %s over IPv6 on the wire" % name)
    types = values("sdp", "sdp.connection_info.address_type")
    if not types or set(",".join(types).split(",")) != {"IP6"}:
        errors.append("SDP connection address types %s, expected IP6 only" % sorted(set(types)))
    return errors


def alaw_frames(reference):
    """The 30 ms A-law frames of an 8 kHz 16-bit reference, as the set of their 8-byte
    pieces (with their places); None when Python has no A-law encoder. The playout reads
    the file through libsndfile, so a sample may come out one step off: a frame is
    recognised by its pieces, not whole."""
    try:
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import audioop
    except ImportError:
        return None
    _, samples = wavecheck.read_wav(reference)
    pcm = b"".join(int(x).to_bytes(2, "little", signed=True) for x in samples)
    coded = audioop.lin2alaw(pcm, 2)
    return {(k, coded[i + 8 * k:i + 8 * k + 8]) for i in range(0, len(coded) - 239, 240)
            for k in range(30)}


def in_clear(payload, pieces):
    """Whether an RTP payload is one of the frames whose pieces these are: most of its
    pieces are theirs. An encrypted payload shares none."""
    return sum((k, payload[8 * k:8 * k + 8]) in pieces for k in range(30)) >= 15


def trace_invites(path):
    """The INVITEs a tonecast-send trace shows sent, in order (its records begin with
    "TIME sent LOCAL -> REMOTE [DESTINATION]")."""
    try:
        text = open(path, errors="replace").read()
    except OSError:
        return []
    records = re.split(r"(?m)^\S+ (sent|received) \S+ (?:->|<-) \S+ \[[^\]\n]*\]\n", text)
    return [body for kind, body in zip(records[1::2], records[2::2])
            if kind == "sent" and body.startswith("INVITE ")]


def json_field(obj, name):
    """A field of a JSON object of tonecast-send, None when missing."""
    return obj.get(name)


class Delivery:
    """One case: runs the program, waits for its end (bounded), gathers what the service
    and the callee saw."""

    def __init__(self, args, service, folder, case, messages, references):
        self.args, self.service, self.folder, self.case = args, service, folder, case
        self.plan = CASES[case]
        self.wave = messages[self.plan["message"]]
        self.reference = references[self.plan["message"]]
        self.result = {"case": case, "loss": getattr(args, "loss", 0), "env": service.env}

    def destination(self):
        s = self.service
        return {"a-law": s["TC_CALLEE_USER"], "u-law": s["TC_ULAW_USER"],
                "srtp": s["TC_SRTP_USER"], "unknown": UNKNOWN_USER}[self.plan["callee"]]

    def password(self):
        s = self.service
        return ("not-" if self.plan.get("password") == "wrong" else "") + s["TC_CALLER_PASS"]

    def window_command(self):
        s = self.service
        argv = [self.args.window]
        if s["TC_MODE"] == "loopback":
            argv += ["--server-port", s["TC_SERVER_PORT"], "--sip-port", s["TC_CLIENT_SIP_PORT"],
                     "--rtp-port", s["TC_CLIENT_RTP_PORT"]]
        if self.plan.get("srtp"):
            argv += ["--srtp", self.plan["srtp"]]
        # The window takes the password as a field; its digest in braces (the form of a
        # command file) keeps the password itself off the command line.
        ha1 = subprocess.run(["md5sum"], input="%s:%s:%s" % (s["TC_CALLER_USER"], s["TC_DOMAIN"],
                                                            self.password()),
                             capture_output=True, text=True).stdout.split()[0]
        argv += ["Tonecast test", s["TC_CALLER_USER"], "{%s}" % ha1, s["TC_DOMAIN"],
                 self.destination(), self.wave, "/call"]
        return argv, {}

    def sipp_command(self):
        s = self.service
        scenario = os.path.join(self.folder, "caller.xml")
        with open(os.path.join(HERE, "sipp-caller.xml")) as f:
            text = f.read()
        for key, value in (("DOMAIN", s["TC_DOMAIN"]), ("USER", s["TC_CALLER_USER"]),
                           ("PASS", self.password()), ("TARGET", self.destination())):
            text = text.replace("@%s@" % key, value)
        fd = os.open(scenario, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        local = "127.0.0.1" if s["TC_MODE"] == "loopback" else s["TC_HOST_ADDR"]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((local, 0))
            port = probe.getsockname()[1]
        return ["sipp", "-sf", scenario, "-m", "1", "-i", local, "-mi", local, "-p", str(port),
                "-nostdin", "-timeout", "20", "-timeout_error", "-trace_err",
                "%s:%s" % (s["TC_SERVER_ADDR"], s["TC_SERVER_PORT"])], {}

    def send_command(self):
        s = self.service
        domain = ("sips:" if self.plan.get("sips") else "") + s["TC_DOMAIN"]
        argv = [self.args.send, "--json", "--name", "Tonecast test",
                "--account", s["TC_CALLER_USER"], "--domain", domain,
                "--to", self.destination(), "--trace", os.path.join(self.folder, self.case + ".trace")]
        if s["TC_TRANSPORT"] == "tls":
            # The service's own CA; a sips: domain asks for TLS by itself.
            argv += ["--ca-file", s["TC_CA_FILE"]]
            if not self.plan.get("sips"):
                argv += ["--transport", "tls"]
        if s["TC_MODE"] == "loopback":
            argv += ["--server-port", s["TC_SERVER_PORT"]]
        if self.plan.get("srtp"):
            argv += ["--srtp", self.plan["srtp"]]
        if self.plan.get("stun"):
            argv += ["--stun", "%s:%d" % (s["TC_SERVER_ADDR"], self.stun_port)]
        if self.plan.get("network"):
            argv = ["ip", "netns", "exec", s["TC_HOME_NS"]] + argv
        env = {}
        if self.plan.get("password") == "env":
            env["TONECAST_PASSWORD"] = self.password()
        else:
            path = os.path.join(self.folder, self.case + ".password")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(self.password() + "\n")
            argv += ["--password-file", path]
        argv.append(self.wave)
        return argv, env

    def start_stun(self):
        """A STUN server of this script's own beside Kamailio, in the service's namespace,
        bounded in time; it logs the address and port each request came from."""
        s = self.service
        self.stun_port = 3478
        self.stun_log = os.path.join(self.folder, "stun.log")
        return subprocess.Popen(["ip", "netns", "exec", s["TC_NETNS"], "timeout", "120",
                                 sys.executable, os.path.abspath(__file__), "--stun-responder",
                                 s["TC_SERVER_ADDR"], str(self.stun_port), self.stun_log],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self):
        stun = None
        if self.plan.get("stun"):
            stun = self.start_stun()
            if not wait_until(5, lambda: os.path.exists(self.stun_log)):
                stop_process(stun, "STUN responder")
                raise Failure("the STUN responder did not start")
        try:
            return self.run_program()
        finally:
            stop_process(stun, "STUN responder")
            if self.plan.get("service"):
                self.result["invites"] = trace_invites(os.path.join(self.folder, self.case + ".trace"))
            if stun:
                self.result["stun_seen"] = open(self.stun_log).read().split()
                self.read_offer()

    def read_offer(self):
        """The c= and m= lines of the first INVITE in tonecast-send's trace."""
        try:
            text = open(os.path.join(self.folder, self.case + ".trace"), errors="replace").read()
        except OSError:
            return
        invite = text.find("\nINVITE ")
        if invite < 0:
            return
        body = text[invite:]
        c = re.search(r"\nc=IN IP4 (\S+)", body)
        m = re.search(r"\nm=audio (\d+) ", body)
        self.result["offer"] = "%s:%s" % (c and c.group(1), m and m.group(1))

    def run_program(self):
        s = self.service
        src_seconds = len(wavecheck.read_wav(self.reference)[1]) / 8000.0
        self.result["message_seconds"] = src_seconds
        recordings_before = set(os.listdir(s["TC_REC_DIR"]))
        kam, bs = LogTail(s.kam_log), LogTail(s.bs_log)
        user = s["TC_CALLER_USER"]
        self.result["caller"] = user
        self.result["destination"] = self.destination()
        self.result["reference"] = self.reference
        program = self.plan["program"]
        window = program == "window"
        argv, extra = {"window": self.window_command, "send": self.send_command,
                       "sipp": self.sipp_command}[program]()
        env = dict(os.environ)
        env.pop("TONECAST_PASSWORD", None)
        env.update(extra)
        if window:
            env["QT_QPA_PLATFORM"] = "offscreen"
            env.pop("DISPLAY", None)
        out = open(os.path.join(self.folder, self.case + ".out"), "w+")
        err = open(os.path.join(self.folder, self.case + ".err"), "w")
        self.result["start"] = time.time()
        started = time.monotonic()
        tool = subprocess.Popen(argv, stdout=out, stderr=err, env=env, cwd=self.folder,
                                stdin=subprocess.DEVNULL)
        try:
            if window:
                self.wait_window(kam, bs, user, src_seconds, tool)
            else:
                self.wait_send(kam, bs, src_seconds, tool)
        finally:
            stop_process(tool, os.path.basename(argv[0]))
            out.seek(0)
            self.result["stdout"] = out.read()
            out.close()
            err.close()
        self.result["seconds"] = round(time.monotonic() - started, 1)
        # The callee's side, once the call is over.
        wait_until(5, lambda: bs.text().count("terminated") >= bs.text().count("Call established"))
        self.result["end"] = time.time()
        self.result["binding_after"] = s.binding(user)
        if self.result["binding_after"]:
            s.forget(user)  # so that the next case starts without it
        new = sorted(set(os.listdir(s["TC_REC_DIR"])) - recordings_before)
        self.result["recordings"] = [os.path.join(s["TC_REC_DIR"], n) for n in new if n.endswith("-dec.wav")]
        self.result["kamailio"] = kam.text()
        self.result["baresip"] = bs.text()
        if program == "send":
            self.read_json()
        if self.result["recordings"] and program != "sipp":
            _, src = wavecheck.read_wav(self.reference)
            _, rec = wavecheck.read_wav(self.result["recordings"][-1])
            if self.plan["outcome"] == "hung-up-early":
                src = src[:len(rec)]  # what was played before the hang-up
            self.result.update(wavecheck.compare(src, rec, fit_gain=self.plan["message"] == "mp3"))
        return self.result

    def read_json(self):
        lines = [l for l in self.result["stdout"].splitlines() if l.strip()]
        self.result["json_lines"] = len(lines)
        try:
            self.result["json"] = json.loads(lines[0]) if lines else None
        except ValueError as e:
            self.result["json_error"] = "%s: %r" % (e, lines[0][:200])
            self.result["json"] = None

    def wait_send(self, kam, bs, seconds, tool):
        """Until tonecast-send ends by itself; the callee hangs up on its own cue."""
        bound = seconds + self.args.slack
        if self.case == "server-stop":
            bound += 70  # the BYE and the un-REGISTER both time out (Timer F, 32 s each)
        self.result["bound"] = bound
        limit = time.monotonic() + bound
        hangup = self.plan["outcome"] == "hung-up-early"
        if hangup or self.plan.get("network"):
            if wait_until(bound, lambda: "Call established" in bs.text() or tool.poll() is not None):
                self.result["binding_during"] = self.service.binding(self.result["caller"])
                if tool.poll() is None and hangup:
                    time.sleep(HANGUP_AFTER)
                    try:
                        self.result["hangup_reply"] = self.service.hang_up_callee()
                    except (OSError, ValueError, Failure) as e:
                        self.result["hangup_reply"] = {"failed": str(e)}
        if self.case == "server-stop":
            relayed = wait_until(self.args.slack, lambda: "relayed to" in kam.text() or tool.poll() is not None)
            pid = int(self.service["TC_KAM_PID"])
            os.kill(pid, signal.SIGTERM)
            wait_until(10, lambda: not os.path.exists("/proc/%d" % pid))
            self.result["server_stopped"] = bool(relayed) and tool.poll() is None
        try:
            tool.wait(timeout=max(0.1, limit - time.monotonic()))
            self.result["exit"] = tool.returncode
        except subprocess.TimeoutExpired:
            self.result["exit"] = None  # still running at its bound: stopped by the caller

    def wait_window(self, kam, bs, user, seconds, tool):
        """Until the caller has removed its registration and the callee's call is over;
        the window shows its outcome and stays, so it is closed afterwards."""
        bound = seconds + self.args.slack
        done = wait_until(bound, lambda: (
            re.search(r"REGISTER for %s accepted \(Expires 0\)" % user, kam.text())
            and "terminated" in bs.text()) or tool.poll() is not None, step=0.2)
        self.result["completed"] = bool(done) and tool.poll() is None
        if tool.poll() is not None:
            self.result["window_exit"] = tool.returncode


def outcome_errors(r):
    """What is wrong with tonecast-send's exit status and JSON line for this case."""
    plan = CASES[r["case"]]
    errors = []
    want = plan["outcome"]
    if r.get("exit") is None:
        errors.append("tonecast-send did not end within %.0f s" % r.get("bound", 0))
    elif r["exit"] != EXIT[want]:
        errors.append("exit status %s, expected %d (%s)" % (r["exit"], EXIT[want], want))
    j = r.get("json")
    if r.get("json_error"):
        errors.append("the --json output does not parse: " + r["json_error"])
    if r.get("json_lines") != 1:
        errors.append("%s JSON lines on standard output, expected one" % r.get("json_lines"))
    if not j:
        return errors
    if not json_field(j, "end_time"):
        errors.append("JSON has no time of the end: %s" % j)
    outcome = json_field(j, "outcome")
    if outcome != want:
        errors.append("JSON outcome %r, expected %r" % (outcome, want))
    status = json_field(j, "exit_status")
    if status != r.get("exit"):
        errors.append("JSON exit status %r, the process's %r" % (status, r.get("exit")))
    dest = json_field(j, "destination")
    if dest is None or r["destination"] not in str(dest):
        errors.append("JSON destination %r, expected %r" % (dest, r["destination"]))
    sip_status = json_field(j, "sip_status")
    if plan.get("sip_status") and sip_status != plan["sip_status"]:
        errors.append("JSON SIP status %r, expected %d" % (sip_status, plan["sip_status"]))
    encryption = json_field(j, "media_encryption")
    if encryption != plan.get("encryption", "none"):
        errors.append("JSON media encryption %r, expected %r" % (encryption, plan.get("encryption", "none")))
    played = json_field(j, "seconds_played")
    length = json_field(j, "message_seconds")
    if want in ("delivered", "hung-up-early"):
        if want == "delivered" and sip_status != 200:
            errors.append("JSON SIP status %r for an answered call, expected 200" % sip_status)
        if not isinstance(length, (int, float)) or abs(length - r["message_seconds"]) > 0.1:
            errors.append("JSON message length %r s, the message lasts %.2f s" % (length, r["message_seconds"]))
        if not json_field(j, "answer_time"):
            errors.append("JSON has no time of the answer: %s" % j)
        if not isinstance(played, (int, float)):
            errors.append("JSON seconds played %r" % played)
        elif want == "delivered" and isinstance(length, (int, float)) and abs(played - length) > 0.1:
            errors.append("JSON seconds played %.2f of a %.2f s message" % (played, length))
        elif want == "hung-up-early" and not HANGUP_AFTER - 0.5 <= played <= HANGUP_AFTER + 1.5:
            errors.append("JSON seconds played %.2f; the callee hung up about %.0f s in" % (played, HANGUP_AFTER))
    if want == "delivered" and "frames_sent" in j:
        # Every frame left, and baresip's RTCP reported on our stream with nothing lost
        # (on loopback or in the namespace without --loss). Its own RTP is not asked
        # for: its audio source may send none.
        if not json_field(j, "frames_sent") or json_field(j, "frames_failed") != 0:
            errors.append("JSON frames sent %r, failed %r" % (json_field(j, "frames_sent"), json_field(j, "frames_failed")))
        if json_field(j, "evidence") != "receiver-report":
            errors.append("JSON evidence %r: baresip sends RTCP receiver reports" % json_field(j, "evidence"))
        report = json_field(j, "receiver_report") or {}
        if not r.get("loss") and report.get("cumulative_lost") != 0:
            errors.append("JSON receiver report %r on a path that loses nothing" % report)
    return errors


def tls_errors(result):
    """Over TLS: every INVITE went over TLS, and SRTP was offered by default (RFC 4568 keys
    with RTP/SAVP); with "fallback", the callee's 488 was followed by an offer in clear."""
    plan = CASES[result["case"]]
    if plan.get("service") != "tls":
        return []
    invites, errors = result.get("invites") or [], []
    if not invites:
        return ["no INVITE in tonecast-send's trace"]
    for n, invite in enumerate(invites):
        if not re.search(r"\nVia: SIP/2\.0/TLS ", invite):
            errors.append("INVITE %d did not go over TLS: %s" % (n + 1, invite.split("\n")[1][:80]))
    secure = lambda i: " RTP/SAVP " in i and "\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" in i
    clear = lambda i: " RTP/AVP " in i and "a=crypto" not in i
    if plan.get("fallback"):
        kinds = ["SAVP" if secure(i) else "AVP" if clear(i) else "?" for i in invites]
        if not (kinds[0] == "SAVP" and kinds[-1] == "AVP" and kinds == sorted(kinds, reverse=True)):
            errors.append("offers %s: SRTP first, then in clear after the 488" % kinds)
        detail = json_field(result.get("json") or {}, "detail") or ""
        if "refused SRTP (488" not in detail:
            errors.append("the detail does not say the callee refused SRTP: %r" % detail)
    elif not all(secure(i) for i in invites):
        errors.append("an INVITE over TLS offered no SRTP keys by default")
    return errors


def tls_wire_errors(capture_file):
    """The capture of the TLS service's link: TLS records on 5061, and SIP in clear
    nowhere (neither dissected as SIP nor a frame holding "SIP/2.0")."""
    def count(display_filter):
        out = subprocess.run(["tshark", "-n", "-r", capture_file, "-Y", display_filter],
                             capture_output=True, text=True, timeout=120)
        return len(out.stdout.splitlines())
    errors = []
    if count("tls.record && tcp.port == 5061") == 0:
        errors.append("no TLS record on port 5061")
    for display_filter in ("sip", "frame contains \"SIP/2.0\""):
        n = count(display_filter)
        if n:
            errors.append("%d packets of SIP in clear (%s)" % (n, display_filter))
    return ["on the wire: " + e for e in errors]


def nat_errors(result):
    """Behind the NAT: the registrar held the public address and port only (our Contact
    learned from received/rport, or fixed by the provider), and with --stun the offer
    named the address and port that the STUN server saw."""
    plan = CASES[result["case"]]
    if plan.get("network") not in ("nat", "nat-relay"):
        return []
    env, errors = result["env"], []
    during = result.get("binding_during")
    if during is not None:
        if not during or any(env["TC_PUBLIC_ADDR"] + ":" not in b for b in during):
            errors.append("during the call the registrar held %s, not the NAT's public address %s"
                          % (during, env["TC_PUBLIC_ADDR"]))
    if plan.get("stun"):
        seen = result.get("stun_seen") or []
        if not seen:
            errors.append("the STUN server got no request")
        elif result.get("offer") != seen[0]:
            errors.append("the offer names %s, the STUN server saw %s" % (result.get("offer"), seen[0]))
        if any(not s.startswith(env["TC_PUBLIC_ADDR"] + ":") for s in seen):
            errors.append("STUN requests came from %s, not through the NAT" % seen)
    return errors


def ipv6_errors(result):
    """On the IPv6-only link: the registrar held our IPv6 address during the call."""
    if CASES[result["case"]].get("network") != "ipv6":
        return []
    import ipaddress
    during, home = result.get("binding_during"), ipaddress.ip_address(result["env"]["TC_HOME_ADDR"])

    def ours(binding):
        host = re.search(r"@\[([0-9A-Fa-f:.]+)\]", binding)
        return bool(host) and ipaddress.ip_address(host.group(1)) == home

    if during is not None and (not during or not all(ours(b) for b in during)):
        return ["during the call the registrar held %s, not our IPv6 address %s" % (during, home)]
    return []


def check(result):
    """The failures of one case, as texts."""
    errors = []
    case, kam, bs = result["case"], result["kamailio"], result["baresip"]
    plan = CASES[case]
    caller = result["caller"]
    if case == "server-stop":
        # Nothing can complete without the server; the program only has to end in time.
        if not result.get("server_stopped"):
            errors.append("the INVITE was never relayed, so the server was not stopped mid-send")
        if result.get("exit") is None:
            errors.append("tonecast-send did not end within %.0f s with the server gone" % result["bound"])
        return errors
    errors += tls_errors(result)
    if result.get("binding_after"):
        errors.append("the registrar still holds %s for the caller" % result["binding_after"])
    errors += nat_errors(result)
    errors += ipv6_errors(result)
    if plan["program"] == "sipp":
        if result.get("exit") != 0:
            errors.append("SIPp's stock caller failed (status %s): the service is at fault" % result.get("exit"))
        if not re.search(r"in-dialog BYE from %s relayed" % caller, kam) or "terminated" not in bs:
            errors.append("the stock caller's BYE did not reach the callee through the route set")
        return errors
    elif plan["program"] == "window":
        if "window_exit" in result:
            errors.append("the window ended by itself with status %s" % result["window_exit"])
        if not result["completed"]:
            errors.append("the delivery did not complete within its bound")
    else:
        errors += outcome_errors(result)
    if re.search(r"answered the challenge without qop", kam):
        errors.append("the caller answered a qop=auth challenge without qop")
    reached = "Call established" in bs or re.search(r"INVITE from \S+ for \S+ relayed", kam)
    if plan["outcome"] == "auth-failed":
        if re.search(r"REGISTER for %s accepted" % caller, kam):
            errors.append("the caller got registered with a wrong password")
        if len(re.findall(r"REGISTER for %s challenged" % caller, kam)) > 3:
            errors.append("the client kept answering challenges with refused credentials")
        if reached or result["recordings"]:
            errors.append("something reached the callee")
        return errors
    if plan["outcome"] == "rejected":
        if "INVITE for %s: not registered" % UNKNOWN_USER not in kam:
            errors.append("Kamailio did not answer the INVITE for the unknown destination with 404")
        if reached or result["recordings"]:
            errors.append("something reached a callee")
        if not re.search(r"REGISTER for %s accepted \(Expires 0\)" % caller, kam):
            errors.append("no un-REGISTER accepted after the rejected call")
        return errors
    if plan["outcome"] == "no-media":
        # Refused before any media: not a packet of audio, in clear or not.
        if "Call established" in bs or result["recordings"]:
            errors.append("the callee took a call it could not encrypt")
        if result.get("payload_types"):
            errors.append("%d RTP packets on the wire for a call without media" % len(result["payload_types"]))
        if not re.search(r"REGISTER for %s accepted \(Expires 0\)" % caller, kam):
            errors.append("no un-REGISTER accepted after the call without media")
        return errors
    if plan.get("encryption") == "srtp" and result.get("clear_frames"):
        errors.append("%d RTP packets carry one of our A-law frames in clear" % result["clear_frames"])
    if plan.get("encryption") == "srtp" and result.get("payload_types") == []:
        errors.append("no RTP on the wire: the capture cannot show the media encrypted")
    # Only an A-law call can show A-law frames: a µ-law callee's payload never matches.
    if (plan.get("encryption") is None and plan["message"] == "pcm" and not plan.get("network")
            and plan.get("callee") != "u-law"
            and "clear_frames" in result and not result["clear_frames"]):
        errors.append("no RTP packet in clear carries one of our A-law frames: the wire check is blind")
    if plan["outcome"] == "hung-up-early":
        if not re.search(r"in-dialog BYE from %s relayed" % result["destination"], kam):
            errors.append("Kamailio relayed no BYE from the callee (loose routing to our Contact)")
        if result.get("rtp_after_bye", 0) > 0.2:
            errors.append("audio went on for %.3f s after the callee's BYE" % result["rtp_after_bye"])
        if not (result.get("hangup_reply") or {}).get("ok"):
            errors.append("baresip did not take the hang-up command: %s" % result.get("hangup_reply"))
    else:
        if not re.search(r"in-dialog BYE from %s relayed" % caller, kam):
            errors.append("Kamailio relayed no BYE from the caller to the callee")
        if "Connection reset by peer" not in bs:
            errors.append("the callee did not see the call ended by the caller's BYE")
    if not result["recordings"]:
        errors.append("the callee recorded nothing")
        return errors
    least = plan.get("correlation", 0.99)
    if result["correlation"] < least:
        errors.append("correlation %.4f is below %.2f" % (result["correlation"], least))
    if plan["outcome"] == "delivered" and result["recorded_frames"] < result["frames"]:
        errors.append("the recording holds %.1f frames, the source %d"
                      % (result["recorded_frames"], result["frames"]))
    if result["missing"]:
        errors.append("%d of %d frames of the source missing from the recording (first: %s)"
                      % (len(result["missing"]), result["frames"], result["missing"][:8]))
    if plan["message"] == "mp3" and abs(result["gain_db"]) > 3:
        errors.append("the recording's level is %.1f dB from sox's conversion" % result["gain_db"])
    if plan.get("payload_type") is not None and "payload_types" in result:
        types = result["payload_types"]
        if set(types) != {plan["payload_type"]}:
            first = types.index(next(pt for pt in types if pt != plan["payload_type"])) if types else -1
            errors.append("RTP payload types %s to the callee (packets of each: %s; first other one: "
                          "packet %d), expected %d only" % (
                              sorted(set(types)), [types.count(pt) for pt in sorted(set(types))],
                              first + 1, plan["payload_type"]))
    return errors


def wire_checks(results, problems, sip, rtp):
    """Spreads what the capture of a run shows over the cases, by time."""
    for r in results:
        if "start" not in r:
            continue
        inside = lambda t: r["start"] - 0.5 <= t <= r["end"] + 0.5
        r["sip_summary"] = ["%.3f %s" % (t - r["start"], text) for t, text in sip if inside(t)]
        r["payload_types"] = [pt for t, port, pt, _ in rtp if r["start"] <= t <= r["end"]]
        # Our A-law frames as they look in clear (SRTP appends its tag to a payload).
        pieces = alaw_frames(r["reference"]) if r.get("reference") else None
        if pieces is not None:
            r["clear_frames"] = sum(1 for t, port, pt, payload in rtp
                                    if r["start"] <= t <= r["end"] and in_clear(payload, pieces))
        # The callee's BYE (request URI: the caller's Contact) and the last audio after it.
        byes = [t for t, text in sip if inside(t) and " BYE sip:%s@" % r.get("caller") in text]
        audio = [t for t, port, pt, _ in rtp if r["start"] <= t <= r["end"]]
        if byes and audio:
            r["rtp_after_bye"] = max(audio) - min(byes)
    # SRTCP (RFC 3711 §3.4) leaves only the first report's 8-byte header in clear; the
    # heuristic RTCP dissector reads the encrypted rest as further compound packets and,
    # depending on the key, calls them malformed. Those say nothing about our packets.
    encrypted = [r for r in results if "start" in r and (CASES.get(r["case"], {}).get("srtp")
                                                          or CASES.get(r["case"], {}).get("encryption"))]
    problems = [p for p in problems
                if not (getattr(p, "protocol", "") == "rtcp" and
                        any(r["start"] - 0.5 <= p.time <= r["end"] + 0.5 for r in encrypted))]
    return ["on the wire: " + p for p in problems]


def describe(result):
    parts = ["%-14s" % result["case"]]
    if "rtp_after_bye" in result:
        parts.append("last audio %.3f s after the callee's BYE" % result["rtp_after_bye"])
    if "clear_frames" in result:
        parts.append("%d RTP packets with a frame of ours in clear" % result["clear_frames"])
    if "exit" in result:
        j = result.get("json") or {}
        parts.append("exit %s (%s, SIP %s, played %s s)" % (
            result["exit"], json_field(j, "outcome"), json_field(j, "sip_status"),
            json_field(j, "seconds_played")))
    if "correlation" in result:
        parts.append("correlation %.4f (pieced %.4f), level %+.1f dB, lag %d samples, %d frames, "
                     "%d missing, %.1f recorded" % (
                         result["correlation"], result["pieced_correlation"], result["gain_db"],
                         result["lag"], result["frames"], len(result["missing"]), result["recorded_frames"]))
    parts.append("%.1f s" % result.get("seconds", 0))
    return ", ".join(parts)


def run_group(args, work, name, cases, messages, references, network=None, own=None):
    """Brings the service up once (for NETWORK, or the service OWN of SERVICES, else the
    mode's), runs the cases in it, brings it down. Returns [(result, errors)]."""
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    service = capture = None
    results, group_errors = [], []
    try:
        service = Service(os.path.join(folder, "service"),
                          args.mode == "netns" or bool(network) or bool(own),
                          lifetime=int(len(cases) * (args.slack + 20) + 200),
                          extra=NETWORKS.get(network, []) + SERVICES.get(own, []))
        if args.loss:
            service.add_loss(args.loss)
        s = service
        if args.capture and network == "ipv6":
            # The one link between the client's namespace and the service's.
            capture = Capture(folder, "wire", s["TC_VETH"], netns=s["TC_HOME_NS"])
        elif args.capture and not network:
            if s["TC_MODE"] == "netns":
                capture = Capture(folder, "wire", s["TC_VETH"])
            else:
                # Everything that reaches or leaves the service's ports.
                lo, hi = s["TC_CALLEE_RTP_PORTS"].split("-")
                ports = [s["TC_SERVER_PORT"], s["TC_CALLEE_SIP_PORT"]]
                if any(CASES[c]["program"] == "window" for c in cases):
                    ports += [s["TC_CLIENT_SIP_PORT"], s["TC_CLIENT_RTP_PORT"],
                              str(int(s["TC_CLIENT_RTP_PORT"]) + 1)]
                bpf = "udp and (%s or portrange %s-%s)" % (
                    " or ".join("port " + p for p in ports), lo, str(int(hi) + 1))
                capture = Capture(folder, "wire", "lo", bpf)
        for case in cases:
            case_folder = os.path.join(folder, case)
            os.makedirs(case_folder, exist_ok=True)
            try:
                results.append(Delivery(args, service, case_folder, case, messages, references).run())
            except (Failure, OSError, ValueError, subprocess.SubprocessError) as e:
                results.append({"case": case, "failure": "%s: %s" % (type(e).__name__, e)})
    except Failure as e:
        group_errors.append(str(e))
    finally:
        if capture:
            capture.stop()
        if service:
            service.down()
    if capture and service:
        ports = [int(service["TC_SERVER_PORT"]), int(service["TC_CALLEE_SIP_PORT"]),
                 int(service["TC_CLIENT_SIP_PORT"])]
        problems, sip, rtp = dissect(capture.file, ports)
        if own == "tls":
            group_errors += tls_wire_errors(capture.file)
        group_errors += wire_checks(results, problems, sip, rtp)
        if network == "ipv6":
            group_errors += ["on the wire: " + e for e in ipv6_wire_errors(capture.file, ports)]
    out = []
    for r in results:
        errors = [r["failure"]] if "failure" in r else check(r)
        out.append((r, errors))
    if group_errors:
        out.append(({"case": name}, group_errors))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--send", help="tonecast-send, the program without a window")
    ap.add_argument("--window", help="tonecast, the window program")
    ap.add_argument("--self-test", action="store_true", help="check the checks, then exit")
    ap.add_argument("--mode", choices=["netns", "loopback"], default="netns")
    ap.add_argument("--case", action="append", choices=sorted(CASES))
    ap.add_argument("--runs", type=int, default=1, help="runs of the cases, each with a fresh service")
    ap.add_argument("--loss", type=int, default=0, help="percent of datagrams dropped entering the namespace")
    ap.add_argument("--report", action="store_true", help="count and describe, never fail")
    ap.add_argument("--no-capture", dest="capture", action="store_false")
    ap.add_argument("--slack", type=float, default=25.0, help="seconds allowed beyond the message")
    ap.add_argument("--keep", help="keep the work files in this folder")
    ap.add_argument("--stun-responder", nargs=3, metavar=("ADDRESS", "PORT", "LOG"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.stun_responder:
        return stun_responder(*args.stun_responder)
    # A stop request (ctest's time-out, Ctrl-C) still runs the tear-downs below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.self_test:
        return self_test()
    cases = args.case or list(DEFAULT_CASES)
    if not args.window:
        cases = [c for c in cases if CASES[c]["program"] != "window"]
    if not shutil.which("sipp"):
        cases = [c for c in cases if CASES[c]["program"] != "sipp"]
    if not args.send:
        dropped = [c for c in cases if CASES[c]["program"] == "send"]
        if dropped:
            log("note: no tonecast-send given, left out: " + " ".join(dropped))
        cases = [c for c in cases if CASES[c]["program"] != "send"]
    if not cases:
        ap.error("nothing to run: give --send and/or --window")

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
    args.send = args.send and os.path.abspath(args.send)
    args.window = args.window and os.path.abspath(args.window)
    for program in (args.send, args.window):
        if program and not os.access(program, os.X_OK):
            log("FAIL: no program at " + program)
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
    if args.mode != "netns" and any(CASES[c].get("network") for c in cases):
        log("FAIL: the NAT cases need --mode netns")
        return 1
    if args.mode != "netns" and any(CASES[c].get("service") for c in cases):
        log("FAIL: the TLS cases need --mode netns")
        return 1
    if any(CASES[c].get("network") == "nat-relay" for c in cases) and not shutil.which("rtpengine"):
        log("SKIP: not installed: rtpengine")
        return SKIP

    work = args.keep or tempfile.mkdtemp(prefix="tonecast-e2e.")
    os.makedirs(work, exist_ok=True)
    log("work files in " + work)
    messages, references = make_messages(work)
    failures, results = 0, []
    # server-stop ends its service's Kamailio: it runs last, in a service of its own; the
    # NAT cases run in services of their own, one for each network.
    plain = [c for c in cases if c != "server-stop" and not CASES[c].get("network")
             and not CASES[c].get("service")]
    groups = []
    for run in range(args.runs):
        if plain:
            groups.append(("run-%d" % (run + 1), plain))
    for network in NETWORKS:
        group = [c for c in cases if CASES[c].get("network") == network]
        if group:
            groups.append((network, group, network))
    for own in SERVICES:
        group = [c for c in cases if CASES[c].get("service") == own]
        if group:
            groups.append((own, group, None, own))
    if "server-stop" in cases:
        groups.append(("server-stop", ["server-stop"]))
    for name, group, *network in groups:
        for result, errors in run_group(args, work, name, group, messages, references, *network):
            results.append((result, errors))
            label = "ok  " if not errors else ("dent" if args.report else "FAIL")
            log("%s %s" % (label, describe(result)))
            for e in errors:
                log("       " + e)
            if errors and not args.report:
                failures += 1
                for line in result.get("sip_summary", []):
                    log("       | " + line)
                err = os.path.join(work, name, result["case"], result["case"] + ".err")
                if os.path.exists(err):
                    for line in open(err, errors="replace").read().splitlines()[-12:]:
                        log("       ! " + line)
    if args.report:
        report(results, args)
    if not args.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def report(results, args):
    for r, e in results:
        if r["case"] == "server-stop":
            log("server stopped mid-send: tonecast-send ended after %.1f s (bound %.1f s) with "
                "status %s, %s; the callee recorded %s frames of %s" % (
                    r.get("seconds", 0), r.get("bound", 0), r.get("exit"), "ok" if not e else "; ".join(e),
                    r.get("received_frames", 0), r.get("frames", "?")))
    deliveries = [r for r, _ in results if r["case"] in CASES and CASES[r["case"]]["outcome"] == "delivered"]
    if not deliveries:
        return
    complete = [r for r in deliveries if signalling_complete(r)]
    log("")
    log("=== %d deliveries with %d%% loss entering the namespace" % (len(deliveries), args.loss))
    log("complete (%s; the BYE relayed, the callee's call ended by it, no binding left): %d of %d"
        % ("the window's un-REGISTER accepted" if deliveries[0]["case"] == "window"
           else "exit status 0, JSON outcome delivered", len(complete), len(deliveries)))
    log("passed every check of the loss-free test, audio included: %d of %d"
        % (sum(1 for r, e in results if r in deliveries and not e), len(deliveries)))
    log("registrations left behind: %d" % sum(1 for r in deliveries if r.get("binding_after")))
    statuses = {}
    for r in deliveries if deliveries[0]["case"] != "window" else []:
        key = "%s/%s" % (r.get("exit"), json_field(r.get("json") or {}, "outcome"))
        statuses[key] = statuses.get(key, 0) + 1
    if statuses:
        log("exit status/outcome: " + ", ".join("%s: %d" % kv for kv in sorted(statuses.items())))
    with_rec = [r for r in deliveries if "correlation" in r]
    if with_rec:
        frames = sum(-(-round(r.get("message_seconds", 0) * 8000) // wavecheck.FRAME) for r in deliveries)
        received = sum(r["received_frames"] for r in with_rec)
        recorded = sum(r["recorded_frames"] for r in with_rec)
        log("callee recorded something in %d of %d; frames recorded %.0f of %d sent (%.1f%%), "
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
    for r, e in results:
        if r in deliveries and not signalling_complete(r):
            log("incomplete (%s): %s" % (describe(r), "; ".join(x for x in e if "frame" not in x
                                                                and "correlation" not in x)[:300]))


def signalling_complete(r):
    """A delivery whose signalling went to its end: the program's outcome, our BYE relayed
    to the callee, the callee's call ended by it, the registration removed."""
    kam, bs = r.get("kamailio", ""), r.get("baresip", "")
    if r["case"] == "window":
        ended = r.get("completed")
    else:
        ended = r.get("exit") == 0 and json_field(r.get("json") or {}, "outcome") == "delivered"
    return bool(ended and re.search(r"in-dialog BYE from %s relayed" % r.get("caller"), kam)
                and "Connection reset by peer" in bs and not r.get("binding_after"))


def stun_responder(address, port, log_path):
    """Answers each STUN Binding request (RFC 5389) with the XOR-MAPPED-ADDRESS of where it
    came from, and appends that address:port to LOG. Ended by its caller, by pid."""
    import struct
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, int(port)))
    open(log_path, "w").close()
    cookie = 0x2112A442
    while True:
        data, (host, sport) = sock.recvfrom(2048)
        if len(data) < 20 or data[:2] != b"\x00\x01" or struct.unpack("!I", data[4:8])[0] != cookie:
            continue
        with open(log_path, "a") as f:
            f.write("%s:%d\n" % (host, sport))
        xaddr = struct.unpack("!I", socket.inet_aton(host))[0] ^ cookie
        attribute = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, sport ^ (cookie >> 16), xaddr)
        sock.sendto(struct.pack("!HHI", 0x0101, len(attribute), cookie) + data[8:20] + attribute,
                    (host, sport))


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
        ("identical", src, {}, lambda r: r["lag"] == 0 and r["correlation"] > 0.9999 and not r["missing"]),
        ("late start", [0] * 123 + src, {}, lambda r: r["lag"] == 123 and not r["missing"]),
        ("frame 40 lost", src[:40 * 240] + src[41 * 240:], {},
         lambda r: 40 in r["missing"] and r["received_frames"] == 99 and r["recorded_frames"] == 99),
        ("eight frames lost", [x for k in range(100) if k not in (3, 17, 30, 44, 45, 60, 71, 90)
                               for x in src[k * 240:(k + 1) * 240]], {},
         lambda r: set(r["missing"]) <= {3, 17, 30, 44, 45, 60, 71, 90} and r["received_frames"] >= 92
         and r["recorded_frames"] == 92 and r["pieced_correlation"] > 0.9),
        ("last frame lost", src[:-240], {}, lambda r: r["missing"] == [99] and r["received_frames"] == 99),
        ("noise", [rnd.randint(-9000, 9000) for _ in src], {}, lambda r: r["correlation"] < 0.5),
        ("4 dB quieter", [int(x * 0.63) for x in src], {},
         lambda r: abs(r["gain_db"] + 4) < 0.1 and r["missing"]),
        ("4 dB quieter, level fitted", [int(x * 0.63) for x in src], {"fit_gain": True},
         lambda r: abs(r["gain_db"] + 4) < 0.1 and not r["missing"]),
    ]
    failed = 0
    for name, rec, options, good in cases:
        r = wavecheck.compare(src, rec, **options)
        ok = good(r)
        failed += not ok
        log("%s compare, %s: lag %d, correlation %.4f, level %+.1f dB, missing %s, received %d"
            % ("ok  " if ok else "FAIL", name, r["lag"], r["correlation"], r["gain_db"], r["missing"][:5],
               r["received_frames"]))
    # The judging of tonecast-send's outcome.
    base = {"case": "hangup", "destination": "2000", "message_seconds": 6.72, "bound": 30,
            "json_lines": 1}
    good_json = {"destination": "2000", "outcome": "hung-up-early", "exit_status": 3,
                 "sip_status": 200, "seconds_played": 3.2, "message_seconds": 6.72,
                 "answer_time": "2026-01-01T00:00:00.000Z", "end_time": "2026-01-01T00:00:03.300Z",
                 "media_encryption": "none"}
    outcome_cases = [
        ("hung up early as expected", dict(base, exit=3, json=good_json), 0),
        ("exit 0 for a hang-up", dict(base, exit=0, json=dict(good_json, exit_status=0)), 1),
        ("all played despite the hang-up", dict(base, exit=3, json=dict(good_json, seconds_played=6.72)), 1),
        ("no JSON", dict(base, exit=3, json=None, json_lines=0), 1),
        ("media encrypted where it should not be",
         dict(base, exit=3, json=dict(good_json, media_encryption="srtp")), 1),
        ("still running", dict(base, exit=None, json=None, json_lines=0), 2),
    ]
    for name, r, least in outcome_cases:
        errors = outcome_errors(r)
        ok = (not errors) if least == 0 else len(errors) >= least
        failed += not ok
        log("%s outcome, %s: %s" % ("ok  " if ok else "FAIL", name, errors))
    # Our IPv6 binding recognised however its address is spelled.
    for binding, ok_wanted in (("sip:1001@[fd00:0:0:1::1]:5060", True),
                               ("sip:1001@[FD00:0000:0:1:0:0:0:1]:40000", True),
                               ("sip:1001@[fd00:0:0:1::2]:5060", False),
                               ("sip:1001@10.0.0.1:5060", False)):
        r = {"case": "ipv6", "env": {"TC_HOME_ADDR": "fd00:0:0:1::1"}, "binding_during": [binding]}
        ok = (not ipv6_errors(r)) == ok_wanted
        failed += not ok
        log("%s IPv6 binding %s: %s" % ("ok  " if ok else "FAIL", binding, ipv6_errors(r)))
    # The offers over TLS, read from a trace: SRTP by default, then in clear after a 488.
    def invite(via, profile, crypto):
        return ("INVITE sip:2000@192.0.2.2 SIP/2.0\nVia: SIP/2.0/%s 192.0.2.1:5061;branch=z9hG4bK1\n"
                "Content-Length: 1\n\nv=0\nm=audio 4000 %s 8 0\n%s" % (
                    via, profile, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:****\n" if crypto else ""))
    refused = {"detail": "the callee refused SRTP (488 Not Acceptable Here); called again without it"}
    tls_cases = [
        ("encrypted", "tls-srtp", [("TLS", "RTP/SAVP", True)] * 2, {}, 0),
        ("a keyless offer", "tls-srtp", [("TLS", "RTP/AVP", False)], {}, 1),
        ("an INVITE over UDP", "tls-srtp", [("UDP", "RTP/SAVP", True)], {}, 1),
        ("fallback", "tls-fallback", [("TLS", "RTP/SAVP", True)] * 2 + [("TLS", "RTP/AVP", False)] * 2,
         refused, 0),
        ("no SRTP offered first", "tls-fallback", [("TLS", "RTP/AVP", False)] * 2, refused, 1),
    ]
    with tempfile.TemporaryDirectory() as folder:
        for name, case, offers, j, least in tls_cases:
            path = os.path.join(folder, name + ".trace")
            with open(path, "w") as f:
                for via, profile, crypto in offers:
                    f.write("2026-01-01T00:00:00.000Z sent 192.0.2.1:5061 -> 192.0.2.2:5061 [x]\n%s\n"
                            % invite(via, profile, crypto))
                    f.write("2026-01-01T00:00:00.100Z received 192.0.2.1:5061 <- 192.0.2.2:5061 [x]\n"
                            "SIP/2.0 100 Trying\n\n")
            r = {"case": case, "invites": trace_invites(path), "json": j}
            errors = tls_errors(r)
            ok = len(r["invites"]) == len(offers) and ((not errors) if least == 0 else len(errors) >= least)
            failed += not ok
            log("%s TLS offers, %s: %d INVITEs, %s" % ("ok  " if ok else "FAIL", name, len(r["invites"]), errors))
    # Our frames told from encrypted payloads, a sample one step off or not.
    with tempfile.TemporaryDirectory() as folder:
        reference = os.path.join(folder, "reference.wav")
        with open(reference, "wb") as f:
            data = b"".join(x.to_bytes(2, "little", signed=True) for x in src)
            f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
                    + struct.pack("<IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16)
                    + b"data" + struct.pack("<I", len(data)) + data)
        pieces = alaw_frames(reference)
        if pieces is not None:
            frame = bytes(piece for k in range(30) for piece in
                          next(p for (at, p) in pieces if at == k))
            nudged = bytearray(frame)
            nudged[7] ^= 1
            nudged[100] ^= 1
            for name, payload, want in (("a frame", frame + bytes(10), True),
                                        ("a frame one step off", bytes(nudged), True),
                                        ("random bytes", bytes(rnd.randrange(256) for _ in range(250)), False)):
                ok = in_clear(payload, pieces) == want
                failed += not ok
                log("%s clear frames, %s: %s" % ("ok  " if ok else "FAIL", name, in_clear(payload, pieces)))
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
        problems, sip, _ = dissect(capture, [5060])
        ok = len(problems) == 1 and "frame 1 " in problems[0] and len(sip) == 1
        failed += not ok
        log("%s wire check: %s; SIP seen: %s" % ("ok  " if ok else "FAIL", problems, sip))
        # The same capture as the TLS group's: SIP in clear and no TLS at all.
        tls = tls_wire_errors(capture)
        ok = len(tls) == 3 and "no TLS record" in tls[0]
        failed += not ok
        log("%s TLS wire check: %s" % ("ok  " if ok else "FAIL", tls))
        # The same broken RTCP inside an SRTP call is SRTCP the dissector cannot read; in
        # a call in clear it stays a finding.
        for case, kept in (("srtp", 0), ("alaw", 1)):
            found = wire_checks([{"case": case, "start": -1.0, "end": 1.0}], problems, sip, [])
            ok = len(found) == kept
            failed += not ok
            log("%s wire check inside a %s call: %s" % ("ok  " if ok else "FAIL", case, found))
        # The same IPv4 packets on a link that should carry IPv6 only.
        errors = ipv6_wire_errors(capture, [5060])
        ok = (len(errors) == 5 and "2 IPv4 packets" in errors[0]
              and all("over IPv6" in e for e in errors[1:4]) and "IP6 only" in errors[4])
        failed += not ok
        log("%s IPv6-only wire check on IPv4 packets: %s" % ("ok  " if ok else "FAIL", errors))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
