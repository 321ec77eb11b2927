"""studylog-correct, the correction server beside the service: a request
names its entry by position and the hash of the diary as it was read; the
diary is rewritten as the service rewrites it, under the same lock, after
what is taken away went to the corrections log; the service shows the
change on its next request. Both programs run in one folder."""

import fcntl
import hashlib
import json
import os
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest
from collections import Counter

from harness import BIN, PATIENCE, TOKEN, Service, auth, wait_for_lock_waiter
from test_edit import EDIT, SCRIPTED_EDITOR, Terminal, wait_for_file

CORRECT = os.path.join(os.path.dirname(os.path.abspath(BIN)), "studylog-correct")
JSON = "application/json"
UNAUTHORIZED = b'{"error":"unauthorized"}'

OLD = {"date": "2020-01-01", "subject": "old", "theme": "", "duration": 10, "challenge_level": 0}  # breaks a rule
WRONG = {"date": "2026-12-14", "subject": "math <&>", "theme": "eigen\u2028values", "duration": 450,
         "challenge": "proofs \"é\"", "challenge_level": 4}
PIANO = {"date": "2026-12-15", "subject": "piano", "theme": "scales", "duration": 30, "challenge_level": 2}


def escaped(text):
    """JSON text as the service escapes it: what JSON.stringify (or Python's
    json with ensure_ascii off) gives, with five replacements."""
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                         ("\u2029", "\\u2029")):
        text = text.replace(char, escape)
    return text


def diary(*entries):
    """The data file's form of `entries`, as the service writes it."""
    return (escaped(json.dumps(list(entries), indent=1, ensure_ascii=False)) + "\n").encode()


def compact(entry):
    """An entry's bytes as GET /api/logs writes them."""
    return escaped(json.dumps(entry, ensure_ascii=False, separators=(",", ":")))


def seen_hash(entries):
    return hashlib.sha256("".join(compact(e) + "\n" for e in entries).encode()).hexdigest()


def correction(op, position, seen, entry=None):
    """The body naming the entry at `position` of the list `seen` read."""
    body = {"op": op, "position": position, "seen_count": len(seen), "seen_hash": seen_hash(seen)}
    if entry is not None:
        body["entry"] = entry
    return json.dumps(body)


