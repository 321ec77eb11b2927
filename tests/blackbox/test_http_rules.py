"""Raw requests that test how the server frames and accepts a request:
Transfer-Encoding, line breaks and folded lines in the header section, Host,
the asterisk target, Expect and chunked trailers.

A refused request gets its status with "Connection: close", and the
connection ends right after that reply: a request hidden in a refused body is
never answered."""

import json
import unittest

from harness import TOKEN, Service

HIDDEN = b"GET /dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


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
            c.send(raw("GET", "/dashboard", [("Host", "127.0.0.1")]))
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
            fields = [("Host", "127.0.0.1")] + [("Transfer-Encoding", v) for v in lines]
            for framing in ("length", "none"):
                with self.subTest(lines=lines, framing=framing):
                    extra = [("Content-Length", str(len(HIDDEN)))] if framing == "length" else []
                    # With a Content-Length, the pair alone is ambiguous: 400.
                    want = 400 if extra else status
                    self.assertRefused(raw("POST", "/dashboard", fields + extra, HIDDEN), want)

    def test_content_length_beside_chunked_and_http10_are_refused(self):
        body = chunked(HIDDEN)
        cases = [
            [("Host", "127.0.0.1"), ("Content-Length", str(len(body))), ("Transfer-Encoding", "chunked")],
            [("Host", "127.0.0.1"), ("Transfer-Encoding", "chunked"), ("Content-Length", str(len(body)))],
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
                                             [("Host", "127.0.0.1"), ("Transfer-Encoding", value)],
                                             chunked(b"ignored")), 405)
                self.assertEqual(resp.body, b"The method error")

    def test_refused_before_the_guard(self):
        # The same reply with or without the token: nothing reached a handler.
        for token in (None, TOKEN):
            fields = [("Host", "127.0.0.1"), ("Transfer-Encoding", "gzip")]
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
            start + b"Host: 127.0.0.1\r\n" + auth + b"\n",                 # closing empty line a bare LF
            b"GET /api/skill HTTP/1.1\nHost: 127.0.0.1\n" + auth + b"\n",  # every line ending a bare LF
            start + b"Host: 127.0.0.1\r\n" + auth + b"X-Note: a\r\n b\r\n\r\n",   # folded with a space
            start + b"Host: 127.0.0.1\r\n" + auth + b"X-Note: a\r\n\tb\r\n\r\n",  # folded with a tab
            start + b"Host: 127.0.0.1\r\nAuthorization: Bearer\r\n " + TOKEN.encode() + b"\r\n\r\n",
            start + b" Host: 127.0.0.1\r\n" + auth + b"\r\n",            # the first line indented
        ]
        for head in heads:
            for hidden in (b"", HIDDEN):
                with self.subTest(head=head, hidden=hidden):
                    resp = self.assertRefused(head + hidden, 400)
                    self.assertEqual(resp.body, b"400 Bad Request")

    def test_refused_before_the_guard_and_the_handler(self):
        body = json.dumps({"date": "d", "subject": "s", "duration": 5, "challenge_level": 1}).encode()
        fields = (b"Host: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN.encode() +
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
            ("HTTP/1.1", [("Host", "127.0.0.1"), ("Host", "127.0.0.1")]),
            ("HTTP/1.1", [("Host", "a.example"), ("Host", "b.example")]),
            ("HTTP/1.1", [("Host", "a.example, b.example")]),
            ("HTTP/1.1", [("Host", "example.org/dashboard")]),
            ("HTTP/1.1", [("Host", "user@example.org")]),
            ("HTTP/1.1", [("Host", "a b")]),
            ("HTTP/1.1", [("Host", "example.org:80:80")]),
            ("HTTP/1.1", [("Host", "[::1")]),
            ("HTTP/1.0", [("Host", "127.0.0.1"), ("Host", "y")]),
            ("HTTP/1.0", [("Host", "a/b")]),
        ]
        for path in ("/dashboard", "/api/skill", "/nowhere", "//api/logs"):
            for version, fields in refused:
                with self.subTest(path=path, version=version, fields=fields):
                    fields = fields + [("Authorization", "Bearer " + TOKEN)]
                    resp = self.assertRefused(raw("GET", path, fields, version=version), 400)
                    self.assertEqual(resp.body, b"400 Bad Request")

        served = [
            ("HTTP/1.1", [("Host", "127.0.0.1:8081")]),
            ("HTTP/1.1", [("Host", "[::1]:8081")]),
            ("HTTP/1.1", [("host", "localhost")]),
        ]
        for version, fields in served:
            with self.subTest(version=version, fields=fields):
                self.assertServed(raw("GET", "/dashboard", fields, version=version), 200)
        # HTTP/1.0 needs no Host; its connection closes after the reply.
        resp, closed, _ = self.exchange(raw("GET", "/dashboard", [], version="HTTP/1.0"))
        self.assertEqual(resp.status, 200)
        self.assertTrue(closed)


