"""Raw requests that test how the server frames and accepts a request:
Transfer-Encoding, line breaks and folded lines in the header section, Host,
the asterisk target, Expect and chunked trailers.

A refused request gets its status with "Connection: close", and the
connection ends right after that reply: a request hidden in a refused body is
never answered."""

import json
import unittest

from harness import TOKEN, Service

HIDDEN = b"GET /dashboard HTTP/1.1\r\nHost: x\r\n\r\n"


def raw(method, target, fields, body=b"", version="HTTP/1.1"):
    head = f"{method} {target} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields) + "\r\n"
    return head.encode() + body


def chunked(body):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


class RulesCase(unittest.TestCase):
    def setUp(self):
        self.svc = Service().wait_listening()
        self.addCleanup(self.svc.close)

    def exchange(self, request):
        """Sends raw bytes; returns the first reply, whether the server then
        closed the connection, and whatever else it sent before closing."""
        with self.svc.connect(timeout=5) as c:
            c.send(request)
            resp = c.read_response()
            closed = c.closed_by_peer(timeout=3)
            return resp, closed, c.buf

    def assertRefused(self, request, status):
        resp, closed, after = self.exchange(request)
        self.assertEqual(resp.status, status, resp)
        self.assertEqual(resp.header("Connection"), "close")
        self.assertTrue(closed, "the connection stayed open")
        self.assertEqual(after, b"", "something was answered after the refusal")
        return resp

    def assertServed(self, request, status):
        """Served, and the connection stays open for another request."""
        with self.svc.connect(timeout=5) as c:
            c.send(request)
            resp = c.read_response()
            self.assertEqual(resp.status, status, resp)
            self.assertIsNone(resp.header("Connection"))
            c.send(raw("GET", "/dashboard", [("Host", "x")]))
            self.assertEqual(c.read_response().status, 200)
        return resp


class TransferEncodingTest(RulesCase):
    def test_only_a_single_final_chunked_is_served(self):
        # (Transfer-Encoding lines, status); each request's body, framed by
        # Content-Length or by nothing, holds a second request.
        cases = [
            (["gzip"], 501),
            (["identity"], 501),
            (["xchunked"], 501),
            (["gzip, chunked"], 501),
            (["gzip", "chunked"], 501),
            (["chunked, gzip"], 400),
            (["chunked", "gzip"], 400),
            (["chunked, identity"], 400),
            ([""], 400),
            (["chunked,"], 400),
            ([", chunked"], 400),
            (["chunked, chunked"], 400),
            (["chunked", "chunked"], 400),
            (["chunked;q=1"], 400),
            (["chun ked"], 400),
        ]
        for lines, status in cases:
            fields = [("Host", "x")] + [("Transfer-Encoding", v) for v in lines]
            for framing in ("length", "none"):
                with self.subTest(lines=lines, framing=framing):
                    extra = [("Content-Length", str(len(HIDDEN)))] if framing == "length" else []
                    # With a Content-Length, the pair alone is ambiguous: 400.
                    want = 400 if extra else status
                    self.assertRefused(raw("POST", "/dashboard", fields + extra, HIDDEN), want)

    def test_content_length_beside_chunked_and_http10_are_refused(self):
        body = chunked(HIDDEN)
        cases = [
            [("Host", "x"), ("Content-Length", str(len(body))), ("Transfer-Encoding", "chunked")],
            [("Host", "x"), ("Transfer-Encoding", "chunked"), ("Content-Length", str(len(body)))],
        ]
        for fields in cases:
            with self.subTest(fields=fields):
                self.assertRefused(raw("POST", "/dashboard", fields, body), 400)
        self.assertRefused(raw("POST", "/dashboard", [("Transfer-Encoding", "chunked")], body,
                               version="HTTP/1.0"), 400)

    def test_chunked_in_any_letter_case_is_read(self):
        for value in ("chunked", "Chunked", "CHUNKED"):
            with self.subTest(value=value):
                resp = self.assertServed(raw("POST", "/dashboard",
                                             [("Host", "x"), ("Transfer-Encoding", value)],
                                             chunked(b"ignored")), 405)
                self.assertEqual(resp.body, b"The method error")

    def test_refused_before_the_guard(self):
        # The same reply with or without the token: nothing reached a handler.
        for token in (None, TOKEN):
            fields = [("Host", "x"), ("Transfer-Encoding", "gzip")]
            if token:
                fields.append(("Authorization", "Bearer " + token))
            with self.subTest(token=token):
                resp = self.assertRefused(raw("POST", "/api/logs", fields), 501)
                self.assertEqual(resp.body, b"501 Not Implemented")
        self.assertEqual(self.svc.read_data(), b"[]\n")