class Pair:
    """The service and the correction server in one folder."""

    def __init__(self, data, token=TOKEN, args=(), env=None):
        self.svc = Service(data=data)
        self.cor = None
        try:
            self.svc.wait_listening()
            self.cor = Service(shared_dir=self.svc.dir, binary=CORRECT, token=token, env=env, extra_args=args)
            self.cor.wait_listening()
        except BaseException:
            self.close()
            raise

    def close(self):
        try:
            if self.cor is not None:
                self.cor.close()
        finally:
            self.svc.close()

    def correct(self, body, token=TOKEN, headers=None):
        return self.cor.request("POST", "/corrections", body=body, token=token, headers=headers)

    def logs(self):
        reply = self.svc.request("GET", "/api/logs", token=TOKEN)
        assert reply.status == 200, reply
        return reply.body

    def corrections_log(self):
        path = self.svc.path("studylog.corrections.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


class CorrectTest(unittest.TestCase):
    def start(self, entries=(OLD, WRONG, PIANO), **kw):
        self.entries = list(entries)
        pair = Pair(diary(*entries), **kw)
        self.addCleanup(pair.close)
        self.pair = pair
        return pair

    def assertUnchanged(self):
        self.assertEqual(self.pair.svc.read_data(), diary(*self.entries))
        self.assertEqual(self.pair.corrections_log(), [])

    # ---- applied, and seen by the service ----

    def test_each_correction_is_applied_and_shown_by_the_service_at_once(self):
        p = self.start()
        self.assertEqual(json.loads(p.logs()), self.entries)  # the service has read the file
        right = dict(WRONG, duration=45)
        reply = p.correct(correction("replace", 1, self.entries, right))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("Content-Type"), JSON)
        now = [OLD, right, PIANO]
        self.assertEqual(reply.body, p.logs())  # the diary after it, as GET /api/logs writes it
        self.assertEqual(p.svc.read_data(), diary(*now))

        # A removal beside an old entry that breaks a rule (level 0).
        reply = p.correct(correction("remove", 1, now))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(p.logs(), reply.body)
        self.assertEqual(json.loads(p.logs()), [OLD, PIANO])
        # Undo: the entry taken goes back at its place.
        reply = p.correct(correction("insert", 1, [OLD, PIANO], right))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(json.loads(p.logs()), now)
        self.assertEqual(p.svc.read_data(), diary(*now))
        # The old entry itself may go, and an entry can go in at the end.
        p.correct(correction("remove", 0, now))
        reply = p.correct(correction("insert", 2, [right, PIANO], PIANO))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(json.loads(p.logs()), [right, PIANO, PIANO])

        # Every entry replaced or removed is in the log, with what was done.
        log = p.corrections_log()
        self.assertEqual([(r["op"], r["position"], r.get("removed"), r.get("added")) for r in log], [
            ("replace", 1, WRONG, right), ("remove", 1, right, None), ("insert", 1, None, right),
            ("remove", 0, OLD, None), ("insert", 2, None, PIANO)])
        self.assertTrue(all(r["time"].endswith("Z") and r["time"][:4].isdigit() for r in log))
        mode = stat.S_IMODE(os.stat(p.svc.path("studylog.corrections.jsonl")).st_mode)
        self.assertEqual(mode, 0o600)

    def test_the_diary_keeps_its_mode(self):
        p = self.start()
        os.chmod(p.svc.path("studylog.json"), 0o640)
        reply = p.correct(correction("remove", 2, self.entries))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(stat.S_IMODE(os.stat(p.svc.path("studylog.json")).st_mode), 0o640)
        self.assertFalse(os.path.exists(p.svc.path("studylog.json.tmp")))

    def test_entries_added_since_do_not_conflict(self):
        p = self.start()
        seen = list(self.entries)
        added = dict(PIANO, subject="added")
        self.assertEqual(p.svc.request("POST", "/api/logs", body=json.dumps(added), token=TOKEN).status, 201)
        reply = p.correct(correction("remove", 0, seen))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(json.loads(p.logs()), [WRONG, PIANO, added])

    # ---- stale: 409 with the diary as it is, nothing written ----

    def test_a_stale_request_gets_the_diary_as_it_is_now(self):
        twin = dict(PIANO, subject="twin")
        p = self.start([OLD, twin, twin, PIANO])
        seen = list(self.entries)
        # Another tab removes the first twin: the second moves into its place.
        self.assertEqual(p.correct(correction("remove", 1, seen)).status, 200)
        now = [OLD, twin, PIANO]
        before = p.svc.read_data()
        for what, body in (
            ("the first twin, removed: the second is at its place", correction("replace", 1, seen, PIANO)),
            ("the second twin, moved", correction("remove", 2, seen)),
            ("an entry after the one removed", correction("remove", 3, seen)),
            ("an insertion after it", correction("insert", 4, seen, PIANO)),
        ):
            reply = p.correct(body)
            self.assertEqual(reply.status, 409, what)
            self.assertEqual(reply.header("Content-Type"), JSON, what)
            self.assertEqual(reply.body, p.logs(), what)
            self.assertEqual(json.loads(reply.body), now, what)
            self.assertEqual(p.svc.read_data(), before, what)
        self.assertEqual(len(p.corrections_log()), 1)

    # ---- refused: the file untouched ----

    def test_an_invalid_replacement_gets_the_rules_message(self):
        p = self.start()
        for entry, message in ((dict(WRONG, duration=0), "The Duration isn't right"),
                               (dict(WRONG, date=""), "The Date is nil"),
                               (dict(WRONG, challenge_level=6), "The ChallengeLavel isn't right")):
            for op, position in (("replace", 1), ("insert", 0)):
                reply = p.correct(correction(op, position, self.entries, entry))
                self.assertEqual((reply.status, reply.body), (400, json.dumps({"error": message}, separators=(",", ":")).encode()), op)
        self.assertUnchanged()

    def test_bad_requests_get_their_errors(self):
        p = self.start()
        good = correction("remove", 0, self.entries)
        cases = [
            ("no token", good, None, 401, UNAUTHORIZED),
            ("a wrong token", good, TOKEN + "x", 401, UNAUTHORIZED),
            ("bad JSON", good[:-1], TOKEN, 400, b'{"error":"The correction can\'t be decoded"}'),
            ("JSON after it", good + " {}", TOKEN, 400, b'{"error":"The correction can\'t be decoded"}'),
            ("an unknown op", good.replace('"remove"', '"delete"'), TOKEN, 400, b'{"error":"The op isn\'t right"}'),
            ("a negative position", good.replace('"position": 0', '"position": -1'), TOKEN, 400,
             b'{"error":"The position isn\'t right"}'),
            ("a position with a fraction", good.replace('"position": 0', '"position": 0.5'), TOKEN, 400,
             b'{"error":"The position isn\'t right"}'),
            ("no hash", json.dumps({"op": "remove", "position": 0, "seen_count": 3}), TOKEN, 400,
             b'{"error":"The seen_hash isn\'t right"}'),
            ("a position beyond the entries seen", good.replace('"position": 0', '"position": 3'), TOKEN, 400,
             b'{"error":"The position isn\'t right"}'),
            ("a replacement without an entry", good.replace('"remove"', '"replace"'), TOKEN, 400,
             b'{"error":"The entry is missing"}'),
            ("an oversized body", good[:-1] + ', "pad": "' + "x" * (64 << 10) + '"}', TOKEN, 413,
             b'{"error":"The correction is too large"}'),
        ]
        self.assertIn('"position": 0', good)
        for what, body, token, status, expected in cases:
            reply = p.correct(body, token=token)
            self.assertEqual((reply.status, reply.body), (status, expected), what)
        reply = p.cor.request("GET", "/corrections", token=TOKEN)
        self.assertEqual((reply.status, reply.body), (405, b'{"error":"The method isn\'t POST"}'))
        self.assertEqual(reply.header("Allow"), "POST, OPTIONS")
        self.assertEqual(p.cor.request("POST", "/api/logs", token=TOKEN).status, 404)
        # The service's Host check: a name that is no address is not served.
        reply = p.correct(good, headers={"Host": "rebind.example"})
        self.assertEqual(reply.status, 421)
        self.assertUnchanged()

    def test_without_a_token_set_up_everything_is_refused(self):
        p = self.start(token="")
        for token in (None, "", TOKEN):
            reply = p.correct(correction("remove", 0, self.entries), token=token)
            self.assertEqual((reply.status, reply.body), (401, UNAUTHORIZED))
        self.assertIn("Secret_Token_Key is empty", p.cor.stdout())
        self.assertUnchanged()

    def test_a_diary_that_does_not_read(self):
        p = self.start()
        for data in (b"not a diary", b'{"an": "object"}'):
            p.svc.write_data(data)
            reply = p.correct(correction("remove", 0, self.entries))
            self.assertEqual((reply.status, reply.body), (500, b'{"error":"The diary can\'t be read"}'))
            self.assertEqual(p.svc.read_data(), data)
        os.remove(p.svc.path("studylog.json"))
        reply = p.correct(correction("remove", 0, self.entries))
        self.assertEqual((reply.status, reply.body), (500, b'{"error":"The diary can\'t be read"}'))
        self.assertFalse(os.path.exists(p.svc.path("studylog.json")))
        self.assertEqual(p.corrections_log(), [])

    # ---- the page's origins ----

    def test_cors_only_for_the_pages_origins(self):
        p = self.start(args=["-origins", "https://Diary.Home.arpa"])
        preflight = {"Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "authorization,content-type"}
        for origin in ("http://127.0.0.1:8081", "http://localhost:8081", "https://diary.home.arpa"):
            reply = p.cor.request("OPTIONS", "/corrections", headers=dict(preflight, Origin=origin))
            self.assertEqual(reply.status, 204, origin)
            self.assertEqual(reply.header("Access-Control-Allow-Origin"), origin)
            self.assertEqual(reply.header("Access-Control-Allow-Methods"), "POST")
            self.assertEqual(reply.header("Access-Control-Allow-Headers"), "Authorization, Content-Type")
            self.assertEqual(reply.header("Vary"), "Origin")
        for origin in ("http://127.0.0.1:8082", "http://evil.example", "null", "http://localhost:8081/"):
            reply = p.cor.request("OPTIONS", "/corrections", headers=dict(preflight, Origin=origin))
            self.assertEqual((reply.status, reply.body), (403, b'{"error":"The origin isn\'t allowed"}'), origin)
            self.assertIsNone(reply.header("Access-Control-Allow-Origin"))
            reply = p.correct(correction("remove", 0, self.entries), headers={"Origin": origin})
            self.assertEqual(reply.status, 403, origin)
        self.assertUnchanged()
        # Behind a front, the page on the front's own origin, which the front
        # names in Forwarded; another origin stays refused there.
        front = 'proto=https;host="studylog.example.org:8443"'
        for origin, status in (("https://studylog.example.org:8443", 204), ("https://evil.example", 403),
                               ("http://studylog.example.org:8443", 403)):
            reply = p.cor.request("OPTIONS", "/corrections", headers=dict(preflight, Origin=origin, Forwarded=front))
            self.assertEqual(reply.status, status, origin)
            self.assertEqual(reply.header("Access-Control-Allow-Origin"), origin if status == 204 else None)
        self.assertUnchanged()
        # The page's own request: its replies are readable there, a 401 too.
        page = {"Origin": "http://localhost:8081"}
        reply = p.correct(correction("remove", 0, self.entries), token="wrong", headers=page)
        self.assertEqual((reply.status, reply.header("Access-Control-Allow-Origin")), (401, "http://localhost:8081"))
        reply = p.correct(correction("remove", 0, self.entries), headers=page)
        self.assertEqual((reply.status, reply.header("Access-Control-Allow-Origin")), (200, "http://localhost:8081"))

    def test_an_address_in_use_ends_it_with_a_failure(self):
        # Not a server that says it listens and serves nothing: it ends, and
        # says why, so that systemd and scripts/serve see the failure.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            svc = Service(binary=CORRECT, args=["-addr", f"127.0.0.1:{port}"])
            try:
                self.assertEqual(svc.proc.wait(PATIENCE), 1)
                self.assertIn("studylog-correct: ", svc.stderr())
                self.assertNotIn("listening", svc.stdout())
            finally:
                svc.close()

    def test_a_bad_origins_option_stops_the_start(self):
        svc = Service(binary=CORRECT, args=["-origins", "http://localhost:8081/dashboard"])
        try:
            self.assertEqual(svc.proc.wait(10), 2)
            self.assertIn("is not an origin", svc.stderr())
        finally:
            svc.close()


class ServiceToldOfCorrectionsTest(unittest.TestCase):
    def test_the_pages_policy_lets_it_reach_exactly_that_origin(self):
        for value, connect in (("http://127.0.0.1:8082/corrections", "connect-src 'self' http://127.0.0.1:8082;"),
                               ("/corrections", "connect-src 'self';"),
                               ("http://127.0.0.1:8082", "connect-src 'self';")):
            with Service(env={"Corrections_URL": value}) as svc:
                reply = svc.request("GET", "/dashboard")
                self.assertEqual(reply.status, 200, value)
                self.assertIn(connect, reply.header("Content-Security-Policy"), value)
                if connect == "connect-src 'self';" and value != "/corrections":
                    self.assertIn("Corrections_URL: ", svc.stderr())


class DiaryLockTest(unittest.TestCase):
    def test_an_addition_or_a_correction_waits_for_the_lock_and_works_on_what_its_holder_wrote(self):
        # The lock is held here as studylog-edit holds it to save: the diary
        # is replaced by a rename meanwhile.
        pair = Pair(diary(OLD, WRONG, PIANO))
        self.addCleanup(pair.close)
        seen = [OLD, WRONG, PIANO]
        edited = [dict(OLD, theme="edited"), WRONG, PIANO]
        posted = dict(PIANO, subject="posted")
        cases = [  # (the writer, its request, the status, the diary after it)
            ("an addition", lambda: pair.svc.request("POST", "/api/logs", body=json.dumps(posted), token=TOKEN),
             201, edited + [posted]),
            ("a correction named on the diary before",
             lambda: pair.correct(correction("remove", 1, seen)), 409, edited),
        ]
        for what, send, status, after in cases:
            with self.subTest(what):
                replace_file(pair.svc.path("studylog.json"), diary(*seen))
                self.assertEqual(json.loads(pair.logs()), seen)
                replies = []
                sender = threading.Thread(target=lambda: replies.append(send()))
                with open(pair.svc.path("studylog.json.lock"), "a") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    sender.start()
                    self.assertTrue(wait_for_lock_waiter(held, lambda: not sender.is_alive()),
                                    f"{what} did not wait for the lock")
                    replace_file(pair.svc.path("studylog.json"), diary(*edited))
                sender.join(PATIENCE)
                self.assertEqual(replies[0].status, status, replies)
                self.assertEqual(pair.svc.read_data(), diary(*after))
                self.assertEqual(json.loads(pair.logs()), after)


def replace_file(path, data):
    """Replaces the file at `path` by a rename, as every writer of the diary does."""
    with open(path + ".test-tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".test-tmp", path)

# Posts to the service and corrections at once, both on the same file.
THREADS = 4
PER_THREAD = 50


class ConcurrentTest(unittest.TestCase):
    def test_posts_beside_corrections_lose_nothing_and_hit_only_the_entry_named(self):
        # Each correcting thread owns PER_THREAD / 2 pairs of identical twins:
        # it replaces the first of one pair, removes the second of the next.
        def seed(t, i):
            return {"date": "2026-01-01", "subject": f"seed-{t}-{i}", "theme": "twin", "duration": 5,
                    "challenge_level": 1}
        seeds = [seed(t, i) for t in range(THREADS) for i in range(PER_THREAD) for _ in range(2)]
        pair = Pair(diary(*seeds))
        self.addCleanup(pair.close)
        failures = []
        posted = []
        corrected = []  # (op, the seed named) for each 200
        lock = threading.Lock()

        def poster(t):
            with pair.svc.connect() as c:
                for j in range(PER_THREAD):
                    entry = {"date": "2026-02-02", "subject": f"post-{t}-{j}", "theme": "x", "duration": 7,
                             "challenge_level": 2}
                    reply = c.request("POST", "/api/logs", body=json.dumps(entry), token=TOKEN)
                    if reply.status != 201:
                        failures.append(("post", reply.status, reply.body))
                        return
                    with lock:
                        posted.append(entry)

        def corrector(t):
            listing = json.loads(pair.logs())
            with pair.cor.connect() as c:
                for i in range(PER_THREAD):
                    target = seed(t, i)
                    op = "replace" if i % 2 == 0 else "remove"
                    for _ in range(200):
                        places = [k for k, e in enumerate(listing) if e == target]
                        if len(places) != 2:
                            failures.append(("twins", t, i, places))
                            return
                        position = places[0] if op == "replace" else places[1]
                        new = dict(target, theme="fixed") if op == "replace" else None
                        reply = c.request("POST", "/corrections", body=correction(op, position, listing, new),
                                          token=TOKEN)
                        listing = json.loads(reply.body)
                        if reply.status == 200:
                            with lock:
                                corrected.append((op, target))
                            break
                        if reply.status != 409:
                            failures.append(("correct", reply.status, reply.body))
                            return
                    else:
                        failures.append(("never applied", t, i))
                        return

        threads = [threading.Thread(target=poster, args=(t,)) for t in range(THREADS)]
        threads += [threading.Thread(target=corrector, args=(t,)) for t in range(THREADS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(300)
        self.assertFalse(any(th.is_alive() for th in threads))
        self.assertEqual(failures, [])
        self.assertEqual(len(posted), THREADS * PER_THREAD)
        self.assertEqual(len(corrected), THREADS * PER_THREAD)

        final = json.loads(pair.logs())
        self.assertEqual(json.loads(pair.svc.read_data()), final)
        # Every acknowledged entry is there once, in the order of its thread.
        for t in range(THREADS):
            mine = [e["subject"] for e in final if e["subject"].startswith(f"post-{t}-")]
            self.assertEqual(mine, [f"post-{t}-{j}" for j in range(PER_THREAD)])
        # Each pair: the first twin replaced (before the untouched second), or
        # the second removed; nothing else of it changed.
        for t in range(THREADS):
            for i in range(PER_THREAD):
                target = seed(t, i)
                left = [e for e in final if e["subject"] == target["subject"]]
                expected = [dict(target, theme="fixed"), target] if i % 2 == 0 else [target]
                self.assertEqual(left, expected, target["subject"])
        self.assertEqual(len(final), len(seeds) + len(posted) - THREADS * PER_THREAD // 2)
        # One line in the corrections log for each correction answered.
        log = pair.corrections_log()
        self.assertEqual(sorted((r["op"], r["removed"]["subject"]) for r in log),
                         sorted((op, target["subject"]) for op, target in corrected))


def study(subject, theme="", duration=5, level=1):
    return {"date": "2026-03-03", "subject": subject, "theme": theme, "duration": duration, "challenge_level": level}


# studylog-edit's change: one entry's minutes, and an entry of its own after it.
EDIT_ME = study("edit-me", "by hand", 17)
EDITED = dict(EDIT_ME, duration=71)
EDIT_ADDED = study("edit-added", "by hand", 23)
EDIT_CHANGES = [{"subject": "edit-me", "set": {"duration": 71}, "insert_after": EDIT_ADDED}]

# What a tab does to one block of its own, [X, A, Y, A, Z] where the two A
# are identical twins: (what, [(op, offset in the block, the entry that
# offset must hold, the new entry)], the block after it). The twins stand
# apart so that what remains around them tells which of them went.
BLOCK = ["X", "A", "Y", "A", "Z"]
SCENARIOS = [
    ("replace the first twin", [("replace", 1, "A", "A'")], ["X", "A'", "Y", "A", "Z"]),
    ("replace the second twin", [("replace", 3, "A", "A'")], ["X", "A", "Y", "A'", "Z"]),
    ("remove the first twin", [("remove", 1, "A", None)], ["X", "Y", "A", "Z"]),
    ("remove the second twin", [("remove", 3, "A", None)], ["X", "A", "Y", "Z"]),
    ("insert between the twins", [("insert", 2, "Y", "N")], ["X", "A", "N", "Y", "A", "Z"]),
    ("remove the first twin, then undo", [("remove", 1, "A", None), ("insert", 1, "Y", "A")], BLOCK),
    ("replace an entry between the twins", [("replace", 2, "Y", "Y'")], ["X", "A", "Y'", "A", "Z"]),
    ("remove the entry after the twins", [("remove", 4, "Z", None)], ["X", "A", "Y", "A"]),
]


def block_entries(tab, group):
    """The entries of a tab's block by their names in SCENARIOS."""
    a = study(f"twin-{tab}-{group}", "twin", 30, 2)
    y = study(f"y-{tab}-{group}")
    return {"X": study(f"x-{tab}-{group}"), "A": a, "Y": y, "Z": study(f"z-{tab}-{group}"),
            "A'": dict(a, theme=f"fixed by tab {tab}"), "Y'": dict(y, duration=6), "N": study(f"new-{tab}-{group}")}


class AllWritersTest(unittest.TestCase):
    """The service's POSTs from several imports, each row sent twice; two
    tabs correcting entries they name; studylog-edit in a terminal: all at
    once on one diary."""

    IMPORTERS = 3
    ROWS = 24  # each importer's; every third row is the same in all of them, under keys of their own
    TABS = 2
    ADDED = b'{"Status":"OK"}'

    @staticmethod
    def row(importer, i):
        if i % 3 == 0:
            return study(f"import-twin-{i}", "the same row", 40, 3)
        return study(f"import-{importer}-{i}", "csv", 10 + i, 3)

    def test_every_writer_at_once_loses_nothing_doubles_nothing_and_hits_only_what_it_named(self):
        tabs = range(self.TABS)
        groups = range(len(SCENARIOS))
        seeds = [EDIT_ME] + [block_entries(t, g)[name] for t in tabs for g in groups for name in BLOCK]
        pair = Pair(diary(*seeds))
        self.addCleanup(pair.close)
        failures = []
        acked = []  # (key, row) for every 201
        corrected = []  # (op, position, the entry taken, the entry put) for every 200
        lock = threading.Lock()
        first_import = threading.Event()
        # Halfway through their work every writer waits until the edit is
        # saved: a redo cannot win against writers that never pause, as a
        # person's cannot. The second half then writes on the edited diary.
        halfway = threading.Barrier(self.IMPORTERS + self.TABS + 1)
        resume = threading.Event()

        def fail(*what):
            failures.append(what)
            halfway.abort()

        def at_halfway():
            halfway.wait(PATIENCE)
            if not resume.wait(PATIENCE):
                raise threading.BrokenBarrierError

        # ---- the writers ----

        def post(conn, key, row):
            return conn.request("POST", "/api/logs", headers={"Idempotency-Key": key}, body=json.dumps(row),
                                token=TOKEN)

        def importer(w):
            with pair.svc.connect() as conn:
                for i in range(self.ROWS):
                    if i == self.ROWS // 2:
                        at_halfway()
                    key, row = f"import-{w}-{i}", self.row(w, i)
                    if i % 2:
                        # The first send's reply is lost: the connection goes
                        # before it is read, maybe before the request is.
                        lost = pair.svc.connect()
                        lost.request("POST", "/api/logs", headers={"Idempotency-Key": key}, body=json.dumps(row),
                                     token=TOKEN, read=False)
                        lost.close()
                        replies = [post(conn, key, row)]
                    else:
                        replies = [post(conn, key, row), post(conn, key, row)]
                    if any((r.status, r.body) != (201, self.ADDED) for r in replies):
                        return fail("import", key, replies)
                    with lock:
                        acked.append((key, row))
                    first_import.set()

        def tab(t, take_409_body):
            names = [block_entries(t, g) for g in groups]
            listing = json.loads(pair.logs())
            with pair.cor.connect() as conn:
                for g, (what, steps, _) in enumerate(SCENARIOS):
                    if g == len(SCENARIOS) // 2:
                        at_halfway()
                    for op, offset, named, new in steps:
                        new_entry = names[g][new] if new else None
                        for _ in range(200):
                            start = listing.index(names[g]["X"])
                            position = start + offset
                            if listing[position] != names[g][named]:
                                return fail("the tab's own block moved", t, what, listing[start:start + 6])
                            reply = conn.request("POST", "/corrections", token=TOKEN,
                                                 body=correction(op, position, listing, new_entry))
                            if reply.status == 200:
                                with lock:
                                    corrected.append((op, position, None if op == "insert" else listing[position],
                                                      new_entry))
                                listing = json.loads(reply.body)
                                break
                            if reply.status != 409:
                                return fail("correct", t, what, reply.status, reply.body)
                            # As the page shows the diary of the 409, or as a reload reads it anew.
                            listing = json.loads(reply.body) if take_409_body else json.loads(pair.logs())
                        else:
                            return fail("never applied", t, what)

        def writer(work, *args):
            try:
                work(*args)
            except threading.BrokenBarrierError:
                failures.append(("a writer waited in vain halfway", work.__name__, args))
            except Exception as e:  # noqa: BLE001 - reported below
                fail(work.__name__, args, repr(e))

        # ---- studylog-edit, in a terminal, redoing its edit until it is saved ----

        scratch = tempfile.mkdtemp(prefix="studylog-edit-all-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        gate = os.path.join(scratch, "gate")
        plan = os.path.join(scratch, "plan.json")
        with open(plan, "w", encoding="utf-8") as f:
            json.dump([{"wait_for": gate, "entries": EDIT_CHANGES}] + [{"entries": EDIT_CHANGES}] * 500, f)
        env = {k: v for k, v in os.environ.items() if k not in ("VISUAL", "EDITOR")}
        env.update(EDITOR=f"{sys.executable} {SCRIPTED_EDITOR}", EDITOR_PLAN=plan, TMPDIR=scratch)
        term = Terminal([EDIT], pair.svc.dir, env)
        self.addCleanup(term.__exit__)
        edit_settled = threading.Event()  # saved, or ended without

        def answer_redo():
            # Each "changed while you were editing" asks to redo; the default is yes.
            answered = 0
            deadline = time.monotonic() + PATIENCE
            try:
                while term.read_some(deadline - time.monotonic()) and "[e] " not in term.screen:
                    for _ in range(term.screen.count("? [r] ") - answered):
                        term.send("\n")
                        answered += 1
                    if "Saved studylog.json" in term.screen:
                        edit_settled.set()
            finally:
                edit_settled.set()

        # The copy is made before any writer starts, and the editor is left
        # once a row is in, so at least its first save finds the diary changed.
        wait_for_file(gate + ".opened")
        threads = [threading.Thread(target=writer, args=(importer, w)) for w in range(self.IMPORTERS)]
        threads += [threading.Thread(target=writer, args=(tab, t, t == 0)) for t in tabs]
        threads.append(threading.Thread(target=answer_redo))
        for th in threads:
            th.start()
        if first_import.wait(PATIENCE):
            open(gate, "w").close()
        try:
            halfway.wait(PATIENCE)
            edit_settled.wait(PATIENCE)
        except threading.BrokenBarrierError:
            pass
        resume.set()
        for th in threads:
            th.join(PATIENCE)
        self.assertFalse(any(th.is_alive() for th in threads))
        self.assertEqual(failures, [])
        self.assertEqual(term.wait(), 0, term.screen)
        self.assertIn("Saved studylog.json: ", term.screen)
        self.assertIn("studylog.json changed while you were editing, so your edit was not saved:\n", term.screen)
        self.assertNotIn("[e] ", term.screen, "the edit is always one the service takes")

        # ---- what the diary holds ----

        final = json.loads(pair.logs())
        self.assertEqual(pair.svc.read_data(), diary(*final), "parsed and in the canonical indented form")
        # The edit program's change, once.
        self.assertEqual(final[:2], [EDITED, EDIT_ADDED])
        self.assertNotIn(EDIT_ME, final)
        self.assertEqual(final.count(EDIT_ADDED), 1)
        # Each block as its scenario leaves it: the corrections went to the
        # entries named, the twin named included, and nowhere else.
        at = 2
        for t in tabs:
            for g, (what, _, after) in enumerate(SCENARIOS):
                names = block_entries(t, g)
                self.assertEqual(final[at:at + len(after)], [names[n] for n in after], f"tab {t}: {what}")
                at += len(after)
        # Every acknowledged row once per key, in its importer's order; the
        # rows that are twins once for each key they were sent under.
        self.assertEqual(len(acked), self.IMPORTERS * self.ROWS)
        imported = final[at:]
        self.assertEqual(Counter(json.dumps(e, sort_keys=True) for e in imported),
                         Counter(json.dumps(row, sort_keys=True) for _, row in acked))
        for w in range(self.IMPORTERS):
            own = [e for e in imported if e["subject"].startswith(f"import-{w}-")]
            self.assertEqual(own, [self.row(w, i) for i in range(self.ROWS) if i % 3])
        # Every answered correction is in the corrections log, with what it took.
        steps = sum(len(steps) for _, steps, _ in SCENARIOS)
        self.assertEqual(len(corrected), self.TABS * steps)
        logged = [(r["op"], r["position"], r.get("removed"), r.get("added")) for r in pair.corrections_log()]
        self.assertEqual(sorted(map(json.dumps, logged)), sorted(map(json.dumps, corrected)))

if __name__ == "__main__":
    unittest.main()
