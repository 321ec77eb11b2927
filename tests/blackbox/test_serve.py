"""scripts/serve on a copy of the sources: it builds the page from page/ and
serves it, the page just built after every change of its sources (also to a
service that runs on while the page is built again), and a page of the
operator's own instead when one is there. The copy builds in a folder of its
own (a Release build of the service, two jobs at a time); skipped when a
package that `scripts/deps build` would install is missing, since the test
never installs anything."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import SOURCE_DIR, Connection, free_port, read_text

BUILD_PACKAGES = ["g++", "cmake", "ninja-build", "pkg-config", "libboost-dev", "libctemplate-dev", "esbuild"]


def missing_packages():
    return [p for p in BUILD_PACKAGES
            if subprocess.run(["dpkg", "-s", p], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode]


def dashboard(port):
    with Connection(port, 10) as c:
        reply = c.request("GET", "/dashboard")
    return reply.status, reply.body.decode("utf-8")


def replace_in(path, old, new):
    text = read_text(path)
    assert old in text, f"{old!r} is not in {path}"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new))


# Texts of the page that survive the bundling as they are: one in the
# markup, one a string of a module.
HEADING = ">Study log</h1>"
STATUS = "'Showing all '"


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_packages()
        if missing:
            raise unittest.SkipTest("not installed: " + " ".join(missing))
        cls.dir = tempfile.mkdtemp(prefix="studylog-serve-")
        cls.src = os.path.join(cls.dir, "src")
        shutil.copytree(SOURCE_DIR, cls.src, symlinks=True, ignore=shutil.ignore_patterns(
            ".git", "build*", "run", "node_modules", "__pycache__", "templates"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def serve(self):
        """Runs scripts/serve until the service listens; returns its port and
        what the script printed."""
        port = free_port()
        self.correct_port = free_port()
        out = open(os.path.join(self.dir, "serve.txt"), "w+b")
        env = {k: v for k, v in os.environ.items() if k != "Secret_Token_Key"}
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = "2"
        env["STUDYLOG_CORRECT_ADDR"] = f"127.0.0.1:{self.correct_port}"
        # scripts/serve ends by exec'ing the service, so this process is it.
        proc = subprocess.Popen([os.path.join(self.src, "scripts", "serve"), "-addr", f"127.0.0.1:{port}"],
                                stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.addCleanup(self.stop, proc)
        deadline = time.time() + 900
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                out.seek(0)
                printed = out.read().decode("utf-8", "replace")
                self.assertIsNone(proc.poll(), "scripts/serve ended:\n" + printed[-3000:])
                self.assertLess(time.time(), deadline, "the service did not start:\n" + printed[-3000:])
                time.sleep(0.2)
        out.seek(0)
        return proc, port, out.read().decode("utf-8", "replace")

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=30), 0)

    def correction_server_answers(self):
        """Whether studylog-correct answers the page's preflight, waiting a
        little for it to listen."""
        deadline = time.time() + 30
        while True:
            try:
                with Connection(self.correct_port, 10) as c:
                    reply = c.request("OPTIONS", "/corrections", {"Origin": "http://127.0.0.1:8081",
                                                                  "Access-Control-Request-Method": "POST"})
                return reply.status == 204
            except OSError:
                if time.time() > deadline:
                    return False
                time.sleep(0.1)

    def page_path(self, *parts):
        return os.path.join(self.src, "page", *parts)

    def test_serves_the_page_the_sources_make_now(self):
        link = os.path.join(self.src, "run", "templates", "dashboard.tmpl")
        proc, port, _ = self.serve()
        status, page = dashboard(port)
        self.assertEqual(status, 200)
        self.assertIn(HEADING, page)
        self.assertIn("Showing all ", page)
        self.assertEqual(os.readlink(link), "../../build/templates/dashboard.tmpl")
        # The correction server runs beside it, the page may reach it, and
        # it stops with the service.
        self.assertTrue(self.correction_server_answers())
        with Connection(port, 10) as c:
            policy = c.request("GET", "/dashboard").header("Content-Security-Policy")
        self.assertIn(f"connect-src 'self' http://127.0.0.1:{self.correct_port};", policy)
        self.stop(proc)
        for stopped in (port, self.correct_port):
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", stopped), timeout=1).close()

        # A change to the markup and to a module, then scripts/serve again.
        replace_in(self.page_path("dashboard.html"), HEADING, ">Study log, changed</h1>")
        replace_in(self.page_path("js", "render.js"), STATUS, "'Showing every one of the '")
        proc, port, _ = self.serve()
        status, page = dashboard(port)
        self.assertEqual(status, 200)
        self.assertIn(">Study log, changed</h1>", page)
        self.assertIn("Showing every one of the ", page)
        self.assertNotIn("Showing all ", page)

        # While it runs, the page built again is the one served.
        replace_in(self.page_path("dashboard.html"), ">Study log, changed</h1>", ">Study log, again</h1>")
        subprocess.run(["cmake", "--build", os.path.join(self.src, "build"), "--target", "dashboard_template"],
                       check=True, stdout=subprocess.DEVNULL)
        status, page = dashboard(port)
        self.assertEqual(status, 200)
        self.assertIn(">Study log, again</h1>", page)
        self.stop(proc)

        # A file of the operator's own is served as it is, and said to be.
        os.remove(link)
        with open(link, "w", encoding="utf-8") as f:
            f.write("<p>My own page, {{Count}} entries</p>\n")
        proc, port, printed = self.serve()
        self.assertEqual(dashboard(port), (200, "<p>My own page, 0 entries</p>\n"))
        self.assertIn("Serving your own run/templates/dashboard.tmpl", printed)


if __name__ == "__main__":
    unittest.main()
