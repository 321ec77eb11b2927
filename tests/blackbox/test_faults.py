"""Faults from outside the service: the process killed in the middle of
appends, a full disk, files that cannot be created or read, and running out
of file descriptors. Acknowledged entries must survive, failed appends must
leave the data file as it was, and the service must go on serving."""

import json
import os
import resource
import signal
import threading
import time
import unittest

from faults_util import (ADDED, APPEND_FAILED, DATA_FILE_LIMIT, NO_TEMPLATE, READ_FAILED, SANITIZED,
                         SKILL_READ_FAILED, added_size, clear_immutable, cpu_seconds, diary_of_size, entry, fd_count,
                         figure, post_entry, service_under, set_immutable, settled_fd_count, stored_themes, tmpfs,
                         vm_kib, wait_until)
from harness import TOKEN, Service

FIXTURE = json.dumps([json.loads(entry(f"seed-{i}")) for i in range(3)])


class KillDuringAppendsTest(unittest.TestCase):
    CLIENTS = 8
    # (entries already in the file, seconds from the first acknowledged
    # append to SIGKILL). With an empty file the kill meets the first
    # rewrites and, later, appends queued behind one another; with a large
    # one, each rewrite takes long enough that the kill often lands inside.
    CASES = ((0, 0.0), (0, 0.3), (0, 0.8), (0, 1.5),
             (10000, 0.0), (10000, 0.15), (10000, 0.3), (10000, 0.45), (10000, 0.6), (10000, 0.9))

    def test_acknowledged_entries_survive_sigkill(self):
        for seeded, delay in self.CASES:
            with self.subTest(seeded=seeded, kill_after=delay):
                self.kill_during_appends(seeded, delay)

    def kill_during_appends(self, seeded, delay):
        acked = [[] for _ in range(self.CLIENTS)]
        odd_replies = []
        first_ack = threading.Event()
        seed = [json.loads(entry(f"seed-{i}")) for i in range(seeded)]
        with Service(data=json.dumps(seed, indent=1) + "\n") as svc:
            def client(n):
                try:
                    with svc.connect() as c:
                        for i in range(100000):  # ends when the process dies
                            resp = post_entry(c, f"{n}-{i}")
                            if (resp.status, resp.body) != (201, ADDED):
                                odd_replies.append(resp)
                                return
                            acked[n].append(f"{n}-{i}")
                            first_ack.set()
                except OSError:  # the server went away, as intended
                    pass

            threads = [threading.Thread(target=client, args=(n,)) for n in range(self.CLIENTS)]
            for t in threads:
                t.start()
            wait_until(lambda: first_ack.is_set() or not any(t.is_alive() for t in threads), 30)
            time.sleep(delay)
            svc.proc.send_signal(signal.SIGKILL)
            svc.proc.wait()
            for t in threads:
                t.join(10)
            data = svc.read_data()
            leftover_tmp = svc.path("studylog.json.tmp")
            leftover = None
            if os.path.exists(leftover_tmp):
                with open(leftover_tmp, "rb") as f:
                    leftover = f.read()

        self.assertEqual(odd_replies, [])
        total_acked = sum(len(a) for a in acked)
        self.assertGreater(total_acked, 0, "no append was acknowledged before the kill")
        try:
            records = json.loads(data)
        except ValueError as e:
            self.fail(f"the data file is not JSON after the kill ({e}): {len(data)} bytes, ends {data[-80:]!r}")
        self.assertEqual(records[:seeded], seed, "the entries already stored were damaged")
        records = records[seeded:]
        themes = stored_themes(data)[seeded:]
        lost = {t for a in acked for t in a} - set(themes)
        figure(f"{seeded} entries, kill after {delay}s: acknowledged / stored / acknowledged but lost",
               f"{total_acked} / {len(themes)} / {len(lost)}")
        self.assertEqual(lost, set())
        self.assertEqual(len(themes), len(set(themes)), "an entry is stored twice")
        for record in records:
            self.assertEqual(record, json.loads(entry(record["theme"])), "a stored record differs from what was sent")
        for n in range(self.CLIENTS):
            mine = [t for t in themes if t.startswith(f"{n}-")]
            # Each client waits for its reply before the next append, so the
            # file holds its acknowledged entries in order, plus at most the
            # one in flight when the process died.
            self.assertEqual(mine[:len(acked[n])], acked[n], f"client {n}: acknowledged entries missing")
            self.assertLessEqual(len(mine), len(acked[n]) + 1, f"client {n}: {mine[len(acked[n]):]}")

        # A new process takes the file over, a stale temporary file included.
        with Service(data=data) as again:
            if leftover is not None:
                with open(again.path("studylog.json.tmp"), "wb") as f:
                    f.write(leftover)
            skill = json.loads(again.request("GET", "/api/skill", token=TOKEN).body)
            self.assertEqual(skill["count"], seeded + len(themes))
            resp = again.request("POST", "/api/logs", token=TOKEN, body=entry("after-restart"))
            self.assertEqual((resp.status, resp.body), (201, ADDED))
            self.assertEqual(stored_themes(again.read_data())[seeded:], themes + ["after-restart"])


