"""A throw-away Debian root made by debootstrap from the archive this
machine's apt already uses, for the tests that install or build in one."""

import glob
import os
import re
import time
import unittest
import urllib.error
import urllib.request

from harness import read_text, run


def os_codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return None


def apt_mirror(codename):
    """The first archive URI this machine's apt uses for codename main."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for stanza in re.split(r"\n\s*\n", read_text(path)):
            fields = {}
            for line in stanza.splitlines():
                if line and not line.startswith("#") and ":" in line and not line[0].isspace():
                    k, v = line.split(":", 1)
                    fields[k.strip().lower()] = v.strip()
            if (fields.get("enabled", "yes") != "no" and "deb" in fields.get("types", "").split()
                    and codename in fields.get("suites", "").split()
                    and "main" in fields.get("components", "").split()):
                return fields["uris"].split()[0]
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if not os.path.exists(path):
            continue
        for line in read_text(path).splitlines():
            words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
            if len(words) >= 4 and words[0] == "deb" and words[2] == codename and "main" in words[3:]:
                return words[1]
    return None


def reachable_mirror():
    """(codename, mirror) of this machine's Debian and its archive; raises
    SkipTest, with the reason, when there is none or it is out of reach."""
    codename = os_codename()
    mirror = apt_mirror(codename) if codename else None
    if not mirror or not mirror.startswith(("http://", "https://")):
        raise unittest.SkipTest(f"no http mirror for {codename!r} in apt's sources")
    try:
        urllib.request.urlopen(f"{mirror.rstrip('/')}/dists/{codename}/Release", timeout=30).close()
    except (urllib.error.URLError, OSError) as e:
        raise unittest.SkipTest(f"the mirror {mirror} is out of reach: {e}")
    return codename, mirror


def debootstrap(root, codename, mirror, include=()):
    """A minimal Debian in root (which may exist, empty), with the packages
    in include; prints how long it took."""
    started = time.monotonic()
    run(["debootstrap", "--variant=minbase"] + ([f"--include={','.join(include)}"] if include else [])
        + [codename, root, mirror], timeout=900)
    print(f"\ndebootstrap {codename}: {time.monotonic() - started:.0f} s", flush=True)


def mounts_under(path):
    prefix = os.path.realpath(path).rstrip("/") + "/"
    with open("/proc/self/mounts", encoding="utf-8") as f:
        return [line.split()[1] for line in f if (line.split()[1] + "/").startswith(prefix)]
