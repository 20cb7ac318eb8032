#!/usr/bin/env python3
"""The Debian 12 root file system the service test boots, made once per test run with debootstrap from the
mirror apt is configured with (it needs the network, so it runs outside the tests' private namespace), and
removed after it.
  service_root.py make DIR     a minimal Debian with systemd, D-Bus, PAM's logind module and the client's
                               libraries (an old DIR is replaced); skips where it cannot run
  service_root.py remove DIR
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

SUITE = "bookworm"
PACKAGES = "systemd,systemd-sysv,dbus,libpam-systemd,libbz2-1.0,libseccomp2"


def mirror():
    """The Debian mirror apt is configured with (deb822 sources or sources.list)."""
    paths = sorted(pathlib.Path("/etc/apt").glob("sources.list.d/*.sources")) + [pathlib.Path("/etc/apt/sources.list")]
    for path in paths:
        if not path.exists():
            continue
        text = path.read_text(errors="replace")
        for stanza in re.split(r"\n\s*\n", text):
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
            if uris and re.search(r"^Suites:.*\b%s\b" % SUITE, stanza, re.M) and "security" not in uris.group(1):
                return uris.group(1)
        for line in text.splitlines():
            words = line.split()
            if len(words) >= 3 and words[0] == "deb" and words[2] == SUITE:
                return words[1]
    return "http://deb.debian.org/debian"


def unmounted(directory):
    with open("/proc/self/mounts") as f:
        return not any(line.split()[1].startswith(os.path.realpath(directory)) for line in f)


def remove(directory):
    if os.path.lexists(directory) and unmounted(directory):  # never remove through a mount
        shutil.rmtree(directory)


def make(directory):
    if os.geteuid() != 0 or open("/proc/self/uid_map").read().split()[:2] != ["0", "0"]:
        print("skipped 'makes a Debian root with debootstrap: needs real root (CI is root)'")
        return 0
    if shutil.which("debootstrap") is None:
        print("skipped 'debootstrap is missing (tools/packages.sh installs it)'")
        return 0
    remove(directory)
    started = time.monotonic()
    source = mirror()
    made = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + PACKAGES, SUITE, directory, source],
                          capture_output=True, text=True, timeout=1500)
    if made.returncode != 0:
        print(made.stdout[-3000:] + made.stderr[-3000:])
        remove(directory)
        return 1
    print("service root: debootstrap from %s in %.1f s" % (source, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("make", "remove"):
        sys.exit(__doc__)
    sys.exit(make(sys.argv[2]) if sys.argv[1] == "make" else remove(sys.argv[2]) or 0)