class FullDiskTest(unittest.TestCase):
    # Long enough themes that the data file spans several pages, so that a
    # rewrite can start and then run out of room part way.
    SEED = json.dumps([json.loads(entry(f"seed-{i:03d}-" + "x" * 120)) for i in range(200)])

    def test_appends_fail_without_touching_the_file_until_space_is_freed(self):
        with tmpfs("512k") as root, service_under(root, data=self.SEED) as svc:
            filler = os.path.join(root, "filler")
            for case, room in (("no room at all", 0), ("room for part of the rewrite", 4 * 4096)):
                with self.subTest(case), svc.connect() as c:
                    before = svc.read_data()
                    self.assertGreater(len(before), room + 4096)
                    self.fill(filler, root, room)
                    for i in range(3):
                        resp = post_entry(c, f"{case}-{i}")
                        self.assertEqual((resp.status, resp.body), (500, APPEND_FAILED))
                        self.assertEqual(svc.read_data(), before, "a failed append changed the data file")
                        self.assertFalse(os.path.exists(svc.path("studylog.json.tmp")))
                    # Reading needs no space.
                    listing = c.request("GET", "/api/logs", token=TOKEN)
                    self.assertEqual(listing.status, 200)
                    self.assertEqual(json.loads(listing.body), json.loads(before))
                    self.assertEqual(c.request("GET", "/dashboard").status, 200)

                    os.remove(filler)
                    resp = post_entry(c, f"{case}-freed")
                    self.assertEqual((resp.status, resp.body), (201, ADDED))
                    self.assertEqual(stored_themes(svc.read_data()), stored_themes(before) + [f"{case}-freed"])
            self.assertIsNone(svc.proc.poll())

    def fill(self, filler, root, room):
        """Takes all free space of the file system at `root` but `room` bytes."""
        st = os.statvfs(root)
        free = st.f_bavail * st.f_frsize
        with open(filler, "wb") as f:
            try:
                f.write(b"\0" * (free - room))
                f.flush()
                os.fsync(f.fileno())
            except OSError:
                pass  # full already
        st = os.statvfs(root)
        self.assertLessEqual(st.f_bavail * st.f_frsize, room)


