#!/usr/bin/env python3
"""Whole-server benchmark for studylog, run through bench/run.

Generates deterministic diaries of 10, 1,000 and 20,000 entries, starts a
fresh build-bench/studylog per measured run in a temporary working directory,
loads it with wrk over loopback, and puts nginx beside it as the floor: nginx
serves the very bytes of the 10- and 20,000-entry listings as static files.
Each workload runs with 32 connections (throughput) and with 1 connection
(latency), for several rounds, alternating us and the floor; the table shows
medians, and the peak resident memory of our process per workload.

The reads-beside-* workloads measure how long reads wait behind writes: 8
keep-alive readers list 1,000 entries while the data file changes 20 times a
second, once replaced from outside (the server only reads the new file) and
once by POSTs to the server (it rewrites the file), and then beside 4
writers adding entries flat out. The ratio of the first two p99s is the cost
of the server's own writes to its readers.

The service and nginx run on the same CPUs, nginx with as many workers as
the service has network threads, and wrk on the other CPUs where there are
any (--cores N: the last N CPUs of this process's mask for the servers;
by default half of them, rounded up), so that a ratio to nginx means the
same on any machine. --cores 1,2,4,all runs every selected workload at each
count in turn and ends with a table of the ratios.

Everything it starts (studylog, nginx, wrk, perf/valgrind) is ended by PID
when it stops, also on Ctrl-C, SIGTERM or an error.
"""

import argparse
import datetime
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_DIR = os.path.join(ROOT, "bench")
POST_LUA = os.path.join(BENCH_DIR, "post.lua")
ALT_LUA = os.path.join(BENCH_DIR, "post_get.lua")
TOKEN = "bench-7d1f0c2a9e"
SEED = 20240917
SIZES = (10, 1000, 20000)
CONNS = 32
# Where the servers and wrk run, set by place(): the service and nginx on
# "server", wrk with "wrk_threads" threads on "wrk".
CPUS = sorted(os.sched_getaffinity(0))
PLACEMENT = {"server": CPUS, "wrk": CPUS, "wrk_threads": 2}
# The most threads wrk gets: enough to keep eight cores of nginx busy.
MOST_WRK_THREADS = 8
POST_START = 1000

# ---------------------------------------------------------------- the data

SUBJECTS = [
    "Mathematics", "Physics", "数学", "Français", "Música & Arte",
    "Chemistry", "History <modern>", "日本語", "Go 🐹", '"Quoted" Literature',
    "Économie", "Biology",
]
FILTER_SUBJECT = "数学"

THEMES = [
    "Linear algebra: vectors & matrices", "Derivatives <3", "量子力学入门",
    "Les verbes irréguliers", "<b>bold</b> claims in essays",
    "<script>alert(\"studylog\")</script>", "Tom's \"favourite\" proofs",
    "Fourier series", "Kanji 漢字 review", "goroutines & channels 🚀",
    "Tabs\tand\nnew lines", "Organic chemistry — alkenes", "Le Père Goriot",
    "Supply > demand?", "Cell biology", "Ελληνικά για αρχάριους",
    "Path a/b/c and back\\slash", "😀 emoji-only day 📚",
]

CHALLENGES = [
    "Could not focus after lunch", "Proof by induction <hard>",
    "Confused \"affect\" & \"effect\"", "理解不了这个概念", "Accents: é, è, ê, ë",
    "Ran out of time 😅", "Needed 3 < 4 tries", "Fell asleep",
]


def make_entries(n):
    """n varied entries, the same ones on every run."""
    rng = random.Random(SEED * 100003 + n)
    start = datetime.date(2024, 1, 1)
    days = sorted(rng.randrange(366) for _ in range(n))
    entries = []
    for i, day in enumerate(days):
        entries.append({
            "date": (start + datetime.timedelta(days=day)).isoformat(),
            "subject": rng.choice(SUBJECTS),
            "theme": f"{rng.choice(THEMES)} #{i + 1}",
            "duration": rng.randint(5, 240),
            "challenge": rng.choice(CHALLENGES) if rng.random() < 0.6 else "",
            "challenge_level": rng.randint(1, 5),
        })
    return entries


