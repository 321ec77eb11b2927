"""The Debian package and its systemd unit.

- The package is built with cpack from the build tree of the binary under
  test (which must include packaging/packaging.cmake); its files and control
  fields are checked.
- The unit is checked by systemd-analyze (verify, and the offline security
  review), and its start-up shell line is run in scratch directories.
- The package is installed into a throw-away Debian root made by debootstrap
  from the mirror this machine's apt uses, its dependencies fetched there by
  apt. The service is run from it by hand the way the unit runs it (as an
  unprivileged user in its state directory, after the unit's preparation),
  and then for real: the root is booted with systemd-nspawn and systemd
  starts, stops and restarts the unit. Needs root, debootstrap and the
  mirror (and systemd-nspawn for the boot); skipped otherwise, or when
  STUDYLOG_PACKAGE_CHROOT=0.
"""

import glob
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from debian_root import debootstrap, mounts_under, reachable_mirror
from harness import BIN, SOURCE_DIR, TEMPLATE, Connection, free_port, project_version, read_text, run
from test_correct import seen_hash

UNIT_SOURCE = os.path.join(SOURCE_DIR, "packaging", "studylog.service")
CORRECT_UNIT_SOURCE = os.path.join(SOURCE_DIR, "packaging", "studylog-correct.service")
ENV_SOURCE = os.path.join(SOURCE_DIR, "packaging", "env.example")
NGINX_SOURCE = os.path.join(SOURCE_DIR, "packaging", "nginx.conf.example")
TEMPLATE_SOURCE = TEMPLATE

PACKAGED_BIN = "/usr/bin/studylog"
PACKAGED_EDIT = "/usr/bin/studylog-edit"
PACKAGED_CORRECT = "/usr/bin/studylog-correct"
PACKAGED_TEMPLATE = "/usr/share/studylog/templates/dashboard.tmpl"
PACKAGED_UNIT = "/usr/lib/systemd/system/studylog.service"
PACKAGED_CORRECT_UNIT = "/usr/lib/systemd/system/studylog-correct.service"
PACKAGED_ENV = "/usr/share/doc/studylog/examples/env"
PACKAGED_NGINX = "/usr/share/doc/studylog/examples/nginx.conf"
# The web app's files that the nginx front serves, as the build makes them.
APP_BUILT = os.environ.get("STUDYLOG_APP_DIR", os.path.join(os.path.dirname(os.path.abspath(BIN)), "app"))
APP_NAMES = ("manifest.webmanifest", "sw.js", "icon.svg", "icon-192.png", "icon-512.png",
             "icon-maskable-192.png", "icon-maskable-512.png")
PACKAGED_APP = {f"/usr/share/studylog/app/{name}": os.path.join(APP_BUILT, name) for name in APP_NAMES}
PACKAGED_FILES = (PACKAGED_BIN, PACKAGED_EDIT, PACKAGED_CORRECT, PACKAGED_TEMPLATE, PACKAGED_UNIT,
                  PACKAGED_CORRECT_UNIT, PACKAGED_ENV, PACKAGED_NGINX, *PACKAGED_APP)
# Each unit, with the program its ExecStart names.
UNITS = ((UNIT_SOURCE, PACKAGED_BIN), (CORRECT_UNIT_SOURCE, PACKAGED_CORRECT))
STATE_DIR = "/var/lib/studylog"
NOBODY = 65534
STOP_DONE = "程序完成退出操作!\n"


# ---- the unit file ----

def parse_unit(text):
    """[(section, key, value)] in file order; comments and blank lines dropped."""
    entries, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, _, value = line.partition("=")
        entries.append((section, key.strip(), value.strip()))
    return entries


def unit_values(entries, key, section="Service"):
    return [v for s, k, v in entries if s == section and k == key]


def unit_value(entries, key, section="Service"):
    values = unit_values(entries, key, section)
    assert len(values) == 1, f"{key}= appears {len(values)} times"
    return values[0]


def start_pre_argv(unit_text):
    """The ExecStartPre line as the argument vector systemd hands to exec.
    The line is kept free of the characters systemd itself would rewrite
    ($ and % for substitution, backslash for escapes), so shell-style
    splitting gives exactly systemd's result."""
    value = unit_value(parse_unit(unit_text), "ExecStartPre")
    for ch in "$%\\":
        assert ch not in value, f"ExecStartPre holds {ch!r}, which systemd rewrites"
    return shlex.split(value)