class BrokenFilesTest(unittest.TestCase):
    """Each case breaks one file in the working directory of one running
    service, checks every route's reply on one kept-alive connection, then
    repairs the file and checks that everything works again."""

    OK = None  # the route's normal reply

    def test_broken_files_get_their_replies_and_serving_goes_on(self):
        def swap_in_directory(name):
            def brk(svc):
                os.rename(svc.path(name), svc.path(name + ".saved"))
                os.mkdir(svc.path(name))

            def fix(svc):
                os.rmdir(svc.path(name))
                os.rename(svc.path(name + ".saved"), svc.path(name))
            return brk, fix

        def dangling_symlink(name, target=None):
            def brk(svc):
                os.rename(svc.path(name), svc.path(name + ".saved"))
                os.symlink(target or svc.path("nowhere", "at-all"), svc.path(name))

            def fix(svc):
                os.remove(svc.path(name))
                os.rename(svc.path(name + ".saved"), svc.path(name))
            return brk, fix

        def over_the_limit(svc):
            # Sparse: the size is what counts, so nothing of it is read.
            os.rename(svc.path("studylog.json"), svc.path("studylog.json.saved"))
            with open(svc.path("studylog.json"), "wb") as f:
                f.truncate(DATA_FILE_LIMIT + 1)

        def within_the_limit(svc):
            os.replace(svc.path("studylog.json.saved"), svc.path("studylog.json"))

        def tmp_name_taken(svc):
            os.mkdir(svc.path("studylog.json.tmp"))

        def tmp_name_freed(svc):
            os.rmdir(svc.path("studylog.json.tmp"))

        def immutable(svc):
            set_immutable(svc.dir, True)

        def mutable(svc):
            set_immutable(svc.dir, False)

        def stale_tmp_then_immutable(svc):
            with open(svc.path("studylog.json.tmp"), "wb") as f:
                f.write(b"[left over")
            set_immutable(svc.dir, True)

        def mutable_without_tmp(svc):
            set_immutable(svc.dir, False)
            os.remove(svc.path("studylog.json.tmp"))

        template = os.path.join("templates", "dashboard.tmpl")
        # (case, break, repair, replies to GET /api/logs, GET /api/skill,
        # POST /api/logs, GET /dashboard; OK for the normal reply)
        cases = [
            ("temporary file name taken by a directory", tmp_name_taken, tmp_name_freed,
             (self.OK, self.OK, (500, APPEND_FAILED), self.OK)),
            # Root ignores permission bits, but not the immutable attribute:
            # nothing can be created in the directory, nor renamed in it.
            ("working directory immutable", immutable, mutable,
             (self.OK, self.OK, (500, APPEND_FAILED), self.OK)),
            # The stale file can be rewritten, but not renamed over the data.
            ("stale temporary file in an immutable directory", stale_tmp_then_immutable, mutable_without_tmp,
             (self.OK, self.OK, (500, APPEND_FAILED), self.OK)),
            ("data file replaced by a directory", *swap_in_directory("studylog.json"),
             ((500, READ_FAILED), (500, SKILL_READ_FAILED), (500, APPEND_FAILED), (500, READ_FAILED))),
            ("data file a dangling symbolic link", *dangling_symlink("studylog.json"),
             ((500, READ_FAILED), (500, SKILL_READ_FAILED), (500, APPEND_FAILED), (500, READ_FAILED))),
            # Endless: read whole, they would take all memory.
            ("data file /dev/zero", *dangling_symlink("studylog.json", "/dev/zero"),
             ((500, READ_FAILED), (500, SKILL_READ_FAILED), (500, APPEND_FAILED), (500, READ_FAILED))),
            ("data file /dev/urandom", *dangling_symlink("studylog.json", "/dev/urandom"),
             ((500, READ_FAILED), (500, SKILL_READ_FAILED), (500, APPEND_FAILED), (500, READ_FAILED))),
            ("data file over the size limit", over_the_limit, within_the_limit,
             ((500, READ_FAILED), (500, SKILL_READ_FAILED), (500, APPEND_FAILED), (500, READ_FAILED))),
            ("template replaced by a directory", *swap_in_directory(template),
             (self.OK, self.OK, self.OK, (500, NO_TEMPLATE))),
            ("template a dangling symbolic link", *dangling_symlink(template),
             (self.OK, self.OK, self.OK, (500, NO_TEMPLATE))),
        ]
        with Service(data=FIXTURE) as svc, svc.connect() as c:
            try:
                for case, brk, fix, replies in cases:
                    with self.subTest(case):
                        before = svc.read_data()
                        brk(svc)
                        self.check_routes(c, replies, f"{case}-broken")
                        fix(svc)
                        if replies[2] is not self.OK:
                            self.assertEqual(svc.read_data(), before, "a failed append changed the data file")
                        self.check_routes(c, (self.OK,) * 4, f"{case}-repaired")
            finally:
                clear_immutable(svc.dir)  # so that the directory can be removed
            self.assertIsNone(svc.proc.poll())
            self.assertEqual(stored_themes(svc.read_data())[-2:],
                             ["template a dangling symbolic link-broken", "template a dangling symbolic link-repaired"])

    def check_routes(self, c, replies, theme):
        got = [
            c.request("GET", "/api/logs", token=TOKEN),
            c.request("GET", "/api/skill", token=TOKEN),
            post_entry(c, theme),
            c.request("GET", "/dashboard"),
        ]
        normal = (200, 200, 201, 200)
        for resp, want, status in zip(got, replies, normal):
            if want is self.OK:
                self.assertEqual(resp.status, status, resp)
            else:
                self.assertEqual((resp.status, resp.body), want)


