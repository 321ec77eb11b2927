"""studylog-edit, which corrects the diary by hand: it opens a copy in the
person's editor (here scripted_editor.py), checks the copy as the service
would, and replaces the data file only when nothing was added meanwhile."""

import fcntl
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BIN, TOKEN, Service, auth, wait_for_lock_waiter

EDIT = os.path.join(os.path.dirname(os.path.abspath(BIN)), "studylog-edit")
SCRIPTED_EDITOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripted_editor.py")

MATH = {"date": "2026-12-14", "subject": "mathz", "theme": "eigenvalues", "duration": 50,
        "challenge": "proofs", "challenge_level": 4}
PIANO = {"date": "2026-12-15", "subject": "piano", "theme": "scales", "duration": 30, "challenge_level": 2}
POSTED = {"date": "2026-12-16", "subject": "posted", "theme": "meanwhile", "duration": 5, "challenge_level": 1}


def diary(*entries):
    """The data file's form of `entries`, as the service writes it."""
    return (json.dumps(list(entries), indent=1, ensure_ascii=False) + "\n").encode()


# What the edit program says when POSTED was added while its editor ran.
POSTED_MEANWHILE = ("studylog.json changed while you were editing, so your edit was not saved:\n"
                    "  entry 3 (2026-12-16, posted) was added\n"
                    "studylog.json is left as it is now; your edit is lost.\n")

class EditTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="studylog-edit-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.tmp = os.path.join(self.dir, "tmp")  # the copies' TMPDIR
        os.mkdir(self.tmp)
        self.data = os.path.join(self.dir, "studylog.json")
        self.write(diary(MATH, PIANO))

    def write(self, data):
        with open(self.data, "wb") as f:
            f.write(data)

    def read(self):
        with open(self.data, "rb") as f:
            return f.read()

    def env(self, steps, **extra):
        """The environment for a run whose editor follows `steps`."""
        plan = os.path.join(self.dir, "plan-%s.json" % os.urandom(4).hex())
        with open(plan, "w", encoding="utf-8") as f:
            json.dump(steps, f)
        self.plan = plan
        env = {k: v for k, v in os.environ.items() if k not in ("VISUAL", "EDITOR")}
        env.update(EDITOR=f"{sys.executable} {SCRIPTED_EDITOR}", EDITOR_PLAN=plan, TMPDIR=self.tmp)
        env.update(extra)
        return env

    def runs(self):
        """What the editor was given and saw, one dict per time it opened."""
        if not os.path.exists(self.plan + ".log"):
            return []
        with open(self.plan + ".log", encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def edit(self, steps, *args, cwd=None, **extra):
        """Runs studylog-edit without a terminal; returns the finished process."""
        return subprocess.run([EDIT] + list(args), cwd=cwd or self.dir, env=self.env(steps, **extra),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def start_held_edit(self, step):
        """Starts studylog-edit without a terminal, its editor following
        `step` once the file `gate` exists; returns (the process, gate)
        once the editor holds the copy open."""
        gate = os.path.join(self.dir, "gate")
        for stale in (gate, gate + ".opened"):
            if os.path.exists(stale):
                os.remove(stale)
        editing = subprocess.Popen(
            [EDIT], cwd=self.dir, env=self.env([dict(step, wait_for=gate)]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(editing.kill)
        wait_for_file(gate + ".opened")
        return editing, gate

    def assertScratchRemoved(self):
        self.assertEqual(os.listdir(self.tmp), [])

    # ---- an edit applied ----

    def test_an_edit_is_applied_in_the_data_files_form(self):
        fixed = dict(MATH, subject="math")
        # Found in the current folder, through a folder, or named itself.
        for args, cwd in (([], self.dir), ([self.dir], "/"), ([self.data], "/")):
            with self.subTest(args=args):
                self.write(diary(MATH, PIANO))
                # Edited compactly: the file is written in the service's form.
                proc = self.edit([{"content": json.dumps([fixed, PIANO])}], *args, cwd=cwd)
                self.assertEqual((proc.returncode, proc.stderr), (0, f"Saved {self.data if args else 'studylog.json'}: 2 entries.\n"))
                self.assertEqual(self.read(), diary(fixed, PIANO))
                [run] = self.runs()
                self.assertEqual(run["args"], [], "the editor's own words come first, the file last")
                self.assertEqual(run["saw"].encode(), diary(MATH, PIANO))
                self.assertEqual(os.path.dirname(os.path.dirname(run["file"])), self.tmp,
                                 "a copy is edited, in a folder of its own under TMPDIR")
                self.assertScratchRemoved()
                self.assertFalse(os.path.exists(self.data + ".tmp"))

    def test_deleting_an_entry_and_emptying_the_diary(self):
        for entries in ([PIANO], []):
            with self.subTest(entries=entries):
                self.write(diary(MATH, PIANO))
                proc = self.edit([{"content": json.dumps(entries)}])
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.read(), diary(*entries) if entries else b"[]\n")

    def test_nothing_to_save(self):
        cases = [  # (step, what it says)
            ({}, "No changes made to studylog.json.\n"),
            ({"replace": [["\n ", "\n\t\t"]]}, "No changes made to studylog.json (the edit changed only the layout).\n"),
        ]
        for step, said in cases:
            with self.subTest(step=step):
                before = os.stat(self.data)
                proc = self.edit([step])
                self.assertEqual((proc.returncode, proc.stderr), (0, said))
                self.assertEqual(os.stat(self.data).st_ino, before.st_ino, "the file is not replaced")
                self.assertEqual(self.read(), diary(MATH, PIANO))

    # ---- edits refused ----

    def test_an_invalid_edit_is_refused_and_the_file_stays_as_it_was(self):
        cases = [  # (step, the problem shown)
            ({"replace": [['"mathz",', '"math"']]},
             "studylog.json: line 5, column 3: invalid character '\"' after object key:value pair "
             "(in entry 1, which starts on line 2)"),
            ({"replace": [['"challenge_level": 2', '"challenge_level": 0']]},
             "studylog.json: line 10: entry 2: The ChallengeLavel isn't right"),
            ({"replace": [['"duration": 50', '"duration": "50"']]},
             "studylog.json: line 6, column 15: cannot read string into int64 (in entry 1, which starts on line 2)"),
            ({"content": "[]\n]\n"},
             "studylog.json: line 2, column 1: text after the end of the diary, which the service ignores "
             "and saving would drop"),
        ]
        original = self.read()
        inode = os.stat(self.data).st_ino
        for step, problem in cases:
            with self.subTest(problem=problem):
                proc = self.edit([step])
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr, "Your edit was not saved; the service would not take it:\n"
                                              f"{problem}\nstudylog.json is unchanged.\n")
                self.assertEqual(len(self.runs()), 1, "without a terminal it does not offer to edit again")
                self.assertEqual((self.read(), os.stat(self.data).st_ino), (original, inode))
                self.assertScratchRemoved()

    def test_an_editor_that_fails_changes_nothing(self):
        original = self.read()
        proc = self.edit([{"content": "[]\n", "exit": 3}])
        self.assertEqual(proc.returncode, 1)
        self.assertIn("exited with status 3", proc.stderr)
        self.assertEqual(self.read(), original)
        self.assertScratchRemoved()

    def test_a_missing_diary_is_not_created(self):
        os.remove(self.data)
        proc = self.edit([{"content": "[]\n"}])
        self.assertEqual(proc.returncode, 1)
        self.assertIn("studylog.json", proc.stderr)
        self.assertEqual(self.runs(), [])
        self.assertFalse(os.path.exists(self.data))

    # ---- the running service ----

    def test_an_entry_posted_while_the_editor_is_open_survives(self):
        with Service(data=None, shared_dir=self.dir) as svc:
            editing, gate = self.start_held_edit({"replace": [["mathz", "math"]]})
            added = svc.request("POST", "/api/logs", {"Content-Type": "application/json"}, json.dumps(POSTED),
                                token=TOKEN)
            self.assertEqual(added.status, 201, added)
            open(gate, "w").close()
            _, stderr = editing.communicate(timeout=60)
            self.assertEqual(editing.returncode, 1)
            self.assertEqual(stderr, POSTED_MEANWHILE)
            self.assertEqual(self.read(), diary(MATH, PIANO, POSTED))

            # Edited with nothing added meanwhile, the edit is applied, and
            # the service adds the next entry to the edited diary.
            proc = self.edit([{"replace": [["mathz", "math"]]}])
            self.assertEqual(proc.returncode, 0, proc.stderr)
            added = svc.request("POST", "/api/logs", {}, json.dumps(dict(POSTED, subject="after")), token=TOKEN)
            self.assertEqual(added.status, 201, added)
            listed = svc.request("GET", "/api/logs", auth())
            self.assertEqual([e["subject"] for e in json.loads(listed.body)], ["math", "piano", "posted", "after"])

    def test_a_save_waits_for_the_diarys_lock_and_sees_what_its_holder_wrote(self):
        # The lock the service and the correction server take from reading
        # the diary to renaming its rewrite: held here while the edit saves.
        editing, gate = self.start_held_edit({"replace": [["mathz", "math"]]})
        with open(self.data + ".lock", "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            open(gate, "w").close()
            self.assertTrue(wait_for_lock_waiter(held, lambda: editing.poll() is not None),
                            "the edit ended without waiting for the lock")
            self.write(diary(MATH, PIANO, POSTED))
        _, stderr = editing.communicate(timeout=60)
        self.assertEqual(editing.returncode, 1)
        self.assertEqual(stderr, POSTED_MEANWHILE)
        self.assertEqual(self.read(), diary(MATH, PIANO, POSTED))

    def test_a_diary_changed_meanwhile_names_what_changed(self):
        many = [dict(POSTED, theme=str(i)) for i in range(11)]
        cases = [  # (the diary written meanwhile, the lines that name the changes)
            (diary(dict(MATH, theme="changed")),
             ["entry 1 (2026-12-14, mathz) was changed", "entry 2 (2026-12-15, piano) is gone"]),
            (diary(PIANO, MATH),
             ["entry 1 (2026-12-15, piano) was changed", "entry 2 (2026-12-14, mathz) was changed"]),
            # Texts from the diary cannot steer the terminal, and a long one is cut.
            (diary(MATH, PIANO, dict(POSTED, subject="\x1b]0;title\x07\u009b2J" + "é" * 30)),
             ["entry 3 (2026-12-16, ?]0;title??2J" + "é" * 14 + "...) was added"]),
            (diary(MATH, PIANO, *many),
             [f"entry {i + 3} (2026-12-16, posted) was added" for i in range(10)] + ["and 1 more"]),
            (json.dumps([MATH, PIANO]).encode(), ["its entries are the same; only its layout changed"]),
            (b"[{", ["it is no longer a diary the service can read"]),
        ]
        for written, lines in cases:
            with self.subTest(lines=lines[0]):
                self.write(diary(MATH, PIANO))
                editing, gate = self.start_held_edit({"replace": [["scales", "arpeggios"]]})
                self.write(written)
                open(gate, "w").close()
                _, stderr = editing.communicate(timeout=60)
                self.assertEqual(editing.returncode, 1)
                self.assertEqual(stderr, "studylog.json changed while you were editing, so your edit was not saved:\n"
                                 + "".join(f"  {line}\n" for line in lines)
                                 + "studylog.json is left as it is now; your edit is lost.\n")
                self.assertEqual(self.read(), written)
                self.assertScratchRemoved()

    def test_a_private_diary_stays_private_and_no_link_is_written_through(self):
        victim = os.path.join(self.dir, "victim")
        cases = [("no link", None), ("hard link", os.link), ("symbolic link", os.symlink)]
        for case, plant in cases:
            with self.subTest(case):
                self.write(diary(MATH, PIANO))
                os.chmod(self.data, 0o600)
                with open(victim, "wb") as f:
                    f.write(b"not the diary")
                os.chmod(victim, 0o644)
                if plant:
                    plant(victim, self.data + ".tmp")
                proc = subprocess.run([EDIT], cwd=self.dir, env=self.env([{"replace": [["mathz", "math"]]}]),
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                                      preexec_fn=lambda: os.umask(0o022))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.read(), diary(dict(MATH, subject="math"), PIANO))
                self.assertEqual(os.stat(self.data).st_mode & 0o7777, 0o600)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"not the diary")
                st = os.stat(victim)
                self.assertEqual((st.st_mode & 0o7777, st.st_nlink, st.st_uid), (0o644, 1, os.geteuid()))
                self.assertFalse(os.path.lexists(self.data + ".tmp"))

    @unittest.skipUnless(os.geteuid() == 0, "a diary of another user needs root")
    def test_an_owner_that_cannot_be_kept_is_said(self):
        os.chown(self.data, 4321, 8765)
        os.chmod(self.data, 0o606)
        os.chmod(self.dir, 0o777)
        os.chmod(self.tmp, 0o777)

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)

        # An editor that the other user may run: sed, editing in place.
        proc = subprocess.run([EDIT], cwd=self.dir, env=self.env([], EDITOR="sed -i s/mathz/math/"),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                              preexec_fn=as_nobody)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("studylog.json belonged to a user or group that you may not give it, so it is now yours, "
                      "with its mode kept.", proc.stderr)
        st = os.stat(self.data)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (65534, 65534, 0o606))
        self.assertEqual(self.read(), diary(dict(MATH, subject="math"), PIANO))

    @unittest.skipUnless(os.geteuid() == 0, "giving a file to another user needs root")
    def test_owner_and_mode_are_kept(self):
        # Root edits the diary of a service that runs as another user, with
        # a umask that leaves others nothing.
        os.chown(self.data, 4321, 8765)
        os.chmod(self.data, 0o640)
        proc = subprocess.run([EDIT], cwd=self.dir, env=self.env([{"replace": [["mathz", "math"]]}]),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                              preexec_fn=lambda: os.umask(0o077))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        st = os.stat(self.data)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (4321, 8765, 0o640))
        self.assertEqual(self.read(), diary(dict(MATH, subject="math"), PIANO))
        # The lock file it made is the service's to open too.
        lock = os.stat(self.data + ".lock")
        self.assertEqual((lock.st_uid, lock.st_gid), (4321, 8765))

    @unittest.skipUnless(os.geteuid() == 0, "giving a file to another user needs root")
    def test_a_lock_file_that_is_a_link_is_not_given_away(self):
        # Put there by the service's user, whose folder it is: root's edit
        # must not hand the link's target to that user.
        target = os.path.join(self.dir, "roots-own")
        open(target, "w").close()
        os.symlink(target, self.data + ".lock")
        os.chown(self.data, 4321, 8765)
        original = self.read()
        proc = self.edit([{"replace": [["mathz", "math"]]}])
        self.assertEqual(proc.returncode, 1)
        self.assertIn("failed lock the studylog.json", proc.stderr)
        st = os.stat(target)
        self.assertEqual((st.st_uid, st.st_gid, self.read()), (0, 0, original))

    # ---- in a terminal ----

    def test_in_a_terminal_a_refused_edit_is_edited_again_and_a_changed_diary_redone(self):
        gate = os.path.join(self.dir, "gate")
        steps = [
            {"replace": [["mathz", "math"], ['"duration": 30', '"duration": 0']]},
            # The copy as the person left it: fixed, and saved too late.
            {"wait_for": gate, "replace": [['"duration": 0', '"duration": 35']]},
            # Opened with the edit applied again after the new entry: saved as it is.
            {},
        ]
        with Service(data=None, shared_dir=self.dir) as svc, Terminal([EDIT], self.dir, self.env(steps)) as term:
            term.expect("(e)dit again or (q)uit without saving? [e] ")
            self.assertIn("studylog.json: line 10: entry 2: The Duration isn't right", term.screen)
            term.send("e\n")
            wait_for_file(gate + ".opened")
            added = svc.request("POST", "/api/logs", {}, json.dumps(POSTED), token=TOKEN)
            self.assertEqual(added.status, 201, added)
            open(gate, "w").close()
            term.expect("  entry 3 (2026-12-16, posted) was added\n"
                        "(r)edo: open the new diary with your edit applied again, or (q)uit? [r] ")
            term.send("\n")
            self.assertEqual(term.wait(), 0, term.screen)
            self.assertIn("Saved studylog.json: 3 entries.", term.screen)
            # The service goes on from the saved diary.
            added = svc.request("POST", "/api/logs", {}, json.dumps(dict(POSTED, subject="after")), token=TOKEN)
            self.assertEqual(added.status, 201, added)

        runs = self.runs()
        self.assertEqual(len(runs), 3)
        self.assertIn('"duration": 0', runs[1]["saw"], "edited again from the person's own copy")
        fixed = (dict(MATH, subject="math"), dict(PIANO, duration=35))
        self.assertEqual(runs[2]["saw"].encode(), diary(*fixed, POSTED), "the edit applied again, the new entry after")
        self.assertEqual(self.read(), diary(*fixed, POSTED, dict(POSTED, subject="after")))

    def test_in_a_terminal_a_diary_changed_otherwise_is_redone_with_the_edit_kept_beside_it(self):
        gates = [os.path.join(self.dir, "gate1"), os.path.join(self.dir, "gate2")]
        steps = [
            {"wait_for": gates[0], "replace": [["mathz", "math"]]},
            # Redone by hand on the diary as it is now.
            {"wait_for": gates[1], "replace": [["mathz", "math"]]},
        ]
        changed = diary(dict(MATH, theme="matrices"), PIANO)
        with Terminal([EDIT], self.dir, self.env(steps)) as term:
            wait_for_file(gates[0] + ".opened")
            self.write(changed)
            open(gates[0], "w").close()
            term.expect("studylog.json changed while you were editing, so your edit was not saved:\n"
                        "  entry 1 (2026-12-14, mathz) was changed\n"
                        "(r)edo the edit on the new diary or (q)uit? [r] ")
            term.send("r\n")
            wait_for_file(gates[1] + ".opened")
            term.expect("Your last edit stays in ")
            kept = self.runs()[0]["file"].replace("studylog.json", "your-last-edit.json")
            self.assertIn(kept + " until you are done.", term.screen)
            with open(kept, "rb") as f:
                self.assertEqual(f.read(), diary(dict(MATH, subject="math"), PIANO))
            open(gates[1], "w").close()
            self.assertEqual(term.wait(), 0, term.screen)
        self.assertEqual(self.runs()[1]["saw"].encode(), changed)
        self.assertEqual(self.read(), diary(dict(MATH, subject="math", theme="matrices"), PIANO))
        self.assertScratchRemoved()

    def test_in_a_terminal_quitting_changes_nothing(self):
        original = self.read()
        with Terminal([EDIT], self.dir, self.env([{"content": "[{}]"}])) as term:
            term.expect("(e)dit again or (q)uit without saving? [e] ")
            term.send("q\n")
            self.assertEqual(term.wait(), 1)
        self.assertEqual(self.read(), original)

    # ---- ended by a signal ----

    def test_ended_by_a_signal_it_leaves_no_copy(self):
        original = self.read()
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                editing, _ = self.start_held_edit({"swap": True, "content": "[]"})
                self.assertEqual(len(os.listdir(os.path.join(self.tmp, os.listdir(self.tmp)[0]))), 2,
                                 "the copy and the editor's swap file")
                editing.send_signal(sig)
                _, stderr = editing.communicate(timeout=60)
                self.assertEqual(editing.returncode, -sig)
                self.assertIn("stopped; its copy of the diary is removed", stderr)
                self.assertScratchRemoved()
                self.assertEqual(self.read(), original)

    def test_an_interrupt_is_the_editors_while_it_runs_and_ends_the_program_at_its_prompt(self):
        gate = os.path.join(self.dir, "gate")
        steps = [{"wait_for": gate, "replace": [['"duration": 30', '"duration": 0']]}]
        with Terminal([EDIT], self.dir, self.env(steps)) as term:
            wait_for_file(gate + ".opened")
            term.proc.send_signal(signal.SIGINT)  # while the editor runs: ignored
            open(gate, "w").close()
            term.expect("(e)dit again or (q)uit without saving? [e] ")
            self.assertEqual(len(os.listdir(self.tmp)), 1, "the copy is there to edit again")
            term.proc.send_signal(signal.SIGINT)
            self.assertEqual(term.wait(), -signal.SIGINT)
        self.assertScratchRemoved()
        self.assertEqual(self.read(), diary(MATH, PIANO))

    # ---- the editor's command ----

    def test_which_editor_runs(self):
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        for name in ("visual", "editor", "vi"):  # each a scripted editor that also names itself
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(f'#!/bin/sh\nexec {sys.executable} {SCRIPTED_EDITOR} {name} "$@"\n')
            os.chmod(os.path.join(bin_dir, name), 0o755)
        path = bin_dir  # none of this machine's own editors
        cases = [  # (VISUAL, EDITOR, programs removed, the editor that ran with its words)
            ("visual --wait", "editor", [], ["visual", "--wait"]),
            ("", "editor  -x ", [], ["editor", "-x"]),
            (None, None, [], ["editor"]),
            (None, None, ["editor"], ["vi"]),
            # No shell: the words are the program's arguments as they are.
            ("visual $(touch${IFS}pwned) ;", None, [], ["visual", "$(touch${IFS}pwned)", ";"]),
        ]
        for visual, editor, removed, ran in cases:
            with self.subTest(visual=visual, editor=editor, removed=removed):
                for name in removed:
                    os.rename(os.path.join(bin_dir, name), os.path.join(self.dir, name))
                env = self.env([{}], PATH=path)
                for name, value in (("VISUAL", visual), ("EDITOR", editor)):
                    env.pop(name, None)
                    if value is not None:
                        env[name] = value
                proc = subprocess.run([EDIT], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60)
                for name in removed:
                    os.rename(os.path.join(self.dir, name), os.path.join(bin_dir, name))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.runs()[0]["args"], ran)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))

        proc = self.edit([{}], EDITOR="no-such-editor")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("cannot run the editor no-such-editor", proc.stderr)

    # ---- --check and the command line ----

    def test_check(self):
        broken = diary(MATH, PIANO).replace(b'"theme": "scales",', b'"theme": "scales"', 1)
        cases = [  # (content, exit status, what it prints)
            (diary(MATH, PIANO), 0, f"{self.data}: 2 entries, no problems\n"),
            (broken, 1, f"{self.data}: line 14, column 3: invalid character '\"' after object key:value pair "
                        "(in entry 2, which starts on line 10)\n"),
            (b'[{"date": "d", "subject": "s", "duration": 1, "challenge_level": 1},\n {"date": "d"}]\n', 1,
             f"{self.data}: line 2: entry 2: The Subject is nil\n"),
        ]
        for content, status, out in cases:
            with self.subTest(out=out):
                self.write(content)
                proc = subprocess.run([EDIT, "--check", self.dir], capture_output=True, text=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (status, out, ""))
                self.assertEqual(self.read(), content)
        os.remove(self.data)
        proc = subprocess.run([EDIT, "--check"], cwd=self.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("studylog.json", proc.stderr)

    def test_command_line(self):
        proc = subprocess.run([EDIT, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0)
        for words in ("--check", "$VISUAL", "$EDITOR", "Exit status"):
            self.assertIn(words, proc.stdout)
        for args in (["--bogus"], ["a.json", "b.json"]):
            with self.subTest(args=args):
                proc = subprocess.run([EDIT] + args, capture_output=True, text=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stdout), (2, ""))
                self.assertIn("see --help", proc.stderr)


def wait_for_file(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} did not appear")
        time.sleep(0.01)


class Terminal:
    """A program run on a pseudo-terminal, as a person would run it."""

    def __init__(self, argv, cwd, env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.screen = ""
        self.seen = 0  # how much of the screen expect() has passed

    def read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:  # the program ended and closed the terminal
            return False
        self.screen += data.decode("utf-8", "replace").replace("\r\n", "\n")
        return bool(data)

    def expect(self, text, timeout=60):
        """Waits until `text` appears after what was expected before."""
        deadline = time.monotonic() + timeout
        while text not in self.screen[self.seen:]:
            if time.monotonic() > deadline or not self.read_some(deadline - time.monotonic()):
                raise AssertionError(f"{text!r} did not appear; the screen:\n{self.screen}")
        self.seen = self.screen.index(text, self.seen) + len(text)

    def send(self, text):
        os.write(self.master, text.encode())

    def wait(self, timeout=60):
        status = self.proc.wait(timeout)
        while self.read_some(0.1):
            pass
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


if __name__ == "__main__":
    unittest.main()