def parse_env_file(text):
    """NAME=value lines as systemd's EnvironmentFile= reads the simple cases."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        name, sep, value = line.partition("=")
        assert sep and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name), f"bad line {line!r}"
        env[name] = value
    return env


def service_environment(entries, env_file_text):
    """Environment= first, then EnvironmentFile= overriding it, as systemd does."""
    env = {}
    for value in unit_values(entries, "Environment"):
        for word in shlex.split(value):
            name, _, v = word.partition("=")
            env[name] = v
    env.update(parse_env_file(env_file_text))
    return env


def expand_exec(value, env):
    """Expands ${NAME} as one word each, the only form the unit uses."""
    argv = []
    for word in shlex.split(value):
        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return argv


# ---- the package, built once per run ----

_package = {}


def build_package():
    """Runs cpack on the binary's build tree into a scratch directory and
    returns the path of the .deb."""
    if "deb" in _package:
        return _package["deb"]
    build_dir = os.path.dirname(os.path.abspath(BIN))
    config = os.path.join(build_dir, "CPackConfig.cmake")
    if not os.path.exists(config):
        raise AssertionError(f"{config} is missing: the top CMakeLists.txt must end with "
                             "include(packaging/packaging.cmake)")
    out = tempfile.mkdtemp(prefix="studylog-deb-")
    unittest.addModuleCleanup(shutil.rmtree, out, ignore_errors=True)
    run(["cpack", "-G", "DEB", "--config", config, "-B", out], cwd=out)
    debs = glob.glob(os.path.join(out, "*.deb"))
    assert len(debs) == 1, f"cpack made {debs}"
    _package["deb"] = debs[0]
    return debs[0]


class PackageContentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = build_package()
        cls.tree = tempfile.mkdtemp(prefix="studylog-deb-x-")
        run(["dpkg-deb", "-x", cls.deb, cls.tree])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.decode().strip()

    def test_file_name_and_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        version = project_version()
        self.assertEqual(os.path.basename(self.deb), f"studylog_{version}_{arch}.deb")
        self.assertEqual(self.field("Package"), "studylog")
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertEqual(self.field("Section"), "web")
        self.assertRegex(self.field("Maintainer"), r"^\S.* <[^<>@\s]+@[^<>\s]+>$")
        self.assertEqual(self.field("Homepage"), "")
        summary, *long_lines = self.field("Description").splitlines()
        self.assertIn("study diary", summary)
        self.assertTrue(long_lines, "no long description")
        for line in long_lines:
            self.assertRegex(line, r"^ \S", "long description lines start with one space")

    def test_depends_come_from_the_linked_libraries(self):
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        self.assertIn("libc6", depends)
        self.assertTrue(any(d.startswith("libctemplate") for d in depends), depends)
        self.assertIn("libstdc++6", depends)

    def test_no_maintainer_scripts_and_no_conffiles(self):
        members = run(["dpkg-deb", "--ctrl-tarfile", self.deb], stderr=subprocess.PIPE).stdout
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "control.tar")
            with open(path, "wb") as f:
                f.write(members)
            names = run(["tar", "-tf", path]).stdout.decode().split()
        names = sorted(os.path.normpath(n) for n in names if os.path.normpath(n) != ".")
        self.assertEqual(names, ["control", "md5sums"])

    def test_files_owners_and_modes(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.decode().splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[name[1:]] = mode
            else:
                self.assertEqual(mode, "drwxr-xr-x", line)
        self.assertEqual(files, {
            PACKAGED_BIN: "-rwxr-xr-x",
            PACKAGED_EDIT: "-rwxr-xr-x",
            PACKAGED_CORRECT: "-rwxr-xr-x",
            PACKAGED_TEMPLATE: "-rw-r--r--",
            PACKAGED_UNIT: "-rw-r--r--",
            PACKAGED_CORRECT_UNIT: "-rw-r--r--",
            PACKAGED_ENV: "-rw-r--r--",
            PACKAGED_NGINX: "-rw-r--r--",
            **{path: "-rw-r--r--" for path in PACKAGED_APP},
        })

    def test_packaged_files_are_the_sources(self):
        for packaged, source in ((PACKAGED_TEMPLATE, TEMPLATE_SOURCE), (PACKAGED_UNIT, UNIT_SOURCE),
                                 (PACKAGED_CORRECT_UNIT, CORRECT_UNIT_SOURCE),
                                 (PACKAGED_ENV, ENV_SOURCE), (PACKAGED_NGINX, NGINX_SOURCE),
                                 *PACKAGED_APP.items()):
            with self.subTest(packaged):
                with open(self.tree + packaged, "rb") as a, open(source, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_binary_is_stripped_and_runs(self):
        for packaged in (PACKAGED_BIN, PACKAGED_CORRECT):
            with self.subTest(packaged):
                binary = self.tree + packaged
                desc = run(["file", "-b", binary]).stdout.decode()
                self.assertIn("ELF", desc)
                self.assertIn(", stripped", desc)
                proc = subprocess.run([binary, "-h"], capture_output=True, timeout=10)
                self.assertEqual(proc.returncode, 0)
                self.assertIn("addr", proc.stderr.decode("utf-8", "replace"))

    def test_example_env_leaves_the_token_empty(self):
        env = parse_env_file(read_text(self.tree + PACKAGED_ENV))
        self.assertEqual(env, {"Secret_Token_Key": ""})
        text = read_text(self.tree + PACKAGED_ENV)
        self.assertIn("#STUDYLOG_ADDR=127.0.0.1:8081", text)
        self.assertIn("openssl rand -hex 32", text)


class UnitFileTest(unittest.TestCase):
    def setUp(self):
        self.text = read_text(UNIT_SOURCE)
        self.entries = parse_unit(self.text)
        self.dir = tempfile.mkdtemp(prefix="studylog-unit-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def checkable_copy(self, source=UNIT_SOURCE, program=PACKAGED_BIN):
        """The unit under its own name, its ExecStart pointed at the binary
        under test (systemd-analyze requires the program to exist)."""
        text = read_text(source)
        self.assertEqual(len(re.findall(re.escape(program) + r"\b(?!-)", text)), 1)
        path = os.path.join(self.dir, os.path.basename(source))
        built = os.path.join(os.path.dirname(os.path.abspath(BIN)), os.path.basename(program))
        with open(path, "w", encoding="utf-8") as f:
            f.write(re.sub(re.escape(program) + r"\b(?!-)", built, text))
        return path

    def test_systemd_analyze_verify_is_silent(self):
        # verify exits 0 even for unknown keys and bad values; it only warns.
        for source, program in UNITS:
            with self.subTest(source):
                proc = subprocess.run(["systemd-analyze", "verify", self.checkable_copy(source, program)],
                                      capture_output=True, text=True, timeout=60, cwd=self.dir)
                self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))

    def test_verify_would_catch_a_misspelt_key(self):
        path = self.checkable_copy()
        with open(path, "a", encoding="utf-8") as f:
            f.write("ProtectClok=yes\n")
        proc = subprocess.run(["systemd-analyze", "verify", path],
                              capture_output=True, text=True, timeout=60, cwd=self.dir)
        self.assertIn("ProtectClok", proc.stdout + proc.stderr)

    def test_security_exposure_is_low(self):
        for source, program in UNITS:
            with self.subTest(source):
                proc = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                                       self.checkable_copy(source, program)],
                                      capture_output=True, text=True, timeout=60, cwd=self.dir)
                out = proc.stdout + proc.stderr
                if proc.returncode != 0 and "offline" in out:
                    self.skipTest("this systemd-analyze has no --offline security review: " + out.strip()[:200])
                name = os.path.basename(source)
                m = re.search(rf"Overall exposure level for {re.escape(name)}: ([0-9.]+)", out)
                self.assertIsNotNone(m, out)
                print(f"\nsystemd-analyze security {name}: exposure {m.group(1)}", flush=True)
                self.assertLessEqual(float(m.group(1)), 2.0, out)

    def test_both_units_run_as_one_user_in_one_folder_with_one_sandbox(self):
        correct = parse_unit(read_text(CORRECT_UNIT_SOURCE))
        for key in ("DynamicUser", "User", "Group", "StateDirectory", "StateDirectoryMode", "WorkingDirectory",
                    "UMask", "EnvironmentFile"):
            with self.subTest(key):
                self.assertEqual(unit_value(correct, key), unit_value(self.entries, key))
        self.assertEqual(unit_value(self.entries, "User"), "studylog")
        # The sandbox is the service's, line for line.
        sandbox = lambda entries: [(k, v) for s, k, v in entries if s == "Service"
                                   and k not in ("Environment", "EnvironmentFile", "ExecStart", "ExecStartPre")]
        self.assertEqual(sandbox(correct), sandbox(self.entries))
        self.assertIn("studylog.service", unit_value(correct, "After", "Unit").split())
        self.assertEqual(unit_value(correct, "WantedBy", "Install"), "multi-user.target")

    def test_the_correction_server_takes_its_settings_from_the_env_file(self):
        correct = parse_unit(read_text(CORRECT_UNIT_SOURCE))
        keys = [k for s, k, _ in correct if k in ("Environment", "EnvironmentFile")]
        self.assertEqual(keys[-1], "EnvironmentFile", "the file must come after the defaults")
        default = service_environment(correct, "")
        self.assertEqual(expand_exec(unit_value(correct, "ExecStart"), default),
                         [PACKAGED_CORRECT, "-addr", "127.0.0.1:8082", "-origins", ""])
        # The service's page is told of it at that address.
        self.assertEqual(service_environment(self.entries, "")["Corrections_URL"],
                         f"http://{default['STUDYLOG_CORRECT_ADDR']}/corrections")
        overridden = service_environment(correct, "STUDYLOG_CORRECT_ADDR=127.0.0.1:9002\n"
                                                  "STUDYLOG_PAGE_ORIGINS=https://diary.home.arpa\n")
        self.assertEqual(expand_exec(unit_value(correct, "ExecStart"), overridden),
                         [PACKAGED_CORRECT, "-addr", "127.0.0.1:9002", "-origins", "https://diary.home.arpa"])

    def test_runs_in_its_state_directory_as_a_dynamic_user(self):
        e = self.entries
        self.assertEqual(unit_value(e, "DynamicUser"), "yes")
        self.assertEqual(unit_value(e, "StateDirectory"), "studylog")
        self.assertEqual(unit_value(e, "WorkingDirectory"), STATE_DIR)
        self.assertEqual(unit_value(e, "UMask"), "0077")
        self.assertEqual(unit_value(e, "CapabilityBoundingSet"), "")
        self.assertEqual(unit_value(e, "NoNewPrivileges"), "yes")
        self.assertEqual(unit_value(e, "ProtectSystem"), "strict")
        self.assertEqual(unit_value(e, "WantedBy", "Install"), "multi-user.target")

    def test_settings_come_from_the_env_file_over_a_default_address(self):
        e = self.entries
        keys = [k for s, k, _ in e if k in ("Environment", "EnvironmentFile")]
        self.assertEqual(keys, ["Environment", "Environment", "EnvironmentFile"],
                         "the file must come after the defaults")
        self.assertEqual(unit_value(e, "EnvironmentFile"), "/etc/studylog/env")
        self.assertEqual(service_environment(e, ""), {"STUDYLOG_ADDR": "127.0.0.1:8081",
                                                      "Corrections_URL": "http://127.0.0.1:8082/corrections"})
        # Switched off by the env file.
        self.assertEqual(service_environment(e, "Corrections_URL=\n")["Corrections_URL"], "")
        overridden = service_environment(e, "Secret_Token_Key=t\nSTUDYLOG_ADDR=[::1]:9000\n")
        self.assertEqual(expand_exec(unit_value(e, "ExecStart"), overridden),
                         [PACKAGED_BIN, "-addr", "[::1]:9000"])

    def test_stop_leaves_room_for_the_graceful_stop(self):
        e = self.entries
        self.assertEqual(unit_value(e, "KillSignal"), "SIGTERM")
        self.assertGreaterEqual(int(unit_value(e, "TimeoutStopSec")), 10)
        self.assertEqual(unit_value(e, "Restart"), "on-failure")

    # ---- the preparation line, run in a scratch working directory ----

    def start_pre(self, cwd):
        return subprocess.run(start_pre_argv(self.text), cwd=cwd, capture_output=True, text=True, timeout=30)

    def test_start_pre_prepares_an_empty_directory(self):
        for attempt in (1, 2):  # the second start finds everything in place
            with self.subTest(attempt=attempt):
                proc = self.start_pre(self.dir)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                link = os.path.join(self.dir, "templates", "dashboard.tmpl")
                self.assertTrue(os.path.islink(link))
                self.assertEqual(os.readlink(link), PACKAGED_TEMPLATE)
                with open(os.path.join(self.dir, "studylog.json"), "rb") as f:
                    self.assertEqual(f.read(), b"[]\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["studylog.json", "templates"])

    def test_start_pre_keeps_the_operators_files(self):
        os.mkdir(os.path.join(self.dir, "templates"))
        own = os.path.join(self.dir, "templates", "dashboard.tmpl")
        with open(own, "w") as f:
            f.write("my page {{Count}}")
        data = os.path.join(self.dir, "studylog.json")
        with open(data, "w") as f:
            f.write('[{"date":"d","subject":"s"}]\n')
        self.assertEqual(self.start_pre(self.dir).returncode, 0)
        self.assertFalse(os.path.islink(own))
        self.assertEqual(read_text(own), "my page {{Count}}")
        self.assertEqual(read_text(data), '[{"date":"d","subject":"s"}]\n')

        # A link of the operator's own, even one that points nowhere yet, stays.
        os.remove(own)
        os.symlink("/srv/somewhere/page.tmpl", own)
        self.assertEqual(self.start_pre(self.dir).returncode, 0)
        self.assertEqual(os.readlink(own), "/srv/somewhere/page.tmpl")

    def test_start_pre_fails_when_it_cannot_prepare(self):
        with open(os.path.join(self.dir, "templates"), "w") as f:
            f.write("a file where the directory belongs")
        proc = self.start_pre(self.dir)
        self.assertNotEqual(proc.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "studylog.json")),
                         "nothing after a failed step runs")


# ---- a throw-away Debian root ----

def wait_listening(port, proc, describe, timeout):
    """Waits until port accepts connections; fails with describe() when proc
    ends first or the time runs out."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc is not None and proc.poll() is not None:
                break
            time.sleep(0.1)
    raise AssertionError(f"nothing listens on port {port}: {describe()}")