def json_text(s):
    """A JSON text as the service writes it: UTF-8 unchanged, HTML-sensitive
    characters and the line/paragraph separators escaped."""
    out = json.dumps(s, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(ch, esc)
    return out


def members(e):
    m = [("date", json_text(e["date"])), ("subject", json_text(e["subject"])),
         ("theme", json_text(e["theme"])), ("duration", str(e["duration"]))]
    if e.get("challenge"):
        m.append(("challenge", json_text(e["challenge"])))
    m.append(("challenge_level", str(e["challenge_level"])))
    return m


def data_file_text(entries):
    """The data file in the service's indented form."""
    if not entries:
        return "[]\n"
    records = []
    for e in entries:
        body = ",\n".join(f'  "{k}": {v}' for k, v in members(e))
        records.append(" {\n" + body + "\n }")
    return "[\n" + ",\n".join(records) + "\n]\n"


def listing_bytes(entries):
    """The compact listing the service should answer GET /api/logs with."""
    recs = ["{" + ",".join(f'"{k}":{v}' for k, v in members(e)) + "}" for e in entries]
    return ("[" + ",".join(recs) + "]\n").encode()


def normalise(entries):
    """Parsed records with an absent challenge made empty, for comparisons."""
    return [dict(e, challenge=e.get("challenge", "")) for e in entries]


def post_record():
    """The entry that bench/post.lua sends, decoded."""
    with open(POST_LUA, encoding="utf-8") as f:
        m = re.search(r"^wrk\.body = '(.*)'$", f.read(), re.M)
    return json.loads(m.group(1).replace("\\\\", "\\"))

# ------------------------------------------------------------ the workloads


class Workload:
    # method "POST+GET": bench/post_get.lua alternates an append and a listing.
    def __init__(self, name, entries, method, target, floor=None, auth=True, expect=200):
        self.name, self.entries, self.method, self.target = name, entries, method, target
        self.floor, self.auth, self.expect = floor, auth, expect


SUBJECT_Q = "/api/logs?subject=" + urllib.parse.quote(FILTER_SUBJECT)
WORKLOADS = [
    Workload("get-logs-10", 10, "GET", "/api/logs", floor="logs-10"),
    Workload("get-logs-1000", 1000, "GET", "/api/logs"),
    Workload("get-logs-20000", 20000, "GET", "/api/logs", floor="logs-20000"),
    Workload("get-logs-subject-20000", 20000, "GET", SUBJECT_Q),
    Workload("get-skill-1000", 1000, "GET", "/api/skill", floor="skill-1000"),
    Workload("get-dashboard-1000", 1000, "GET", "/dashboard", floor="dashboard-1000", auth=False),
    Workload("post-logs-1000", POST_START, "POST", "/api/logs", expect=201),
    Workload("post-get-logs-1000", POST_START, "POST+GET", "/api/logs", expect=201),
    Workload("get-404", 10, "GET", "/nope", floor="logs-10", auth=False, expect=404),
]
# The floors: what nginx serves, as the file name it serves it under, the
# entries and the route of ours whose reply it is.
FLOORS = {"logs-10": ("logs-10.json", 10, "/api/logs"),
          "logs-20000": ("logs-20000.json", 20000, "/api/logs"),
          "skill-1000": ("skill-1000.json", 1000, "/api/skill"),
          "dashboard-1000": ("dashboard-1000.html", 1000, "/dashboard")}

# Reads beside writes: READERS keep-alive readers of the 1,000-entry listing
# while the file changes every WRITE_PERIOD seconds, replaced from outside
# ("replace") or through POSTs ("post"), or beside FLAT_OUT_WRITERS
# connections adding entries as fast as they can ("4-writers").
READERS = 8
WRITE_PERIOD = 0.05
FLAT_OUT_WRITERS = 4
BESIDE_WRITES = ["replace", "post", "4-writers"]


def beside_name(mode):
    return f"reads-beside-{mode}-{POST_START}"


def beside_modes(args):
    """The reads-beside-writes workloads that --only selects."""
    if args.profile:
        return []
    return [m for m in BESIDE_WRITES if not args.only or re.search(args.only, beside_name(m))]


# ------------------------------------------------------ processes we start


def place(server_cpus):
    """The service and nginx on the last server_cpus CPUs, wrk on the rest
    (on all of them when none are left). The last ones: CPU 0 is the one
    that other work (interrupts, a test pinned with taskset -c 0,1) is
    likeliest to share."""
    server = CPUS[-server_cpus:]
    wrk = CPUS[:-server_cpus] or CPUS
    PLACEMENT.update(server=server, wrk=wrk,
                     wrk_threads=max(1, min(len(wrk), MOST_WRK_THREADS, CONNS)))


def placement_text():
    def cpu_list(cpus):
        if len(cpus) > 2 and cpus == list(range(cpus[0], cpus[-1] + 1)):
            return f"{cpus[0]}-{cpus[-1]}"
        return ",".join(map(str, cpus))
    shared = " (shared: no other CPUs)" if PLACEMENT["wrk"] == PLACEMENT["server"] else ""
    return (f"servers on {len(PLACEMENT['server'])} CPU(s) [{cpu_list(PLACEMENT['server'])}], "
            f"wrk -t{PLACEMENT['wrk_threads']} on [{cpu_list(PLACEMENT['wrk'])}]{shared}")

STARTED = []  # Popen objects of everything we started, ended by PID at exit


def spawn(cmd, cpus=None, **kw):
    """Starts cmd, on the CPUs `cpus` when given (as taskset would)."""
    if cpus is not None:
        kw["preexec_fn"] = lambda: os.sched_setaffinity(0, cpus)
    p = subprocess.Popen(cmd, **kw)
    STARTED.append(p)
    return p


def end_process(p, sig=signal.SIGTERM, grace=10.0):
    """Ends one process we started, by its PID; SIGKILL after the grace."""
    if p.poll() is None:
        try:
            os.kill(p.pid, sig)
        except ProcessLookupError:
            pass
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
    if p in STARTED:
        STARTED.remove(p)
    return p.returncode


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def end_with_children(p, sig=signal.SIGTERM, grace=10.0):
    """Ends one process we started and then whatever of its children (nginx
    workers, valgrind's child, ...) outlived it."""
    kids = child_pids(p.pid)
    end_process(p, sig, grace)
    for k in kids:
        try:
            os.kill(k, signal.SIGKILL)
        except ProcessLookupError:
            pass


def end_all():
    for p in list(STARTED):
        end_with_children(p, grace=5.0)


def on_signal(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """User plus system CPU time of these processes so far."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICKS


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, log_path, timeout=15.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited early ({proc.returncode}):\n" + tail(log_path))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{proc.args[0]} did not listen on {port}:\n" + tail(log_path))


def tail(path, n=20):
    try:
        with open(path, "rb") as f:
            return "\n".join(f.read().decode("utf-8", "replace").splitlines()[-n:])
    except OSError:
        return ""


def fetch(port, method, target, body=None, auth=True, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Authorization": f"Bearer {TOKEN}"} if auth else {}
    if body is not None:
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, target, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


class Studylog:
    """One studylog process in its own working directory."""

    def __init__(self, binary, workroot, data, template, wrap=None):
        self.dir = tempfile.mkdtemp(prefix="run-", dir=workroot)
        with open(os.path.join(self.dir, "studylog.json"), "wb") as f:
            f.write(data)
        if template:
            os.mkdir(os.path.join(self.dir, "templates"))
            shutil.copyfile(template, os.path.join(self.dir, "templates", "dashboard.tmpl"))
        self.port = free_port()
        self.log = os.path.join(self.dir, "server.log")
        env = dict(os.environ, Secret_Token_Key=TOKEN)
        cmd = (wrap or []) + [binary, "-addr", f"127.0.0.1:{self.port}"]
        with open(self.log, "wb") as log:
            # A session of its own: a Ctrl-C reaches only us, and we stop it.
            self.proc = spawn(cmd, cpus=PLACEMENT["server"], cwd=self.dir, env=env, stdout=log,
                              stderr=log, start_new_session=True)
        wait_listening(self.port, self.proc, self.log, timeout=60 if wrap else 15)

    def network_threads(self, timeout=15.0):
        """The network threads the service says it started (once they all
        have); the CPUs it was given when it does not say."""
        deadline = time.time() + timeout
        while time.time() < deadline and self.proc.poll() is None:
            m = re.search(r"serving with (\d+) network threads", tail(self.log))
            if m:
                return int(m.group(1))
            time.sleep(0.02)
        return len(PLACEMENT["server"])

    def hwm_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        rc = end_process(self.proc, grace=15.0)
        if rc != 0:
            print(f"  ! studylog ended with status {rc}:\n{tail(self.log)}", file=sys.stderr)
        return rc

    def data(self):
        with open(os.path.join(self.dir, "studylog.json"), "rb") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    """nginx serving the saved listings as static files: the floor."""

    def __init__(self, workroot, files, workers):
        self.prefix = tempfile.mkdtemp(prefix="nginx-", dir=workroot)
        self.workers = workers
        www = os.path.join(self.prefix, "www")
        os.makedirs(www)
        for name, body in files.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(body)
        # The workers may run as an unprivileged user: let them read.
        for d in (workroot, self.prefix, www):
            os.chmod(d, 0o755)
        for name in files:
            os.chmod(os.path.join(www, name), 0o644)
        self.port = free_port()
        self.log = os.path.join(self.prefix, "error.log")
        temp = os.path.join(self.prefix, "temp")
        os.makedirs(temp)
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
worker_processes {workers};
pid {self.prefix}/nginx.pid;
error_log {self.log} warn;
events {{ worker_connections 1024; }}
http {{
    types {{ text/html html; }}
    default_type application/json;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    keepalive_requests 100000000;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen 127.0.0.1:{self.port};
        root {www};
    }}
}}
""")
        with open(os.path.join(self.prefix, "stderr.log"), "wb") as out:
            self.proc = spawn(["nginx", "-e", self.log, "-p", self.prefix + "/", "-c", conf],
                              cpus=PLACEMENT["server"], stdout=out, stderr=out, start_new_session=True)
        wait_listening(self.port, self.proc, os.path.join(self.prefix, "stderr.log"))

    def stop(self):
        end_with_children(self.proc, signal.SIGQUIT)

# ------------------------------------------------------------------ wrk


UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}