class PrivateDiaryTest(unittest.TestCase):
    """A rewrite keeps the diary's mode whatever the umask, and writes
    nothing through a link planted at the temporary file's name."""

    def test_a_private_diary_stays_private(self):
        old_mask = os.umask(0o022)  # the service inherits it
        try:
            svc = Service(data=FIXTURE).wait_listening()
        finally:
            os.umask(old_mask)
        with svc:
            for mode in (0o600, 0o640):
                with self.subTest(mode=oct(mode)):
                    os.chmod(svc.path("studylog.json"), mode)
                    resp = svc.request("POST", "/api/logs", token=TOKEN, body=entry(f"mode-{mode:o}"))
                    self.assertEqual((resp.status, resp.body), (201, ADDED))
                    self.assertEqual(os.stat(svc.path("studylog.json")).st_mode & 0o7777, mode)
                    self.assertEqual(stored_themes(svc.read_data())[-1], f"mode-{mode:o}")

    def test_a_link_at_the_temporary_name_is_not_written_through(self):
        with Service(data=FIXTURE) as svc:
            victim = svc.path("victim")
            for kind, plant in (("hard link", os.link), ("symbolic link", os.symlink)):
                with self.subTest(kind):
                    with open(victim, "wb") as f:
                        f.write(b"not the diary")
                    os.chmod(victim, 0o604)
                    plant(victim, svc.path("studylog.json.tmp"))
                    resp = svc.request("POST", "/api/logs", token=TOKEN, body=entry(kind))
                    self.assertEqual((resp.status, resp.body), (201, ADDED))
                    with open(victim, "rb") as f:
                        self.assertEqual(f.read(), b"not the diary")
                    st = os.stat(victim)
                    self.assertEqual((st.st_mode & 0o7777, st.st_nlink), (0o604, 1))
                    self.assertFalse(os.path.lexists(svc.path("studylog.json.tmp")))
                    self.assertEqual(stored_themes(svc.read_data())[-1], kind)


class DataFileLimitTest(unittest.TestCase):
    """No append takes the data file past the size limit, so the service
    never writes a file it would then refuse to read."""

    def test_an_entry_past_the_limit_is_refused_and_the_file_stays_readable(self):
        small = entry("small")
        large = entry("large " + "y" * 300)
        room = added_size(json.loads(small))
        data = diary_of_size(DATA_FILE_LIMIT - room)
        with Service(data=data) as svc, svc.connect() as c:
            resp = c.request("POST", "/api/logs", token=TOKEN, body=large)
            self.assertEqual((resp.status, resp.body), (500, APPEND_FAILED))
            self.assertEqual(svc.read_data(), data)
            self.assertFalse(os.path.exists(svc.path("studylog.json.tmp")))
            # Just fits: the file is then exactly at the limit, and read.
            resp = c.request("POST", "/api/logs", token=TOKEN, body=small)
            self.assertEqual((resp.status, resp.body), (201, ADDED))
            self.assertEqual(os.path.getsize(svc.path("studylog.json")), DATA_FILE_LIMIT)
            # Only the new entry's subject, so that the reply is small.
            resp = c.request("GET", "/api/logs?subject=load", token=TOKEN)
            self.assertEqual((resp.status, json.loads(resp.body)), (200, [json.loads(small)]))
            resp = c.request("POST", "/api/logs", token=TOKEN, body=small)
            self.assertEqual((resp.status, resp.body), (500, APPEND_FAILED))
            self.assertEqual(os.path.getsize(svc.path("studylog.json")), DATA_FILE_LIMIT)


@unittest.skipIf(SANITIZED, "a sanitizer's shadow memory cannot run under an address space limit")
class OutOfMemoryTest(unittest.TestCase):
    """A diary within the size limit that the memory left cannot hold gets
    each route's own 500, and serving goes on."""

    def test_out_of_memory_gets_the_routes_errors(self):
        with Service(data=FIXTURE) as svc:
            pid = svc.proc.pid
            with svc.connect() as c:
                for method, target, body in (("GET", "/api/logs", b""), ("GET", "/api/skill", b""),
                                             ("GET", "/dashboard", b""), ("POST", "/api/logs", entry("warm"))):
                    self.assertLess(c.request(method, target, token=TOKEN, body=body).status, 300)
            small = svc.read_data()
            big = diary_of_size(48 << 20)
            resource.prlimit(pid, resource.RLIMIT_AS, ((vm_kib(pid, "VmSize") + 16 * 1024) * 1024,
                                                       resource.RLIM_INFINITY))
            for data, replies in (
                    (big, ((500, READ_FAILED), (500, SKILL_READ_FAILED), (500, READ_FAILED), (500, APPEND_FAILED))),
                    (small, (200, 200, 200, 201))):
                svc.write_data(data)
                with svc.connect() as c:
                    got = [c.request("GET", "/api/logs", token=TOKEN), c.request("GET", "/api/skill", token=TOKEN),
                           c.request("GET", "/dashboard"), post_entry(c, "after")]
                for resp, want in zip(got, replies):
                    if isinstance(want, tuple):
                        self.assertEqual((resp.status, resp.body), want)
                    else:
                        self.assertEqual(resp.status, want)
            self.assertEqual(stored_themes(svc.read_data())[-1], "after")
            self.assertIsNone(svc.proc.poll())


