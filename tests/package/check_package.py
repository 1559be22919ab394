#!/usr/bin/env python3
"""Builds the Debian package of a build folder and checks it as a user's machine would
see it: its file list, its desktop entry and metainfo, lintian, and both programs run
from a throw-away root where the package was unpacked."""

import argparse
import gzip
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def run(command, timeout=300, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)


def free_port_pair():
    """An even port whose next port is free too, for RTP and RTCP."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as first:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            if port >= 65535:
                continue
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as second:
                    second.bind(("127.0.0.1", port + 1))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port pair")


def window_language(program, lang, lc_all=""):
    """Starts the window program offscreen with the locale variables given, waits for
    the window to be shown and returns the language it reports; stops it by its pid."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
    env.update(LANG=lang, QT_QPA_PLATFORM="offscreen", TONECAST_TRACE="1")
    if lc_all:
        env["LC_ALL"] = lc_all
    with tempfile.TemporaryFile("w+") as log:
        process = subprocess.Popen(
            [program, "--sip-port", "0", "--rtp-port", str(free_port_pair())],
            stdout=subprocess.DEVNULL, stderr=log, env=env)
        try:
            deadline = time.monotonic() + 30
            text = ""
            while time.monotonic() < deadline and "window shown" not in text:
                time.sleep(0.1)
                log.seek(0)
                text = log.read()
                if process.poll() is not None:
                    break
        finally:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.kill(process.pid, signal.SIGKILL)
                    process.wait()
        found = re.search(r"language: (\w+)", text)
        return found.group(1) if found and "window shown" in text else "(none: " + text + ")"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--programs", nargs="+", required=True)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        built = run(["cpack", "-G", "DEB", "-B", work,
                     "--config", os.path.join(options.build_dir, "CPackConfig.cmake")])
        debs = [name for name in os.listdir(work) if name.endswith(".deb")]
        check(built.returncode == 0 and len(debs) == 1, "cpack -G DEB builds one package")
        if not debs:
            print(built.stdout, built.stderr)
            return 1
        deb = os.path.join(work, debs[0])
        check(debs[0] == f"tonecast_{options.version}_amd64.deb"
              or debs[0].startswith(f"tonecast_{options.version}_"), "package file " + debs[0])

        listing = run(["dpkg-deb", "-c", deb]).stdout
        paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        expected = [f"/usr/bin/{p}" for p in options.programs]
        expected += [f"/usr/share/man/man1/{p}.1.gz" for p in options.programs]
        expected += [
            f"/usr/share/applications/{options.app_id}.desktop",
            f"/usr/share/metainfo/{options.app_id}.metainfo.xml",
            "/usr/share/icons/hicolor/scalable/apps/tonecast.svg",
            "/usr/share/icons/hicolor/48x48/apps/tonecast.png",
            "/usr/share/icons/hicolor/128x128/apps/tonecast.png",
            "/usr/share/icons/hicolor/256x256/apps/tonecast.png",
            "/usr/share/tonecast/translations/tonecast_en.qm",
            "/usr/share/doc/tonecast/copyright",
        ]
        for path in expected:
            check(path in paths, "dpkg-deb -c lists " + path)

        fields = run(["dpkg-deb", "-f", deb, "Section", "Priority", "Maintainer", "Depends"])
        check("Section: comm" in fields.stdout and "Priority: optional" in fields.stdout,
              "section and priority")
        check("libqt6widgets6" in fields.stdout, "shared-library dependencies computed")

        lintian = run(["lintian", "--no-tag-display-limit", deb])
        errors = [line for line in lintian.stdout.splitlines() if line.startswith("E:")]
        check(lintian.returncode in (0, 1) and not errors,
              "lintian reports no error" + "".join("\n     " + e for e in errors))
        for line in lintian.stdout.splitlines():
            print("     lintian: " + line)

        root = os.path.join(work, "root")
        check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb -x unpacks")

        desktop = root + f"/usr/share/applications/{options.app_id}.desktop"
        result = run(["desktop-file-validate", desktop])
        check(result.returncode == 0 and "error" not in result.stdout,
              "desktop-file-validate passes " + result.stdout.strip())
        metainfo = root + f"/usr/share/metainfo/{options.app_id}.metainfo.xml"
        result = run(["appstreamcli", "validate", "--no-net", metainfo])
        check(result.returncode == 0, "appstreamcli validate passes " + result.stdout.strip())
        with open(desktop, encoding="utf-8") as entry:
            text = entry.read()
        check(re.search(r"^Categories=AudioVideo;Telephony;", text, re.M) is not None
              and "%f" in text and "Name=" in text and "[fr]=" in text,
              "desktop entry: category, %f, French beside English")

        # The newest release of the metainfo and of the change log is this version.
        with open(metainfo, encoding="utf-8") as entry:
            release = re.search(r'<release version="([^"]+)"', entry.read())
        check(release is not None and release.group(1) == options.version,
              "metainfo's newest release is " + options.version)
        with gzip.open(root + "/usr/share/doc/tonecast/changelog.gz", "rt") as log:
            first = log.readline()
        check(first.startswith(f"tonecast ({options.version})"),
              "change log's newest entry is " + options.version)

        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        for program in options.programs:
            result = run([root + "/usr/bin/" + program, "--version"], timeout=30, env=env)
            check(result.returncode == 0 and options.version in result.stdout,
                  f"{program} --version from the unpacked root: {result.stdout.strip()}")
        result = run([root + "/usr/bin/tonecast", "--help"], timeout=30, env=env)
        check(result.returncode == 0 and result.stdout.startswith("usage: tonecast"),
              "tonecast --help prints the usage and exits 0")

        # The installed catalogue is found beside the installed program.
        program = root + "/usr/bin/tonecast"
        for lang, lc_all, language in (("en_US.UTF-8", "", "English"),
                                       ("fr_FR.UTF-8", "", "French"),
                                       ("fr_FR.UTF-8", "en_GB.UTF-8", "English"),
                                       ("C", "", "French")):
            got = window_language(program, lang, lc_all)
            check(got == language,
                  f"LANG={lang} LC_ALL={lc_all}: the unpacked window speaks {got}")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