def parse_wrk(out):
    def num(pattern, cast=float, default=None):
        m = re.search(pattern, out, re.M)
        return cast(m.group(1)) if m else default

    res = {"rps": num(r"^Requests/sec:\s+([\d.]+)"),
           "requests": num(r"^\s+(\d+) requests in", int, 0),
           "non2xx": num(r"Non-2xx or 3xx responses: (\d+)", int, 0),
           "created": num(r"^CREATED (\d+)", int),
           "other": num(r"^OTHER (\d+)", int)}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s|m|h)\s*$", out, re.M)
        res["p" + pct] = float(m.group(1)) * UNITS[m.group(2)] if m else None
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    res["sockerr"] = sum(int(x) for x in m.groups()) if m else 0
    res["sockerr_text"] = m.group(0) if m else ""
    if res["rps"] is None:
        raise RuntimeError("could not read wrk's output:\n" + out)
    return res


def run_wrk(port, target, threads, conns, secs, auth=True, script=None):
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s", "--latency", "--timeout", "10s"]
    if auth:
        cmd += ["-H", f"Authorization: Bearer {TOKEN}"]
    if script:
        cmd += ["-s", script]
    cmd.append(f"http://127.0.0.1:{port}{target}")
    # The scripts load each other by name from bench/.
    p = spawn(cmd, cpus=PLACEMENT["wrk"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
              cwd=BENCH_DIR)
    try:
        out, _ = p.communicate(timeout=secs + 60)
    finally:
        end_process(p, grace=2.0)
    if p.returncode != 0:
        raise RuntimeError(f"wrk failed ({p.returncode}):\n{out}")
    return parse_wrk(out)

# ------------------------------------------------------------- the checks


class Bench:
    def __init__(self, args):
        self.args = args
        self.binary = os.path.abspath(args.binary)
        # The template the build of the binary made.
        self.template = os.path.join(os.path.dirname(self.binary), "templates", "dashboard.tmpl")
        if not os.path.isfile(self.template):
            self.template = None
        self.workroot = tempfile.mkdtemp(prefix="studylog-bench-")
        self.entries = {n: make_entries(n) for n in SIZES}
        self.files = {n: data_file_text(self.entries[n]).encode() for n in SIZES}
        self.results = {}   # (name, conns) -> list of wrk results
        self.hwm = {}       # name -> max VmHWM in KiB
        self.post_checks = []
        self.notes = []
        self.nginx = None

    def server(self, n, wrap=None, binary=None):
        return Studylog(binary or self.binary, self.workroot, self.files[n], self.template, wrap)

    def note(self, text):
        self.notes.append(text)
        print("  ! " + text)

    def preflight(self, w):
        """One request before any timing: the server must answer right."""
        s = self.server(w.entries)
        try:
            if w.method.startswith("POST"):
                status, _, body = fetch(s.port, "POST", w.target,
                                        json.dumps(post_record()).encode(), w.auth)
            else:
                status, hdrs, body = fetch(s.port, w.method, w.target, auth=w.auth)
            if status != w.expect:
                raise RuntimeError(f"{w.name}: {w.method} {w.target} answered {status}, "
                                   f"not {w.expect}: {body[:300]!r}")
            entries = self.entries[w.entries]
            if w.name.startswith("get-logs-subject"):
                got = json.loads(body)
                want = [e for e in entries if e["subject"] == FILTER_SUBJECT]
                if normalise(got) != want:
                    raise RuntimeError(f"{w.name}: the filtered listing holds {len(got)} "
                                       f"entries, not the {len(want)} expected ones")
            elif w.target == "/api/logs" and w.method == "GET":
                if normalise(json.loads(body)) != entries:
                    raise RuntimeError(f"{w.name}: the listing differs from the data file")
                if body != listing_bytes(entries):
                    self.note(f"{w.name}: listing is not byte-for-byte the expected compact form")
            elif w.target == "/api/skill":
                got = json.loads(body)
                subjects = sorted({e["subject"] for e in entries}, key=lambda t: t.encode())
                if (got.get("count") != len(entries)
                        or got.get("total_duration_min") != sum(e["duration"] for e in entries)
                        or got.get("subjects") != subjects
                        or normalise(got.get("logs") or []) != entries):
                    raise RuntimeError(f"{w.name}: the summary is wrong: {body[:300]!r}")
            elif w.target == "/dashboard":
                if not hdrs.get("content-type", "").startswith("text/html") or not body:
                    raise RuntimeError(f"{w.name}: no HTML page: {hdrs} {body[:200]!r}")
                if b"<script>alert(" in body:
                    self.note(f"{w.name}: raw mark-up from an entry appears in the page")
            print(f"  checked {w.name}: {w.method} {w.target} -> {status}, {len(body):,} bytes")
        finally:
            s.stop()
            s.remove()

    def start_floor(self, names):
        """Saves our own replies (listings, summary, page) and serves them with nginx."""
        files = {}
        workers = None
        for name in names:
            file_name, entries, target = FLOORS[name]
            s = self.server(entries)
            try:
                status, _, body = fetch(s.port, "GET", target, auth=target != "/dashboard")
                # As many nginx workers as the service has network threads.
                workers = workers or s.network_threads()
            finally:
                s.stop()
                s.remove()
            if status != 200:
                raise RuntimeError(f"GET {target} answered {status} for the floor's copy")
            files[file_name] = body
        self.nginx = Nginx(self.workroot, files, workers)
        print(f"  floor: nginx with {workers} worker(s)")
        for name, body in files.items():
            status, hdrs, got = fetch(self.nginx.port, "GET", "/" + name, auth=False)
            want_type = "text/html" if name.endswith(".html") else "application/json"
            if status != 200 or got != body or hdrs.get("content-type") != want_type:
                raise RuntimeError(f"nginx does not serve {name} as saved ({status}, {hdrs})")
            print(f"  floor: nginx serves /{name}, {len(body):,} bytes")

    # ------------------------------------------------------------- runs

    def record(self, key, res):
        self.results.setdefault(key, []).append(res)

    def run_ours(self, w, conns, threads, before=False):
        """One run of ours, or with before=True of the --baseline binary."""
        secs = self.args.duration
        label = ("before:" if before else "") + w.name
        s = self.server(w.entries, binary=self.args.baseline if before else None)
        try:
            cpu = cpu_seconds([s.proc.pid])
            script = {"POST": POST_LUA, "POST+GET": ALT_LUA}.get(w.method)
            res = run_wrk(s.port, w.target, threads, conns, secs, w.auth, script)
            res["cpu_us"] = cpu_per_request(cpu_seconds([s.proc.pid]) - cpu, res)
            hwm = s.hwm_kib()
            self.hwm[label] = max(self.hwm.get(label, 0), hwm)
            res["hwm"] = hwm
        finally:
            s.stop()
        try:
            if w.method.startswith("POST"):
                self.check_posts(label, conns, res, s.data())
        finally:
            s.remove()
        self.record((label, conns), res)
        self.show(label, conns, res)
        if w.expect == 200 and res["non2xx"]:
            self.note(f"{label} at {conns} conn: {res['non2xx']} replies were not 2xx/3xx")
        if res["sockerr"]:
            self.note(f"{label} at {conns} conn: {res['sockerr_text']}")

    def check_posts(self, label, conns, res, data):
        stored = json.loads(data)
        created, other = res["created"], res["other"]
        added = len(stored) - POST_START
        record = post_record()
        ok = (created is not None and created <= added <= created + conns
              and normalise(stored[:POST_START]) == self.entries[POST_START]
              and all(normalise([e])[0] == record for e in stored[POST_START:]))
        line = (f"{label} {conns:>2} conn: start {POST_START}, 201 replies {created}, other {other}, "
                f"file holds {len(stored)} (= start + {added}; "
                f"{added - (created or 0)} stored without a 201 seen) -> {'OK' if ok else 'MISMATCH'}")
        self.post_checks.append(line)
        print("  " + line)
        if not ok:
            self.note(f"{label}: the data file does not match the 201 replies")
        if other:
            self.note(f"{label} at {conns} conn: {other} replies were not 201")

    def run_beside_writes(self, mode, before=False):
        """READERS readers of the listing while the file changes as `mode` says."""
        label = ("before:" if before else "") + beside_name(mode)
        s = self.server(POST_START, binary=self.args.baseline if before else None)
        stop = threading.Event()
        writes = {"done": 0, "failed": 0, "res": None}

        def replace_from_outside():
            path = os.path.join(s.dir, "studylog.json")
            # The file a POST would leave, one entry longer each time, made
            # by splicing so that the writer keeps its pace on a busy machine.
            head = self.files[POST_START].decode()[:-len("\n]\n")]
            record = data_file_text([post_record()])[len("[\n"):-len("\n]\n")]
            added = []
            due = time.monotonic()
            while not stop.is_set():
                added.append(record)
                tmp = path + ".bench"
                with open(tmp, "w", encoding="utf-8") as f:
                    f.write(head + "".join(",\n" + r for r in added) + "\n]\n")
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(tmp, path)
                writes["done"] += 1
                due += WRITE_PERIOD
                stop.wait(max(0.0, due - time.monotonic()))

        def post_at_pace():
            body = json.dumps(post_record()).encode()
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
            due = time.monotonic()
            try:
                while not stop.is_set():
                    conn.request("POST", "/api/logs", body=body,
                                 headers={"Authorization": f"Bearer {TOKEN}",
                                          "Content-Type": "application/json"})
                    r = conn.getresponse()
                    r.read()
                    writes["done" if r.status == 201 else "failed"] += 1
                    due += WRITE_PERIOD
                    stop.wait(max(0.0, due - time.monotonic()))
            finally:
                conn.close()

        def post_flat_out():
            writes["res"] = run_wrk(s.port, "/api/logs", 1, FLAT_OUT_WRITERS,
                                    self.args.duration + 1, script=POST_LUA)

        writer = threading.Thread(target={"replace": replace_from_outside, "post": post_at_pace,
                                          "4-writers": post_flat_out}[mode], daemon=True)
        try:
            writer.start()
            time.sleep(0.5)  # the writes are under way before the readers start
            res = run_wrk(s.port, "/api/logs", min(PLACEMENT["wrk_threads"], READERS), READERS,
                          self.args.duration)
            stop.set()
            writer.join(timeout=self.args.duration + 90)
        finally:
            stop.set()
            s.stop()
            s.remove()
        if mode == "4-writers":
            w = writes["res"] or {}
            res["post_rps"] = w.get("rps")
            res["writes"] = w.get("created")
            if w.get("other"):
                self.note(f"{label}: {w['other']} POST replies were not 201")
        else:
            res["writes"] = writes["done"]
            if writes["failed"]:
                self.note(f"{label}: {writes['failed']} POST replies were not 201")
        self.record((label, READERS), res)
        post = f"  POST {res['post_rps']:.1f}/s" if res.get("post_rps") else ""
        print(f"  {label:<34} {READERS} readers: p50 {fmt_ms(res['p50'])}  p99 {fmt_ms(res['p99'])}  "
              f"{res['rps']:>9.1f} req/s  {res['writes']} writes{post}", flush=True)
        if res["non2xx"]:
            self.note(f"{label}: {res['non2xx']} reads were not 2xx/3xx")

    def run_floor(self, name, conns, threads):
        workers = child_pids(self.nginx.proc.pid)
        cpu = cpu_seconds(workers)
        res = run_wrk(self.nginx.port, "/" + FLOORS[name][0], threads, conns, self.args.duration, auth=False)
        res["cpu_us"] = cpu_per_request(cpu_seconds(workers) - cpu, res)
        self.record(("nginx:" + name, conns), res)
        self.show("nginx:" + name, conns, res)

    @staticmethod
    def show(name, conns, res):
        rss = f"  HWM {res['hwm'] / 1024:.1f} MiB" if "hwm" in res else ""
        print(f"  {name:<26} {conns:>2} conn: {res['rps']:>10.1f} req/s  "
              f"p50 {fmt_ms(res['p50'])}  p99 {fmt_ms(res['p99'])}  "
              f"CPU {fmt(res['cpu_us'], ',.0f')} us/req{rss}", flush=True)

    def median(self, key, field):
        vals = [r[field] for r in self.results.get(key, []) if r.get(field) is not None]
        return statistics.median(vals) if vals else None

# ------------------------------------------------------------- the report


def cpu_per_request(seconds, res):
    """Server CPU microseconds per request of one wrk run."""
    done = res["requests"] or 0
    return seconds * 1e6 / done if done else None


def fmt_ms(v):
    if v is None:
        return "-"
    return f"{v * 1000:.0f}us" if v < 1 else f"{v:.2f}ms"


def fmt(v, format_spec):
    return "-" if v is None else format(v, format_spec)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def report(b, selected):
    rows = []
    labels = [(w, prefix + w.name) for w in selected
              for prefix in ([""] + (["before:"] if b.args.baseline else []))]
    for w, name in labels:
        rps = b.median((name, CONNS), "rps")
        floor = b.median(("nginx:" + w.floor, CONNS), "rps") if w.floor else None
        ratio = rps / floor if rps and floor else None
        rss = b.hwm.get(name)
        rows.append([name, f"{w.entries:,}", fmt(rps, ",.0f"),
                     fmt(b.median((name, CONNS), "cpu_us"), ",.0f"),
                     fmt(floor, ",.0f") + (f" ({w.floor})" if w.floor else ""),
                     fmt(ratio, ".2f" if ratio is None or ratio >= 0.1 else ".3f"),
                     fmt(b.median((name, 1), "rps"), ",.0f"),
                     fmt_ms(b.median((name, 1), "p50")), fmt_ms(b.median((name, 1), "p99")),
                     fmt(rss / 1024 if rss else None, ".1f")])
    for name in sorted({w.floor for w in selected if w.floor}):
        key = "nginx:" + name
        rows.append([key + " (floor)", f"{FLOORS[name][1]:,}", fmt(b.median((key, CONNS), "rps"), ",.0f"),
                     fmt(b.median((key, CONNS), "cpu_us"), ",.0f"),
                     "", "", fmt(b.median((key, 1), "rps"), ",.0f"),
                     fmt_ms(b.median((key, 1), "p50")), fmt_ms(b.median((key, 1), "p99")), ""])
    head = ["workload", "entries", f"req/s {CONNS}c", "CPU us/req", "floor req/s", "ratio",
            "req/s 1c", "p50 1c", "p99 1c", "peak RSS MiB"]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(widths[i]) if i == 0 else str(c).rjust(widths[i])
                               for i, c in enumerate(r))
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    print(f"CPU us/req: the server's user+system CPU time per request at {CONNS} connections "
          "(nginx: its workers'), steadier than req/s when the machine is busy.")
    return rows


