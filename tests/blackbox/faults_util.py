"""Helpers for the fault, load and soak tests: process figures from /proc,
scratch tmpfs mounts, descriptor limits, and a strict reply reader.

Services are still started through harness.Service; only where the working
directory has to sit on a mount of its own is the temporary root redirected
(see service_under)."""

import contextlib
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BIN, TOKEN, Service

APPEND_FAILED = b'{"error":"The newlog can\'t append"}'
ADDED = b'{"Status":"OK"}'
READ_FAILED = b"Failed read the logs"
NO_TEMPLATE = b"Failed find the template file"
SKILL_READ_FAILED = b'{"error":"Don\'t read the logs"}'

CLK_TCK = os.sysconf("SC_CLK_TCK")

# The largest data file the service reads or writes (see the README).
DATA_FILE_LIMIT = 64 << 20


def diary(*entries):
    """The data file's form of `entries`, as the service writes it."""
    return (json.dumps(list(entries), indent=1, ensure_ascii=False) + "\n").encode()


def added_size(record):
    """The bytes that appending `record` adds to a data file."""
    return len(diary(record)) - len(diary())


def diary_of_size(size):
    """A data file of exactly `size` bytes in the service's form: one entry
    whose theme takes up the room."""
    record = json.loads(entry("", subject="filler"))
    record["theme"] = "x" * (size - len(diary(record)))
    data = diary(record)
    assert len(data) == size
    return data


def entry(theme, **fields):
    """A valid POST body whose theme identifies it."""
    base = {"date": "2024-03-01", "subject": "load", "theme": theme, "duration": 7, "challenge_level": 2}
    base.update(fields)
    return json.dumps(base)


def figure(name, value):
    """Prints a measured figure where the test log shows it."""
    print(f"[figure] {name}: {value}", file=sys.stderr, flush=True)


def _built_with_sanitizer():
    try:
        with open(BIN, "rb") as f:
            binary = f.read()
    except OSError:
        return False
    return b"__asan_init" in binary or b"__tsan_init" in binary


# A sanitizer's shadow memory and quarantine make resident sizes meaningless:
# memory limits are checked only on a plain build, and reported on any.
SANITIZED = _built_with_sanitizer()


def check_memory(test, what, kib, limit_mib):
    """Reports a resident size and fails the test when it reaches limit_mib
    (on a build without sanitizers)."""
    figure(what, f"{kib / 1024:.1f} MiB" + (" (sanitizer build, not checked)" if SANITIZED else ""))
    if not SANITIZED:
        test.assertLess(kib, limit_mib * 1024, f"{what}: {kib / 1024:.1f} MiB")


# ---- /proc ----