# An entry whose text must never be in a reply to a request for another host.
SECRET = "secret-subject"
DIARY = json.dumps([{"date": "2026-12-01", "subject": SECRET, "theme": "t", "duration": 5,
                     "challenge_level": 1}])


class HostNameTest(unittest.TestCase):
    """The service serves only a Host that names it: an address or localhost
    with any port, or a name the operator lists in Allowed_Hosts. A page that
    points a name of its own at 127.0.0.1 (DNS rebinding) sends that name."""

    def setUp(self):
        self.svc = Service(data=DIARY, env={"Allowed_Hosts": " Diary.Example,studylog.home.arpa ,"})
        self.addCleanup(self.svc.close)
        self.svc.wait_listening()

    def exchange(self, request):
        with self.svc.connect(timeout=5) as c:
            c.send(request)
            resp = c.read_response()
            return resp, c.closed_by_peer(timeout=3), c.buf

    def test_another_host_gets_421_and_nothing_of_the_diary(self):
        auth = ("Authorization", "Bearer " + TOKEN)
        entry = json.dumps({"date": "d", "subject": "never-added", "duration": 5,
                            "challenge_level": 1})
        requests = [  # (method, target, fields, body)
            ("GET", "/dashboard", [], ""),
            ("HEAD", "/dashboard", [], ""),
            ("GET", "/api/logs", [auth], ""),
            ("GET", "/api/logs?subject=" + SECRET, [auth], ""),
            ("POST", "/api/logs", [auth, ("Content-Length", str(len(entry)))], entry),
            ("GET", "/api/skill", [auth], ""),
            ("GET", "/nowhere", [], ""),           # a 404
            ("GET", "//api/logs", [auth], ""),     # a redirect
            ("OPTIONS", "*", [], ""),
        ]
        hosts = ["rebind.attacker.example", "rebind.attacker.example:8081", "REBIND.attacker.example",
                 "localhost.attacker.example", "127.0.0.1.attacker.example", "localhost.", "",
                 "diary.example.attacker.example", "home.arpa"]
        for method, target, fields, body in requests:
            for host in hosts:
                for version in ("HTTP/1.1", "HTTP/1.0"):
                    with self.subTest(method=method, target=target, host=host, version=version):
                        request = raw(method, target, [("Host", host)] + fields, body.encode(), version)
                        resp, closed, after = self.exchange(request)
                        self.assertEqual((resp.status, resp.reason), (421, "Misdirected Request"))
                        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
                        self.assertEqual(resp.header("Connection"), "close")
                        self.assertTrue(closed)
                        # Like every refusal, sent before the method is looked at: HEAD gets the text too.
                        self.assertEqual(resp.body + after, b"421 Misdirected Request")
                        self.assertNotIn(SECRET.encode(), resp.raw_head)
        self.assertEqual(json.loads(self.svc.read_data()), json.loads(DIARY))

    def test_addresses_localhost_and_listed_names_are_served_with_any_port(self):
        hosts = ["127.0.0.1", "127.0.0.1:8081", "127.0.0.1:1", "10.1.2.3:443", "[::1]", "[::1]:9",
                 "[::ffff:127.0.0.1]:8081", "localhost", "LOCALHOST:3000", "diary.example",
                 "Diary.Example:8443", "studylog.home.arpa:443"]
        for host in hosts:
            with self.subTest(host=host):
                resp = self.svc.request("GET", "/dashboard", headers={"Host": host})
                self.assertEqual(resp.status, 200)
                self.assertIn(SECRET.encode(), resp.body)
                api = self.svc.request("GET", "/api/logs", headers={"Host": host}, token=TOKEN)
                self.assertEqual(json.loads(api.body)[0]["subject"], SECRET)

    def test_http10_without_host_is_served(self):
        resp, closed, _ = self.exchange(raw("GET", "/dashboard", [], version="HTTP/1.0"))
        self.assertEqual(resp.status, 200)
        self.assertIn(SECRET.encode(), resp.body)

    def test_the_authority_of_an_absolute_target_counts_over_host(self):
        port = self.svc.port
        cases = [  # (target, Host, status)
            (f"http://127.0.0.1:{port}/dashboard", "rebind.attacker.example", 200),
            ("http://diary.example/dashboard", "rebind.attacker.example", 200),
            ("http://localhost/dashboard?x=1", "", 200),
            ("http://rebind.attacker.example/dashboard", "127.0.0.1", 421),
            (f"http://rebind.attacker.example:{port}/api/skill", "localhost", 421),
            ("http:///dashboard", "127.0.0.1", 421),
        ]
        for target, host, status in cases:
            with self.subTest(target=target, host=host):
                resp, _, after = self.exchange(raw("GET", target, [("Host", host)]))
                self.assertEqual(resp.status, status)
                self.assertEqual(SECRET.encode() in resp.body + after, status == 200)
        # HTTP/1.0 with the absolute form and no Host field.
        resp, _, after = self.exchange(raw("GET", "http://rebind.attacker.example/dashboard", [],
                                           version="HTTP/1.0"))
        self.assertEqual(resp.status, 421)


