"""The JSON routes over real HTTP: every reply's status, body bytes and
headers, the guard in front of them, and what ends up in the data file."""

import json
import os
import threading
import unittest

from harness import TOKEN, Service, auth

JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
UNAUTHORIZED = b'{"error":"unauthorized"}'

FIXTURE = (
    '[{"date":"2024-01-01","subject":"math","theme":"limits","duration":30,"challenge_level":2},'
    '{"date":"2024-01-02","subject":"art","theme":"<b>&","duration":45,"challenge":"hard","challenge_level":4},'
    '{"date":"2024-01-03","subject":"math","theme":"series","duration":15,"challenge_level":1},'
    '{"date":"2024-01-04","subject":"linear algebra","theme":"","duration":5,"challenge_level":5}]'
)


def entry(**fields):
    base = {"date": "2024-02-01", "subject": "math", "theme": "t", "duration": 10, "challenge_level": 3}
    base.update(fields)
    return json.dumps(base)


class ServiceCase(unittest.TestCase):
    data = FIXTURE

    def setUp(self):
        self.svc = Service(data=self.data).wait_listening()
        self.addCleanup(self.svc.close)

    def get(self, target, **kw):
        return self.svc.request("GET", target, token=kw.pop("token", TOKEN), **kw)

    def post(self, body, token=TOKEN, **kw):
        return self.svc.request("POST", "/api/logs", body=body, token=token, **kw)

    def assertReply(self, resp, status, body, content_type=JSON):
        self.assertEqual(resp.status, status, resp)
        self.assertEqual(resp.body, body)
        self.assertEqual(resp.header("Content-Type"), content_type)
        self.assertEqual(resp.header("Content-Length"), str(len(body)))


class GuardTest(ServiceCase):
    def test_refusals_look_the_same_everywhere(self):
        presented = [None, "", "Bearer", "bearer " + TOKEN, "Bearer  " + TOKEN, "Bearer " + TOKEN + " x",
                     "Bearer " + TOKEN[:-1], "Bearer " + TOKEN + "x", "Basic " + TOKEN]
        for path in ("/api/logs", "/api/skill"):
            for method in ("GET", "POST", "PUT", "DELETE"):
                for value in presented:
                    headers = {} if value is None else {"Authorization": value}
                    with self.subTest(path=path, method=method, value=value):
                        resp = self.svc.request(method, path, headers=headers, body=entry() if method == "POST" else b"")
                        self.assertReply(resp, 401, UNAUTHORIZED, TEXT)
                        self.assertNotIn("www-authenticate", resp.header_names())

    def test_token_followed_by_white_space_is_accepted(self):
        resp = self.svc.request("GET", "/api/skill", headers={"Authorization": "Bearer " + TOKEN + " \t"})
        self.assertEqual(resp.status, 200)

    def test_head_refused_without_body(self):
        with self.svc.connect() as c:
            resp = c.request("HEAD", "/api/logs")
            self.assertEqual((resp.status, resp.header("Content-Type"), resp.header("Content-Length")),
                             (401, TEXT, "24"))
            # The connection stays usable: no stray body bytes were sent.
            resp = c.request("GET", "/api/skill", token=TOKEN)
            self.assertEqual(resp.status, 200)


class NoTokenTest(unittest.TestCase):
    def test_unset_or_empty_token_refuses_everything(self):
        for token in (None, ""):
            with Service(token=token) as svc:
                for value in ("Bearer ", "Bearer", None):
                    headers = {} if value is None else {"Authorization": value}
                    resp = svc.request("GET", "/api/logs", headers=headers)
                    self.assertEqual((resp.status, resp.body), (401, UNAUTHORIZED))
                self.assertEqual(svc.request("GET", "/dashboard").status, 200)

    def test_token_ending_in_white_space_can_never_match(self):
        with Service(token=TOKEN + " ") as svc:
            resp = svc.request("GET", "/api/logs", headers={"Authorization": "Bearer " + TOKEN + " "})
            self.assertEqual(resp.status, 401)


