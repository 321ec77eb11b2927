"""Replies kept between requests must never outlive the bytes they were made
from: after any change to the data file or the template, made between two
identical GETs by the service itself or by another program, every GET must
answer what a process started afresh on the same files answers."""

import json
import os
import unittest

from harness import Service, auth

ENTRIES = [
    {"date": "2026-01-02", "subject": "math", "theme": "limits", "duration": 30, "challenge_level": 2},
    {"date": "2026-01-03", "subject": "art", "theme": "<b>ink</b>", "duration": 45,
     "challenge": "hands", "challenge_level": 4},
    {"date": "2026-01-04", "subject": "math", "theme": "series", "duration": 15, "challenge_level": 3},
]
DATA = json.dumps(ENTRIES, indent=1, ensure_ascii=False) + "\n"
TEMPLATE = ("<p>{{Count}} entries, {{TotalMinutes}} min</p>\n"
            "{{#Logs}}<li>{{Date}} {{Subject}} {{Theme}} {{Duration}}</li>\n{{/Logs}}")

GETS = (("/api/logs", True), ("/api/logs?subject=math", True), ("/api/skill", True),
        ("/dashboard", False))


def replies(svc):
    """What every GET answers now: status, content type and body."""
    out = []
    for target, guarded in GETS:
        r = svc.request("GET", target, headers=auth() if guarded else None)
        out.append((target, r.status, r.header("Content-Type"), r.body))
    return out


def rewrite_in_place(path, old, new):
    """Swaps `old` for `new` (same length) inside the file without changing
    its size, inode or times: what a careless editor does within one second."""
    assert len(old) == len(new)
    before = os.stat(path)
    with open(path, "r+b") as f:
        content = f.read()
        at = content.index(old)
        f.seek(at)
        f.write(new)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_size, after.st_ino, after.st_mtime_ns) == (before.st_size, before.st_ino, before.st_mtime_ns)


def rename_over(path, content):
    """Puts `content` in place by a rename, with the old file's times."""
    before = os.stat(path)
    with open(path + ".new", "wb") as f:
        f.write(content)
    os.utime(path + ".new", ns=(before.st_atime_ns, before.st_mtime_ns))
    os.rename(path + ".new", path)


def write_through_link(path, old, new):
    """rewrite_in_place, through another name of the same file."""
    link = path + ".link"
    os.link(path, link)
    rewrite_in_place(link, old, new)
    os.remove(link)


def swap_directory(path, content):
    """Puts a new directory holding `content` at the place of the one that
    holds `path`, by two renames."""
    directory = os.path.dirname(path)
    os.mkdir(directory + ".new")
    with open(os.path.join(directory + ".new", os.path.basename(path)), "wb") as f:
        f.write(content)
    os.rename(directory, directory + ".old")
    os.rename(directory + ".new", directory)


def link_to(path, content):
    """Puts a symbolic link to a file holding `content` in the place of `path`."""
    target = path + ".target"
    with open(target, "wb") as f:
        f.write(content)
    replace_with(path, lambda p: os.symlink(os.path.basename(target), p))


def replace_with(path, make):
    os.remove(path)
    make(path)


def post(svc):
    entry = {"date": "2026-01-05", "subject": "math", "theme": "x", "duration": 7, "challenge_level": 1}
    r = svc.request("POST", "/api/logs", headers=auth(), body=json.dumps(entry).encode())
    assert r.status == 201, r


def data(svc):
    return svc.path("studylog.json")


def template(svc):
    return svc.path("templates", "dashboard.tmpl")


# Each change is made after the replies of the first data were made and
# sent at least twice.
CHANGES = {
    "subject edited in place, same size and times": lambda s: rewrite_in_place(data(s), b'"art"', b'"mat"'),
    "duration edited in place, same size and times": lambda s: rewrite_in_place(data(s), b"45", b"54"),
    "subject edited through a hard link": lambda s: write_through_link(data(s), b'"art"', b'"mat"'),
    "file renamed over, same size and times": lambda s: rename_over(data(s), DATA.replace("limits", "LIMITS").encode()),
    "file renamed over with the same bytes": lambda s: rename_over(data(s), DATA.encode()),
    "file removed": lambda s: os.remove(data(s)),
    "file made unreadable (chmod 000)": lambda s: os.chmod(data(s), 0),
    "directory in its place": lambda s: replace_with(data(s), os.mkdir),
    "named pipe in its place": lambda s: replace_with(data(s), os.mkfifo),
    "file holds null": lambda s: rename_over(data(s), b"null"),
    "file holds broken JSON": lambda s: rename_over(data(s), DATA[:-5].encode()),
    "file emptied": lambda s: rename_over(data(s), b""),
    "an append by the service": post,
    "template edited in place, same size and times": lambda s: rewrite_in_place(template(s), b"entries", b"ENTRIES"),
    "template removed": lambda s: os.remove(template(s)),
    "template made invalid": lambda s: rename_over(template(s), b"{{#Logs}}unclosed"),
    "template turned into a directory": lambda s: replace_with(template(s), os.mkdir),
    "template directory swapped by renames": lambda s: swap_directory(template(s), TEMPLATE.replace("entries", "ENTRIES").encode()),
    "template a symbolic link to other bytes": lambda s: link_to(template(s), TEMPLATE.replace("entries", "ENTRIES").encode()),
}


class KeptRepliesTest(unittest.TestCase):
    def test_every_change_gives_what_a_fresh_process_gives(self):
        for name, change in CHANGES.items():
            with self.subTest(change=name):
                with Service(data=DATA, template=TEMPLATE) as svc:
                    first = replies(svc)
                    self.assertEqual([r[1] for r in first], [200, 200, 200, 200])
                    self.assertEqual(replies(svc), first)
                    change(svc)
                    after = [replies(svc), replies(svc)]
                    with Service(shared_dir=svc.dir) as fresh:
                        want = replies(fresh)
                    self.assertEqual(after[0], want)
                    self.assertEqual(after[1], want)
                    # Every other change shows in a reply, so a stale reply
                    # cannot pass for the right one.
                    unchanged = "same bytes" in name or ("chmod" in name and os.geteuid() == 0)
                    if not unchanged:
                        self.assertNotEqual(want, first)

    def test_back_to_earlier_bytes_after_a_change(self):
        with Service(data=DATA, template=TEMPLATE) as svc:
            first = replies(svc)
            rewrite_in_place(data(svc), b'"art"', b'"mat"')
            changed = replies(svc)
            self.assertNotEqual(changed, first)
            rewrite_in_place(data(svc), b'"mat"', b'"art"')
            self.assertEqual(replies(svc), first)


if __name__ == "__main__":
    unittest.main()