@unittest.skipIf(os.environ.get("STUDYLOG_PACKAGE_CHROOT") == "0", "STUDYLOG_PACKAGE_CHROOT=0")
class InstalledPackageTest(unittest.TestCase):
    """Installs the package into a fresh minimal Debian (with systemd in it)
    and runs the service from what it installed: by hand in a chroot, and
    booted under systemd with systemd-nspawn."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installing into a throw-away root needs root")
        for tool in ("debootstrap", "chroot", "unshare"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed (scripts/deps package)")
        codename, mirror = reachable_mirror()

        cls.deb = build_package()
        cls.root = tempfile.mkdtemp(prefix="studylog-root-", dir="/var/tmp")
        os.chmod(cls.root, 0o755)  # a root directory the service's user can enter
        cls.procs = []
        try:
            debootstrap(cls.root, codename, mirror, include=("systemd", "systemd-sysv", "dbus"))
            shutil.copy(cls.deb, os.path.join(cls.root, "tmp", "studylog.deb"))
            cls.in_root("apt-get update -qq && apt-get install -y -qq --no-install-recommends "
                        "/tmp/studylog.deb", timeout=900)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        left = mounts_under(cls.root)
        if left:  # never delete through a mount
            raise AssertionError(f"mounts left under {cls.root}: {left}")
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def in_root(cls, script, timeout=300):
        """Runs a shell line as root inside the root, with /proc mounted in a
        mount namespace of its own (so nothing stays mounted afterwards)."""
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LC_ALL": "C"}
        return run(["unshare", "--mount", "--propagation", "private", "--fork", "--",
                    "sh", "-c", 'mount -t proc proc "$1/proc" && exec chroot "$1" /bin/sh -c "$2"',
                    "sh", cls.root, script], env=env, timeout=timeout)

    def as_service(self, argv, env):
        """argv run inside the root as an unprivileged user in the state
        directory, the way the unit runs its commands."""
        inner = f"cd {STATE_DIR} && umask 077 && exec \"$@\""
        return [shutil.which("chroot"), f"--userspec={NOBODY}:{NOBODY}", "--groups=", self.root,
                "/bin/sh", "-c", inner, "sh"] + argv, dict(env, PATH="/usr/bin:/bin")

    def remove_state(self):
        """Leaves /var/lib as the package found it, whoever made the state
        directory (the test by hand, or systemd as a link into private/)."""
        state = self.root + STATE_DIR
        if os.path.islink(state):
            os.unlink(state)
        elif os.path.isdir(state):
            shutil.rmtree(state)
        shutil.rmtree(self.root + "/var/lib/private/studylog", ignore_errors=True)

    def settings(self, port, token, correct_port=None):
        """The operator's settings, made from the packaged example: the text
        of /etc/studylog/env. With correct_port, the correction server's
        address moved there, and the page told of it."""
        text = read_text(self.root + PACKAGED_ENV)
        text = text.replace("\nSecret_Token_Key=\n", f"\nSecret_Token_Key={token}\n")
        text = text.replace("\n#STUDYLOG_ADDR=127.0.0.1:8081\n", f"\nSTUDYLOG_ADDR=127.0.0.1:{port}\n")
        expected = {"Secret_Token_Key": token, "STUDYLOG_ADDR": f"127.0.0.1:{port}"}
        if correct_port is not None:
            addr = f"127.0.0.1:{correct_port}"
            text = text.replace("\n#STUDYLOG_CORRECT_ADDR=127.0.0.1:8082\n", f"\nSTUDYLOG_CORRECT_ADDR={addr}\n")
            text = text.replace("\n#Corrections_URL=http://127.0.0.1:8082/corrections\n",
                                f"\nCorrections_URL=http://{addr}/corrections\n")
            expected.update(STUDYLOG_CORRECT_ADDR=addr, Corrections_URL=f"http://{addr}/corrections")
        self.assertEqual(parse_env_file(text), expected)
        return text

    def correct_and_see(self, port, correct_port, token):
        """Replaces the last entry's minutes through the correction server;
        the service's next request shows it. Returns the list after it."""
        with Connection(port) as c:
            listing = c.request("GET", "/api/logs", token=token).body
        entries = json.loads(listing)
        right = dict(entries[-1], duration=entries[-1]["duration"] + 1)
        body = {"op": "replace", "position": len(entries) - 1, "seen_count": len(entries),
                "seen_hash": seen_hash(entries), "entry": right}
        with Connection(correct_port) as c:
            refused = c.request("POST", "/corrections", body=json.dumps(body))
            self.assertEqual(refused.status, 401)
            reply = c.request("POST", "/corrections", body=json.dumps(body), token=token)
        self.assertEqual(reply.status, 200, reply)
        with Connection(port) as c:
            listed = c.request("GET", "/api/logs", token=token)
            page = c.request("GET", "/dashboard")
        self.assertEqual(listed.body, reply.body)
        self.assertEqual(json.loads(listed.body), entries[:-1] + [right])
        # The page may reach it: its address is in the page's policy.
        self.assertIn(f"connect-src 'self' http://127.0.0.1:{correct_port};",
                      page.header("Content-Security-Policy"))
        return json.loads(listed.body)

    def add_and_show(self, port, token):
        """Adds an entry through the API and finds it on the dashboard;
        returns its subject."""
        tag = os.urandom(4).hex()
        subject = "Packaged <b>" + tag
        record = {"date": "2024-05-01", "subject": subject, "theme": "unit files",
                  "duration": 45, "challenge_level": 3}
        with Connection(port) as c:
            page = c.request("GET", "/dashboard")
            self.assertEqual(page.status, 200, page)
            self.assertEqual(page.header("Content-Type"), "text/html; charset=utf-8")
            self.assertIn(b"<html", page.body)
            self.assertEqual(c.request("GET", "/api/skill").status, 401)
            added = c.request("POST", "/api/logs", {"Content-Type": "application/json"},
                              json.dumps(record), token=token)
            self.assertEqual((added.status, added.body), (201, b'{"Status":"OK"}'))
            page = c.request("GET", "/dashboard")
            self.assertEqual(page.status, 200)
            # Shown, and as text: the packaged template escapes it.
            self.assertIn(b"&lt;b&gt;" + tag.encode(), page.body)
            self.assertNotIn(b"<b>" + tag.encode(), page.body)
        return subject

    def test_installed_with_its_dependencies(self):
        status = self.in_root("dpkg-query -W -f '${Status} ${Version}' studylog").stdout.decode()
        self.assertEqual(status, f"install ok installed {project_version()}")
        self.in_root("apt-get check -qq")
        for path in PACKAGED_FILES:
            self.assertTrue(os.path.isfile(self.root + path), path)
        libs = self.in_root(f"ldd {PACKAGED_BIN}").stdout.decode()
        self.assertIn("libctemplate", libs)
        self.assertNotIn("not found", libs)

    def test_purge_removes_the_files_and_keeps_the_diary(self):
        self.addCleanup(self.remove_state)
        self.addCleanup(self.in_root, "dpkg -i /tmp/studylog.deb")
        os.makedirs(self.root + STATE_DIR)
        diary = self.root + STATE_DIR + "/studylog.json"
        with open(diary, "w") as f:
            f.write('[{"date":"d","subject":"kept"}]\n')
        self.in_root("dpkg --purge studylog")
        for path in PACKAGED_FILES:
            self.assertFalse(os.path.lexists(self.root + path), path)
        self.assertEqual(read_text(diary), '[{"date":"d","subject":"kept"}]\n')

    def test_service_runs_by_hand_from_the_installed_files(self):
        unit_text = read_text(self.root + PACKAGED_UNIT)
        entries = parse_unit(unit_text)
        self.assertEqual(unit_value(entries, "WorkingDirectory"), STATE_DIR)

        # What systemd does for StateDirectory=: the directory, owned by the
        # service's user, mode StateDirectoryMode.
        self.addCleanup(self.remove_state)
        state = self.root + STATE_DIR
        os.makedirs(state)
        os.chown(state, NOBODY, NOBODY)
        os.chmod(state, int(unit_value(entries, "StateDirectoryMode"), 8))

        port = free_port()
        token = "t0ken-" + os.urandom(8).hex()
        env = service_environment(entries, self.settings(port, token))

        argv, penv = self.as_service(start_pre_argv(unit_text), {})
        run(argv, env=penv, timeout=60)
        self.assertEqual(os.readlink(os.path.join(state, "templates", "dashboard.tmpl")), PACKAGED_TEMPLATE)
        self.assertEqual(os.stat(os.path.join(state, "studylog.json")).st_uid, NOBODY)

        out_path = os.path.join(self.root, "tmp", "studylog.out")
        err_path = os.path.join(self.root, "tmp", "studylog.err")
        argv, penv = self.as_service(expand_exec(unit_value(entries, "ExecStart"), env), env)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen(argv, env=penv, stdout=out, stderr=err)
        self.procs.append(proc)
        wait_listening(port, proc, lambda: f"exit status {proc.poll()}; stdout {read_text(out_path)!r}; "
                                           f"stderr {read_text(err_path)!r}", timeout=10)
        subject = self.add_and_show(port, token)

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)
        stdout = read_text(out_path)
        self.assertTrue(stdout.startswith(f"server listening on 127.0.0.1:{port}\n"), stdout)
        self.assertTrue(stdout.endswith(STOP_DONE), stdout)
        data = json.loads(read_text(os.path.join(state, "studylog.json")))
        self.assertEqual([r["subject"] for r in data], [subject])
        self.assertEqual(os.stat(os.path.join(state, "studylog.json")).st_mode & 0o777, 0o600)

    # ---- under systemd ----

    def test_systemd_runs_the_units(self):
        nspawn = shutil.which("systemd-nspawn")
        if nspawn is None:
            self.skipTest("systemd-nspawn is not installed (scripts/deps package: systemd-container)")
        port = free_port()
        correct_port = free_port()
        token = "t0ken-" + os.urandom(8).hex()

        # What the operator does: the settings file, root's alone, and the
        # unit enabled.
        os.makedirs(self.root + "/etc/studylog", exist_ok=True)
        self.addCleanup(shutil.rmtree, self.root + "/etc/studylog", ignore_errors=True)
        with open(os.open(self.root + "/etc/studylog/env", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.settings(port, token, correct_port))
        self.in_root("systemctl enable -q studylog studylog-correct")
        self.addCleanup(self.in_root, "systemctl disable -q studylog studylog-correct")
        self.addCleanup(self.remove_state)

        log_path = os.path.join(self.root, "tmp", "nspawn.log")
        with open(log_path, "wb") as log:
            boot = subprocess.Popen([nspawn, "--boot", "--directory", self.root, "--register=no", "--keep-unit",
                                     "--console=passive", "--machine", "studylog-" + os.urandom(4).hex()],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(boot)
        self.addCleanup(self.shut_down, boot)

        def container(*argv):  # runs a command in the booted container
            with open(f"/proc/{boot.pid}/task/{boot.pid}/children") as f:
                init = f.read().split()[0]
            return run(["nsenter", "-t", init, "-a"] + list(argv), timeout=60).stdout.decode()

        def booted():
            try:
                status = container("journalctl", "-u", "studylog", "-u", "studylog-correct", "--no-pager")
            except (AssertionError, OSError, IndexError) as e:
                status = str(e)
            return (f"systemd-nspawn exit status {boot.poll()}: {read_text(log_path)[-2000:]!r}; "
                    f"the unit's journal: {status[-3000:]}")

        wait_listening(port, boot, booted, timeout=60)
        wait_listening(correct_port, boot, booted, timeout=60)

        def uid(unit):  # the real uid its main process runs as
            pid = container("systemctl", "show", "-p", "MainPID", "--value", unit).strip()
            status = container("cat", f"/proc/{pid}/status")
            return int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))

        # Started at boot, as a dynamic user that owns the state directory.
        self.assertEqual(os.readlink(self.root + STATE_DIR), "private/studylog")
        private = os.stat(self.root + "/var/lib/private/studylog")
        self.assertIn(private.st_uid, range(61184, 65520), "a dynamic user's uid")
        self.assertEqual(private.st_mode & 0o777, 0o700)
        self.assertEqual(os.readlink(self.root + STATE_DIR + "/templates/dashboard.tmpl"), PACKAGED_TEMPLATE)
        self.assertEqual((uid("studylog"), uid("studylog-correct")), (private.st_uid, private.st_uid),
                         "both units run as the one user that owns the folder")
        subject = self.add_and_show(port, token)
        diary = os.stat(self.root + STATE_DIR + "/studylog.json")
        self.assertEqual((diary.st_uid, diary.st_mode & 0o777), (private.st_uid, 0o600))

        # A correction through the correction server shows on the service's
        # next request; what it replaced is in the corrections log.
        self.correct_and_see(port, correct_port, token)
        for name in ("studylog.json", "studylog.corrections.jsonl"):
            made = os.stat(self.root + STATE_DIR + "/" + name)
            self.assertEqual((made.st_uid, made.st_mode & 0o777), (private.st_uid, 0o600), name)
        log = [json.loads(line) for line in read_text(self.root + STATE_DIR + "/studylog.corrections.jsonl")
               .splitlines()]
        self.assertEqual([(r["op"], r["removed"]["subject"]) for r in log], [("replace", subject)])

        # Corrected by hand as root while the service runs: the diary stays
        # the service's, and the service goes on adding to it.
        container("env", "TMPDIR=/tmp", "EDITOR=sed -i s/Packaged/Corrected/", "studylog-edit", STATE_DIR)
        diary = os.stat(self.root + STATE_DIR + "/studylog.json")
        self.assertEqual((diary.st_uid, diary.st_mode & 0o777), (private.st_uid, 0o600))
        corrected = subject.replace("Packaged", "Corrected")
        subjects = [corrected, self.add_and_show(port, token)]
        with Connection(port) as c:
            listed = c.request("GET", "/api/logs", token=token)
        self.assertEqual([r["subject"] for r in json.loads(listed.body)], subjects)

        # Stopped with SIGTERM: a clean exit, with both stop lines logged.
        container("systemctl", "stop", "studylog")
        shown = container("systemctl", "show", "studylog", "-p", "Result", "-p", "ExecMainCode",
                          "-p", "ExecMainStatus")
        self.assertEqual(sorted(shown.split()), ["ExecMainCode=1", "ExecMainStatus=0", "Result=success"])
        journal = container("journalctl", "-u", "studylog", "-o", "cat", "--no-pager")
        self.assertIn(f"server listening on 127.0.0.1:{port}", journal)
        self.assertIn(STOP_DONE.strip(), journal)

        # Started again beside the correction server, which kept running: the
        # same user, the diary still there, untouched by the preparation.
        container("systemctl", "start", "studylog")
        wait_listening(port, boot, booted, timeout=30)
        with Connection(port) as c:
            listed = c.request("GET", "/api/logs", token=token)
        self.assertEqual(listed.status, 200)
        self.assertEqual([r["subject"] for r in json.loads(listed.body)], subjects)
        self.assertEqual((uid("studylog"), uid("studylog-correct")), (private.st_uid, private.st_uid))
        self.correct_and_see(port, correct_port, token)
        self.assertEqual(os.stat(self.root + "/var/lib/private/studylog").st_uid, private.st_uid)

    def shut_down(self, boot):
        """SIGTERM asks systemd-nspawn for an orderly power-off of the container."""
        if boot.poll() is None:
            boot.send_signal(signal.SIGTERM)
            try:
                boot.wait(60)
            except subprocess.TimeoutExpired:
                boot.kill()
                boot.wait()

if __name__ == "__main__":
    unittest.main()