class ListingTest(ServiceCase):
    def dates(self, target):
        resp = self.get(target)
        self.assertEqual(resp.status, 200, resp)
        self.assertTrue(resp.body.endswith(b"\n"))
        return [e["date"][-2:] for e in json.loads(resp.body)]

    def test_lists_everything_in_file_order_compact(self):
        resp = self.get("/api/logs")
        self.assertEqual(resp.body, (
            '[{"date":"2024-01-01","subject":"math","theme":"limits","duration":30,"challenge_level":2},'
            '{"date":"2024-01-02","subject":"art","theme":"\\u003cb\\u003e\\u0026","duration":45,"challenge":"hard",'
            '"challenge_level":4},{"date":"2024-01-03","subject":"math","theme":"series","duration":15,'
            '"challenge_level":1},{"date":"2024-01-04","subject":"linear algebra","theme":"","duration":5,'
            '"challenge_level":5}]\n').encode())
        self.assertEqual(resp.header("Content-Type"), JSON)

    def test_subject_queries(self):
        cases = {
            "/api/logs?subject=math": ["01", "03"],
            "/api/logs?subject=": ["01", "02", "03", "04"],
            "/api/logs?Subject=math": ["01", "02", "03", "04"],
            "/api/logs?subject=%zz&subject=art": ["02"],
            "/api/logs?subject=math;x": ["01", "02", "03", "04"],
            "/api/logs?subject=linear+algebra": ["04"],
            "/api/logs?subject=linear%20algebra": ["04"],
            "/api/logs?subject=MATH": [],
            "/api/logs?subject=nothing": [],
            "/api/logs?x=1&subject=art&subject=math": ["02"],
        }
        for target, want in cases.items():
            with self.subTest(target=target):
                self.assertEqual(self.dates(target), want)

    def test_other_methods(self):
        for method in ("PUT", "DELETE", "OPTIONS", "get", "PATCH"):
            with self.subTest(method=method):
                self.assertReply(self.svc.request(method, "/api/logs", token=TOKEN), 405,
                                 b'{"error":"Don\'t have the method"}')
        with self.svc.connect() as c:
            resp = c.request("HEAD", "/api/logs", token=TOKEN)
            self.assertEqual((resp.status, resp.header("Content-Type")), (405, JSON))
            self.assertEqual(c.request("GET", "/api/logs", token=TOKEN).status, 200)


class EmptyFilesTest(unittest.TestCase):
    def test_null_and_empty_lists(self):
        for data, listing, logs in (("null", b"null\n", "null"), ("[]", b"[]\n", "[]")):
            with Service(data=data) as svc:
                self.assertEqual(svc.request("GET", "/api/logs", token=TOKEN).body, listing)
                self.assertEqual(svc.request("GET", "/api/logs?subject=x", token=TOKEN).body,
                                 b"null\n" if data == "null" else b"[]\n")
                skill = svc.request("GET", "/api/skill", token=TOKEN)
                self.assertEqual(skill.body, (
                    '{"count":0,"total_duration_min":0,"subjects":[],"logs":%s}\n' % logs).encode())

    def test_unreadable_data_file(self):
        for data in (None, "", "\ufeff[]", "{}", "[1]", "garbage"):
            with self.subTest(data=data), Service(data=data) as svc:
                resp = svc.request("GET", "/api/logs", token=TOKEN)
                self.assertEqual((resp.status, resp.body, resp.header("Content-Type")),
                                 (500, b"Failed read the logs", JSON))
                resp = svc.request("GET", "/api/skill", token=TOKEN)
                self.assertEqual((resp.status, resp.body, resp.header("Content-Type")),
                                 (500, b'{"error":"Don\'t read the logs"}', JSON))
                resp = svc.request("POST", "/api/logs", token=TOKEN, body=entry())
                self.assertEqual((resp.status, resp.body), (500, b'{"error":"The newlog can\'t append"}'))
                if data is None:
                    self.assertFalse(__import__("os").path.exists(svc.path("studylog.json")))
                else:
                    self.assertEqual(svc.read_data(), data.encode())


