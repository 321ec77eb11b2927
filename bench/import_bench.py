#!/usr/bin/env python3
"""Import workload for the dashboard's CSV import, run through bench/run.

1,000 rows go into a diary of 20,000 entries, once straight to the service
and once through nginx set up from packaging/nginx.conf.example (TLS on a
loopback port, its API rate limit as shipped). The rows are the page's own:
a CSV in the page's export format is read by the page's import logic, its
module page/js/import_csv.js run under node, which gives the request bodies
the page would post.

The requests are then made the way the page makes them, not by the page
itself: one listing (the preview's duplicate check), then one POST at a time,
each sent after the reply to the one before, on one kept-alive connection; a
429 waits (1 s, doubling, at most 30 s) and sends the row again; a lost reply
waits, lists the diary and sends the row again only when it is not there.
What is measured is the service and the front, which see nothing but that
sequence of requests; the browser tests check that the page makes it. A
replay keeps a headless browser's own CPU use out of the figures, on a
machine where the timing of the rate limit is the point.

After each run the data file must hold the 20,000 entries and then the
1,000 rows, in file order, each once. Everything started here is ended by
PID, also on Ctrl-C.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import server_bench as sb  # noqa: E402  (the diaries, process control, CPU time)

EXAMPLE = os.path.join(ROOT, "packaging", "nginx.conf.example")
PAGE_CSV_MODULE = os.path.join(ROOT, "page", "js", "import_csv.js")
DIARY, ROWS = 20000, 1000

# Runs the page's own import logic on a CSV given on standard input and
# prints the bodies of the rows it would send, one JSON text a line.
PAGE_ROWS_JS = r"""
const fs = await import('node:fs');
const { importRows } = await import(process.argv[1]);
const parsed = importRows(fs.readFileSync(0, 'utf8'));
if (parsed.error) { console.error(parsed.error); process.exit(1); }
for (const row of parsed.rows) {
  if (row.message) { console.error('line ' + row.line + ': ' + row.message); process.exit(1); }
  console.log(row.body);
}
"""


def csv_field(value):
    text = str(value)
    # The page's guard against spreadsheet formulas (mayStartFormula in page/js/table.js).
    if re.match(r"'*(?:[\t\r]|[\x00-\x20\x7f-\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]*[=+\-@])",
                text):
        text = "'" + text
    if any(c in text for c in ',"\r\n'):
        text = '"' + text.replace('"', '""') + '"'
    return text


def export_csv(entries):
    """The CSV the page's Download CSV gives for these entries."""
    names = ("date", "subject", "theme", "duration", "challenge", "challenge_level")
    lines = [",".join(names)] + [",".join(csv_field(e.get(n, "")) for n in names) for e in entries]
    return "\ufeff" + "\r\n".join(lines) + "\r\n"


