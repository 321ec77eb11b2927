"""Load on one service: many idle kept-alive connections and clients that
trickle their headers, large bodies at once, and the memory all that takes.
Every figure measured is printed as a "[figure]" line."""

import json
import selectors
import socket
import statistics
import threading
import time
import unittest

from faults_util import (ADDED, check_memory, entry, figure, raise_own_nofile, settled_fd_count, stored_themes, vm_kib,
                         wait_until)
from harness import PATIENCE, TOKEN, Service

MIB = 1024 * 1024
CAP = 5 * MIB
FIXTURE = json.dumps([json.loads(entry(f"seed-{i}")) for i in range(20)])


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


class IdleMemoryTest(unittest.TestCase):
    def test_idle_peak_resident_size(self):
        with Service(data=FIXTURE) as svc:
            with svc.connect() as c:
                for method, target, body in (("GET", "/api/logs", b""), ("GET", "/api/skill", b""),
                                             ("GET", "/dashboard", b""), ("POST", "/api/logs", entry("one"))):
                    resp = c.request(method, target, token=TOKEN, body=body)
                    self.assertIn(resp.status, (200, 201), resp)
            check_memory(self, "peak RSS idle (after start and a few requests)", vm_kib(svc.proc.pid, "VmHWM"), 10)


class SlowAndIdleClientsTest(unittest.TestCase):
    """How long a new client waits beside them is a figure, not a verdict: it
    depends on the machine. What the test holds the service to is the order
    of events: every new client is served, and served while the tricklers
    are all still held (a service that served them only once the tricklers
    were cut would answer none of them in time); the tricklers are cut by the
    header limit, never before it."""
    IDLE = 1000
    TRICKLERS = 200
    BYTE_EVERY = 0.05  # seconds between two bytes of one trickler
    HEADER_LIMIT = 5.0
    PROBES = 9

    def test_normal_clients_are_served_beside_idle_and_trickling_ones(self):
        raise_own_nofile(4 * (self.IDLE + self.TRICKLERS))
        with Service(data=FIXTURE) as svc:
            pid = svc.proc.pid
            idle = []
            try:
                for _ in range(self.IDLE):
                    c = svc.connect()
                    idle.append(c)
                    self.assertEqual(c.request("GET", "/api/logs", token=TOKEN).status, 200)
                check_memory(self, f"peak RSS with {self.IDLE} idle kept-alive connections", vm_kib(pid, "VmHWM"),
                             64)

                closed_after, first_close, probes = self.trickle_and_probe(svc)

                figure(f"{self.TRICKLERS} tricklers closed after (s): min / max",
                       f"{min(closed_after):.2f} / {max(closed_after):.2f}")
                served = [latency for latency, _ in probes]
                figure(f"latency of a new client beside them (ms): median of {len(served)} / max",
                       f"{statistics.median(served) * 1000:.1f} / {max(served) * 1000:.1f}")
                self.assertEqual(len(closed_after), self.TRICKLERS, "some tricklers were never closed")
                # Counted from before each connect, so the service's count
                # can only have begun later.
                self.assertGreaterEqual(min(closed_after), self.HEADER_LIMIT)
                self.assertEqual(len(probes), self.PROBES)
                self.assertNotIn(float("inf"), served, "a new client was not served")
                self.assertLess(max(done for _, done in probes), first_close,
                                "new clients were served only once the tricklers were cut")

                # The idle connections outlived the tricklers and still serve.
                for c in idle[::50]:
                    self.assertEqual(c.request("GET", "/api/skill", token=TOKEN).status, 200)
                figure("peak RSS after the tricklers too", mib(vm_kib(pid, "VmHWM")))
            finally:
                for c in idle:
                    c.close()
            self.assertIsNone(svc.proc.poll())

    def trickle_and_probe(self, svc):
        """Opens the tricklers and feeds them a never-ending header a byte at a
        time while a second thread times ordinary requests on new
        connections. Returns each trickler's time from connect to close, when
        the first was closed, and for each probe its latency and when it
        ended (time.monotonic())."""
        # The header never ends, so only the header time limit can end it.
        header = b"GET /dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 1000
        sel = selectors.DefaultSelector()
        opened = {}
        for _ in range(self.TRICKLERS):
            connecting = time.monotonic()
            s = socket.create_connection(("127.0.0.1", svc.port))
            s.setblocking(False)
            opened[s] = connecting
            sel.register(s, selectors.EVENT_READ)
        closed_after = []
        first_close = None
        sent = 0
        probes = []
        prober = threading.Thread(target=self.probe, args=(svc, probes))
        prober.start()
        give_up = time.monotonic() + self.HEADER_LIMIT + PATIENCE  # a hang, not a slow machine
        try:
            while opened and time.monotonic() < give_up:
                for s in list(opened):
                    try:
                        s.send(header[sent:sent + 1])
                    except (BlockingIOError, OSError):
                        pass  # the close shows up as EOF below
                sent = min(sent + 1, len(header) - 1)
                for key, _ in sel.select(self.BYTE_EVERY):
                    s = key.fileobj
                    try:
                        data = s.recv(4096)
                    except ConnectionResetError:
                        data = b""
                    if data:
                        self.fail(f"a trickler got a reply: {data[:200]!r}")
                    closed = time.monotonic()
                    first_close = first_close or closed
                    closed_after.append(closed - opened.pop(s))
                    sel.unregister(s)
                    s.close()
        finally:
            prober.join()
            for s in opened:
                s.close()
            sel.close()
        return closed_after, first_close, probes

    def probe(self, svc, probes):
        time.sleep(0.5)  # the tricklers are all connected and sending
        for _ in range(self.PROBES):
            started = time.monotonic()
            try:
                served = svc.request("GET", "/api/logs", token=TOKEN).status == 200
            except OSError:
                served = False
            # A request that failed counts as one that never ended.
            ended = time.monotonic()
            probes.append((ended - started if served else float("inf"), ended))
            time.sleep(0.05)