def vm_kib(pid, field):
    """A Vm* line of /proc/<pid>/status (VmRSS, VmHWM, ...) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def is_reply_file(pid, fd):
    """Whether descriptor `fd` is one of the memory files that replies sent
    again leave from."""
    try:
        return os.readlink(f"/proc/{pid}/fd/{fd}").startswith("/memfd:reply")
    except FileNotFoundError:  # closed meanwhile
        return False


def reply_file_count(pid):
    return sum(is_reply_file(pid, fd) for fd in os.listdir(f"/proc/{pid}/fd"))


def fd_count(pid, without_reply_files=False):
    """Open descriptors; without the reply memory files, a bounded set that
    follows which replies are kept, when `without_reply_files`."""
    fds = os.listdir(f"/proc/{pid}/fd")
    if without_reply_files:
        fds = [fd for fd in fds if not is_reply_file(pid, fd)]
    return len(fds)


def settled_fd_count(pid, timeout=5, without_reply_files=False):
    """The number of open descriptors once it has stopped changing (closed
    connections are let go a little after the client closes)."""
    last = fd_count(pid, without_reply_files)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = fd_count(pid, without_reply_files)
        if now == last:
            return now
        last = now
    return last


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces; the fields after it are fixed.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it holds or timeout passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# ---- descriptor limits ----

def raise_own_nofile(wanted):
    """Raises this process's soft RLIMIT_NOFILE (and the hard one, where
    allowed) to at least `wanted`; processes started afterwards inherit it.
    Skips the test when that is impossible."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return
        except (ValueError, OSError) as e:
            raise unittest.SkipTest(f"needs {wanted} descriptors, hard limit is {hard}: {e}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


# ---- mounts ----

def _run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def _unmount(path):
    try:
        _run("umount", path)
    except subprocess.CalledProcessError:
        # Something still holds it (a process not yet reaped): detach it now,
        # the kernel frees it once the last user is gone.
        subprocess.run(["umount", "-l", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def tmpfs(size):
    """Mounts a tmpfs of `size` (e.g. "256k") on a fresh directory and yields
    its path; unmounts and removes it afterwards. Skips the test where
    mounting is not allowed (no root, or an unprivileged container)."""
    path = tempfile.mkdtemp(prefix="studylog-tmpfs-")
    try:
        try:
            _run("mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path)
        except (subprocess.CalledProcessError, OSError) as e:
            output = getattr(e, "output", b"") or b""
            raise unittest.SkipTest(f"cannot mount a tmpfs here ({e}: {output.decode(errors='replace').strip()})")
        try:
            yield path
        finally:
            _unmount(path)
    finally:
        os.rmdir(path)


def set_immutable(path, on):
    """Sets or clears the immutable attribute of a file or directory, which
    stops even root from changing it. Skips the test where the file system
    or the container does not allow it."""
    try:
        _run("chattr", "+i" if on else "-i", path)
    except (subprocess.CalledProcessError, OSError) as e:
        if not on:
            raise
        output = getattr(e, "output", b"") or b""
        raise unittest.SkipTest(f"cannot make {path} immutable ({e}: {output.decode(errors='replace').strip()})")


def clear_immutable(path):
    """Clears the immutable attribute if it is set; never fails."""
    subprocess.run(["chattr", "-i", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def service_under(root, **kwargs):
    """A harness Service whose working directory is created inside `root`
    (e.g. a tmpfs from tmpfs()), waiting until it listens. The process is
    ended and its directory removed on the way out, so that `root` can be
    unmounted."""
    saved = tempfile.tempdir
    tempfile.tempdir = root
    try:
        svc = Service(**kwargs)
    finally:
        tempfile.tempdir = saved
    try:
        svc.wait_listening()
        yield svc
    finally:
        svc.close()


# ---- replies ----

STATUS_LINE = re.compile(r"HTTP/1\.1 [1-5][0-9][0-9] [A-Za-z][A-Za-z '-]*")
HEADER_NAME = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")


def check_reply(resp, conn):
    """Raises AssertionError unless the reply just read from `conn` is well
    formed: a proper status line, header lines of token names, exactly one
    Content-Length (the harness read that many body bytes), and no stray
    bytes after the body (only one request is ever outstanding)."""
    lines = resp.raw_head.decode("latin-1").split("\r\n")
    if not STATUS_LINE.fullmatch(lines[0]):
        raise AssertionError(f"bad status line {lines[0]!r}")
    lengths = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not HEADER_NAME.fullmatch(name):
            raise AssertionError(f"bad header line {line!r}")
        if name.lower() == "content-length":
            lengths.append(value.strip())
    if len(lengths) != 1 or not lengths[0].isdigit():
        raise AssertionError(f"Content-Length {lengths!r} in {resp.raw_head!r}")
    if int(lengths[0]) != len(resp.body):
        raise AssertionError(f"body of {len(resp.body)} bytes, Content-Length {lengths[0]}")
    if conn.buf:
        raise AssertionError(f"{len(conn.buf)} stray bytes after the reply: {conn.buf[:80]!r}")


def post_entry(conn, theme):
    """POSTs one entry on a kept-alive connection; returns the reply."""
    return conn.request("POST", "/api/logs", token=TOKEN, body=entry(theme))


def stored_themes(data):
    """The themes of a data file's entries, in file order; raises ValueError
    when the file is not a JSON array of objects."""
    logs = json.loads(data)
    if not isinstance(logs, list) or not all(isinstance(e, dict) for e in logs):
        raise ValueError(f"not an array of objects: {data[:200]!r}")
    return [e.get("theme") for e in logs]