class HeaderLineBreakTest(RulesCase):
    def test_bare_line_feeds_and_folded_lines_are_refused_at_once(self):
        # Each would be served (200) if read leniently: the token is right.
        # The client waits 5 s, the header limit: a refusal that comes only
        # at the limit is missed.
        auth = b"Authorization: Bearer " + TOKEN.encode() + b"\r\n"
        start = b"GET /api/skill HTTP/1.1\r\n"
        heads = [
            start + b"Host: x\r\n" + auth + b"\n",                 # closing empty line a bare LF
            b"GET /api/skill HTTP/1.1\nHost: x\n" + auth + b"\n",  # every line ending a bare LF
            start + b"Host: x\r\n" + auth + b"X-Note: a\r\n b\r\n\r\n",   # folded with a space
            start + b"Host: x\r\n" + auth + b"X-Note: a\r\n\tb\r\n\r\n",  # folded with a tab
            start + b"Host: x\r\nAuthorization: Bearer\r\n " + TOKEN.encode() + b"\r\n\r\n",
            start + b" Host: x\r\n" + auth + b"\r\n",            # the first line indented
        ]
        for head in heads:
            for hidden in (b"", HIDDEN):
                with self.subTest(head=head, hidden=hidden):
                    resp = self.assertRefused(head + hidden, 400)
                    self.assertEqual(resp.body, b"400 Bad Request")

    def test_refused_before_the_guard_and_the_handler(self):
        body = json.dumps({"date": "d", "subject": "s", "duration": 5, "challenge_level": 1}).encode()
        fields = (b"Host: x\r\nAuthorization: Bearer " + TOKEN.encode() +
                  b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n")
        for head in (b"POST /api/logs HTTP/1.1\r\n" + fields + b"\n",
                     b"POST /api/logs HTTP/1.1\r\n" + fields + b"X-Note: a\r\n b\r\n\r\n"):
            with self.subTest(head=head):
                self.assertRefused(head + body, 400)
        self.assertEqual(self.svc.read_data(), b"[]\n")


class HostTest(RulesCase):
    def test_host_rules(self):
        refused = [
            ("HTTP/1.1", []),
            ("HTTP/1.1", [("Host", "x"), ("Host", "x")]),
            ("HTTP/1.1", [("Host", "a.example"), ("Host", "b.example")]),
            ("HTTP/1.1", [("Host", "a.example, b.example")]),
            ("HTTP/1.1", [("Host", "example.org/dashboard")]),
            ("HTTP/1.1", [("Host", "user@example.org")]),
            ("HTTP/1.1", [("Host", "a b")]),
            ("HTTP/1.1", [("Host", "example.org:80:80")]),
            ("HTTP/1.1", [("Host", "[::1")]),
            ("HTTP/1.0", [("Host", "x"), ("Host", "y")]),
            ("HTTP/1.0", [("Host", "a/b")]),
        ]
        for path in ("/dashboard", "/api/skill", "/nowhere", "//api/logs"):
            for version, fields in refused:
                with self.subTest(path=path, version=version, fields=fields):
                    fields = fields + [("Authorization", "Bearer " + TOKEN)]
                    resp = self.assertRefused(raw("GET", path, fields, version=version), 400)
                    self.assertEqual(resp.body, b"400 Bad Request")

        served = [
            ("HTTP/1.1", [("Host", "")]),
            ("HTTP/1.1", [("Host", "127.0.0.1:8081")]),
            ("HTTP/1.1", [("Host", "[::1]:8081")]),
            ("HTTP/1.1", [("Host", "diary.example")]),
            ("HTTP/1.1", [("host", "diary.example")]),
        ]
        for version, fields in served:
            with self.subTest(version=version, fields=fields):
                self.assertServed(raw("GET", "/dashboard", fields, version=version), 200)
        # HTTP/1.0 needs no Host; its connection closes after the reply.
        resp, closed, _ = self.exchange(raw("GET", "/dashboard", [], version="HTTP/1.0"))
        self.assertEqual(resp.status, 200)
        self.assertTrue(closed)


class TargetAndExpectTest(RulesCase):
    def test_asterisk_target(self):
        resp = self.assertServed(raw("OPTIONS", "*", [("Host", "x")]), 200)
        self.assertEqual(resp.header("Content-Length"), "0")
        self.assertEqual(resp.body, b"")
        for method in ("GET", "HEAD", "POST", "options"):
            with self.subTest(method=method):
                self.assertRefused(raw(method, "*", [("Host", "x"), ("Content-Length", "0")]), 400)

    def test_expectations_other_than_continue_fail_without_running_the_handler(self):
        body = json.dumps({"date": "d", "subject": "s", "duration": 5, "challenge_level": 1}).encode()
        base = [("Host", "x"), ("Authorization", "Bearer " + TOKEN), ("Content-Length", str(len(body)))]
        for value in ("something", "100-continue, something", "200-ok", "100-continued"):
            with self.subTest(value=value):
                resp = self.assertRefused(raw("POST", "/api/logs", base + [("Expect", value)], body), 417)
                self.assertEqual(resp.body, b"417 Expectation Failed")
        self.assertEqual(self.svc.read_data(), b"[]\n")
        for value in ("100-continue", "100-Continue", ""):
            with self.subTest(value=value):
                with self.svc.connect(timeout=5) as c:
                    c.send(raw("POST", "/api/logs", base + [("Expect", value)]))
                    if value:
                        self.assertEqual(c.read_response().status, 100)
                    c.send(body)
                    self.assertEqual(c.read_response().status, 201)
        self.assertEqual(len(json.loads(self.svc.read_data())), 3)


class ChunkedTrailerTest(RulesCase):
    def test_malformed_trailers_and_endless_lines_are_refused_at_once(self):
        # The read limit is 10 s and the client waits 5 s: a 400 that comes
        # only at the limit is missed.
        start = b"5\r\nhello\r\n"
        cases = [
            start + b"0\r\nX: y\n\r\n",
            start + b"0\r\n\n",
            start + b"0\r\nX: y\r\nZ: w\n",
            b"0\r\nX: y\n",
            start + b"0\r\nX: y\rZ",
            b"0;" + b"a" * (100 * 1024),        # a last-chunk line that never ends
            start + b"0\r\nX: " + b"y" * (100 * 1024),  # a trailer that never ends
        ]
        for body in cases:
            with self.subTest(body=body[:40]):
                fields = [("Host", "x"), ("Transfer-Encoding", "chunked")]
                self.assertRefused(raw("POST", "/dashboard", fields, body), 400)

    def test_well_formed_trailers_are_read(self):
        for trailer in (b"", b"X: y\r\n", b"X: y\r\nZ: w\r\n"):
            with self.subTest(trailer=trailer):
                body = b"5\r\nhello\r\n0\r\n" + trailer + b"\r\n"
                self.assertServed(raw("POST", "/dashboard",
                                      [("Host", "x"), ("Transfer-Encoding", "chunked")], body), 405)


if __name__ == "__main__":
    unittest.main()