class AllowedHostsSettingTest(unittest.TestCase):
    def test_a_member_that_is_no_name_is_left_out_and_said_so(self):
        svc = Service(data=DIARY, env={"Allowed_Hosts": "diary.example:8443,*.example,ok.example"})
        self.addCleanup(svc.close)
        svc.wait_listening()
        for host, status in (("diary.example", 421), ("x.example", 421), ("ok.example", 200)):
            with self.subTest(host=host):
                self.assertEqual(svc.request("GET", "/dashboard", headers={"Host": host}).status, status)
        err = svc.stderr()
        for member in ("diary.example:8443", "*.example"):
            self.assertIn(f'Allowed_Hosts: "{member}" is not a host name; it is left out', err)
        self.assertNotIn("ok.example", err)

    def test_without_the_setting_only_addresses_and_localhost_are_served(self):
        svc = Service(data=DIARY)
        self.addCleanup(svc.close)
        svc.wait_listening()
        for host, status in (("diary.example", 421), ("localhost:8081", 200), ("127.0.0.1", 200)):
            with self.subTest(host=host):
                self.assertEqual(svc.request("GET", "/dashboard", headers={"Host": host}).status, status)
        self.assertNotIn("Allowed_Hosts", svc.stderr())


class TargetAndExpectTest(RulesCase):
    def test_asterisk_target(self):
        resp = self.assertServed(raw("OPTIONS", "*", [("Host", "127.0.0.1")]), 200)
        self.assertEqual(resp.header("Content-Length"), "0")
        self.assertEqual(resp.body, b"")
        for method in ("GET", "HEAD", "POST", "options"):
            with self.subTest(method=method):
                self.assertRefused(raw(method, "*", [("Host", "127.0.0.1"), ("Content-Length", "0")]), 400)

    def test_expectations_other_than_continue_fail_without_running_the_handler(self):
        body = json.dumps({"date": "d", "subject": "s", "duration": 5, "challenge_level": 1}).encode()
        base = [("Host", "127.0.0.1"), ("Authorization", "Bearer " + TOKEN), ("Content-Length", str(len(body)))]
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
                fields = [("Host", "127.0.0.1"), ("Transfer-Encoding", "chunked")]
                self.assertRefused(raw("POST", "/dashboard", fields, body), 400)

    def test_well_formed_trailers_are_read(self):
        for trailer in (b"", b"X: y\r\n", b"X: y\r\nZ: w\r\n"):
            with self.subTest(trailer=trailer):
                body = b"5\r\nhello\r\n0\r\n" + trailer + b"\r\n"
                self.assertServed(raw("POST", "/dashboard",
                                      [("Host", "127.0.0.1"), ("Transfer-Encoding", "chunked")], body), 405)


if __name__ == "__main__":
    unittest.main()