class SkillTest(ServiceCase):
    def test_summary(self):
        resp = self.get("/api/skill")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("Content-Type"), JSON)
        self.assertTrue(resp.body.startswith(
            b'{"count":4,"total_duration_min":95,"subjects":["art","linear algebra","math"],"logs":[{"date":"2024-01-01"'))
        self.assertTrue(resp.body.endswith(b'}]}\n'))
        self.assertEqual(len(json.loads(resp.body)["logs"]), 4)

    def test_methods(self):
        for method in ("POST", "PUT", "get"):
            self.assertReply(self.svc.request(method, "/api/skill", token=TOKEN), 405,
                             b'{"error":"The method isn\'t MethodGet"}')
        resp = self.svc.request("HEAD", "/api/skill", token=TOKEN)
        self.assertEqual((resp.status, resp.header("Content-Type")), (405, JSON))


class PostTest(ServiceCase):
    data = "[]"

    def stored(self):
        return json.loads(self.svc.read_data())

    def test_added_entry_is_stored_exactly(self):
        body = '{"Date":" 2024-03-01 ","subject":"math","theme":"  x ","duration":9,"challenge":"","challenge_level":5,"extra":[1,{"a":null}]}'
        self.assertReply(self.post(body + " \r\n\t "), 201, b'{"Status":"OK"}')
        self.assertEqual(self.stored(), [{"date": " 2024-03-01 ", "subject": "math", "theme": "  x ",
                                          "duration": 9, "challenge_level": 5}])
        self.assertTrue(self.svc.read_data().startswith(b'[\n {\n  "date": " 2024-03-01 ",\n'))

    def test_rejections(self):
        cant = b'{"error":"The newlog can\'t decoder"}'
        extra = b'{"error":"Have some json not allowed"}'
        cases = [
            ("", cant), ("[]", cant), ('"x"', cant), ("1", cant), ("{", cant), ("\ufeff" + entry(), cant),
            (entry(duration="30"), cant), ('{"duration":1.5}', cant), ('{"duration":1e1}', cant),
            ('{"duration":99999999999999999999}', cant), ('{"date":1}', cant),
            (entry() + entry(), extra), (entry() + " x", extra), (entry() + "\ufeff", extra), ("null null", extra),
            ("null", b"The Date is nil"), ("{}", b"The Date is nil"),
            (entry(subject=""), b"The Subject is nil"), (entry(duration=0), b"The Duration isn't right"),
            (entry(duration=-5), b"The Duration isn't right"),
            (entry(challenge_level=0), b"The ChallengeLavel isn't right"),
            (entry(challenge_level=6), b"The ChallengeLavel isn't right"),
            (entry(date=None, subject=None), b"The Date is nil"),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertReply(self.post(body), 400, want)
        self.assertEqual(self.svc.read_data(), b"[]", "a rejected entry must leave the file alone")

    def test_accepted_edge_values(self):
        for body in (entry(date=" "), entry(challenge_level=1), entry(challenge_level=5), entry(duration=1),
                     '{"date":"d","subject":"s","duration":1,"challenge_level":1,"date":null}',
                     '{"date":"d","\u017fubject":"s","duration":1,"challenge_level":1}'):
            with self.subTest(body=body):
                self.assertEqual(self.post(body).status, 201)
        self.assertEqual(len(self.stored()), 6)

    def test_concurrent_appends_all_land_once(self):
        errors = []

        def client(n):
            try:
                with self.svc.connect() as c:
                    for i in range(10):
                        resp = c.request("POST", "/api/logs", token=TOKEN, body=entry(theme=f"{n}-{i}"))
                        if resp.status != 201:
                            errors.append(resp)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        themes = [e["theme"] for e in self.stored()]
        self.assertEqual(sorted(themes), sorted(f"{n}-{i}" for n in range(16) for i in range(10)))
        for n in range(16):
            mine = [t for t in themes if t.startswith(f"{n}-")]
            self.assertEqual(mine, [f"{n}-{i}" for i in range(10)], "one client's entries keep their order")


class IdempotencyKeyTest(ServiceCase):
    data = "[]"
    ADDED = b'{"Status":"OK"}'
    OTHER_ENTRY = b'{"error":"The Idempotency-Key was used for another entry"}'
    KEPT = 10000  # keys kept at most

    def stored(self):
        return json.loads(self.svc.read_data())

    def post_keyed(self, key, body, connection=None, **kw):
        headers = {"Idempotency-Key": key}
        if connection is not None:
            return connection.request("POST", "/api/logs", headers=headers, body=body, token=TOKEN)
        return self.post(body, headers=headers, **kw)

    def head_without_date(self, resp):
        return [(k, v) for k, v in resp.headers if k.lower() != "date"]

    def test_repeat_gets_the_same_reply_and_adds_nothing(self):
        first = self.post_keyed('"8e3c1b52-1f0a-4c5e-9d1e-2b6f7a9c0d11"', entry())
        self.assertReply(first, 201, self.ADDED)
        # The same key bare, and the same entry written otherwise: spaces,
        # member order, a name in capitals, a member that matches no field.
        again = [
            ('"8e3c1b52-1f0a-4c5e-9d1e-2b6f7a9c0d11"', entry()),
            ("8e3c1b52-1f0a-4c5e-9d1e-2b6f7a9c0d11", entry()),
            ('"8e3c1b52-1f0a-4c5e-9d1e-2b6f7a9c0d11"',
             ' {"challenge_level":3, "Duration":10, "theme":"t", "subject":"math", "date":"2024-02-01", "x":1}\n'),
        ]
        for key, body in again:
            with self.subTest(key=key, body=body):
                resp = self.post_keyed(key, body)
                self.assertEqual((resp.status, resp.body), (first.status, first.body))
                self.assertEqual(self.head_without_date(resp), self.head_without_date(first))
        self.assertEqual(len(self.stored()), 1)
        self.assertEqual(self.post_keyed('"another key"', entry()).status, 201)
        self.assertEqual(len(self.stored()), 2, "another key adds the same entry again")

    def test_another_entry_under_the_key_is_refused(self):
        self.assertEqual(self.post_keyed("k1", entry()).status, 201)
        before = self.svc.read_data()
        for body in (entry(duration=11), entry(theme="t "), entry(challenge="hard")):
            with self.subTest(body=body):
                self.assertReply(self.post_keyed("k1", body), 422, self.OTHER_ENTRY)
        self.assertEqual(self.svc.read_data(), before)

    def test_malformed_or_over_long_keys_are_refused(self):
        malformed = b'{"error":"The Idempotency-Key isn\'t right"}'
        too_long = b'{"error":"The Idempotency-Key is too long"}'
        cases = [
            ('"unterminated', malformed), ('""', malformed), ('"a";p=1', malformed), ('"a", "b"', malformed),
            ('"a\\b"', malformed), ("two words", malformed), ("a,b", malformed), ("\u00e9", malformed),
            ('"' + "k" * 256 + '"', too_long), ("k" * 256, too_long),
        ]
        for key, want in cases:
            with self.subTest(key=key):
                self.assertReply(self.post_keyed(key, entry()), 400, want)
        self.assertEqual(self.svc.read_data(), b"[]")
        self.assertEqual(self.post_keyed("k" * 255, entry()).status, 201, "255 bytes is the longest key")

    def test_only_added_entries_are_remembered(self):
        # A refused token never reaches the keys, nor does an entry refused
        # by its rules: the key then adds another entry.
        self.assertEqual(self.post_keyed("k", entry(), token="wrong").status, 401)
        self.assertReply(self.post_keyed("k", entry(duration=0)), 400, b"The Duration isn't right")
        self.assertReply(self.post_keyed("k", entry(theme="first try")), 201, self.ADDED)
        self.assertEqual([e["theme"] for e in self.stored()], ["first try"])

    def test_failed_append_is_not_replayed(self):
        data = self.svc.path("studylog.json")
        os.remove(data)
        os.mkdir(data)  # unreadable as a file
        failed = b'{"error":"The newlog can\'t append"}'
        for _ in range(2):
            self.assertReply(self.post_keyed("k", entry()), 500, failed)
        os.rmdir(data)
        self.svc.write_data("[]")
        self.assertReply(self.post_keyed("k", entry()), 201, self.ADDED)
        self.assertReply(self.post_keyed("k", entry()), 201, self.ADDED)
        self.assertEqual(len(self.stored()), 1)

    def test_concurrent_repeats_add_one_entry(self):
        # Each connection sends all but the last byte, then all send that
        # byte together, so the repeats reach the service at one moment.
        clients = 8
        body = entry(theme="once").encode()
        head = (f"POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
                f'Idempotency-Key: "same"\r\nContent-Length: {len(body)}\r\n\r\n').encode()
        connections = [self.svc.connect() for _ in range(clients)]
        for c in connections:
            self.addCleanup(c.close)
            c.send(head + body[:-1])
        barrier = threading.Barrier(clients)
        replies = [None] * clients

        def finish(i):
            barrier.wait()
            connections[i].send(body[-1:])
            replies[i] = connections[i].read_response()

        threads = [threading.Thread(target=finish, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([(r.status, r.body) for r in replies], [(201, self.ADDED)] * clients)
        self.assertEqual([e["theme"] for e in self.stored()], ["once"])

    def test_without_the_header_every_post_adds(self):
        replies = [self.post(entry()), self.post(entry(), headers={"Idempotency-Key": ""}), self.post(entry())]
        for resp in replies:
            self.assertReply(resp, 201, self.ADDED)
            self.assertEqual(self.head_without_date(resp), self.head_without_date(replies[0]))
        self.assertEqual(len(self.stored()), 3)

    def test_keeps_the_newest_keys_and_drops_the_oldest(self):
        # One key first, then as many as are kept: that one is the oldest,
        # and the only one gone.
        self.assertEqual(self.post_keyed("oldest", entry(theme="oldest")).status, 201)
        clients = 32  # appends that wait together share one rewrite of the growing file
        errors = []

        def client(n):
            try:
                with self.svc.connect() as c:
                    for i in range(n, self.KEPT, clients):
                        resp = self.post_keyed(f"key-{i}", entry(theme=f"t{i}"), connection=c)
                        if (resp.status, resp.body) != (201, self.ADDED):
                            errors.append((i, resp))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        for expected_entries in (1 + self.KEPT, 1 + self.KEPT):  # added, then every one replayed
            threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertEqual(len(self.stored()), expected_entries)
        self.assertEqual(self.post_keyed("oldest", entry(theme="oldest")).status, 201)
        self.assertEqual(len(self.stored()), 2 + self.KEPT, "the oldest key was dropped: the entry is added again")


class BodyCapTest(ServiceCase):
    data = "[]"
    CAP = 5 * 1024 * 1024

    def test_body_of_exactly_the_cap_is_read_whole(self):
        body = entry().encode()
        body += b" " * (self.CAP - len(body))
        with self.svc.connect() as c:
            resp = c.request("POST", "/api/logs", token=TOKEN, body=body)
            self.assertEqual((resp.status, resp.body), (201, b'{"Status":"OK"}'))
            self.assertNotEqual((resp.header("Connection") or "").lower(), "close")
            self.assertEqual(c.request("GET", "/api/skill", token=TOKEN).status, 200)

    def test_past_the_cap(self):
        valid = entry().encode()
        cases = [
            (valid + b" " * (self.CAP - len(valid) + 1), b'{"error":"Have some json not allowed"}'),
            (b'{"theme":"' + b"x" * self.CAP + b'"}', b'{"error":"The newlog can\'t decoder"}'),
        ]
        for body, want in cases:
            with self.subTest(want=want), self.svc.connect() as c:
                resp = c.request("POST", "/api/logs", token=TOKEN, body=body)
                self.assertEqual((resp.status, resp.body), (400, want))
                self.assertEqual(resp.header("Connection"), "close")
                self.assertTrue(c.closed_by_peer())
        self.assertEqual(self.svc.read_data(), b"[]")


if __name__ == "__main__":
    unittest.main()
