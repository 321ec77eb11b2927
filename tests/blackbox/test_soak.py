"""A bounded soak: several clients mix reads, appends and dashboard loads
with clients that give up part way through a request, for
STUDYLOG_SOAK_SECONDS seconds (default 60; 0 skips it). Afterwards the
service must hold no more descriptors than before, about the same memory,
every acknowledged entry, and every reply read on the way must have been
well formed."""

import collections
import json
import os
import random
import threading
import time
import unittest

from faults_util import (ADDED, check_memory, check_reply, entry, fd_count, figure, reply_file_count, settled_fd_count,
                         stored_themes, vm_kib, wait_until)
from harness import TOKEN, Service

SOAK_SECONDS = float(os.environ.get("STUDYLOG_SOAK_SECONDS", "60"))
# A diary of some size from the start, so that the memory the requests keep
# for reuse is at its full size before the baseline is taken.
FIXTURE = json.dumps([json.loads(entry(f"seed-{i}", subject=("math", "art", "music")[i % 3]))
                      for i in range(1500)], indent=1)


class AppendPace:
    """Lets the workers together start at most `per_second` appends a second
    on average, so that appends go on for the whole soak."""

    def __init__(self, per_second):
        self.per_second = per_second
        self.started = time.monotonic()
        self.taken = 0
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            if self.taken >= self.per_second * (time.monotonic() - self.started + 1):
                return False
            self.taken += 1
            return True


