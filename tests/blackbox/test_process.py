"""The process as an operator meets it: status lines, the command line,
signals and the graceful stop, and the router in front of the handlers."""

import os
import signal
import socket
import subprocess
import time
import unittest

from harness import BIN, PATIENCE, TOKEN, Service, free_port

STOP_LINES = "\n服务接收到退出操作，正在退出...\n程序完成退出操作!\n"


class StatusLinesTest(unittest.TestCase):
    def test_normal_life_cycle(self):
        with Service() as svc:
            self.assertEqual(svc.stop(signal.SIGTERM), 0)
            self.assertEqual(svc.stdout(), f"server listening on {svc.addr}\n" + STOP_LINES)

    def test_sigint_and_missing_token(self):
        with Service(token=None) as svc:
            self.assertEqual(svc.stop(signal.SIGINT), 0)
            self.assertEqual(svc.stdout(),
                             f"The Key Secret_Token_Key isemptyserver listening on {svc.addr}\n".replace(
                                 "isempty", "is empty") + STOP_LINES)

    def test_address_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            svc = Service(args=["-addr", f"127.0.0.1:{port}"])
            try:
                deadline = time.time() + PATIENCE
                while "error:" not in svc.stdout() and time.time() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)
                out = svc.stdout()
                self.assertTrue(out.startswith(f"server listening on 127.0.0.1:{port}\nerror:"), out)
                self.assertNotIn("\n", out.split("error:", 1)[1], "the error line stays open")
                self.assertIsNone(svc.proc.poll(), "the process waits for a signal")
                self.assertEqual(svc.stop(), 0)
                self.assertTrue(svc.stdout().endswith(STOP_LINES))
            finally:
                svc.close()

    def test_port_only_address_listens_on_every_interface(self):
        port = free_port()
        svc = Service(args=[f"-addr=:{port}"])
        try:
            svc.port = port
            svc.wait_listening()
            self.assertEqual(svc.request("GET", "/dashboard").status, 200)
            svc.stop()
            self.assertTrue(svc.stdout().startswith(f"server listening on :{port}\n"))
        finally:
            svc.close()

    def test_second_signal_does_not_cut_the_stop_short(self):
        with Service() as svc:
            c = svc.connect()
            # Begin a request and leave it unfinished: the stop waits for it.
            c.send(b"POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN.encode()
                   + b"\r\nContent-Length: 5\r\n\r\nnu")
            svc.wait_read(c)
            svc.proc.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            svc.proc.send_signal(signal.SIGINT)
            svc.proc.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            self.assertIsNone(svc.proc.poll())
            c.send(b"ll\r\n")
            resp = c.read_response()
            self.assertEqual((resp.status, resp.body), (400, b"The Date is nil"))
            self.assertEqual(svc.proc.wait(PATIENCE), 0)
            self.assertTrue(svc.stdout().endswith(STOP_LINES))

    def test_stop_deadline_passes_with_a_stuck_request(self):
        # The stop waits 5 s for the request, which never ends. How long the
        # process then takes to go is not judged: the "Error:" line says the
        # stop gave up at its deadline, which no other ending prints (the
        # request's own 10 s limit would let the stop succeed).
        with Service() as svc:
            c = svc.connect()
            c.send(b"POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{")
            svc.wait_read(c)
            start = time.monotonic()
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(svc.proc.wait(PATIENCE), 0)
            self.assertGreaterEqual(time.monotonic() - start, 5.0)
            out = svc.stdout()
            self.assertIn("\n服务接收到退出操作，正在退出...\nError: ", out)
            self.assertFalse(out.endswith("\n"), out)


class CommandLineTest(unittest.TestCase):
    def run_bin(self, *args):
        env = {k: v for k, v in os.environ.items() if k != "Secret_Token_Key"}
        env["Secret_Token_Key"] = TOKEN
        return subprocess.run([BIN, *args], capture_output=True, timeout=10, env=env)

    def test_help_and_errors(self):
        for args, code, message in (
            (["-h"], 0, None), (["--help"], 0, None), (["-help"], 0, None),
            (["-port", "1"], 2, "flag provided but not defined: -port"),
            (["-addr"], 2, "flag needs an argument: -addr"),
        ):
            with self.subTest(args=args):
                res = self.run_bin(*args)
                self.assertEqual(res.returncode, code)
                err = res.stderr.decode()
                self.assertIn("-addr", err)
                self.assertIn("地址", err)
                self.assertIn('"127.0.0.1:8081"', err)
                if message:
                    self.assertTrue(err.startswith(message), err)
                self.assertEqual(res.stdout, b"")

    def test_parsing_stops_at_the_first_non_option(self):
        port = free_port()
        for args in (["--addr", f"127.0.0.1:{port}", "word", "-bogus"],
                     [f"--addr=127.0.0.1:{port}", "--", "-bogus"]):
            svc = Service(args=args)
            try:
                svc.port = port
                svc.wait_listening()
                svc.stop()
                self.assertEqual(svc.proc.returncode, 0)
            finally:
                svc.close()


