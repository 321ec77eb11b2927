"""studylog-healthcheck, the container's health check: GET /dashboard on a
numeric address, exit status 0 only for a complete 200 reply."""

import os
import socket
import subprocess
import threading
import time
import unittest

from harness import BIN, Service, free_port

HEALTHCHECK = os.path.join(os.path.dirname(os.path.abspath(BIN)), "studylog-healthcheck")
DEADLINE_SECONDS = 5


def check(*args, timeout=30):
    return subprocess.run([HEALTHCHECK] + list(args), capture_output=True, text=True, timeout=timeout)


class CannedServer:
    """Accepts one connection on loopback, keeps the request it reads and
    answers with `reply` (None: answers nothing and holds the connection
    until closed)."""

    def __init__(self, reply):
        self.reply = reply
        self.request = b""
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(30)  # a check that never connects fails the test, not hangs it
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.release = threading.Event()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except TimeoutError:
            return
        with conn:
            while b"\r\n\r\n" not in self.request:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                self.request += chunk
            if self.reply is None:
                self.release.wait(60)
            else:
                conn.sendall(self.reply)

    def close(self):
        self.release.set()
        self.thread.join()
        self.listener.close()


class HealthCheckTest(unittest.TestCase):
    def canned(self, reply):
        server = CannedServer(reply)
        self.addCleanup(server.close)
        return server

    def test_the_service_with_and_without_its_files(self):
        cases = [  # (data file, template, exit status, status line)
            ("[]\n", True, 0, "HTTP/1.1 200 OK"),
            (None, True, 1, "HTTP/1.1 500 Internal Server Error"),
            ("[]\n", None, 1, "HTTP/1.1 500 Internal Server Error"),
        ]
        for data, template, status, line in cases:
            with self.subTest(data=data, template=template), Service(data=data, template=template) as svc:
                proc = check("-addr", svc.addr)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (status, f"GET /dashboard: {line}\n", ""))

    def test_the_request_it_sends(self):
        server = self.canned(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        self.assertEqual(check("-addr", server.addr).returncode, 0)
        server.close()
        self.assertEqual(server.request,
                         b"GET /dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")

    def test_replies(self):
        cases = [  # (reply, exit status, what it prints)
            (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"x" * 300000, 0, "HTTP/1.1 200 OK"),
            (b"HTTP/1.0 200 OK\r\n\r\npage", 0, "HTTP/1.0 200 OK"),
            (b"HTTP/1.1 2000 OK\r\n\r\n", 1, "HTTP/1.1 2000 OK"),
            (b"HTTP/1.1 301 Moved Permanently\r\nLocation: /dashboard\r\n\r\n", 1,
             "HTTP/1.1 301 Moved Permanently"),
            (b"HTTP/1.1 200", 1, "HTTP/1.1 200"),
            (b"SSH-2.0-OpenSSH\r\n", 1, "SSH-2.0-OpenSSH"),
            (b"", 1, "no reply"),
        ]
        for reply, status, shown in cases:
            with self.subTest(reply=reply[:40]):
                server = self.canned(reply)
                proc = check("-addr", server.addr)
                self.assertEqual((proc.returncode, proc.stdout), (status, f"GET /dashboard: {shown}\n"))

    def test_a_silent_service_fails_at_the_deadline(self):
        server = self.canned(None)
        started = time.monotonic()
        proc = check("-addr", server.addr)
        elapsed = time.monotonic() - started
        self.assertEqual((proc.returncode, proc.stderr), (1, "no answer within the deadline\n"))
        self.assertGreaterEqual(elapsed, DEADLINE_SECONDS - 0.1)

    def test_unreachable_or_unusable_addresses(self):
        cases = [  # (address, what stderr starts with)
            (f"127.0.0.1:{free_port()}", "connect 127.0.0.1:"),
            ("localhost:8081", "address localhost:8081: "),  # names are not looked up
            ("127.0.0.1", "missing port in address 127.0.0.1"),
        ]
        for addr, message in cases:
            with self.subTest(addr=addr):
                proc = check("-addr", addr)
                self.assertEqual((proc.returncode, proc.stdout), (1, ""))
                self.assertTrue(proc.stderr.startswith(message), proc.stderr)

    def test_command_line(self):
        proc = check("-h")
        self.assertEqual(proc.returncode, 0)
        self.assertIn('-addr string\n    \tthe service\'s address (default "127.0.0.1:8081")', proc.stderr)
        proc = check("-port", "1")
        self.assertEqual(proc.returncode, 2)
        self.assertTrue(proc.stderr.startswith("flag provided but not defined: -port\n"), proc.stderr)


if __name__ == "__main__":
    unittest.main()
