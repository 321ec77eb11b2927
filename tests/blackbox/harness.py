"""Starts the real studylog binary in a temporary working directory and talks
HTTP/1.1 to it over loopback with plain sockets, so that every byte of a reply
can be checked."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("STUDYLOG_BIN", os.path.join(os.path.dirname(__file__), "../../build/studylog"))
SOURCE_DIR = os.environ.get("STUDYLOG_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
# The dashboard template the build made from page/, beside the binary.
TEMPLATE = os.environ.get("STUDYLOG_TEMPLATE", os.path.join(os.path.dirname(BIN), "templates", "dashboard.tmpl"))
TOKEN = "s3cret-token"
# How long a wait for something a working service does lasts at most (to
# start listening, to stop, to read what a test sent). Only a service that
# hangs waits it out; a sanitizer build on a busy two-core machine is slow,
# not wrong.
PATIENCE = 60


def run(cmd, **kw):
    """Runs a command, returning the CompletedProcess; raises with its output
    when it fails."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    kw.setdefault("timeout", 600)
    proc = subprocess.run(cmd, **kw)
    if proc.returncode != 0:
        out = proc.stdout.decode("utf-8", "replace") if proc.stdout else ""
        raise AssertionError(f"{cmd!r} exited {proc.returncode}:\n{out[-4000:]}")
    return proc


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def project_version():
    m = re.search(r"project\(\s*studylog\s+VERSION\s+([0-9.]+)", read_text(os.path.join(SOURCE_DIR, "CMakeLists.txt")))
    assert m, "no project version in CMakeLists.txt"
    return m.group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One running studylog process in its own temporary working directory.

    data: the content of studylog.json (bytes or str), or None for no file.
    template: True to copy the shipped dashboard template, or a text to use,
    or None for no templates directory.
    shared_dir: run in this existing directory of another Service instead,
    as it is (data and template are then not written), and leave it there.
    cpus: the CPUs the process may run on (its affinity mask), as taskset
    would set it; None leaves this process's mask.
    binary: another program of the build to run instead (it takes -addr too).
    extra_args: arguments after those."""

    def __init__(self, data="[]\n", template=True, token=TOKEN, args=None, env=None, shared_dir=None,
                 cpus=None, binary=None, extra_args=()):
        self.owns_dir = shared_dir is None
        self.dir = shared_dir or tempfile.mkdtemp(prefix="studylog-test-")
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        if data is not None and self.owns_dir:
            self.write_data(data)
        if template is not None and self.owns_dir:
            os.mkdir(os.path.join(self.dir, "templates"))
            path = os.path.join(self.dir, "templates", "dashboard.tmpl")
            if template is True:
                shutil.copyfile(TEMPLATE, path)
            else:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(template)
        full_env = {k: v for k, v in os.environ.items() if k != "Secret_Token_Key"}
        if token is not None:
            full_env["Secret_Token_Key"] = token
        full_env.update(env or {})
        self.args = (["-addr", self.addr] if args is None else args) + list(extra_args)
        output_dir = self.dir if self.owns_dir else tempfile.mkdtemp(prefix="studylog-test-out-")
        self.stdout_path = os.path.join(output_dir, "stdout.txt")
        self.stderr_path = os.path.join(output_dir, "stderr.txt")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None else None
            self.proc = subprocess.Popen([binary or BIN] + self.args, cwd=self.dir, env=full_env, stdout=out,
                                         stderr=err, preexec_fn=pin)

    # ---- life cycle ----
    def wait_listening(self, timeout=PATIENCE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("studylog exited early: " + self.stderr())
                time.sleep(0.02)
        raise RuntimeError("studylog did not start listening")

    def stop(self, sig=signal.SIGTERM, timeout=PATIENCE):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        report = self.sanitizer_report()
        shutil.rmtree(self.dir if self.owns_dir else os.path.dirname(self.stdout_path), ignore_errors=True)
        if report:
            raise AssertionError("sanitizer report from studylog:\n" + report)

    def sanitizer_report(self):
        """What a sanitizer build of the binary printed about a fault, if anything."""
        err = self.stderr()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                       "runtime error:"):
            at = err.find(marker)
            if at >= 0:
                return err[max(0, at - 200):at + 4000]
        return ""

    def __enter__(self):
        return self.wait_listening()

    def __exit__(self, *exc):
        self.close()

    # ---- files ----
    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write_data(self, data):
        with open(self.path("studylog.json"), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def read_data(self):
        with open(self.path("studylog.json"), "rb") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # ---- HTTP ----
    def connect(self, timeout=10):
        return Connection(self.port, timeout)

    def request(self, method, target, headers=None, body=b"", token=None):
        """One request on a fresh connection; returns a Response."""
        with self.connect() as c:
            return c.request(method, target, headers, body, token)

    def wait_read(self, conn, timeout=PATIENCE):
        """Waits until the service has read everything sent on `conn` so far
        (its side of the connection holds no unread byte), so that a test
        acts on a request the service is known to be in the middle of."""
        client_port = conn.sock.getsockname()[1]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if _unread_bytes("127.0.0.1", self.port, client_port) == 0:
                return
            time.sleep(0.01)
        raise AssertionError(f"the service did not read what was sent within {timeout} s")


def wait_for_lock_waiter(held, ended, timeout=PATIENCE):
    """Waits until some process waits for the lock on the open file `held`
    (as /proc/locks shows it) and returns True, or returns False once
    `ended()` says that what should have waited is done without."""
    device = os.fstat(held.fileno())
    deadline = time.monotonic() + timeout
    while not ended():
        with open("/proc/locks") as f:
            # "3: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
            if any(" -> " in line and line.split()[6].endswith(f":{device.st_ino}") for line in f):
                return True
        if time.monotonic() > deadline:
            raise AssertionError(f"nothing waited for the lock within {timeout} s")
        time.sleep(0.01)
    return False

def _unread_bytes(host, local_port, remote_port):
    """The receive queue of the loopback socket from local_port to
    remote_port, from /proc/net/tcp; None while there is none."""
    want = (f"{socket.htonl(int.from_bytes(socket.inet_aton(host), 'big')):08X}:{local_port:04X}",
            f"{socket.htonl(int.from_bytes(socket.inet_aton(host), 'big')):08X}:{remote_port:04X}")
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if (fields[1], fields[2]) == want:
                return int(fields[4].split(":")[1], 16)
    return None


def auth(token=TOKEN):
    return {"Authorization": "Bearer " + token}


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [k.lower() for k, _ in self.headers]

    def __repr__(self):
        return f"<Response {self.status} {self.headers} {self.body[:200]!r}>"


class Connection:
    """A kept-alive connection that sends raw requests and reads replies."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, headers=None, body=b"", token=None, read=True):
        if isinstance(body, str):
            body = body.encode()
        hdrs = {"Host": "127.0.0.1"}
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        hdrs.update(headers or {})
        if body and not any(k.lower() in ("content-length", "transfer-encoding") for k in hdrs):
            hdrs["Content-Length"] = str(len(body))
        head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items()) + "\r\n"
        self.send(head.encode() + body)
        return self.read_response(head_only=(method == "HEAD")) if read else None

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the server")
        self.buf += chunk

    def closed_by_peer(self, timeout=2):
        """True when the server closes the connection (EOF) within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (socket.timeout, TimeoutError):
            return False
        except ConnectionResetError:
            return True

    def read_response(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status, *reason = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers.append((k, v.strip()))
        resp = Response(int(status), reason[0] if reason else "", headers, b"", head)
        if int(status) < 200:
            return resp  # interim reply; the final one follows
        if head_only or int(status) in (204, 304):
            return resp
        length = resp.header("Content-Length")
        if length is not None:
            n = int(length)
            while len(self.buf) < n:
                self._fill()
            resp.body, self.buf = self.buf[:n], self.buf[n:]
        elif (resp.header("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                while b"\r\n" not in self.buf:
                    self._fill()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    self._fill()
                body += self.buf[:size]
                self.buf = self.buf[size + 2:]
                if size == 0:
                    break
            resp.body = body
        else:
            try:
                while True:
                    self._fill()
            except ConnectionError:
                pass
            resp.body, self.buf = self.buf, b""
        return resp


def close_listener(listener):
    """Closes a listening socket of a test's own server. Wakes its accept
    first: a thread left in it would take the connections of a later
    listener given the same descriptor."""
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()