class RouterTest(unittest.TestCase):
    def test_paths(self):
        with Service() as svc:
            for path in ("/", "/api", "/api/logs/", "/dashboard/", "/DASHBOARD", "/api/skill/x"):
                with self.subTest(path=path):
                    resp = svc.request("GET", path, token=TOKEN)
                    self.assertEqual((resp.status, resp.body), (404, b"404 page not found\n"))
                    self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")
            for target, location in (("//api/logs", "/api/logs"), ("/api//logs?subject=a%20b", "/api/logs?subject=a%20b"),
                                     ("/api/./logs", "/api/logs"), ("/x/../dashboard", "/dashboard"),
                                     ("/a//b/", "/a/b/")):
                for token in (TOKEN, None, "wrong"):
                    with self.subTest(target=target, token=token):
                        resp = svc.request("GET", target, token=token)
                        self.assertEqual(resp.status, 301)
                        self.assertEqual(resp.header("Location"), location)


def cpu_time_limited():
    """Whether a cgroup CPU limit (v2 cpu.max, v1 CFS quota) may hold this
    process to fewer CPUs than its affinity mask gives it."""
    limits = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            hierarchy, controllers, path = line.rstrip("\n").split(":", 2)
            if hierarchy == "0":
                for root in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
                    limits.append((os.path.join(root + path, "cpu.max"), lambda t: not t.startswith("max")))
            elif "cpu" in controllers.split(","):
                for root in ("/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"):
                    limits.append((os.path.join(root + path, "cpu.cfs_quota_us"), lambda t: t.strip() != "-1"))
    for path, limited in limits:
        try:
            with open(path) as f:
                if limited(f.read()):
                    return True
        except OSError:
            pass
    return False


def runtime_threads(pid):
    """Threads that a sanitizer's runtime adds to the process's own:
    ThreadSanitizer runs a background thread."""
    with open(f"/proc/{pid}/maps") as f:
        return 1 if "libtsan" in f.read() else 0


class ThreadsTest(unittest.TestCase):
    # The main thread, the task that serves and the one that accepts, then
    # one network thread per CPU and sixteen blocking threads for each.
    THREADS = {1: 3 + 1 + 16, 2: 3 + 2 + 32}
    READY = "network threads, one per CPU this process may use"

    def test_threads_follow_the_affinity_mask(self):
        available = sorted(os.sched_getaffinity(0))
        for count, expected in self.THREADS.items():
            with self.subTest(cpus=count):
                if len(available) < count:
                    self.skipTest(f"this process may use {len(available)} CPU(s)")
                if count > 1 and cpu_time_limited():
                    self.skipTest("a cgroup CPU limit may hold the service below its mask")
                cpus = set(available[:count])
                with Service(cpus=cpus) as svc:
                    # The note comes once every thread has started.
                    deadline = time.monotonic() + 30
                    while self.READY not in svc.stderr() and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertIn(f"serving with {count} {self.READY}", svc.stderr())
                    self.assertEqual(os.sched_getaffinity(svc.proc.pid), cpus)
                    threads = len(os.listdir(f"/proc/{svc.proc.pid}/task"))
                    self.assertEqual(threads, expected + runtime_threads(svc.proc.pid))
                    self.assertEqual(svc.request("GET", "/api/skill", token=TOKEN).status, 200)


class GracefulStopTest(unittest.TestCase):
    def test_request_in_flight_finishes(self):
        with Service() as svc:
            idle = svc.connect()
            self.assertEqual(idle.request("GET", "/api/skill", token=TOKEN).status, 200)
            busy = svc.connect()
            body = b'{"date":"d","subject":"s","duration":1,"challenge_level":1}'
            busy.send(b"POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN.encode()
                      + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:10])
            svc.wait_read(busy)
            svc.proc.send_signal(signal.SIGTERM)
            # Closed while the busy request is still unfinished, not after it.
            self.assertTrue(idle.closed_by_peer(PATIENCE), "idle connections are closed at once")
            busy.send(body[10:])
            resp = busy.read_response()
            self.assertEqual(resp.status, 201)
            self.assertEqual(svc.proc.wait(PATIENCE), 0)
            self.assertIn(b'"date": "d"', svc.read_data())
            self.assertTrue(svc.stdout().endswith(STOP_LINES))


if __name__ == "__main__":
    unittest.main()