class LargeBodiesTest(unittest.TestCase):
    CLIENTS = 8

    def test_eight_bodies_of_five_mebibytes_at_once(self):
        valid = entry("big").encode()
        at_cap = valid + b" " * (CAP - len(valid))
        rounds = [
            ("at the cap", at_cap, 201, ADDED, None),
            ("one byte past the cap", at_cap + b" ", 400, b'{"error":"Have some json not allowed"}', "close"),
            ("at the cap again", at_cap, 201, ADDED, None),
        ]
        with Service(data="[]\n") as svc:
            pid = svc.proc.pid
            fds_before = settled_fd_count(pid)
            for name, body, status, reply, connection in rounds:
                with self.subTest(name):
                    replies = self.post_at_once(svc, body)
                    for resp in replies:
                        self.assertEqual((resp.status, resp.body, resp.header("Connection")),
                                         (status, reply, connection))
            check_memory(self, f"peak RSS after {len(rounds)} rounds of {self.CLIENTS} concurrent 5 MiB POSTs",
                         vm_kib(pid, "VmHWM"), 96)
            self.assertEqual(stored_themes(svc.read_data()), ["big"] * 2 * self.CLIENTS)
            # Every connection, the closed ones included, is let go.
            self.assertTrue(wait_until(lambda: settled_fd_count(pid) == fds_before, PATIENCE))
            figure("RSS once they are over", mib(vm_kib(pid, "VmRSS")))
            self.assertIsNone(svc.proc.poll())

    def post_at_once(self, svc, body):
        head = (f"POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        conns = [None] * self.CLIENTS
        replies = [None] * self.CLIENTS
        barrier = threading.Barrier(self.CLIENTS)

        def client(n):
            barrier.wait()
            # Connected just before it sends: a new connection's header limit
            # counts from its accept, and a client thread that a busy machine
            # starts late must not run into it.
            conns[n] = svc.connect(timeout=PATIENCE)
            try:
                conns[n].send(head + body)
            except (BrokenPipeError, ConnectionResetError):
                # Past the cap the service replies once it has read the cap,
                # drains the rest for a short while and then closes, however
                # much is still to come: a client still sending by then
                # (slow on a busy machine) finds the pipe broken, and the
                # reply waiting in its socket all the same.
                pass
            try:
                replies[n] = conns[n].read_response()
            except OSError as e:  # said in the failure, rather than lost in the thread
                replies[n] = e

        threads = [threading.Thread(target=client, args=(n,)) for n in range(self.CLIENTS)]
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join(PATIENCE)
        finally:
            for c in conns:
                if c is not None:
                    c.close()
        self.assertNotIn(None, replies, "a client got no reply")
        self.assertEqual([r for r in replies if isinstance(r, OSError)], [], "a client's connection failed")
        return replies


if __name__ == "__main__":
    unittest.main()
