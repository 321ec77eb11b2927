"""The page against a connection that closes after the service applied a
POST and before a byte of its reply: Chromium sends the request again by
itself, and the entry's Idempotency-Key keeps it single.

A proxy between the browser and the service passes everything on, except
that it closes the browser's connection, once, when the reply to the first
POST /api/logs begins to come back from the service."""

import json
import re
import socket
import threading
import unittest

import harness
import webdriver

KEY_HEADER = re.compile(rb"^idempotency-key:[ \t]*(.*?)[ \t]*\r?$", re.I | re.M)


class DroppingProxy:
    """Listens on loopback and relays each connection to the service on a
    connection of its own. Records the Idempotency-Key of every POST
    /api/logs it sees, and drops the reply to the first one."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.keys = []
        self.dropped = threading.Event()
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            state = {"drop": False}
            threading.Thread(target=self.requests, args=(client, upstream, state), daemon=True).start()
            threading.Thread(target=self.replies, args=(upstream, client, state), daemon=True).start()

    def requests(self, client, upstream, state):
        """Browser to service, a request at a time (the browser does not
        pipeline), noting each POST of an entry."""
        buffer = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffer:
                    chunk = client.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                head, _, buffer = buffer.partition(b"\r\n\r\n")
                length = re.search(rb"^content-length:[ \t]*(\d+)", head, re.I | re.M)
                length = int(length.group(1)) if length else 0
                while len(buffer) < length:
                    chunk = client.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                body, buffer = buffer[:length], buffer[length:]
                if head.startswith(b"POST /api/logs "):
                    key = KEY_HEADER.search(head)
                    with self.lock:
                        self.keys.append(key.group(1).decode() if key else None)
                        if not self.dropped.is_set():
                            self.dropped.set()
                            state["drop"] = True
                upstream.sendall(head + b"\r\n\r\n" + body)
        except OSError:
            pass
        finally:
            upstream.close()

    def replies(self, upstream, client, state):
        """Service to browser; the first byte of the reply to the dropped
        POST (the service has applied it) closes the browser's connection."""
        try:
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                if state["drop"]:
                    break
                client.sendall(chunk)
        except OSError:
            pass
        finally:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            client.close()
            upstream.close()

    def close(self):
        harness.close_listener(self.listener)


@unittest.skipUnless(webdriver.find_tools(), "chromium and chromedriver are needed")
class ResentPostTest(unittest.TestCase):

    def setUp(self):
        self.svc = harness.Service(data="[]\n")
        self.addCleanup(self.svc.close)
        self.svc.wait_listening()
        self.proxy = DroppingProxy(self.svc.port)
        self.addCleanup(self.proxy.close)
        self.browser = webdriver.Browser()
        self.addCleanup(self.browser.quit)

    def test_an_entry_whose_reply_was_cut_off_is_stored_once(self):
        b = self.browser
        b.get(f"http://127.0.0.1:{self.proxy.port}/dashboard")
        b.wait_for("return document.documentElement.classList.contains('started')")
        if not b.execute("return document.getElementById('add').open"):
            b.click("#add summary")
        b.type("#f-subject", "once")
        b.type("#f-duration", "30")
        b.execute("document.querySelector('input[name=challenge_level][value=\"3\"]').click()")
        b.type("#f-token", harness.TOKEN)
        b.click("#f-submit")
        self.assertTrue(self.proxy.dropped.wait(20))
        b.wait_for("return document.getElementById('outbox').hidden", timeout=30)
        keys = self.proxy.keys
        # Chromium's own resend, under the key the page gave the entry.
        self.assertEqual(len(keys), 2, keys)
        self.assertEqual(keys[0], keys[1])
        self.assertRegex(keys[0], r'^"[0-9a-f]{32}"$')
        self.assertEqual([e["subject"] for e in json.loads(self.svc.read_data())], ["once"])


if __name__ == "__main__":
    unittest.main()