class Worker:
    """One client thread's state: a kept-alive connection it reuses, what it
    sent and what was acknowledged."""

    def __init__(self, svc, n, deadline, appends):
        self.svc = svc
        self.n = n
        self.rng = random.Random(n)
        self.deadline = deadline
        self.appends = appends  # shared between the workers
        self.conn = None
        self.sent = []
        self.acked = []
        self.counts = collections.Counter()
        self.errors = []

    # Each action raises AssertionError on a bad reply, and returns the name
    # of the action it did instead of its own, if any.
    def request(self, method, target, body=b""):
        if self.conn is None:
            self.conn = self.svc.connect()
        resp = self.conn.request(method, target, token=TOKEN, body=body)
        check_reply(resp, self.conn)
        return resp

    def get_logs(self):
        target = self.rng.choice(("/api/logs", "/api/logs?subject=math", "/api/logs?subject=none"))
        resp = self.request("GET", target)
        if resp.status != 200 or not isinstance(json.loads(resp.body), list):
            raise AssertionError(f"GET {target}: {resp!r}")

    def get_skill(self):
        resp = self.request("GET", "/api/skill")
        if resp.status != 200 or "count" not in json.loads(resp.body):
            raise AssertionError(f"GET /api/skill: {resp!r}")

    def dashboard(self):
        resp = self.request("GET", "/dashboard")
        if resp.status != 200 or b"</html>" not in resp.body:
            raise AssertionError(f"GET /dashboard: {resp!r}")

    def take_append(self):
        """A theme for a new entry, or None when the workers together are
        ahead of the appends' pace."""
        if not self.appends.take():
            return None
        theme = f"w{self.n}-{len(self.sent)}"
        self.sent.append(theme)
        return theme

    def append(self):
        theme = self.take_append()
        if theme is None:
            self.get_skill()
            return "get_skill"  # appends are ahead of their pace
        resp = self.request("POST", "/api/logs", entry(theme))
        if (resp.status, resp.body) != (201, ADDED):
            raise AssertionError(f"POST: {resp!r}")
        self.acked.append(theme)

    def quit_mid_headers(self):
        with self.svc.connect() as c:
            c.send(b"GET /api/skill HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthori")

    def quit_mid_body(self):
        theme = self.take_append() or "never-complete"
        body = entry(theme).encode()
        with self.svc.connect() as c:
            c.send(f"POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n".encode() + body[:len(body) // 2])

    def quit_before_reply(self):
        # A whole request, then gone: the reply has nowhere to go. An append
        # sent this way may or may not be stored.
        theme = self.take_append()
        with self.svc.connect() as c:
            if theme is None:
                c.send(b"GET /dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            else:
                c.request("POST", "/api/logs", token=TOKEN, body=entry(theme), read=False)

    def reconnect(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    ACTIONS = (("get_logs", 25), ("get_skill", 15), ("dashboard", 15), ("append", 20),
               ("quit_mid_headers", 7), ("quit_mid_body", 7), ("quit_before_reply", 6), ("reconnect", 5))

    def run(self):
        names = [name for name, _ in self.ACTIONS]
        weights = [weight for _, weight in self.ACTIONS]
        try:
            while time.monotonic() < self.deadline and not self.errors:
                name = self.rng.choices(names, weights)[0]
                self.counts[getattr(self, name)() or name] += 1
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(f"worker {self.n}: {type(e).__name__}: {e}")
        finally:
            self.reconnect()


@unittest.skipIf(SOAK_SECONDS <= 0, "STUDYLOG_SOAK_SECONDS is 0")
class SoakTest(unittest.TestCase):
    WORKERS = 6
    # Keeps the data file's growth, and so that of each request's work,
    # modest: about 600 entries a minute on top of the 1,500.
    APPENDS_PER_SECOND = 10

    def test_mixed_traffic_with_disconnects(self):
        with Service(data=FIXTURE) as svc:
            pid = svc.proc.pid
            # A short round of the same traffic first, so that the baseline
            # holds what the server sets up for good and keeps for reuse.
            warm = self.run_workers(svc, 3.0, AppendPace(5), first=100)
            self.assertEqual([e for w in warm for e in w.errors], [])
            # The memory files of kept replies come and go with the replies
            # (at most 8 are remembered); every other descriptor must be let go.
            fds_before = settled_fd_count(pid, without_reply_files=True)
            rss_before = vm_kib(pid, "VmRSS")

            peak_fds = []
            workers = self.run_workers(svc, SOAK_SECONDS, AppendPace(self.APPENDS_PER_SECOND), peak_fds=peak_fds)
            peak_fds = max(peak_fds, default=fds_before)

            counts = sum((w.counts for w in workers), collections.Counter())
            figure(f"soak of {SOAK_SECONDS:g} s, actions", dict(sorted(counts.items())))
            self.assertEqual([e for w in workers for e in w.errors], [])

            wait_until(lambda: fd_count(pid, without_reply_files=True) == fds_before, 5)
            fds_after = fd_count(pid, without_reply_files=True)
            rss_after = vm_kib(pid, "VmRSS")
            figure("descriptors before / peak during / after the soak", f"{fds_before} / {peak_fds} / {fds_after}")
            figure("RSS before / after the soak", f"{rss_before / 1024:.1f} / {rss_after / 1024:.1f} MiB")
            self.assertEqual(fds_after, fds_before)
            self.assertLessEqual(reply_file_count(pid), 8)
            check_memory(self, "RSS growth over the soak", rss_after - rss_before, 16)

            themes = stored_themes(svc.read_data())
            warm_sent = {t for w in warm for t in w.sent}
            new = [t for t in themes if not t.startswith("seed-") and t not in warm_sent]
            acked = [t for w in workers for t in w.acked]
            lost = set(acked) - set(new)
            figure("entries acknowledged / stored / acknowledged but lost", f"{len(acked)} / {len(new)} / {len(lost)}")
            self.assertEqual(lost, set())
            self.assertEqual(len(new), len(set(new)), "an entry is stored twice")
            self.assertLessEqual(set(new), {t for w in workers for t in w.sent}, "an entry nobody sent")
            for w in workers:
                mine = set(w.acked)
                self.assertEqual([t for t in new if t in mine], w.acked, "one client's entries keep their order")
            self.assertIsNone(svc.proc.poll())
            notes = svc.stderr().splitlines()
            figure("diagnostics on standard error", len(notes))

    def run_workers(self, svc, seconds, pace, first=0, peak_fds=None):
        """Runs WORKERS workers, numbered from `first`, for `seconds`;
        samples the server's descriptor count into peak_fds meanwhile."""
        deadline = time.monotonic() + seconds
        workers = [Worker(svc, first + n, deadline, pace) for n in range(self.WORKERS)]
        threads = [threading.Thread(target=w.run) for w in workers]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            if peak_fds is not None:
                peak_fds.append(fd_count(svc.proc.pid))
            time.sleep(0.5)
        for t in threads:
            t.join()
        return workers


if __name__ == "__main__":
    unittest.main()