def report_beside_writes(b, modes):
    print()
    print(f"reads beside writes: {READERS} readers of GET /api/logs at {POST_START:,} entries, "
          f"medians of {b.args.rounds} round(s)")
    for prefix in [""] + (["before:"] if b.args.baseline else []):
        key = lambda m: (prefix + beside_name(m), READERS)
        for m in modes:
            post = b.median(key(m), "post_rps")
            print(f"  {prefix + beside_name(m):<34} p50 {fmt_ms(b.median(key(m), 'p50')):>8}  "
                  f"p99 {fmt_ms(b.median(key(m), 'p99')):>8}"
                  + (f"  POST {post:,.0f}/s" if post else ""))
        if "replace" in modes and "post" in modes:
            ours, outside = b.median(key("post"), "p99"), b.median(key("replace"), "p99")
            ratio = ours / outside if ours and outside else None
            print(f"  {prefix}read p99 beside one POST per {WRITE_PERIOD * 1000:.0f} ms / beside a "
                  f"replace from outside at that pace: {fmt(ratio, '.2f')}x")


def beside_writes_ratio(b):
    ours = b.median((beside_name("post"), READERS), "p99")
    outside = b.median((beside_name("replace"), READERS), "p99")
    return ours / outside if ours and outside else None


def targets(b, selected):
    names = {w.name for w in selected}
    checks = []

    def ratio(name, floor, field="rps"):
        ours, fl = b.median((name, CONNS), field), b.median(("nginx:" + floor, CONNS), field)
        return ours / fl if ours and fl else None

    def cpu_ratio(name, floor):  # checked as "below": a negative want
        return ratio(name, floor, "cpu_us")

    if "get-logs-10" in names:
        checks.append(("GET /api/logs, 10 entries vs nginx", ratio("get-logs-10", "logs-10"), 1.0, "x"))
        checks.append(("GET /api/logs, 10 entries, CPU/req vs nginx",
                       cpu_ratio("get-logs-10", "logs-10"), -1.0, "x"))
    if "get-logs-20000" in names:
        checks.append(("GET /api/logs, 20,000 entries vs nginx", ratio("get-logs-20000", "logs-20000"), 0.8, "x"))
    if "get-skill-1000" in names:
        checks.append(("GET /api/skill, 1,000 entries vs nginx", ratio("get-skill-1000", "skill-1000"), 0.8, "x"))
        checks.append(("GET /api/skill, 1,000 entries, CPU/req vs nginx",
                       cpu_ratio("get-skill-1000", "skill-1000"), -1.25, "x"))
    if "get-dashboard-1000" in names:
        checks.append(("/dashboard, 1,000 entries vs nginx", ratio("get-dashboard-1000", "dashboard-1000"), 0.8, "x"))
        checks.append(("/dashboard, 1,000 entries, CPU/req vs nginx",
                       cpu_ratio("get-dashboard-1000", "dashboard-1000"), -1.25, "x"))
    if "get-404" in names:
        checks.append(("404 vs nginx 10-entry listing", ratio("get-404", "logs-10"), 0.9, "x"))
    if "get-dashboard-1000" in names:
        checks.append(("/dashboard, 1,000 entries, req/s", b.median(("get-dashboard-1000", CONNS), "rps"), 1000, " req/s"))
    if "post-logs-1000" in names:
        many, one = b.median(("post-logs-1000", CONNS), "rps"), b.median(("post-logs-1000", 1), "rps")
        checks.append((f"POST {CONNS} conns vs 1 conn (one rewrite per append)",
                       many / one if many and one else None, 3.0, "x"))
    if beside_modes(b.args):
        checks.append(("read p99 beside POSTs / beside outside replaces", beside_writes_ratio(b), -1.5, "x"))
    for w in selected:
        if w.name in b.hwm:
            limit = 128 if w.entries >= 20000 else 32
            checks.append((f"peak RSS {w.name} (MiB, below)", b.hwm[w.name] / 1024, -limit, ""))
    print()
    print("targets:")
    for label, value, want, unit in checks:
        if want < 0:  # a ceiling: RSS strictly below it, a CPU ratio at most it
            ok = value is not None and (value <= -want if unit == "x" else value < -want)
            goal = f"<= {-want}{unit}" if unit == "x" else f"< {-want}"
        else:
            ok = value is not None and value >= want
            goal = f">= {want}{unit}"
        print(f"  {'ok  ' if ok else 'MISS'}  {label:<52} {fmt(value, '.2f'):>10}  (target {goal})")