def page_bodies(csv_text):
    node = shutil.which("node")
    if node is None:
        raise RuntimeError("node is needed to run the page's import logic (apt-get install nodejs)")
    out = subprocess.run([node, "--input-type=module", "-e", PAGE_ROWS_JS, PAGE_CSV_MODULE], input=csv_text.encode("utf-8"),
                         capture_output=True, check=False, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("the page's import logic refused the file: " + out.stderr.decode())
    return out.stdout.decode("utf-8").splitlines()


def row_key(log):
    return json.dumps([log["date"], log["subject"], log["theme"], str(log["duration"]),
                       log.get("challenge", ""), str(log["challenge_level"])])


class PageClient:
    """The page's request pattern over one kept-alive connection."""

    def __init__(self, port, tls):
        self.port, self.tls = port, tls
        self.conn = None
        self.statuses = {}
        self.retries = 0

    def _connect(self):
        if self.conn is None:
            if self.tls:
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE  # our own throwaway certificate
                self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=60, context=context)
            else:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        return self.conn

    def request(self, method, body=None):
        headers = {"Authorization": f"Bearer {sb.TOKEN}", "Content-Type": "application/json"}
        try:
            conn = self._connect()
            conn.request(method, "/api/logs", body=body, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
        except (OSError, http.client.HTTPException):
            if self.conn is not None:
                self.conn.close()
            self.conn = None
            raise
        self.statuses[reply.status] = self.statuses.get(reply.status, 0) + 1
        return reply.status, data, reply.getheader("Retry-After")

    def counts(self):
        status, data, _ = self.request("GET")
        if status != 200:
            raise OSError(f"listing answered {status}")
        counts = {}
        for log in json.loads(data) or []:
            counts[row_key(log)] = counts.get(row_key(log), 0) + 1
        return counts

    def landed(self, key, counts, attempt):
        """After a lost reply: waits, then asks the list (until it answers)
        whether the row is there more often than before it was sent."""
        while True:
            time.sleep(min(2 ** attempt, 30))
            try:
                return self.counts().get(key, 0) > counts.get(key, 0)
            except (OSError, http.client.HTTPException, ValueError):
                attempt += 1

    def send(self, bodies):
        """Sends the rows as the page does; returns how many were added."""
        counts = self.counts()
        added = 0
        for body in bodies:
            key = row_key(json.loads(body))
            attempt = 0
            while True:
                try:
                    status, data, retry_after = self.request("POST", body.encode("utf-8"))
                except (OSError, http.client.HTTPException):
                    status, data, retry_after = None, b"", None
                if status == 201:
                    break
                self.retries += 1
                if status == 429:
                    time.sleep(float(retry_after) if retry_after else min(2 ** attempt, 30))
                    attempt += 1
                elif status in (None, 502, 503, 504):
                    if self.landed(key, counts, attempt):
                        break  # it got in: not sent again
                    attempt += 1
                else:
                    raise RuntimeError(f"a row was refused: {status} {data[:200]!r}")
            counts[key] = counts.get(key, 0) + 1
            added += 1
        if self.conn is not None:
            self.conn.close()
        return added


def front_conf(prefix, service_port, http_port, https_port, cert, key):
    """packaging/nginx.conf.example on loopback ports, inside an http block
    of its own, with temporary files and logs under `prefix`."""
    with open(EXAMPLE, encoding="utf-8") as f:
        site = f.read()
    for old, new in (("listen [::]:80;\n", ""), ("listen [::]:443 ssl;\n", ""),
                     ("listen 80;", f"listen 127.0.0.1:{http_port};"),
                     ("listen 443 ssl;", f"listen 127.0.0.1:{https_port} ssl;"),
                     ("server 127.0.0.1:8081;", f"server 127.0.0.1:{service_port};"),
                     ("/etc/nginx/tls/studylog.crt", cert), ("/etc/nginx/tls/studylog.key", key)):
        if old not in site:
            raise RuntimeError(f"packaging/nginx.conf.example no longer has {old.strip()!r}")
        site = site.replace(old, new)
    temp = os.path.join(prefix, "temp")
    os.makedirs(temp, exist_ok=True)
    return f"""daemon off;
master_process on;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
{site}
}}
"""


def start_front(workroot, service_port):
    prefix = os.path.join(workroot, "front")
    os.makedirs(prefix)
    os.chmod(workroot, 0o755)
    os.chmod(prefix, 0o755)
    cert, key = os.path.join(prefix, "front.crt"), os.path.join(prefix, "front.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    https_port = sb.free_port()
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(front_conf(prefix, service_port, sb.free_port(), https_port, cert, key))
    log = os.path.join(prefix, "stderr.log")
    with open(log, "wb") as out:
        proc = sb.spawn(["nginx", "-e", os.path.join(prefix, "error.log"), "-p", prefix + "/", "-c", conf],
                        stdout=out, stderr=out, start_new_session=True)
    sb.wait_listening(https_port, proc, log)
    return proc, https_port


def run(binary, workroot, diary, bodies, through_front):
    svc = sb.Studylog(binary, workroot, sb.data_file_text(diary).encode("utf-8"), None)
    front = None
    try:
        port, tls = svc.port, False
        if through_front:
            front, port = start_front(workroot, svc.port)
            tls = True
        pids = [svc.proc.pid] + ([front.pid] + sb.child_pids(front.pid) if front else [])
        cpu_before = sb.cpu_seconds(pids)
        client = PageClient(port, tls)
        started = time.monotonic()
        added = client.send(bodies)
        seconds = time.monotonic() - started
        cpu = sb.cpu_seconds(pids) - cpu_before
        stored = json.loads(svc.data())
        expected = sb.normalise(diary) + sb.normalise([json.loads(b) for b in bodies])
        exact = sb.normalise(stored) == expected
        return {"seconds": seconds, "added": added, "cpu": cpu, "exact": exact, "stored": len(stored),
                "statuses": client.statuses, "retries": client.retries}
    finally:
        if front is not None:
            sb.end_with_children(front, signal.SIGQUIT)
        svc.stop()
        svc.remove()


PREVIEW_BYTES = 5 * 1024 * 1024 - 4096  # the largest file the page takes, nearly


def preview_csv(diary):
    """A file just under 5 MiB: the diary's own rows (every one a duplicate),
    then new rows of the same kinds of text until the size is reached."""
    text = export_csv(diary)
    extra, n = [], 0
    while len(text.encode("utf-8")) < PREVIEW_BYTES:
        batch = [dict(e, theme=f"new {n + i}: " + e["theme"]) for i, e in enumerate(sb.make_entries(2000))]
        n += len(batch)
        extra += batch
        text = export_csv(diary + extra)
    while len(text.encode("utf-8")) > PREVIEW_BYTES:
        extra = extra[:-50]
        text = export_csv(diary + extra)
    return text, len(diary) + len(extra)


def measure_preview(binary, template, diary, loads):
    """The page's check of a 5 MiB file against the diary, in headless
    Chromium on a desktop window: the longest task of the page's main thread
    from the click on "Check the file" until the preview shows (the browser's
    own long-task timing, which is wall time: on a busy machine it includes
    waits for a core), and the wall time of the whole check."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
    import harness  # noqa: E402  (starts and stops the service)
    import webdriver  # noqa: E402
    if webdriver.find_tools() is None:
        print("  ! chromium and chromedriver missing: the preview is not measured")
        return None
    text, rows = preview_csv(diary)
    folder = tempfile.mkdtemp(prefix="studylog-preview-")
    path = os.path.join(folder, "big.csv")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    with open(template, encoding="utf-8") as f:
        page = f.read()
    old_bin, harness.BIN = harness.BIN, binary
    svc = harness.Service(data=sb.data_file_text(diary), template=page)
    harness.BIN = old_bin
    b = webdriver.Browser()
    results = []
    try:
        svc.wait_listening()
        for i in range(loads):
            url = f"http://{svc.addr}/dashboard?preview={i}"
            b.get(url)
            b.execute("sessionStorage.setItem('studylog.token', arguments[0])", harness.TOKEN)
            b.execute("document.getElementById('import').open = true")
            element = b.find("#import-file")
            b._session_call("POST", f"/element/{element}/value", {"text": path})
            time.sleep(1.0)  # the page's own work after loading ends
            b.execute("""window.__longest = 0;
                new PerformanceObserver(list => list.getEntries().forEach(e => {
                  window.__longest = Math.max(window.__longest, e.duration);
                })).observe({type: 'longtask'});""")
            started = time.monotonic()
            b.execute("document.getElementById('import-check').click()")
            b.wait_for("""return !document.getElementById('import-preview').hidden ||
                document.getElementById('import-message').classList.contains('error');""", timeout=120)
            seconds = time.monotonic() - started
            error = b.execute("""const m = document.getElementById('import-message');
                return m.classList.contains('error') ? m.textContent : '';""")
            if error:
                raise RuntimeError("the page refused the file: " + error)
            time.sleep(0.5)  # the preview's own layout, and any task after it
            results.append((b.execute("return window.__longest") / 1000, seconds))
    finally:
        b.quit()
        svc.close()
        shutil.rmtree(folder, ignore_errors=True)
    longest = sorted(r[0] for r in results)[len(results) // 2]
    wall = sorted(r[1] for r in results)[len(results) // 2]
    return {"rows": rows, "bytes": len(text.encode("utf-8")), "longest": longest, "seconds": wall}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-bench", "studylog"))
    ap.add_argument("--rows", type=int, default=ROWS)
    ap.add_argument("--diary", type=int, default=DIARY)
    ap.add_argument("--no-front", action="store_true", help="only straight to the service")
    ap.add_argument("--preview", action="store_true",
                    help="only the page's check of a 5 MiB file against the diary, in headless Chromium")
    ap.add_argument("--template",
                    help="the page to measure the check on (default: the one the build of --binary made)")
    ap.add_argument("--loads", type=int, default=3, help="checks measured (median)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)  # the service runs in a folder of its own
    if args.template is None:
        args.template = os.path.join(os.path.dirname(args.binary), "templates", "dashboard.tmpl")
    if not os.access(args.binary, os.X_OK):
        print(f"bench/run: no server binary at {args.binary}", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, sb.on_signal)
    diary = sb.make_entries(args.diary)
    if args.preview:
        r = measure_preview(args.binary, args.template, diary, args.loads)
        if r:
            print(f"import preview: a file of {r['rows']:,} rows ({r['bytes'] / 1048576:.2f} MiB) against "
                  f"{args.diary:,} entries, median of {args.loads}: longest task {r['longest'] * 1000:.0f} ms "
                  f"(wall time, tasks over 50 ms), the whole check {r['seconds']:.2f} s", flush=True)
        return 0
    # Rows of the same kinds of text as the diary (quotes, <, &, tabs, line
    # breaks, emoji), none of them already there.
    rows = [dict(e, theme="imported: " + e["theme"]) for e in sb.make_entries(args.rows)]
    bodies = page_bodies(export_csv(rows))
    if [json.loads(b) for b in bodies] != rows:
        raise RuntimeError("the page's import logic does not read back the page's export")
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    workroot = tempfile.mkdtemp(prefix="studylog-import-bench-")
    print(f"import: {args.rows:,} rows from the page's CSV into a diary of {args.diary:,} entries, "
          "one request at a time as the page sends them")
    try:
        sides = [("straight to the service", False)]
        if not args.no_front:
            if nginx is None or shutil.which("openssl") is None:
                print("  ! nginx or openssl missing: the run through the front is skipped")
            else:
                sides.append(("through nginx (packaging/nginx.conf.example)", True))
        for label, front in sides:
            r = run(args.binary, workroot, diary, bodies, front)
            statuses = ", ".join(f"{n} x {s}" for s, n in sorted(r["statuses"].items()))
            print(f"  {label}: {r['seconds']:.1f} s, {r['added'] / r['seconds']:.1f} rows/s, "
                  f"{r['added']:,} added; CPU {r['cpu']:.1f} s ({'service and nginx' if front else 'service'}); "
                  f"replies {statuses}; {r['retries']} retries; data file "
                  f"{'exact: the diary, then every row once, in order' if r['exact'] else 'WRONG'} "
                  f"({r['stored']:,} entries)", flush=True)
            if not r["exact"]:
                return 1
    finally:
        sb.end_all()
        shutil.rmtree(workroot, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sb.end_all()
        print("\nbench/run: interrupted; everything it started was ended", file=sys.stderr)
        sys.exit(130)
