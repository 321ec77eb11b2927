"""nginx with TLS in front of the real binary, set up by following the README
section "Reach it from other devices" step by step with
packaging/nginx.conf.example, and checked over HTTPS with the certificate
verified.

Every step of the section's shell blocks is run here, its /etc/nginx paths
moved into a temporary root, except the ones that change the machine
(apt install, systemctl reload: nginx is started in the foreground instead).
The password is typed into `openssl passwd` as a person would.
On top of the steps the test moves the ports: nginx listens on free loopback
ports, the redirect names the HTTPS port, and the upstream is the service
under test. Skipped when nginx or openssl is missing."""

import base64
import gzip
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import warnings

import harness
import webdriver
from test_correct import seen_hash

NGINX = shutil.which("nginx") or next(
    (p for p in ("/usr/sbin/nginx", "/sbin/nginx") if os.path.exists(p)), None)
OPENSSL = shutil.which("openssl")
CURL = shutil.which("curl")
SKIP_REASON = "nginx and openssl are needed: scripts/deps test (apt-get install nginx openssl)"

EXAMPLE = os.path.join(harness.SOURCE_DIR, "packaging", "nginx.conf.example")
README = os.path.join(harness.SOURCE_DIR, "README.md")
PACKAGED_EXAMPLE = "/usr/share/doc/studylog/examples/nginx.conf"
SECTION = "## Reach it from other devices"
# The web app's files as the build makes them, and where the package puts them.
APP_DIR = os.environ.get("STUDYLOG_APP_DIR", os.path.join(os.path.dirname(harness.BIN), "app"))
PACKAGED_APP_DIR = "/usr/share/studylog/app/"
# The name the README uses for the machine; the test resolves it to 127.0.0.1.
NAME = "diary.home.arpa"
TOKEN = harness.TOKEN
MIB5 = 5 * 1024 * 1024
CORRECT = os.path.join(os.path.dirname(os.path.abspath(harness.BIN)), "studylog-correct")

# What the service behind the front is told, as the package tells it: the
# correction server's own address, whose path the page behind the front is
# given on the front's origin.
SERVICE_ENV = {"Corrections_URL": "http://127.0.0.1:8082/corrections"}

# The name and password the README's step sets; the password with the
# characters a quoting slip would lose.
LOGIN = ("diary", "s3cret: it's \"long\" & $HOME")
# The policy nginx gives every reply that does not come with the page's own.
NOTHING_ALLOWED = ("default-src 'none'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'")
# The service worker's: it may fetch from its origin.
WORKER_POLICY = ("default-src 'none'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'")
SECURITY_HEADERS = {
    "Strict-Transport-Security": "max-age=63072000",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
}

ENTRIES = [
    {"date": "2026-12-01", "subject": "math", "theme": "limits", "duration": 50,
     "challenge": "epsilon", "challenge_level": 4},
    {"date": "2026-12-02", "subject": "piano", "theme": "scales", "duration": 30,
     "challenge_level": 2},
]


# In each proxied location of the example: the target as sent must be the
# route the location matched.
TARGET_CHECK = """        if ($studylog_sent_route != $uri) {
            return 400;
        }
"""
# Targets that nginx matches to a proxied route (found by trying nginx 1.22)
# though they are not the route as written: it cuts the path at a raw "#",
# decodes %XX escapes, resolves dot segments and merges slashes, but passes
# the target on as it came.
UNSEEN_TARGETS = [
    "/api/logs#/../../dashboard", "/api/logs#", "/api/logs?subject=piano#x", "/api/skill?#",
    "/%64ashboard", "/api%2Flogs", "/api/%6cogs", "/api/logs/%2e%2e/logs",
    "/api//logs", "//api/logs", "/./dashboard", "/api/./skill", "/x/../api/logs",
    "/api/logs/../skill", "/api/logs/..%2Fskill",
    "/corrections#/../api/logs", "/%63orrections", "//corrections", "/x/../corrections",
]