def json_bench(args):
    path = os.path.join(os.path.dirname(os.path.abspath(args.binary)), "json_bench")
    if not os.access(path, os.X_OK):
        print(f"\n(json_bench not built at {path}: skipped)")
        return
    print(f"\njson_bench (--benchmark_min_time={args.json_min_time}):", flush=True)
    p = spawn([path, f"--benchmark_min_time={args.json_min_time}"])
    try:
        p.wait(timeout=600)
    finally:
        end_process(p, grace=2.0)

# ---------------------------------------------------------------- profiles


def tidy_symbols(text):
    """Shorter C++ names in profile listings."""
    for long, short in (("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                         "std::string"),
                        ("std::basic_string_view<char, std::char_traits<char> >", "std::string_view"),
                        ("18446744073709551615ul", "dyn")):
        text = text.replace(long, short)
    return re.sub(r"\[/\S*/([^/\]]+)\]", r"[\1]", text)


def profile(b, selected, tool):
    for w in selected:
        if w.method != "GET":
            continue
        if tool == "perf":
            s = b.server(w.entries)
            data = os.path.join(b.workroot, f"perf-{w.name}.data")
            try:
                rec = spawn(["perf", "record", "-F", "1999", "-p", str(s.proc.pid), "-o", data,
                             "--", "sleep", str(b.args.duration)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                time.sleep(0.3)
                res = run_wrk(s.port, w.target, PLACEMENT["wrk_threads"], CONNS, b.args.duration - 1, w.auth)
                rec.wait(timeout=b.args.duration + 30)
                end_process(rec)
            finally:
                s.stop()
                s.remove()
            out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                                  "--sort", "dso,symbol", "--percent-limit", "1"],
                                 capture_output=True, text=True).stdout
            print(f"\nperf profile of {w.name} ({res['rps']:.0f} req/s under perf), self time:")
            lines = [re.sub(r"(\s+-)*\s*$", "", l) for l in out.splitlines()
                     if l.strip() and not l.startswith("#")]
            print(tidy_symbols("\n".join(lines[:25])))
        else:
            out_file = os.path.join(b.workroot, f"callgrind-{w.name}.out")
            s = b.server(w.entries, wrap=["valgrind", "--tool=callgrind",
                                          f"--callgrind-out-file={out_file}"])
            n = b.args.callgrind_requests or (20 if w.entries >= 20000 else 2000)
            try:
                for _ in range(n):
                    fetch(s.port, w.method, w.target, auth=w.auth)
            finally:
                s.stop()
                s.remove()
            out = subprocess.run(["callgrind_annotate", "--inclusive=no", out_file],
                                 capture_output=True, text=True).stdout
            lines = [l for l in out.splitlines() if re.match(r"^\s*[\d,]+ \(", l)]
            print(f"\ncallgrind profile of {w.name} ({n} requests), self instructions, top 20:")
            print(tidy_symbols("\n".join(lines[:21])))


def run_at_placement(b, selected, beside, floors):
    """Every selected workload for the rounds asked, with the report."""
    args = b.args
    start_load = loadavg()
    if floors:
        b.start_floor(floors)
    started = time.time()
    runs = [(CONNS, PLACEMENT["wrk_threads"])] + ([] if args.no_latency else [(1, 1)])
    for rnd in range(args.rounds):
        print(f"round {rnd + 1}/{args.rounds}", flush=True)
        for w in selected:
            sides = (["ours"] + (["floor"] if w.floor else [])
                     + (["before"] if args.baseline else []))
            if rnd % 2:
                sides.reverse()  # alternate the order so drift cancels
            for side in sides:
                for conns, threads in runs:
                    if side != "floor":
                        b.run_ours(w, conns, threads, before=side == "before")
                    else:
                        b.run_floor(w.floor, conns, threads)
        for m in beside:
            sides = [False] + ([True] if args.baseline else [])
            for before in (reversed(sides) if rnd % 2 else sides):
                b.run_beside_writes(m, before=before)
    end_load = loadavg()

    print()
    print(f"medians of {args.rounds} round(s), {args.duration} s each; load average "
          f"{start_load} at start, {end_load} at end; {time.time() - started:.0f} s of runs")
    print(f"  {placement_text()}")
    if selected:
        report(b, selected)
    if beside:
        report_beside_writes(b, beside)
    if b.post_checks:
        print()
        print("POST /api/logs data file checks:")
        for line in b.post_checks:
            print("  " + line)
    targets(b, selected)
    if b.notes:
        print("\nnotes:")
        for n in b.notes:
            print("  " + n)
        b.notes = []


def report_sweep(b, sweep):
    print()
    print(f"req/s at {CONNS} connections by the servers' CPUs (nginx with as many workers as "
          f"the service has network threads), medians of {b.args.rounds} round(s):")
    head = ["CPUs", "workload", "ours", "nginx", "ratio"] + (["before", "ratio before"] if b.args.baseline else [])
    rows = []
    for cores, name, ours, floor, before in sweep:
        row = [str(cores), name, fmt(ours, ",.0f"), fmt(floor, ",.0f"),
               fmt(ours / floor if ours and floor else None, ".2f")]
        if b.args.baseline:
            row += [fmt(before, ",.0f"), fmt(before / floor if before and floor else None, ".2f")]
        rows.append(row)
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  " + "  ".join(c.rjust(widths[i]) if i != 1 else c.ljust(widths[i]) for i, c in enumerate(r)))

# ------------------------------------------------------------------ main


def main():
    ap = argparse.ArgumentParser(prog="bench/run", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke run: 1 round of 2 s each")
    ap.add_argument("--only", metavar="PATTERN",
                    help="run the workloads whose name matches this regular expression")
    ap.add_argument("--rounds", type=int, help="rounds per workload (default 3)")
    ap.add_argument("--duration", type=int, help="seconds per wrk run (default 5)")
    ap.add_argument("--cores", metavar="N[,N...]",
                    help="CPUs for the service and nginx (the last N of this process's; 'all' for "
                         "every one), wrk on the others; a list runs everything at each count "
                         f"(default: half of the {len(CPUS)}, rounded up)")
    ap.add_argument("--no-latency", action="store_true", help="skip the 1-connection runs")
    ap.add_argument("--list", action="store_true", help="list the workloads and stop")
    ap.add_argument("--no-json-bench", action="store_true", help="skip the json_bench micro-benchmarks")
    ap.add_argument("--json-min-time", default="0.5", help="--benchmark_min_time for json_bench")
    ap.add_argument("--profile", choices=("perf", "callgrind"),
                    help="instead of the table, profile the selected GET workloads")
    ap.add_argument("--callgrind-requests", type=int,
                    help="requests per callgrind profile (default 2000, 20 at 20,000 entries)")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-bench", "studylog"))
    ap.add_argument("--baseline", metavar="BINARY",
                    help="also run every workload on this (earlier) build, as the rows before:NAME")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--no-build", action="store_true", help="(bench/run) use build-bench as it is")
    args = ap.parse_args()
    args.rounds = args.rounds or (1 if args.quick else 3)
    args.duration = args.duration or (2 if args.quick else 5)
    try:
        core_counts = [len(CPUS) if c.strip() == "all" else int(c)
                       for c in (args.cores or str((len(CPUS) + 1) // 2)).split(",")]
    except ValueError:
        print(f"bench/run: --cores takes numbers or 'all', not {args.cores!r}", file=sys.stderr)
        return 2
    if any(not 1 <= n <= len(CPUS) for n in core_counts):
        print(f"bench/run: --cores: this process may use {len(CPUS)} CPUs", file=sys.stderr)
        return 2
    place(core_counts[0])

    selected = [w for w in WORKLOADS if not args.only or re.search(args.only, w.name)]
    beside = beside_modes(args)
    if args.list:
        for w in WORKLOADS:
            print(f"{w.name:<26} {w.method} {w.target}  ({w.entries} entries"
                  + (f", floor nginx {w.floor})" if w.floor else ")"))
        for m in BESIDE_WRITES:
            print(f"{beside_name(m):<26} GET /api/logs, {READERS} readers, beside "
                  + {"replace": f"a replace of the file from outside every {WRITE_PERIOD * 1000:.0f} ms",
                     "post": f"a POST every {WRITE_PERIOD * 1000:.0f} ms",
                     "4-writers": f"{FLAT_OUT_WRITERS} connections POSTing flat out"}[m])
        return 0
    if not selected and not beside:
        print(f"bench/run: no workload matches {args.only!r} (see --list)", file=sys.stderr)
        return 2
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        if not os.access(args.baseline, os.X_OK):
            print(f"bench/run: no baseline binary at {args.baseline}", file=sys.stderr)
            return 2
    if not os.access(args.binary, os.X_OK):
        print(f"bench/run: no server binary at {args.binary}", file=sys.stderr)
        return 2

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    b = Bench(args)
    if b.template is None and any(w.target == "/dashboard" for w in selected):
        print("  ! no templates/dashboard.tmpl beside the binary: the dashboard workload is skipped")
        selected = [w for w in selected if w.target != "/dashboard"]
    try:
        commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                capture_output=True, text=True).stdout.strip()
        start_load = loadavg()
        print(f"studylog whole-server benchmark: commit {commit}, {os.cpu_count()} cores, "
              f"load average {start_load} at start")
        print(f"  {args.rounds} round(s) of {args.duration} s per run; throughput wrk -c{CONNS}"
              + ("" if args.no_latency else ", latency wrk -t1 -c1") + f"; data in {b.workroot}")
        print(f"  {placement_text()}", flush=True)
        if float(start_load.split()[0]) > 0.5:
            print("  ! the machine is busy (1-minute load above 0.5): numbers will be low and noisy")

        for w in selected:
            b.preflight(w)
        if args.profile:
            profile(b, selected, args.profile)
            return 0
        floors = sorted({w.floor for w in selected if w.floor})
        sweep = []  # (CPUs, workload, ours, floor, before) req/s medians
        for cores in core_counts:
            place(cores)
            b.results, b.hwm, b.post_checks = {}, {}, []
            if len(core_counts) > 1:
                print(f"\n== {placement_text()}", flush=True)
            run_at_placement(b, selected, beside, floors)
            for w in selected:
                if w.floor:
                    sweep.append((cores, w.name, b.median((w.name, CONNS), "rps"),
                                  b.median(("nginx:" + w.floor, CONNS), "rps"),
                                  b.median(("before:" + w.name, CONNS), "rps")))
            if b.nginx:
                b.nginx.stop()
                b.nginx = None
        if len(core_counts) > 1 and sweep:
            report_sweep(b, sweep)
    finally:
        if b.nginx:
            b.nginx.stop()
        end_all()
        if args.keep:
            print(f"(kept {b.workroot})")
        else:
            shutil.rmtree(b.workroot, ignore_errors=True)

    if not args.no_json_bench and not args.only:
        try:
            json_bench(args)
        finally:
            end_all()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt as e:
        print(f"\nbench/run: interrupted ({str(e) or 'Ctrl-C'}); everything it started was ended",
              file=sys.stderr)
        sys.exit(130)
    except RuntimeError as e:
        print(f"\nbench/run: {e}", file=sys.stderr)
        sys.exit(1)