class NamedPipeTest(unittest.TestCase):
    """A named pipe where a file belongs is unreadable too: opening it for
    reading would wait for a writer that never comes. Each request must
    still get its reply, and the other routes must go on working, also with
    more such requests at once than the server has threads."""

    REQUESTS = 6
    WAIT = 5  # seconds a reply may take

    def test_named_pipe_in_place_of_a_file(self):
        template = os.path.join("templates", "dashboard.tmpl")
        # (file, the route that reads it, its reply, another request and its reply)
        cases = [
            (template, ("GET", "/dashboard", b""), (500, NO_TEMPLATE),
             ("GET", "/api/skill", b""), 200),
            ("studylog.json", ("GET", "/api/logs", b""), (500, READ_FAILED),
             ("POST", "/api/logs", entry("pipe")), 500),
        ]
        for name, (method, target, body), want, (other_method, other_target, other_body), other_status in cases:
            with self.subTest(name), Service(data=FIXTURE) as svc:
                os.remove(svc.path(name))
                os.mkfifo(svc.path(name))
                conns = [svc.connect(timeout=self.WAIT) for _ in range(self.REQUESTS)]
                try:
                    for c in conns:
                        c.request(method, target, token=TOKEN, body=body, read=False)
                    try:
                        replies = [c.read_response() for c in conns]
                        other = svc.connect(timeout=self.WAIT).request(other_method, other_target, token=TOKEN,
                                                                       body=other_body)
                    except TimeoutError:
                        self.fail(f"no reply within {self.WAIT} s with {name} a named pipe")
                finally:
                    for c in conns:
                        c.close()
                self.assertEqual([(r.status, r.body) for r in replies], [want] * self.REQUESTS)
                self.assertEqual(other.status, other_status)
                self.assertIsNone(svc.proc.poll())


# UBSan checks a virtual call's vtable by writing it into a pipe; with no
# descriptor left it takes every object for a bad one and stops the process.
@unittest.skipIf(SANITIZED, "a sanitizer's own checks need free descriptors")
class DescriptorExhaustionTest(unittest.TestCase):
    LIMIT = 64
    CONNECTIONS = 100

    def test_running_out_of_descriptors_passes(self):
        with Service(data=FIXTURE) as svc:
            pid = svc.proc.pid
            # Warm up first, so that the baseline holds whatever the first
            # requests open for good.
            self.assertEqual(svc.request("GET", "/dashboard").status, 200)
            self.assertEqual(svc.request("POST", "/api/logs", token=TOKEN, body=entry("warm")).status, 201)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))
            baseline = settled_fd_count(pid)
            before = svc.read_data()

            conns = [svc.connect() for _ in range(self.CONNECTIONS)]
            try:
                self.assertTrue(wait_until(lambda: "Too many open files" in svc.stderr(), 5),
                                "no note of the failing accept on standard error: " + svc.stderr())
                self.assertEqual(fd_count(pid), self.LIMIT)
                cpu_start = cpu_seconds(pid)
                time.sleep(1.0)
                cpu_used = cpu_seconds(pid) - cpu_start
                figure("CPU seconds used in 1 s without descriptors", f"{cpu_used:.2f}")
                self.assertLess(cpu_used, 0.2, "the server spins while it cannot accept")
                self.assertIsNone(svc.proc.poll())

                # The first connections were accepted; their requests meet
                # the same shortage when the data file is to be opened.
                resp = conns[0].request("GET", "/api/logs", token=TOKEN)
                self.assertEqual((resp.status, resp.body), (500, READ_FAILED))
                resp = post_entry(conns[0], "no-descriptor")
                self.assertEqual((resp.status, resp.body), (500, APPEND_FAILED))
                self.assertEqual(svc.read_data(), before)
                # A connection still waiting in the backlog is served once
                # descriptors come free.
                waiting = conns.pop()
                waiting.send(b"GET /api/skill HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN.encode()
                             + b"\r\n\r\n")
            finally:
                for c in conns:
                    c.close()
            started = time.monotonic()
            resp = waiting.read_response()
            waiting.close()
            figure("seconds until a backlogged connection is served after descriptors came free",
                   f"{time.monotonic() - started:.2f}")
            self.assertEqual(resp.status, 200)
            self.assertEqual(json.loads(resp.body)["count"], len(json.loads(before)))
            resp = svc.request("POST", "/api/logs", token=TOKEN, body=entry("descriptors-back"))
            self.assertEqual((resp.status, resp.body), (201, ADDED))
            self.assertEqual(svc.request("GET", "/dashboard").status, 200)
            self.assertTrue(wait_until(lambda: fd_count(pid) == baseline, 5),
                            f"{fd_count(pid)} descriptors open, {baseline} before")
            self.assertIsNone(svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