def readme_steps():
    """The shell commands of the README section, in order, continuation
    lines joined."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    commands = []
    for block in re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M):
        for command in block.replace("\\\n", " ").splitlines():
            if command.strip():
                commands.append(command.strip())
    return commands


def basic(login):
    return {"Authorization": "Basic " + base64.b64encode(":".join(login).encode()).decode()}


def replace_in(text, old, new, count=1):
    assert text.count(old) == count, f"{old!r} appears {text.count(old)} times, not {count}"
    return text.replace(old, new)


def run(argv, **kw):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, **kw)
    out = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0:
        raise AssertionError(f"{argv!r} exited {proc.returncode}:\n{out}")
    return out


def wait_port(port, proc, what, timeout=10):
    deadline = time.time() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError(f"{what} exited early")
            if time.time() > deadline:
                raise RuntimeError(f"{what} did not listen on {port}")
            time.sleep(0.02)


class Front:
    """The service under test with nginx in front of it, set up in a
    temporary root by the README's steps."""

    def __init__(self, entries=ENTRIES, template=True, page_location_extra="", upstream_port=None,
                 target_check=True, correct_upstream_port=None):
        """page_location_extra: directives added to the site's /dashboard
        location. upstream_port, correct_upstream_port: where nginx passes
        requests, instead of the service and the correction server.
        target_check: False takes out the check that a proxied route's
        target is the route as sent.
        Beside the service, in its folder, runs the correction server. Both
        are set up as the package sets them up: the service told the
        correction server's own address, the correction server no origin
        but the default ones; behind the front the page gets the front's
        path, and the front names its origin."""
        self.nginx = None
        self.cor = None
        self.page_location_extra = page_location_extra
        self.target_check = target_check
        self.svc = harness.Service(data=json.dumps(entries), template=template, env=SERVICE_ENV)
        self.upstream_port = upstream_port or self.svc.port
        self.root = tempfile.mkdtemp(prefix="studylog-nginx-")
        try:
            self.svc.wait_listening()
            self.http_port = harness.free_port()
            self.https_port = harness.free_port()
            self.origin = f"https://{NAME}:{self.https_port}"
            self.cor = harness.Service(shared_dir=self.svc.dir, binary=CORRECT)
            self.cor.wait_listening()
            self.correct_upstream_port = correct_upstream_port or self.cor.port
            self.etc = os.path.join(self.root, "etc", "nginx")
            for d in ("sites-available", "sites-enabled"):
                os.makedirs(os.path.join(self.etc, d))
            # In place of Debian's own site, which the steps take out: nginx
            # refuses the configuration while it is there.
            with open(os.path.join(self.etc, "sites-enabled", "default"), "w") as f:
                f.write("debian_default_site_still_enabled;\n")
            for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
                os.makedirs(os.path.join(self.root, "temp", d))
            self.conf = os.path.join(self.root, "nginx.conf")
            self.write_main_conf()
            self.site = os.path.join(self.etc, "sites-available", "studylog")
            self.cert = os.path.join(self.etc, "tls", "studylog.crt")
            self.nginx_t = None
            for command in readme_steps():
                self.follow(command)
            assert self.nginx is not None, "the README never loads the configuration"
        except BaseException:
            self.close()
            raise

    def write_main_conf(self):
        """What Debian's /etc/nginx/nginx.conf holds that matters here (its
        http block, TLS defaults included), with every path in the root."""
        user = "user root;\n" if os.geteuid() == 0 else ""
        mime = "include /etc/nginx/mime.types;" if os.path.exists("/etc/nginx/mime.types") else ""
        r = self.root
        with open(self.conf, "w") as f:
            f.write(f"""{user}daemon off;
worker_processes 1;
pid {r}/nginx.pid;
error_log {r}/error.log notice;
events {{ worker_connections 256; }}
http {{
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    {mime}
    default_type application/octet-stream;
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    access_log {r}/access.log;
    gzip on;
    client_body_temp_path {r}/temp/body;
    proxy_temp_path {r}/temp/proxy;
    fastcgi_temp_path {r}/temp/fastcgi;
    uwsgi_temp_path {r}/temp/uwsgi;
    scgi_temp_path {r}/temp/scgi;
    include {self.etc}/sites-enabled/*;
}}
""")

    def nginx_argv(self, *extra):
        return [NGINX, "-p", self.root + "/", "-e", os.path.join(self.root, "error.log"),
                "-c", self.conf, *extra]

    def follow(self, command):
        """Runs one README step in the temporary root."""
        command = command.replace("/etc/nginx/", self.etc + "/")
        if "$(openssl passwd -6)" in command:
            # Typed twice at its prompts; without a terminal it reads them
            # from its input.
            subprocess.run(["bash", "-c", command], input=f"{LOGIN[1]}\n{LOGIN[1]}\n".encode(),
                           check=True, timeout=60, start_new_session=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return
        argv = shlex.split(command)
        if argv[0] == "install" and "-g" in argv and os.geteuid() != 0:
            del argv[argv.index("-g"):argv.index("-g") + 2]  # only root gives files away
        if argv == ["apt", "install", "nginx"]:
            return  # checked by the skip
        if argv[0] == "install" and PACKAGED_EXAMPLE in argv:
            argv[argv.index(PACKAGED_EXAMPLE)] = EXAMPLE
        if argv == ["nginx", "-t"]:
            self.relocate()
            self.nginx_t = run(self.nginx_argv("-t"))
            return
        if argv == ["systemctl", "reload", "nginx"]:
            self.start_nginx()
            return
        if argv[0] not in ("install", "sed", "ln", "rm", "openssl"):
            raise AssertionError(f"a README step the test does not know: {command}")
        run(argv, cwd=self.root)

    def relocate(self):
        """The site's certificate and password file paths into the root, and
        its ports to the test's."""
        with open(self.site, encoding="utf-8") as f:
            text = f.read()
        for directive in ("ssl_certificate ", "ssl_certificate_key ", "auth_basic_user_file "):
            text = replace_in(text, directive + "/etc/nginx/", directive + self.etc + "/")
        text = replace_in(text, "listen 80;", f"listen 127.0.0.1:{self.http_port};")
        text = replace_in(text, "listen [::]:80;\n", "")
        text = replace_in(text, "listen 443 ssl;", f"listen 127.0.0.1:{self.https_port} ssl;")
        text = replace_in(text, "listen [::]:443 ssl;\n", "")
        text = replace_in(text, "server 127.0.0.1:8081;", f"server 127.0.0.1:{self.upstream_port};")
        text = replace_in(text, "server 127.0.0.1:8082;", f"server 127.0.0.1:{self.correct_upstream_port};")
        text = replace_in(text, PACKAGED_APP_DIR, os.path.join(APP_DIR, ""), count=2)
        text = replace_in(text, f"https://{NAME}$request_uri",
                          f"https://{NAME}:{self.https_port}$request_uri")
        if not self.target_check:
            text = replace_in(text, TARGET_CHECK, "", count=4)
        if self.page_location_extra:
            text = replace_in(text, "location = /dashboard {\n",
                              "location = /dashboard {\n" + self.page_location_extra)
        with open(self.site, "w", encoding="utf-8") as f:
            f.write(text)

    def start_nginx(self):
        self.nginx_log = open(os.path.join(self.root, "nginx.out"), "wb")
        self.nginx = subprocess.Popen(self.nginx_argv(), stdout=self.nginx_log,
                                      stderr=subprocess.STDOUT)
        wait_port(self.https_port, self.nginx, "nginx")
        wait_port(self.http_port, self.nginx, "nginx")

    def error_log(self):
        with open(os.path.join(self.root, "error.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self.nginx is not None:
            proc = self.nginx
            if proc.poll() is None:
                workers = []
                try:
                    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                        workers = [int(p) for p in f.read().split()]
                except OSError:
                    pass
                proc.send_signal(signal.SIGTERM)  # the master stops its workers
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    for pid in workers:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    proc.kill()
                    proc.wait()
            self.nginx_log.close()
        try:
            if self.cor is not None:
                self.cor.close()
        finally:
            try:
                self.svc.close()
            finally:
                shutil.rmtree(self.root, ignore_errors=True)

    # ---- talking to it ----
    def context(self):
        return ssl.create_default_context(cafile=self.cert)

    def connect(self, context=None, timeout=15):
        return TlsConnection(self.https_port, context or self.context(), timeout)

    def request(self, method, target, headers=None, body=b"", token=None, login=LOGIN):
        """With the page's name and password, as a browser that has them
        sends them, unless a token takes the Authorization header."""
        sent = {"Host": f"{NAME}:{self.https_port}"}  # as a browser names it
        if login is not None and token is None:
            sent.update(basic(login))
        with self.connect() as c:
            return c.request(method, target, {**sent, **(headers or {})}, body, token)

    def forwarded(self):
        """The header this front adds to what it passes on: where the page
        is."""
        return {"Forwarded": f'proto=https;host="{NAME}:{self.https_port}"'}

    def page_from_the_service(self):
        """The service's own reply to the page's request as this front
        passes it on."""
        return self.svc.request("GET", "/dashboard", headers=self.forwarded())

    def subjects(self):
        """The subjects in the data file, in order."""
        return [e["subject"] for e in json.loads(self.svc.read_data()) or []]

    def curl(self, *args):
        """curl over HTTPS with the certificate verified; returns (status,
        body, curl's trace on stderr)."""
        with tempfile.NamedTemporaryFile() as out:
            proc = subprocess.run(
                [CURL, "-sS", "-v", "--http1.1", "--cacert", self.cert,
                 "--resolve", f"{NAME}:{self.https_port}:127.0.0.1",
                 "-o", out.name, "-w", "%{http_code}", *args],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if proc.returncode != 0:
                raise AssertionError(f"curl exited {proc.returncode}: {proc.stderr.decode()[-2000:]}")
            return int(proc.stdout), out.read(), proc.stderr.decode("utf-8", "replace")

    def url(self, path, login=None):
        """The address of `path`; with the name and password in it, which a
        browser takes for the page's login and leaves out of the address."""
        userinfo = "%s:%s@" % tuple(urllib.parse.quote(x, safe="") for x in login) if login else ""
        return f"https://{userinfo}{NAME}:{self.https_port}{path}"


class TlsConnection(harness.Connection):
    """harness.Connection over TLS to NAME, the certificate verified."""

    def __init__(self, port, context, timeout=15):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        try:
            self.sock = context.wrap_socket(raw, server_hostname=NAME)
        except BaseException:
            raw.close()
            raise
        self.buf = b""

    def responses_until_closed(self):
        """Every reply until the server closes the connection."""
        replies = []
        while True:
            try:
                replies.append(self.read_response())
            except TimeoutError:
                raise AssertionError(f"no reply and no close; replies so far: {replies}")
            except (ConnectionError, ssl.SSLError):
                return replies


def from_nginx(resp):
    """nginx's own error pages carry its name; the service's bodies never do."""
    return b"<center>nginx</center>" in resp.body


def entry_body(subject, pad_to=0):
    body = json.dumps({"date": "2026-12-14", "subject": subject, "duration": 5,
                       "challenge_level": 1}).encode()
    return body + b" " * (pad_to - len(body)) if pad_to else body


class ExampleMatchesTheUnitTest(unittest.TestCase):
    def test_upstreams_are_where_the_packaged_units_listen(self):
        addrs = []
        for unit, name in (("studylog.service", "STUDYLOG_ADDR"), ("studylog-correct.service", "STUDYLOG_CORRECT_ADDR")):
            with open(os.path.join(harness.SOURCE_DIR, "packaging", unit)) as f:
                addrs.append(re.search(rf"^Environment={name}=(\S+)$", f.read(), re.M).group(1))
        with open(EXAMPLE) as f:
            upstreams = re.findall(r"^\s*server (\S+);", f.read(), re.M)
        self.assertEqual(upstreams, addrs)


class OnOneFront(unittest.TestCase):
    """A test case whose tests share one front; no tests itself."""

    @classmethod
    def setUpClass(cls):
        cls.front = Front()

    @classmethod
    def tearDownClass(cls):
        cls.front.close()


@unittest.skipUnless(NGINX and OPENSSL, SKIP_REASON)
class ThroughNginxTest(OnOneFront):

    def test_nginx_accepts_the_example_as_shipped_with_its_paths_filled_in(self):
        out = self.front.nginx_t
        self.assertIn("syntax is ok", out)
        self.assertIn("test is successful", out)
        self.assertNotIn("[warn]", out)
        self.assertNotIn("[emerg]", out)
        # The steps took Debian's default site out and put studylog in.
        self.assertEqual(os.listdir(os.path.join(self.front.etc, "sites-enabled")), ["studylog"])

    def test_replies_pass_unchanged(self):
        svc, front = self.front.svc, self.front
        before = front.subjects()
        bad_entry = b'{"date":"d","subject":"s","duration":0,"challenge_level":2}'
        cases = [
            ("GET", "/dashboard", None, b""),
            ("GET", "/dashboard?anything=1", None, b""),
            ("HEAD", "/dashboard", None, b""),
            ("POST", "/dashboard", None, b"x=1"),
            ("GET", "/api/logs", TOKEN, b""),
            ("GET", "/api/logs?subject=piano", TOKEN, b""),
            ("GET", "/api/logs?subject=Piano", TOKEN, b""),
            ("GET", "/api/logs", None, b""),
            ("GET", "/api/logs", "wrong", b""),
            ("HEAD", "/api/logs", TOKEN, b""),
            ("DELETE", "/api/logs", TOKEN, b""),
            ("POST", "/api/logs", TOKEN, bad_entry),
            ("POST", "/api/logs", TOKEN, b"{"),
            ("POST", "/api/logs", None, entry_body("never")),
            ("GET", "/api/skill", TOKEN, b""),
            ("GET", "/api/skill", None, b""),
            ("PUT", "/api/skill", TOKEN, b"{}"),
        ]
        for method, target, token, body in cases:
            with self.subTest(method=method, target=target, token=token, body=body[:20]):
                direct = svc.request(method, target, body=body, token=token, headers=front.forwarded())
                proxied = front.request(method, target, body=body, token=token)
                self.assertEqual((proxied.status, proxied.body, proxied.header("Content-Type")),
                                 (direct.status, direct.body, direct.header("Content-Type")))
        self.assertEqual(front.subjects(), before)

        added = front.request("POST", "/api/logs", body=entry_body("chemistry"), token=TOKEN)
        self.assertEqual((added.status, added.body), (201, b'{"Status":"OK"}'))
        self.assertEqual(front.subjects(), before + ["chemistry"])
        only = front.request("GET", "/api/logs?subject=chemistry", token=TOKEN)
        self.assertEqual([e["subject"] for e in json.loads(only.body)], ["chemistry"])

    def test_security_headers_on_every_reply(self):
        # The page's policy is the service's own, passed on once; every
        # other reply gets nginx's, which allows nothing.
        svc = self.front.svc
        page_policy = self.front.page_from_the_service().header("Content-Security-Policy")
        self.assertIn("script-src 'sha256-", page_policy)
        refusal_policy = svc.request("HEAD", "/dashboard").header("Content-Security-Policy")
        self.assertIn("script-src 'none'", refusal_policy)
        cases = [
            ("GET", "/dashboard", None, LOGIN, 200, page_policy),
            ("HEAD", "/dashboard", None, LOGIN, 405, refusal_policy),
            ("GET", "/dashboard", None, None, 401, NOTHING_ALLOWED),
            ("GET", "/api/skill", TOKEN, None, 200, NOTHING_ALLOWED),
            ("GET", "/api/logs", None, None, 401, NOTHING_ALLOWED),
            ("GET", "/", None, LOGIN, 301, NOTHING_ALLOWED),
            ("GET", "/api//logs", TOKEN, None, 400, NOTHING_ALLOWED),
            ("GET", "/nothing-here", None, None, 404, NOTHING_ALLOWED),
            ("POST", "/api/logs", TOKEN, None, 413, NOTHING_ALLOWED),
            # The app's files, served by nginx itself.
            ("GET", "/sw.js", None, None, 200, WORKER_POLICY),
            ("GET", "/app/manifest.webmanifest", None, None, 200, NOTHING_ALLOWED),
            ("GET", "/app/icon-512.png", None, None, 200, NOTHING_ALLOWED),
            ("GET", "/app/missing.png", None, None, 404, NOTHING_ALLOWED),
        ]
        for method, target, token, login, status, policy in cases:
            with self.subTest(method=method, target=target, login=login):
                body = b" " * (MIB5 + 1) if status == 413 else b""
                resp = self.front.request(method, target, body=body, token=token, login=login)
                self.assertEqual(resp.status, status)
                for name, value in {**SECURITY_HEADERS, "Content-Security-Policy": policy}.items():
                    self.assertEqual([v for k, v in resp.headers if k.lower() == name.lower()],
                                     [value], name)

    def test_the_apps_files_are_the_built_ones_and_need_no_password(self):
        files = {
            "/sw.js": ("sw.js", "application/javascript"),
            # Not a script there: no second worker can be registered from it.
            "/app/sw.js": ("sw.js", "application/octet-stream"),
            "/app/manifest.webmanifest": ("manifest.webmanifest", "application/manifest+json"),
            "/app/icon.svg": ("icon.svg", "image/svg+xml"),
            **{f"/app/{name}": (name, "image/png") for name in (
                "icon-192.png", "icon-512.png", "icon-maskable-192.png", "icon-maskable-512.png")},
        }
        for target, (name, content_type) in files.items():
            with self.subTest(target):
                with open(os.path.join(APP_DIR, name), "rb") as f:
                    built = f.read()
                for login in (None, LOGIN, ("nobody", "wrong")):
                    resp = self.front.request("GET", target, login=login)
                    self.assertEqual((resp.status, resp.body), (200, built), login)
                self.assertEqual(resp.header("Content-Type"), content_type)
                self.assertEqual(resp.header("Cache-Control"), "no-cache")
                etag = resp.header("ETag")
                again = self.front.request("GET", target, headers={"If-None-Match": etag})
                self.assertEqual((again.status, again.body), (304, b""))
        # Only that folder, and nothing of the service's through it.
        for target in ("/app/", "/app/../templates/dashboard.tmpl", "/app/%2e%2e/templates/dashboard.tmpl",
                       "/app", "/sw.js/", "/app/dashboard"):
            with self.subTest(target):
                resp = self.front.request("GET", target)
                self.assertIn(resp.status, (403, 404), resp)
                self.assertNotIn(b"{{", resp.body)

    def test_the_page_needs_the_password_and_the_api_only_its_token(self):
        front = self.front
        diary = [e[k].encode() for e in ENTRIES for k in ("subject", "theme")]
        wrong = [("nobody", LOGIN[1]), (LOGIN[0], "guess"), (LOGIN[0], LOGIN[1] + " "),
                 (LOGIN[0].upper(), LOGIN[1])]
        refused = [("GET", "/dashboard", {}), ("GET", "/", {}), ("HEAD", "/dashboard", {}),
                   ("GET", "/dashboard?x=1", {}),
                   ("GET", "/dashboard", harness.auth(TOKEN))]
        refused += [("GET", "/dashboard", basic(login)) for login in wrong]
        for method, target, headers in refused:
            with self.subTest(method=method, target=target, headers=headers):
                resp = front.request(method, target, headers=headers, login=None)
                self.assertEqual(resp.status, 401)
                self.assertEqual(resp.header("WWW-Authenticate"), 'Basic realm="studylog"')
                self.assertTrue(method == "HEAD" or from_nginx(resp), resp.body)
                for text in diary:
                    self.assertNotIn(text, resp.body)

        page = front.request("GET", "/dashboard")
        self.assertEqual(page.status, 200)
        self.assertEqual(page.body, front.page_from_the_service().body)
        for text in diary:
            self.assertIn(text, page.body)
        root = front.request("GET", "/")
        self.assertEqual((root.status, root.header("Location")), (301, "/dashboard"))

        # The API with its token and no password; the password is no token.
        for method, target in (("GET", "/api/logs"), ("GET", "/api/skill")):
            with self.subTest(method=method, target=target):
                resp = front.request(method, target, token=TOKEN)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.body, front.svc.request(method, target, token=TOKEN).body)
                self.assertEqual(front.request(method, target).status, 401)
        added = front.request("POST", "/api/logs", body=entry_body("token-only"), token=TOKEN)
        self.assertEqual(added.status, 201)
        self.assertEqual(front.subjects()[-1], "token-only")

    def test_a_new_password_counts_at_once_and_without_the_file_no_one_gets_in(self):
        front = self.front
        users = os.path.join(front.etc, "studylog.users")
        def write(text):
            with open(users, "w", encoding="utf-8") as f:
                f.write(text)

        with open(users, encoding="utf-8") as f:
            before = f.read()
        self.assertRegex(before, r"^diary:\$6\$[^\n]+\n$")  # SHA-512 crypt, as the step made it
        self.addCleanup(write, before)
        new = (LOGIN[0], "another one")
        write(f"{LOGIN[0]}:{run([OPENSSL, 'passwd', '-6', new[1]]).strip()}\n")
        self.assertEqual(front.request("GET", "/dashboard", login=new).status, 200)
        self.assertEqual(front.request("GET", "/dashboard", login=LOGIN).status, 401)
        os.remove(users)
        for login, status in ((new, 403), (None, 401)):
            resp = front.request("GET", "/dashboard", login=login)
            self.assertEqual(resp.status, status)
            self.assertTrue(from_nginx(resp), resp.body)

    def test_a_target_the_route_match_did_not_see_gets_400(self):
        front = self.front
        before = front.subjects()
        for target in UNSEEN_TARGETS:
            for method, body in (("GET", b""), ("POST", entry_body("unseen"))):
                with self.subTest(method=method, target=target):
                    token = TOKEN if "/api" in target else None
                    resp = front.request(method, target, body=body, token=token)
                    self.assertEqual(resp.status, 400)
                    self.assertTrue(from_nginx(resp), resp.body)
                    for text in (b"limits", b"epsilon", b"scales"):
                        self.assertNotIn(text, resp.body)
        self.assertEqual(front.subjects(), before)
        # The routes as written, with a query, still pass.
        for target in ("/api/logs?subject=piano", "/api/skill?", "/dashboard?a=%2F..&b=."):
            with self.subTest(target=target):
                token = TOKEN if "/api" in target else None
                self.assertEqual(front.request("GET", target, token=token).status, 200)

    def test_only_the_routes_are_passed_on(self):
        root = self.front.request("GET", "/")
        self.assertEqual((root.status, root.header("Location")), (301, "/dashboard"))
        for target in ("/dashboard/", "/DASHBOARD", "/api", "/api/", "/api/logs/", "/api/skill/x",
                       "/studylog.json", "/templates/dashboard.tmpl", "/favicon.ico",
                       "/.well-known/acme-challenge/x", "/index.html?/dashboard",
                       "/corrections/", "/Corrections", "/corrections.json"):
            with self.subTest(target):
                resp = self.front.request("GET", target, token=TOKEN)
                self.assertEqual(resp.status, 404)
                self.assertTrue(from_nginx(resp), resp.body)

    def test_port_80_redirects_to_https(self):
        port, https = self.front.http_port, self.front.https_port
        for method, target, body in (("GET", "/dashboard", b""), ("GET", "/", b""),
                                     ("GET", "/api/logs?subject=a%20b", b""),
                                     ("POST", "/api/logs", entry_body("over-http"))):
            with self.subTest(method=method, target=target):
                with harness.Connection(port) as c:
                    resp = c.request(method, target, {"Host": NAME}, body, token=TOKEN)
                self.assertEqual(resp.status, 301)
                self.assertEqual(resp.header("Location"), f"https://{NAME}:{https}{target}")
        self.assertNotIn("over-http", self.front.subjects())
        # Certificate renewals are the one thing answered over plain HTTP.
        with harness.Connection(port) as c:
            acme = c.request("GET", "/.well-known/acme-challenge/none", {"Host": NAME})
        self.assertEqual(acme.status, 404)

    def test_body_limit_and_expect_100_continue(self):
        if CURL is None:
            self.skipTest("curl is needed: apt-get install curl")
        front = self.front
        with tempfile.TemporaryDirectory() as d:
            def post(name, body):
                path = os.path.join(d, name)
                with open(path, "wb") as f:
                    f.write(body)
                return front.curl("-H", f"Authorization: Bearer {TOKEN}",
                                  "-H", "Expect: 100-continue",
                                  "--data-binary", "@" + path, front.url("/api/logs"))

            for subject, size in (("asked-first", 0), ("five-mib", MIB5)):
                with self.subTest(subject):
                    status, body, trace = post(subject, entry_body(subject, pad_to=size))
                    self.assertEqual((status, body), (201, b'{"Status":"OK"}'))
                    self.assertIn("< HTTP/1.1 100 Continue", trace)

            status, body, trace = post("over", entry_body("one-byte-more", pad_to=MIB5 + 1))
            self.assertEqual(status, 413)
            self.assertIn(b"<center>nginx</center>", body)
            self.assertNotIn("< HTTP/1.1 100 Continue", trace)  # refused before the body
        self.assertEqual(front.subjects()[-2:], ["asked-first", "five-mib"])

        # The same without asking first, and chunked, where nginx learns
        # the size only while reading.
        with front.connect() as c:
            resp = c.request("POST", "/api/logs", {"Host": NAME},
                             entry_body("plain-over", pad_to=MIB5 + 1), token=TOKEN)
        self.assertEqual(resp.status, 413)
        chunk = entry_body("chunked-over", pad_to=MIB5 + 1)
        with front.connect() as c:
            c.send(f"POST /api/logs HTTP/1.1\r\nHost: {NAME}\r\nAuthorization: Bearer {TOKEN}\r\n"
                   f"Transfer-Encoding: chunked\r\n\r\n{len(chunk):x}\r\n".encode()
                   + chunk + b"\r\n0\r\n\r\n")
            resp = c.read_response()
        self.assertEqual(resp.status, 413)
        self.assertNotIn("plain-over", front.subjects())
        self.assertNotIn("chunked-over", front.subjects())

    def test_tls_versions_ciphers_and_certificate(self):
        front = self.front
        with front.connect() as c:
            self.assertEqual(c.sock.version(), "TLSv1.3")
        good = front.context()
        good.maximum_version = ssl.TLSVersion.TLSv1_2
        good.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")
        with front.connect(good) as c:
            self.assertEqual(c.sock.version(), "TLSv1.2")
            self.assertEqual(c.request("GET", "/dashboard", {"Host": NAME, **basic(LOGIN)}).status, 200)

        # What the client would agree to but the server must refuse: the
        # client is opened up so that a failure can only come from nginx.
        old = front.context()
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            old.minimum_version = ssl.TLSVersion.TLSv1_1
            old.maximum_version = ssl.TLSVersion.TLSv1_1
        cbc = front.context()
        cbc.maximum_version = ssl.TLSVersion.TLSv1_2
        cbc.set_ciphers("ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384")
        for what, context, alert in (("TLS 1.1", old, "ALERT_PROTOCOL_VERSION"),
                                     ("CBC ciphers", cbc, "ALERT_HANDSHAKE_FAILURE")):
            with self.subTest(what):
                with self.assertRaises(ssl.SSLError) as caught:
                    front.connect(context).close()
                self.assertIn(alert, str(caught.exception))

        with self.assertRaises(ssl.SSLCertVerificationError):
            front.connect(ssl.create_default_context(cafile=None, cadata=None)).close()

    def test_ambiguous_requests_never_reach_the_service_as_two(self):
        front = self.front
        head = f"POST /api/logs HTTP/1.1\r\nHost: {NAME}\r\nAuthorization: Bearer {TOKEN}\r\n"

        def post(subject):
            body = entry_body(subject).decode()
            return f"{head}Content-Length: {len(body)}\r\n\r\n{body}"

        hidden = post("smuggled")
        chunked_hidden = f"{len(hidden):x}\r\n{hidden}\r\n0\r\n\r\n"
        controls = [
            # (what, bytes sent, the entries added, the replies)
            ("two requests in a row are two", post("control-1") + post("control-2"),
             ["control-1", "control-2"], [201, 201, 200]),
            ("a chunked body is one request",
             f"{head}Transfer-Encoding: chunked\r\n\r\n{chunked_hidden}", [], [400, 200]),
        ]
        cases = [
            ("Content-Length covering all, chunked ending early",
             f"{head}Content-Length: {5 + len(hidden)}\r\nTransfer-Encoding: chunked\r\n\r\n"
             f"0\r\n\r\n{hidden}"),
            ("chunked covering all, Content-Length ending early",
             f"{head}Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n{chunked_hidden}"),
            ("two Content-Length values",
             f"{head}Content-Length: 0\r\nContent-Length: {len(hidden)}\r\n\r\n{hidden}"),
            ("a Content-Length list",
             f"{head}Content-Length: 0, {len(hidden)}\r\n\r\n{hidden}"),
            ("unimplemented Transfer-Encoding",
             f"{head}Transfer-Encoding: gzip\r\n\r\n{hidden}"),
            ("Transfer-Encoding that ends in chunked",
             f"{head}Transfer-Encoding: gzip, chunked\r\n\r\n{chunked_hidden}"),
            ("unknown Transfer-Encoding with a Content-Length",
             f"{head}Transfer-Encoding: xchunked\r\nContent-Length: {len(hidden)}\r\n\r\n{hidden}"),
            ("space before the colon",
             f"{head}Transfer-Encoding : chunked\r\nContent-Length: {5 + len(hidden)}\r\n\r\n"
             f"0\r\n\r\n{hidden}"),
            ("folded Transfer-Encoding",
             f"{head}Transfer-Encoding:\r\n chunked\r\nContent-Length: {5 + len(hidden)}\r\n\r\n"
             f"0\r\n\r\n{hidden}"),
            ("Transfer-Encoding in HTTP/1.0",
             head.replace("HTTP/1.1", "HTTP/1.0")
             + f"Transfer-Encoding: chunked\r\n\r\n{chunked_hidden}"),
            ("chunk size with a sign",
             f"{head}Transfer-Encoding: chunked\r\n\r\n+0\r\n\r\n{hidden}"),
            ("chunk size overflowing 64 bits",
             f"{head}Transfer-Encoding: chunked\r\n\r\n10000000000000000{len(hidden):x}\r\n"
             f"{hidden}\r\n0\r\n\r\n"),
        ]
        last = (f"GET /api/skill HTTP/1.1\r\nHost: {NAME}\r\nAuthorization: Bearer {TOKEN}\r\n"
                "Connection: close\r\n\r\n")

        def send(raw):
            """The replies to `raw` and a last request, and the entries added."""
            before = front.subjects()
            with front.connect() as c:
                c.send(raw.encode())
                try:
                    c.send(last.encode())
                except (OSError, ssl.SSLError):
                    pass  # nginx has already closed the connection
                replies = c.responses_until_closed()
            after = front.subjects()
            self.assertEqual(after[:len(before)], before)
            return replies, after[len(before):]

        for what, raw, added, statuses in controls:
            with self.subTest(what):
                replies, got = send(raw)
                self.assertEqual(([r.status for r in replies], got), (statuses, added))
        for what, raw in cases:
            with self.subTest(what):
                replies, got = send(raw)
                self.assertEqual(got, [])
                statuses = [r.status for r in replies]
                self.assertTrue(statuses and 400 <= statuses[0] < 600, statuses)
                self.assertTrue(from_nginx(replies[0]), replies[0])
                # Nothing but the one refusal, and perhaps the last request.
                self.assertLessEqual(len(replies), 2, statuses)
        # Last look, after everything in flight has been answered.
        self.assertEqual(front.request("GET", "/api/skill", token=TOKEN).status, 200)
        self.assertNotIn("smuggled", front.subjects())


def seen(listing):
    """seen_count and seen_hash of a list as GET /api/logs wrote it."""
    entries = json.loads(listing) or []
    return {"seen_count": len(entries), "seen_hash": seen_hash(entries)}


@unittest.skipUnless(NGINX and OPENSSL, SKIP_REASON)
class CorrectionsThroughNginxTest(OnOneFront):
    """The page's corrections on its own origin, passed to the correction
    server beside the service."""

    def correct(self, body, token=TOKEN, origin=None, login=None):
        headers = {"Content-Type": "application/json", "Origin": origin or self.front.origin}
        return self.front.request("POST", "/corrections", headers=headers, body=json.dumps(body).encode(),
                                  token=token, login=login)

    def test_a_correction_applies_and_the_service_shows_it_next(self):
        front, svc = self.front, self.front.svc
        # The page is told to send corrections to its own origin, where the
        # front passes them on: its policy stays 'self'. Asked straight, the
        # service gives the correction server's own address.
        page = front.request("GET", "/dashboard")
        self.assertEqual(page.status, 200)
        self.assertIn("connect-src 'self';", page.header("Content-Security-Policy"))
        self.assertIn(b'content="/corrections" id="corrections-url"', page.body)
        direct = svc.request("GET", "/dashboard")
        self.assertIn("connect-src 'self' http://127.0.0.1:8082;", direct.header("Content-Security-Policy"))
        self.assertIn(b'content="http://127.0.0.1:8082/corrections" id="corrections-url"', direct.body)
        listing = front.request("GET", "/api/logs", token=TOKEN).body
        right = dict(json.loads(listing)[0], duration=45)
        reply = self.correct({"op": "replace", "position": 0, **seen(listing), "entry": right})
        self.assertEqual(reply.status, 200, reply)
        self.assertFalse(from_nginx(reply))
        self.assertEqual(reply.header("Access-Control-Allow-Origin"), front.origin)
        self.assertEqual(reply.header("Cache-Control"), "no-store")
        for name, value in {**SECURITY_HEADERS, "Content-Security-Policy": NOTHING_ALLOWED}.items():
            self.assertEqual([v for k, v in reply.headers if k.lower() == name.lower()], [value], name)
        now = svc.request("GET", "/api/logs", token=TOKEN).body
        self.assertEqual(reply.body, now)
        self.assertEqual(json.loads(now)[0]["duration"], 45)
        self.assertEqual(front.request("GET", "/api/logs", token=TOKEN).body, now)
        # Undone the same way: the replacement back.
        undo = self.correct({"op": "replace", "position": 0, **seen(now), "entry": json.loads(listing)[0]})
        self.assertEqual((undo.status, undo.body), (200, listing))
        self.assertEqual(svc.request("GET", "/api/logs", token=TOKEN).body, listing)

    def test_without_the_token_the_correction_server_refuses(self):
        front = self.front
        before = front.svc.read_data()
        listing = front.request("GET", "/api/logs", token=TOKEN).body
        remove = {"op": "remove", "position": 0, **seen(listing)}
        for what, token, login in (("no token", None, None), ("a wrong token", "wrong", None),
                                   ("the page's password, which is no token", None, LOGIN)):
            with self.subTest(what):
                reply = self.correct(remove, token=token, login=login)
                self.assertEqual((reply.status, reply.body), (401, b'{"error":"unauthorized"}'))
                self.assertIsNone(reply.header("WWW-Authenticate"), "no password is asked for")
        # Another site's page, even with the token.
        reply = self.correct(remove, origin="https://elsewhere.example")
        self.assertEqual((reply.status, reply.body), (403, b'{"error":"The origin isn\'t allowed"}'))
        self.assertEqual(front.svc.read_data(), before)


class Recorder:
    """Stands in for the service behind nginx: keeps the request line and
    Host of every request that reaches it, and answers each with 200."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.changed = threading.Condition()
        self.seen = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(15)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                lines = head.split(b"\r\n")
                host = next((l.split(b":", 1)[1].strip() for l in lines if l.lower().startswith(b"host:")),
                            None)
                with self.changed:
                    self.seen.append((lines[0].decode("latin-1"), host and host.decode("latin-1")))
                    self.changed.notify_all()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nrecorded")
            except OSError:
                pass

    def take(self, count=0):
        """What reached it since the last call, once that is at least
        `count` requests (or a minute has passed)."""
        with self.changed:
            self.changed.wait_for(lambda: len(self.seen) >= count, timeout=60)
            seen, self.seen = self.seen, []
        return seen

    def close(self):
        harness.close_listener(self.listener)
        self.thread.join()


@unittest.skipUnless(NGINX and OPENSSL, SKIP_REASON)
class WhatReachesTheServiceTest(unittest.TestCase):
    """nginx in front of a listener that records what reaches it."""

    def front(self, **kw):
        recorder = Recorder()
        self.addCleanup(recorder.close)
        front = Front(upstream_port=recorder.port, correct_upstream_port=recorder.port, **kw)
        self.addCleanup(front.close)
        return front, recorder

    @staticmethod
    def get(front, target):
        return front.request("GET", target, token=TOKEN if "/api" in target else None)

    def test_a_target_the_route_match_did_not_see_never_reaches_the_service(self):
        front, recorder = self.front()
        for target in UNSEEN_TARGETS + ["/api\\logs", "/api/logs%00", "/dashboard/."]:
            with self.subTest(target=target):
                self.assertIn(self.get(front, target).status, (400, 404))
        self.assertEqual(recorder.take(), [])
        # The routes as written reach it, each with a Host the service serves
        # (not the upstream's name, nor the client's).
        for target in ("/dashboard", "/dashboard?x=1", "/api/logs?subject=a%20b", "/api/skill", "/corrections"):
            with self.subTest(target=target):
                self.assertEqual(self.get(front, target).body, b"recorded")
                self.assertEqual(recorder.take(1), [(f"GET {target} HTTP/1.1", "localhost")])

    def test_without_the_check_those_targets_reach_the_service_as_sent(self):
        # The control: the same configuration without the check in its
        # proxied locations passes every one of them on.
        front, recorder = self.front(target_check=False)
        for target in UNSEEN_TARGETS:
            with self.subTest(target=target):
                self.assertEqual(self.get(front, target).body, b"recorded")
                self.assertEqual(recorder.take(1), [(f"GET {target} HTTP/1.1", "localhost")])


class PinnedBrowser(webdriver.Browser):
    """Headless Chromium that reaches NAME on 127.0.0.1 and trusts exactly
    the test's certificate (by the hash of its key), and keeps the console."""

    def __init__(self, spki):
        self.extra_args = [f"--host-resolver-rules=MAP {NAME} 127.0.0.1",
                           f"--ignore-certificate-errors-spki-list={spki}"]
        super().__init__()

    def _call(self, method, path, body=None, timeout=60):
        if method == "POST" and path == "/session":
            match = body["capabilities"]["alwaysMatch"]
            match["goog:chromeOptions"]["args"] += self.extra_args
            match.setdefault("goog:loggingPrefs", {})["browser"] = "ALL"
        return super()._call(method, path, body, timeout)

    def console(self):
        return [e["message"] for e in self._session_call("POST", "/se/log", {"type": "browser"})]


def spki_hash(cert):
    der = subprocess.run(f"'{OPENSSL}' x509 -pubkey -noout -in '{cert}' | "
                         f"'{OPENSSL}' pkey -pubin -outform der", shell=True, check=True,
                         stdout=subprocess.PIPE).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


# Collects the policy's violations from the start of every page, outside the
# page's own policy.
VIOLATIONS_JS = """window.__violations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI);
});"""


# A script an entry's text would carry if the page left it unescaped, and the
# text the service makes of it.
INJECTED = "<script>window.__pwned=1</script>"
INJECTED_ESCAPED = "&lt;script&gt;window.__pwned=1&lt;/script&gt;"


class BrowserThroughNginx(unittest.TestCase):
    """A test case with a pinned browser on its own front; no tests itself."""

    def open_front(self, **kw):
        self.front = Front(**kw)
        self.addCleanup(self.front.close)
        self.browser = PinnedBrowser(spki_hash(self.front.cert))
        self.addCleanup(self.browser.quit)
        self.browser.cdp("Page.addScriptToEvaluateOnNewDocument", source=VIOLATIONS_JS)
        # As a person who typed the name and password into the browser's
        # prompt: the browser keeps them for the site. (A page opened from an
        # address with them in it may not call the API: fetch refuses to
        # resolve a URL against an address that holds a password.)
        self.browser.get(self.front.url("/dashboard", login=LOGIN))
        self.browser.console()  # what that first load logged is left behind
        return self.browser, self.front

    def csp_console_lines(self):
        return [m for m in self.browser.console() if "Content Security Policy" in m]


@unittest.skipUnless(NGINX and OPENSSL, SKIP_REASON)
@unittest.skipUnless(webdriver.find_tools(), "chromium and chromedriver are needed")
class PageThroughNginxTest(BrowserThroughNginx):

    def test_page_runs_under_the_policy_and_adds_an_entry(self):
        b, front = self.open_front()
        b.get(front.url("/"))
        self.assertEqual(b.execute("return location.href"), front.url("/dashboard"))
        # The page's script ran: it marks the page and lists the entries
        # from its data block (the charts wait until they are near the screen).
        b.wait_for("return document.documentElement.classList.contains('js')")
        b.wait_for("return document.querySelectorAll('#page-rows tr').length === 2")

        if not b.execute("return document.getElementById('add').open"):
            b.click("#add summary")
        b.type("#f-subject", "through-nginx")
        b.type("#f-duration", "25")
        b.execute("document.querySelector('input[name=challenge_level][value=\"3\"]').click()")
        b.type("#f-token", TOKEN)
        b.click("#f-submit")
        b.wait_for("return document.querySelectorAll('#page-rows tr').length === 3")
        self.assertEqual(front.subjects(), ["math", "piano", "through-nginx"])
        self.assertEqual(b.execute("return window.__violations"), [])
        self.assertEqual(self.csp_console_lines(), [])

        # What an injected script would try is blocked, and reported.
        b.execute_async("""const done = arguments[arguments.length - 1];
            const img = new Image();
            img.onerror = img.onload = () => fetch('https://elsewhere.invalid/x', {method: 'POST'})
                .then(() => done('sent'), () => done('blocked'));
            img.src = 'https://elsewhere.invalid/pixel.png';""")
        self.assertEqual(sorted(b.execute("return window.__violations")),
                         ["connect-src https://elsewhere.invalid/x",
                          "img-src https://elsewhere.invalid/pixel.png"])
        lines = self.csp_console_lines()
        for blocked in ("https://elsewhere.invalid/pixel.png", "https://elsewhere.invalid/x"):
            self.assertTrue(any(blocked in line for line in lines), lines)
        self.assertTrue(all("elsewhere.invalid" in line for line in lines), lines)

    def test_the_page_may_send_a_correction_to_its_own_origin(self):
        # What the page's Edit does, from the page itself: the browser sends
        # the front's origin, which the front names to the correction server,
        # and the page's policy allows its own origin.
        b, front = self.open_front()
        b.get(front.url("/dashboard"))
        b.wait_for("return document.documentElement.classList.contains('js')")
        listing = front.svc.request("GET", "/api/logs", token=TOKEN).body
        right = dict(json.loads(listing)[1], duration=35)
        body = json.dumps({"op": "replace", "position": 1, **seen(listing), "entry": right})
        said = b.execute_async("""const done = arguments[arguments.length - 1];
            fetch('/corrections', {method: 'POST', body: arguments[1],
                headers: {'Authorization': 'Bearer ' + arguments[0], 'Content-Type': 'application/json'}})
              .then(r => r.text().then(text => done([r.status, text])), e => done(['failed', String(e)]));""",
                               TOKEN, body)
        self.assertEqual(said, [200, front.svc.request("GET", "/api/logs", token=TOKEN).body.decode()])
        self.assertEqual(json.loads(said[1])[1], right)
        self.assertEqual(b.execute("return window.__violations"), [])

    def test_a_field_left_unescaped_cannot_run_its_script(self):
        # The control: a copy of the page with the theme shown outside the
        # table, and nginx undoing the escaping of that one text on the way
        # out, so the page arrives as if the template had left the field
        # raw. The policy is the service's, made from this template.
        with open(harness.TEMPLATE, encoding="utf-8") as f:
            tmpl = replace_in(f.read(), '<main class="wrap">',
                              '<main class="wrap"><p id="slipped">{{#Logs}}{{Theme}}{{/Logs}}</p>')
        entries = [{"date": "2026-12-01", "subject": "math", "theme": INJECTED, "duration": 50,
                    "challenge_level": 4}]
        b, front = self.open_front(
            entries=entries, template=tmpl,
            page_location_extra=f"        sub_filter '{INJECTED_ESCAPED}' '{INJECTED}';\n")
        b.get(front.url("/dashboard"))
        b.wait_for("return document.documentElement.classList.contains('js')")
        # The script is in the page as a script element of its own...
        self.assertEqual(b.execute("""return Array.from(document.querySelectorAll('#slipped script'),
            s => s.textContent)"""), ["window.__pwned=1"])
        # ...and blocked, while the page's own script runs and draws.
        b.wait_for("return document.querySelectorAll('#page-rows tr').length === 1")
        self.assertEqual(b.execute("return window.__pwned === undefined"), True)
        self.assertEqual(b.execute("return window.__violations"), ["script-src-elem inline"])
        self.assertEqual(len(self.csp_console_lines()), 1)

        # Without the policy the same page runs it: the control is live.
        b.cdp("Page.setBypassCSP", enabled=True)
        b.get(front.url("/dashboard"))
        b.wait_for("return document.documentElement.classList.contains('js')")
        self.assertEqual(b.execute("return window.__pwned"), 1)


# Whether the service worker keeps a copy of the page, asked from a page of
# the site.
HAS_COPY_JS = """const done = arguments[arguments.length - 1];
caches.open('studylog-kept-page').then(c => c.match('/dashboard'))
  .then(r => r ? r.text() : null).then(done, e => done('error: ' + e));"""
# What the worker says of the page it answered: when its copy was fetched,
# or null for a page from the network.
KEPT_AT_JS = """const done = arguments[arguments.length - 1];
navigator.serviceWorker.addEventListener('message', e => done(e.data));
navigator.serviceWorker.controller.postMessage({type: 'kept-page?'});"""


class AppInBrowser(BrowserThroughNginx):
    """The page opened through the front as an app, its worker in place;
    no tests of its own."""

    def open_app(self):
        b, front = self.open_front()
        b.get(front.url("/dashboard"))  # as the address a person keeps
        b.wait_for("return document.documentElement.classList.contains('started')")
        # The worker fetched the page as it installed, and now controls it.
        b.wait_for("return navigator.serviceWorker.controller !== null")
        kept = b.execute_async(HAS_COPY_JS)
        self.assertIsNotNone(kept, "no copy of the page")
        self.assertEqual(kept, front.page_from_the_service().body.decode())
        return b, front

    def new_tab(self):
        b = self.browser
        handle = b._session_call("POST", "/window/new", {"type": "tab"})["handle"]
        b._session_call("POST", "/window", {"handle": handle})
        b.cdp("Page.addScriptToEvaluateOnNewDocument", source=VIOLATIONS_JS)

    def stop_nginx(self):
        proc = self.front.nginx
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)


@unittest.skipUnless(NGINX and OPENSSL, SKIP_REASON)
@unittest.skipUnless(webdriver.find_tools(), "chromium and chromedriver are needed")
class AppThroughNginxTest(AppInBrowser):
    """The page as an installed app: its manifest, and the service worker
    that opens it without a network."""

    def test_chromium_finds_the_app_installable(self):
        b, front = self.open_app()
        errors = b.cdp("Page.getInstallabilityErrors")["installabilityErrors"]
        self.assertEqual(errors, [])
        manifest = b.cdp("Page.getAppManifest")
        self.assertEqual(manifest["errors"], [])
        self.assertEqual(manifest["url"], front.url("/app/manifest.webmanifest"))
        self.assertEqual(b.execute("""return Array.from(document.querySelectorAll('meta[name=theme-color]'),
            m => [m.media, m.content])"""),
            [["(prefers-color-scheme: light)", "#f5f6f8"], ["(prefers-color-scheme: dark)", "#0e1014"]])
        self.assertEqual(b.execute("return window.__violations"), [])
        self.assertEqual(self.csp_console_lines(), [])

    def test_the_kept_page_opens_without_the_service_and_without_the_network(self):
        b, front = self.open_app()
        fresh = b.execute_async(KEPT_AT_JS)
        self.assertEqual(fresh, {"type": "kept-page", "keptAt": None})
        front.svc.stop()  # the front answers 502 now
        self.assertEqual(front.request("GET", "/dashboard").status, 502)
        for what in ("the front without its service", "no front at all"):
            with self.subTest(what):
                self.new_tab()
                before = time.time() * 1000
                b.get(front.url("/dashboard"))
                b.wait_for("return document.documentElement.classList.contains('started')")
                self.assertEqual(b.execute("""return Array.from(document.querySelectorAll('#page-rows tr'),
                    r => r.textContent.includes('math') || r.textContent.includes('piano'))"""), [True, True])
                said = b.execute_async(KEPT_AT_JS)
                self.assertEqual(said["type"], "kept-page")
                self.assertLess(said["keptAt"], before)
                # The copy runs under the page's own policy, which it kept.
                self.assertEqual(b.execute("return window.__violations"), [])
                self.assertEqual(self.csp_console_lines(), [])
                self.stop_nginx()

    def test_the_kept_page_opens_when_the_service_is_slow_to_begin_its_reply(self):
        b, front = self.open_app()
        front.svc.stop()
        # In the service's place, one that takes connections and never
        # answers: nginx gives up on it after its 10 s, the worker after 4.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.1", front.svc.port))
        silent.listen(16)
        self.new_tab()
        started = time.monotonic()
        b.get(front.url("/dashboard"))
        b.wait_for("return document.documentElement.classList.contains('started')")
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 4)
        self.assertLess(elapsed, 10)
        with open(os.path.join(front.root, "access.log"), encoding="utf-8") as f:
            self.assertNotIn('" 504 ', f.read(), "shown only once nginx had given up")
        self.assertEqual(b.execute("return document.querySelectorAll('#page-rows tr').length"), 2)
        self.assertIsNotNone(b.execute_async(KEPT_AT_JS)["keptAt"])

    def test_the_page_can_have_the_copy_forgotten(self):
        b, _ = self.open_app()
        said = b.execute_async("""const done = arguments[arguments.length - 1];
            navigator.serviceWorker.addEventListener('message', e => done(e.data));
            navigator.serviceWorker.controller.postMessage({type: 'forget'});""")
        self.assertEqual(said, {"type": "forgotten"})
        self.assertIsNone(b.execute_async(HAS_COPY_JS))

    def test_a_refusal_drops_the_kept_page(self):
        b, front = self.open_app()
        users = os.path.join(front.etc, "studylog.users")
        with open(users, "w", encoding="utf-8") as f:  # a new password
            f.write(f"{LOGIN[0]}:{run([OPENSSL, 'passwd', '-6', 'another one']).strip()}\n")
        self.new_tab()
        # (A headless browser asks no one for the new password: it shows its
        # own error page for the refusal.)
        b.get(front.url("/dashboard"))
        self.assertIsNone(b.execute("return document.getElementById('entries-data')"))
        b.get(front.url("/app/manifest.webmanifest"))  # a page of the site that needs no password
        self.assertIsNone(b.execute_async(HAS_COPY_JS))
        # Nor does it come back when the network goes after that.
        self.stop_nginx()
        self.new_tab()
        b.get(front.url("/dashboard"))
        self.assertIsNone(b.execute("return document.getElementById('entries-data')"))


# The notifications the page showed through its registration, as the
# browser holds them.
SHOWN_NOTIFICATIONS_JS = """const done = arguments[arguments.length - 1];
navigator.serviceWorker.ready.then(r => r.getNotifications())
  .then(list => done(list.map(n => ({title: n.title, body: n.body, tag: n.tag,
    actions: n.actions.map(a => [a.action, a.title]), data: n.data}))), e => done('error: ' + e));"""
# Records, in window.__alerts, each notification the page shows through its
# registration: ["shown", null] once the browser took it, ["failed", why]
# when it refused it. A notification the page makes with its own
# constructor instead is ["constructed", title].
ALERTS_SPY_JS = """window.__alerts = [];
(function () {
  const show = ServiceWorkerRegistration.prototype.showNotification;
  ServiceWorkerRegistration.prototype.showNotification = function () {
    return show.apply(this, arguments).then(
      v => { window.__alerts.push(['shown', null]); return v; },
      e => { window.__alerts.push(['failed', String(e)]); throw e; });
  };
  const Made = window.Notification;
  window.Notification = function (title, options) {
    window.__alerts.push(['constructed', title]);
    return new Made(title, options);
  };
  Object.defineProperty(window.Notification, 'permission', {get: () => Made.permission});
  window.Notification.requestPermission = Made.requestPermission.bind(Made);
})();"""
# What the page keeps in this browser: its keys in local and session storage.
KEPT_KEYS_JS = """return [localStorage, sessionStorage].map(s => Object.keys(s).filter(k => k.startsWith('studylog.')).sort());"""


@unittest.skipUnless(NGINX and OPENSSL, SKIP_REASON)
@unittest.skipUnless(webdriver.find_tools(), "chromium and chromedriver are needed")
class DeviceThroughNginxTest(AppInBrowser):
    """What the page does as an app: adding on the kept page, alerts through
    the worker, forgetting the device."""

    def add_entry(self, subject):
        b = self.browser
        if not b.execute("return document.getElementById('add').open"):
            b.click("#add summary")
        b.type("#f-subject", subject)
        b.type("#f-duration", "20")
        b.execute("document.querySelector('input[name=challenge_level][value=\"2\"]').click()")
        b.click("#f-submit")

    def test_an_entry_added_on_the_kept_page_waits_and_is_sent_once_when_the_network_returns(self):
        b, front = self.open_app()
        b.execute("localStorage.setItem('studylog.token', arguments[0])", TOKEN)  # remembered on this device
        self.assertTrue(b.execute("return document.getElementById('kept-notice').hidden"),
                        "a page from the network says nothing of a copy")
        self.stop_nginx()  # no network to the diary at all
        self.new_tab()
        b.get(front.url("/dashboard"))
        b.wait_for("return document.documentElement.classList.contains('started')")
        b.wait_for("return !document.getElementById('kept-notice').hidden")
        notice = b.execute("return document.getElementById('kept-notice').textContent")
        self.assertRegex(notice, r"copy of the page kept on this device from today at \d\d:\d\d;")
        self.assertIn("Entries you add now wait on this device", notice)
        self.assertEqual(b.execute("return document.querySelectorAll('#page-rows tr').length"), 2)

        self.add_entry("added-offline")
        b.wait_for("return /1 entry waiting to be sent/.test(document.getElementById('outbox-title').textContent)")
        b.wait_for("return document.getElementById('outbox-title').textContent.indexOf('Sending') < 0")
        waiting = b.execute("return JSON.parse(localStorage.getItem('studylog.outbox'))")
        self.assertEqual([(i["entry"]["subject"], len(i["key"])) for i in waiting], [("added-offline", 32)])
        # What the browser said of keeping the storage, as the page shows it.
        kept = b.execute_async("const done = arguments[arguments.length - 1];"
                               "navigator.storage.persisted().then(done);")
        b.wait_for("return document.getElementById('device-storage').textContent !== ''")
        said = b.execute("return document.getElementById('device-storage').textContent")
        self.assertTrue(said.startswith("The browser agreed" if kept else "The browser did not agree"), said)
        risk = b.execute("var n = document.getElementById('outbox-keep'); return n.hidden ? '' : n.textContent")
        self.assertEqual(bool(risk), not kept, risk)
        self.assertEqual(front.subjects(), ["math", "piano"])

        front.start_nginx()  # the network returns
        b.click("#outbox-retry")
        b.wait_for("return document.getElementById('outbox').hidden", timeout=30)
        self.assertEqual(front.subjects(), ["math", "piano", "added-offline"])
        self.assertIsNone(b.execute("return localStorage.getItem('studylog.outbox')"))
        self.assertEqual(b.execute("return window.__violations"), [])

    def open_with_alerts(self, pomodoro):
        """Opens the app, notifications allowed, with a Pomodoro session of
        `pomodoro` whose first minute of work ended a moment ago; returns
        the browser, the front, the session's start and the notifications
        shown once the page's alert went through the registration."""
        b, front = self.open_app()
        b.cdp("Browser.grantPermissions", origin=front.url("/").rstrip("/"), permissions=["notifications"])
        b.wait_for("return Notification.permission === 'granted'")
        b.cdp("Page.addScriptToEvaluateOnNewDocument", source=ALERTS_SPY_JS)
        started = int(time.time() * 1000) - 61000
        b.execute("localStorage.setItem('studylog.timer', arguments[0])", json.dumps(
            {"start": started, "pauses": [], "switches": [], "subject": "math", "theme": "", "pomodoro": pomodoro}))
        b.get(front.url("/dashboard"))
        b.wait_for("return document.documentElement.classList.contains('started')")
        self.assertEqual(b.wait_for("return window.__alerts.length === 1 && window.__alerts"), [["shown", None]])
        shown = b.execute_async(SHOWN_NOTIFICATIONS_JS)
        self.assertIsInstance(shown, list, shown)
        return b, front, started, shown

    def choose_switch(self, b, notification, phase):
        """Clicks the action of `notification` as the worker passes it on;
        the page shows the phase matching the pattern `phase`, with one
        phase ended by hand in the stored session."""
        b.execute("""navigator.serviceWorker.dispatchEvent(new MessageEvent('message', {data:
            {type: 'notification-click', action: 'switch', tag: 'studylog-timer', data: arguments[0]}}))""",
                  notification["data"])
        b.wait_for("return new RegExp(arguments[0]).test(document.getElementById('timer-phase').textContent)", phase)
        self.assertEqual(len(json.loads(b.execute("return localStorage.getItem('studylog.timer')"))["switches"]), 1)

    def test_a_phase_end_shows_a_notification_through_the_registration(self):
        b, front, started, shown = self.open_with_alerts({"work": 1, "rest": 1})
        self.assertIn("Work phase over", b.execute("return document.getElementById('timer-live').textContent"))
        self.assertEqual(shown, [{"title": "Time for a break", "body": "Work 1 is over (1 min). Next: break 1, 1 min.",
                                  "tag": "studylog-timer", "actions": [["switch", "Start the break"]],
                                  "data": {"start": started, "index": 0}}])
        # The page's own flashing title stays away: the notification said it.
        self.assertNotIn("\u23f0", b.execute("return document.title"))
        # The worker passes a click on the action on; the page switches the phase it named.
        self.choose_switch(b, shown[0], "^Break 1:")

    def test_a_break_that_began_by_itself_is_skipped_from_its_notification(self):
        # Phases moving on by themselves.
        b, front, started, shown = self.open_with_alerts({"work": 1, "rest": 5, "long": 15, "every": 4, "auto": True})
        b.wait_for("return /^Break 1:/.test(document.getElementById('timer-phase').textContent)")
        self.assertEqual(shown, [{"title": "Time for a break",
                                  "body": "Work 1 is over (1 min). Break 1 has started (5 min).",
                                  "tag": "studylog-timer", "actions": [["switch", "Skip the break"]],
                                  "data": {"start": started, "index": 1}}])
        # The action ends the break that began by itself: work 2 starts.
        # Work 1 ended by itself and left nothing; the skip is the one end by hand.
        self.choose_switch(b, shown[0], "^Work 2:")

    def test_forget_this_device_asks_while_entries_wait_then_clears_everything(self):
        b, front = self.open_app()
        entry = {"date": "2026-12-03", "subject": "waiting", "theme": "", "duration": 5, "challenge": "",
                 "challenge_level": 1}
        b.execute("""localStorage.setItem('studylog.token', arguments[0]);
            sessionStorage.setItem('studylog.token', arguments[0]);
            localStorage.setItem('studylog.goals', '{"all":300}');
            localStorage.setItem('studylog.pomodoro', '{"on":true,"work":25,"rest":5}');
            localStorage.setItem('studylog.outbox', JSON.stringify([{id: 'w', entry: arguments[1], key: 'k1',
                state: 'waiting', before: 0, message: ''}]));
            localStorage.setItem('other.site', 'kept');
            window.__asked = [];
            window.confirm = q => { window.__asked.push(q); return window.__answer; };""", TOKEN, entry)
        b.click("#device summary")
        before = b.execute(KEPT_KEYS_JS)
        b.execute("window.__answer = false")
        b.click("#forget-device")
        asked = b.execute("return window.__asked")
        self.assertEqual(len(asked), 1)
        self.assertIn("1 entry is still waiting to be sent and is not in the diary", asked[0])
        self.assertEqual(b.execute(KEPT_KEYS_JS), before, "Cancel keeps everything")
        self.assertIsNotNone(b.execute_async(HAS_COPY_JS))

        b.execute("window.__answer = true")
        b.click("#forget-device")
        b.wait_for("return /forgotten/.test(document.getElementById('device-message').textContent)")
        self.assertEqual(b.execute(KEPT_KEYS_JS), [[], []])
        self.assertEqual(b.execute("return localStorage.getItem('other.site')"), "kept")
        self.assertIsNone(b.execute_async(HAS_COPY_JS))
        self.assertEqual(b.execute_async("""const done = arguments[arguments.length - 1];
            navigator.serviceWorker.getRegistrations().then(r => done(r.length));"""), 0)
        self.assertEqual(front.subjects(), ["math", "piano"], "nothing was sent on the way")


@unittest.skipUnless(NGINX and OPENSSL, SKIP_REASON)
class CompressionAndCachingTest(unittest.TestCase):
    """A diary large enough that its page and lists are worth compressing."""

    @classmethod
    def setUpClass(cls):
        entries = [{"date": f"2026-11-{1 + i % 28:02d}", "subject": ("math", "piano", "art")[i % 3],
                    "theme": f"theme {i}", "duration": 10 + i, "challenge_level": 1 + i % 5}
                   for i in range(60)]
        cls.front = Front(entries=entries)

    @classmethod
    def tearDownClass(cls):
        cls.front.close()

    def test_text_is_compressed_for_a_client_that_takes_gzip(self):
        front, svc = self.front, self.front.svc
        gz = {"Accept-Encoding": "gzip"}
        cases = [
            # (target, token, the service's own reply when there is one)
            ("/dashboard", None, front.page_from_the_service()),
            ("/api/logs", TOKEN, svc.request("GET", "/api/logs", token=TOKEN)),
            ("/api/skill", TOKEN, svc.request("GET", "/api/skill", token=TOKEN)),
            ("/sw.js", None, None),
        ]
        for target, token, direct in cases:
            with self.subTest(target):
                plain = front.request("GET", target, token=token)
                packed = front.request("GET", target, headers=gz, token=token)
                self.assertEqual(plain.status, 200)
                self.assertIsNone(plain.header("Content-Encoding"))
                self.assertEqual(packed.header("Content-Encoding"), "gzip")
                self.assertEqual(gzip.decompress(packed.body), plain.body)
                self.assertLess(len(packed.body), len(plain.body) / 2)
                for resp in (plain, packed):
                    self.assertEqual(resp.header("Vary"), "Accept-Encoding")
                    if direct is not None:
                        self.assertEqual(resp.header("Content-Type"), direct.header("Content-Type"))
                        self.assertEqual(plain.body, direct.body)
        # Short bodies go as they are.
        for target, token in (("/api/logs", None), ("/app/manifest.webmanifest", None),
                              ("/api/logs?subject=none", TOKEN)):
            with self.subTest(target):
                resp = front.request("GET", target, headers=gz, token=token)
                self.assertLess(len(resp.body), 1024)
                self.assertIsNone(resp.header("Content-Encoding"))

    def test_the_page_is_private_and_asked_for_again_and_the_api_keeps_its_headers(self):
        front, svc = self.front, self.front.svc
        page = front.request("GET", "/dashboard")
        self.assertEqual((page.status, page.header("Cache-Control")), (200, "private, no-cache"))
        refused = front.request("GET", "/dashboard", login=None)
        self.assertEqual((refused.status, refused.header("Cache-Control")), (401, "private, no-cache"))
        # The API's replies carry what the service sent, and nginx's headers.
        added_by_nginx = {"server", "date", "connection", "transfer-encoding", "content-length", "vary",
                          "content-encoding", *(name.lower() for name in SECURITY_HEADERS),
                          "content-security-policy", "keep-alive"}
        for target, token in (("/api/logs", TOKEN), ("/api/skill", TOKEN), ("/api/logs", None)):
            with self.subTest(target=target, token=token):
                direct = svc.request("GET", target, token=token)
                proxied = front.request("GET", target, token=token, headers={"Accept-Encoding": "gzip"})
                self.assertEqual(proxied.status, direct.status)
                self.assertIsNone(proxied.header("Cache-Control"))
                own = lambda r: sorted((k.lower(), v) for k, v in r.headers if k.lower() not in added_by_nginx)
                self.assertEqual(own(proxied), own(direct))


@unittest.skipUnless(NGINX and OPENSSL, SKIP_REASON)
class TokenGuessingTest(unittest.TestCase):
    """On its own nginx: the rate limit's state would leak into other tests."""

    def setUp(self):
        self.front = Front()
        self.addCleanup(self.front.close)

    def test_a_waiting_client_is_paced_and_a_flood_is_refused(self):
        front = self.front
        # A script that waits for each reply: never refused, held to 5 a second.
        started = time.monotonic()
        statuses = [front.request("GET", "/api/skill", token="guess-%d" % i).status
                    for i in range(11)]
        elapsed = time.monotonic() - started
        self.assertEqual(statuses, [401] * 11)
        self.assertGreaterEqual(elapsed, 10 / 5 * 0.9)

        # 30 at once, as a guesser would send them.
        conns = [front.connect() for _ in range(30)]
        try:
            guess = (f"GET /api/skill HTTP/1.1\r\nHost: {NAME}\r\n"
                     "Authorization: Bearer guess\r\n\r\n").encode()
            for c in conns:
                c.send(guess)
            replies = [c.read_response() for c in conns]
        finally:
            for c in conns:
                c.close()
        refused = [r for r in replies if r.status == 429]
        # The queue of 10 takes at least 10 of them: the paced script above
        # leaves at most one request's worth in it.
        self.assertGreaterEqual(len(replies) - len(refused), 10)
        self.assertEqual({r.status for r in replies} - {429}, {401})
        self.assertTrue(refused)
        self.assertTrue(all(from_nginx(r) for r in refused))


if __name__ == "__main__":
    unittest.main()
