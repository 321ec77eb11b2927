"""The container image from the Containerfile, built and run with podman.

The build stage's base image comes from debootstrap (the archive this
machine's apt uses), imported under the name the Containerfile's build stage
starts FROM, and the image is built from the working tree with --pull=never:
no registry is needed. The containers run as the README runs them:
read-only, with no capabilities and no new privileges, published on
127.0.0.1 only.

Nothing of the host changes. podman's storage, configuration, volumes and
temporary files live in one temporary folder. Every podman command runs in a
mount namespace of the test's own whose /run and /var/lib are overlays that
write into that folder, since podman, runc and netavark keep state there
whatever they are told. Builds use the host's network and runs slirp4netns
(no bridge, no forwarding, no firewall rules); the cgroups go under one
parent that is removed at the end; health checks get no systemd timers. The
runtime is runc (crun cannot drop the controllers of this kind of hybrid
cgroup hierarchy) with open-file and process limits no higher than this
process's own (podman's default open-file limit cannot be set here).

Needs root, podman, runc, slirp4netns, debootstrap and the mirror: skipped
otherwise, or when this machine can't run a container, with the reason.
"""

import glob
import json
import os
import re
import resource
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

import yaml

from debian_root import debootstrap, mounts_under, reachable_mirror
from harness import BIN, SOURCE_DIR, TEMPLATE, Connection, free_port, project_version, read_text
from test_correct import seen_hash

CONTAINERFILE = os.path.join(SOURCE_DIR, "Containerfile")
COMPOSE_FILE = os.path.join(SOURCE_DIR, "compose.yaml")
IMAGE = "localhost/studylog:test"
VOLUME = "studylog-test-data"
SERVICE_ID = 65532
PROGRAMS = ("usr/local/bin/studylog", "usr/local/bin/studylog-healthcheck", "usr/local/bin/studylog-edit",
            "usr/local/bin/studylog-correct")
# Measured: 7.7 MB (four stripped programs, glibc, libstdc++, ctemplate).
SIZE_BOUND = 16_000_000
STOP_TIMEOUT = 10
STOP_DONE = "程序完成退出操作!\n"
TOKEN = "c0ntainer-" + os.urandom(8).hex()
EDIT = os.path.join(os.path.dirname(os.path.abspath(BIN)), "studylog-edit")


def build_stage_base():
    """The image the Containerfile's build stage starts FROM."""
    m = re.search(r"^FROM\s+(\S+)\s+AS\s+build\s*$", read_text(CONTAINERFILE), re.M | re.I)
    assert m, "no build stage in the Containerfile"
    return m.group(1)


def limit_flags():
    """--ulimit for open files and processes, each no higher than this
    process's own hard limit."""
    flags = []
    for name, which in (("nofile", resource.RLIMIT_NOFILE), ("nproc", resource.RLIMIT_NPROC)):
        hard = resource.getrlimit(which)[1]
        n = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        flags += ["--ulimit", f"{name}={n}:{n}"]
    return flags


class Podman:
    """podman confined to one temporary folder and a mount namespace of its
    own (see the module's note); close() removes everything it made."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="studylog-podman-", dir="/var/tmp")
        self.cgroup_parent = "/" + os.path.basename(self.dir)
        self.holder = None
        try:
            self.env = self.configure()
            self.holder = self.own_namespace()
        except BaseException:
            self.close()
            raise

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)

    def configure(self):
        os.mkdir(self.path("tmp"))
        containers = self.write("containers.conf", f"""\
[containers]
log_driver = "k8s-file"
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "{self.path('events.log')}"
tmp_dir = "{self.path('libpod')}"
[network]
network_config_dir = "{self.path('networks')}"
""")
        storage = self.write("storage.conf", f"""\
[storage]
driver = "overlay"
graphroot = "{self.path('storage')}"
runroot = "{self.path('run')}"
""")
        registries = self.write("registries.conf", "unqualified-search-registries = []\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CONTAINERS_", "REGISTRIES_"))}
        env.update(CONTAINERS_CONF=containers, CONTAINERS_STORAGE_CONF=storage,
                   CONTAINERS_REGISTRIES_CONF=registries, TMPDIR=self.path("tmp"),
                   DISABLE_HC_SYSTEMD="true")
        return env

    def own_namespace(self):
        """A process that holds a private mount namespace with /run and
        /var/lib overlaid; it ends when its standard input closes."""
        script = ('set -e; for d in /run /var/lib; do u="$1/overlay$d"; mkdir -p "$u/upper" "$u/work"; '
                  'mount -t overlay overlay -o "lowerdir=$d,upperdir=$u/upper,workdir=$u/work" "$d"; done; '
                  'echo ready; exec cat >/dev/null')
        holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--",
                                   "sh", "-c", script, "sh", self.dir],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = holder.stdout.readline()
        if line != b"ready\n":
            holder.stdin.close()
            out = line + holder.stdout.read()
            holder.wait()
            raise unittest.SkipTest("no mount namespace with /run and /var/lib overlaid: "
                                    + out.decode("utf-8", "replace").strip())
        return holder

    def __call__(self, *args, check=True, timeout=120, stdin=None):
        """Runs podman with args; raises with its output when check is set
        and it fails."""
        cmd = ["nsenter", "-t", str(self.holder.pid), "-m", "--", "podman"] + list(args)
        proc = subprocess.run(cmd, env=self.env, stdin=stdin, capture_output=True, text=True, timeout=timeout)
        if check and proc.returncode != 0:
            raise AssertionError(f"podman {' '.join(args)} exited {proc.returncode}:\n"
                                 f"{(proc.stdout + proc.stderr)[-4000:]}")
        return proc

    def inspect(self, name, template):
        return self("inspect", "--format", template, name).stdout.strip()

    def close(self):
        if self.holder is not None and self.holder.poll() is None:
            self("rm", "--all", "--force", "--time", "0", check=False)
            self("volume", "rm", "--all", "--force", check=False)
            self.holder.stdin.close()
            self.holder.wait(30)
        self.remove_cgroups()
        left = mounts_under(self.dir)
        if left:  # never delete through a mount
            raise AssertionError(f"mounts left under {self.dir}: {left}")
        shutil.rmtree(self.dir)

    def remove_cgroups(self):
        """Removes the cgroup parent from every hierarchy, once the processes
        in it are gone."""
        with open("/proc/self/mounts", encoding="utf-8") as f:
            hierarchies = [line.split()[1] for line in f if line.split()[2] in ("cgroup", "cgroup2")]
        deadline = time.monotonic() + 30
        for hierarchy in hierarchies:
            top = hierarchy + self.cgroup_parent
            if not os.path.isdir(top):
                continue
            for where, _dirs, _files in sorted(os.walk(top), key=lambda w: -len(w[0])):
                while True:
                    try:
                        os.rmdir(where)
                        break
                    except OSError:  # busy until its last process has ended
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.1)


class ContainerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("podman runs here as root (rootless needs subordinate ids set up)")
        missing = [t for t in ("podman", "runc", "slirp4netns", "debootstrap", "unshare", "nsenter")
                   if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest(f"not installed: {' '.join(missing)} (scripts/deps test)")
        codename, mirror = reachable_mirror()

        cls.podman = Podman()
        try:
            cls.import_base(codename, mirror)
            cls.build()
        except BaseException:
            cls.podman.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.podman.close()

    @classmethod
    def import_base(cls, codename, mirror):
        podman, base = cls.podman, build_stage_base()
        root = podman.path("base")
        debootstrap(root, codename, mirror)
        for deb in glob.glob(os.path.join(root, "var", "cache", "apt", "archives", "*.deb")):
            os.remove(deb)
        tar = subprocess.Popen(["tar", "-C", root, "-c", "."], stdout=subprocess.PIPE)
        try:
            podman("import", "-", base, stdin=tar.stdout)
        finally:
            tar.stdout.close()
            tar.wait()
        shutil.rmtree(root)
        probe = podman("run", "--rm", "--network", "none", "--cgroup-parent", podman.cgroup_parent,
                       *limit_flags(), base, "true", check=False)
        if probe.returncode != 0:
            raise unittest.SkipTest("this machine can't run a container: " + probe.stderr.strip()[-1000:])

    @classmethod
    def build(cls):
        started = time.monotonic()
        # buildah runs every step in the cgroup it is given, which must have
        # no others below it.
        cls.podman("build", "--pull=never", "--format", "docker", "--network", "host",
                   "--cgroup-parent", cls.podman.cgroup_parent + "/build", *limit_flags(),
                   "--tag", IMAGE, "--file", CONTAINERFILE, SOURCE_DIR, timeout=1200)
        print(f"\nimage built in {time.monotonic() - started:.0f} s", flush=True)

    # ---- running it ----

    def start(self, name, volume, *extra, inner_port=8081, command=()):
        """Runs the image as a detached container with /data from volume;
        returns the port where inner_port is published."""
        port = free_port()
        self.podman("run", "--detach", "--name", name, "--cgroup-parent", self.podman.cgroup_parent,
                    *limit_flags(), "--network", "slirp4netns", "--read-only", "--cap-drop=ALL",
                    "--security-opt", "no-new-privileges", "--publish", f"127.0.0.1:{port}:{inner_port}",
                    "--volume", f"{volume}:/data", *extra, IMAGE, *command)
        self.addCleanup(self.podman, "rm", "--force", "--time", "0", name, check=False)
        return port

    def wait_serving(self, name, port, timeout=60):
        """Waits for the first HTTP reply through the published port (the
        port accepts before the service inside listens)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with Connection(port, timeout=5) as c:
                    return c.request("GET", "/dashboard")
            except OSError as e:  # ConnectionError included
                state = self.podman.inspect(name, "{{.State.Status}}")
                if state != "running" or time.monotonic() > deadline:
                    logs = self.podman("logs", name, check=False)
                    self.fail(f"{name} is {state}, no reply on port {port} ({e}); its output:\n"
                              f"{logs.stdout}{logs.stderr}")
                time.sleep(0.2)

    def listed_subjects(self, port):
        with Connection(port) as c:
            listed = c.request("GET", "/api/logs", token=TOKEN)
        self.assertEqual(listed.status, 200, listed)
        return [r["subject"] for r in json.loads(listed.body)]

    def health_check(self, name, status):
        """Runs the image's health check once; returns its log entry."""
        proc = self.podman("healthcheck", "run", name, check=False)
        expected = (0, "") if status == "healthy" else (1, status)  # podman prints only a failure
        self.assertEqual((proc.returncode, proc.stdout.strip()), expected, proc.stderr)
        return json.loads(self.podman.inspect(name, "{{json .State.Health.Log}}"))[-1]

    def test_life_cycle_on_a_named_volume(self):
        # The token from an env file that only its owner may read.
        env_file = self.podman.path("studylog.env")
        with open(os.open(env_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(f"Secret_Token_Key={TOKEN}\n")
        port = self.start("studylog-a", VOLUME, "--env-file", env_file)
        self.assertEqual(self.wait_serving("studylog-a", port).status, 200)

        record = {"date": "2026-12-15", "subject": "containers", "theme": "volumes", "duration": 30,
                  "challenge_level": 2}
        with Connection(port) as c:
            page = c.request("GET", "/dashboard")
            self.assertEqual((page.status, page.header("Content-Type")), (200, "text/html; charset=utf-8"))
            refused = c.request("GET", "/api/logs")
            self.assertEqual((refused.status, refused.body), (401, b'{"error":"unauthorized"}'))
            listed = c.request("GET", "/api/logs", token=TOKEN)
            self.assertEqual((listed.status, listed.body), (200, b"[]\n"), "a new volume holds the image's []")
            added = c.request("POST", "/api/logs", {"Content-Type": "application/json"}, json.dumps(record),
                              token=TOKEN)
            self.assertEqual((added.status, added.body), (201, b'{"Status":"OK"}'))
        self.assertEqual(self.listed_subjects(port), ["containers"])

        # Who runs it, with what.
        pid = self.podman.inspect("studylog-a", "{{.State.Pid}}")
        status = dict(line.split(":", 1) for line in read_text(f"/proc/{pid}/status").splitlines())
        self.assertEqual(status["Uid"].split(), [str(SERVICE_ID)] * 4)
        self.assertEqual(status["Gid"].split(), [str(SERVICE_ID)] * 4)
        for caps in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(status[caps], 16), 0, caps)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(self.podman.inspect("studylog-a", "{{.HostConfig.ReadonlyRootfs}}"), "true")
        self.assertEqual(self.podman("port", "studylog-a").stdout.strip(), f"8081/tcp -> 127.0.0.1:{port}")

        entry = self.health_check("studylog-a", "healthy")
        self.assertEqual(entry["Output"].strip(), "GET /dashboard: HTTP/1.1 200 OK")
        self.assertEqual(self.podman.inspect("studylog-a", "{{.State.Health.Status}}"), "healthy")

        # A graceful stop: SIGTERM, exit status 0 (not the 137 of a kill at
        # the timeout), both stop lines printed.
        started = time.monotonic()
        self.podman("stop", "--time", str(STOP_TIMEOUT), "studylog-a")
        stop_seconds = time.monotonic() - started
        print(f"\npodman stop: {stop_seconds:.1f} s", flush=True)
        self.assertEqual(self.podman.inspect("studylog-a", "{{.State.ExitCode}}"), "0")
        self.assertLess(stop_seconds, STOP_TIMEOUT)
        self.assertTrue(self.podman("logs", "studylog-a").stdout.endswith(STOP_DONE))

        # Started again: the entry is there.
        self.podman("start", "studylog-a")
        self.assertEqual(self.wait_serving("studylog-a", port).status, 200)
        self.assertEqual(self.listed_subjects(port), ["containers"])

        # Backed up while it runs; restored while it is stopped, and its own
        # again (an addition rewrites it).
        backup = self.podman.path("backup.json")
        self.podman("cp", "studylog-a:/data/studylog.json", backup)
        self.assertEqual([r["subject"] for r in json.loads(read_text(backup))], ["containers"])
        restored = self.podman.path("restored.json")  # root's, and only root may read it
        with open(os.open(restored, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as f:
            json.dump(json.loads(read_text(backup)) + [dict(record, subject="restored")], f)
        self.podman("stop", "--time", str(STOP_TIMEOUT), "studylog-a")
        self.podman("cp", restored, "studylog-a:/data/studylog.json")
        self.podman("start", "studylog-a")
        self.wait_serving("studylog-a", port)
        self.assertEqual(self.listed_subjects(port), ["containers", "restored"])
        with Connection(port) as c:
            added = c.request("POST", "/api/logs", {"Content-Type": "application/json"},
                              json.dumps(dict(record, subject="after")), token=TOKEN)
        self.assertEqual(added.status, 201, added)
        self.podman("rm", "--force", "--time", str(STOP_TIMEOUT), "studylog-a")

        # A new container on the same volume.
        port = self.start("studylog-b", VOLUME, "--env-file", env_file)
        self.wait_serving("studylog-b", port)
        self.assertEqual(self.listed_subjects(port), ["containers", "restored", "after"])

        # Checked inside the container; corrected by root on this machine in
        # the volume while the service runs, which goes on adding to it.
        checked = self.podman("exec", "studylog-b", "/" + PROGRAMS[2], "--check", "/data/studylog.json")
        self.assertEqual(checked.stdout, "/data/studylog.json: 3 entries, no problems\n")
        volume_dir = self.podman("volume", "inspect", "--format", "{{.Mountpoint}}", VOLUME).stdout.strip()
        before = os.stat(os.path.join(volume_dir, "studylog.json"))
        self.assertEqual((before.st_uid, before.st_gid), (SERVICE_ID, SERVICE_ID))
        edited = subprocess.run([EDIT, volume_dir], env=dict(os.environ, EDITOR="sed -i s/restored/corrected/"),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(edited.returncode, 0, edited.stderr)
        diary = os.stat(os.path.join(volume_dir, "studylog.json"))
        # The service's owner and the mode its last rewrite gave are kept.
        self.assertEqual((diary.st_uid, diary.st_gid, diary.st_mode & 0o7777),
                         (SERVICE_ID, SERVICE_ID, before.st_mode & 0o7777))
        self.assertNotEqual(diary.st_ino, before.st_ino)  # replaced, not written in place
        with Connection(port) as c:
            added = c.request("POST", "/api/logs", {"Content-Type": "application/json"},
                              json.dumps(dict(record, subject="later")), token=TOKEN)
        self.assertEqual(added.status, 201, added)
        self.assertEqual(self.listed_subjects(port), ["containers", "corrected", "after", "later"])

    def test_the_correction_server_beside_it_on_the_same_volume(self):
        # As compose.yaml runs the two: the same image, env file and volume.
        env_file = self.podman.path("correct.env")
        with open(os.open(env_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(f"Secret_Token_Key={TOKEN}\n")
        compose = yaml.safe_load(read_text(COMPOSE_FILE))["services"]
        correct = compose["studylog-correct"]
        inner_port = int(correct["ports"][0].rsplit(":", 1)[1])
        volume = "studylog-correct-data"
        port = self.start("studylog-c", volume, "--env-file", env_file, "--env",
                          f"Corrections_URL={compose['studylog']['environment']['Corrections_URL']}")
        self.wait_serving("studylog-c", port)
        correct_port = self.start("studylog-correct", volume, "--env-file", env_file, "--no-healthcheck",
                                  "--entrypoint", correct["entrypoint"][0], inner_port=inner_port,
                                  command=correct["command"])
        record = {"date": "2026-12-15", "subject": "containers", "theme": "two", "duration": 300,
                  "challenge_level": 2}
        with Connection(port) as c:
            added = c.request("POST", "/api/logs", {"Content-Type": "application/json"}, json.dumps(record),
                              token=TOKEN)
            self.assertEqual(added.status, 201, added)
            page = c.request("GET", "/dashboard")
        self.assertIn("connect-src 'self' http://127.0.0.1:8082;", page.header("Content-Security-Policy"))
        body = json.dumps({"op": "replace", "position": 0, "seen_count": 1, "seen_hash": seen_hash([record]),
                           "entry": dict(record, duration=30)})
        deadline = time.monotonic() + 60
        while True:  # the published port accepts before the server inside listens
            try:
                with Connection(correct_port, timeout=5) as c:
                    refused = c.request("POST", "/corrections", body=body)
                    reply = c.request("POST", "/corrections", body=body, token=TOKEN)
                break
            except OSError as e:
                if (self.podman.inspect("studylog-correct", "{{.State.Status}}") != "running"
                        or time.monotonic() > deadline):
                    self.fail(f"no reply from the correction server ({e}): "
                              f"{self.podman('logs', 'studylog-correct', check=False).stdout}")
                time.sleep(0.2)
        self.assertEqual((refused.status, refused.body), (401, b'{"error":"unauthorized"}'))
        self.assertEqual(reply.status, 200, reply)
        with Connection(port) as c:
            listed = c.request("GET", "/api/logs", token=TOKEN)
        self.assertEqual(listed.body, reply.body)
        self.assertEqual(json.loads(listed.body), [dict(record, duration=30)])
        # It ran as the service's user, and logged what it replaced.
        log = self.podman("exec", "studylog-c", "/" + PROGRAMS[2], "--check", "/data/studylog.json")
        self.assertEqual(log.stdout, "/data/studylog.json: 1 entry, no problems\n")
        volume_dir = self.podman("volume", "inspect", "--format", "{{.Mountpoint}}", volume).stdout.strip()
        made = os.stat(os.path.join(volume_dir, "studylog.corrections.jsonl"))
        self.assertEqual((made.st_uid, made.st_mode & 0o777), (SERVICE_ID, 0o600))
        self.assertEqual([json.loads(line)["removed"] for line in
                          read_text(os.path.join(volume_dir, "studylog.corrections.jsonl")).splitlines()], [record])

    def test_unhealthy_without_the_data_file(self):
        empty = self.podman.path("empty-data")
        os.mkdir(empty)
        port = self.start("studylog-empty", empty)
        started = time.monotonic()  # the container started before podman run returned
        page = self.wait_serving("studylog-empty", port)
        self.assertEqual((page.status, page.body), (500, b"Failed read the logs"))

        # Failures count once the start period is over; `retries` of them in
        # a row make the container unhealthy.
        check = json.loads(self.podman.inspect("studylog-empty", "{{json .Config.Healthcheck}}"))
        time.sleep(max(0.0, started + check["StartPeriod"] / 1e9 - time.monotonic()))
        for _ in range(check["Retries"]):
            entry = self.health_check("studylog-empty", "unhealthy")
        self.assertEqual(entry["Output"].strip(), "GET /dashboard: HTTP/1.1 500 Internal Server Error")
        self.assertEqual(self.podman.inspect("studylog-empty", "{{.State.Health.Status}}"), "unhealthy")

    # ---- the image ----

    def test_image_settings(self):
        image = json.loads(self.podman("image", "inspect", IMAGE).stdout)[0]
        print(f"\nimage size: {image['Size'] / 1e6:.1f} MB (bound {SIZE_BOUND / 1e6:.0f} MB)", flush=True)
        self.assertLess(image["Size"], SIZE_BOUND)
        config = image["Config"]
        self.assertEqual(config["User"], f"{SERVICE_ID}:{SERVICE_ID}")
        self.assertEqual(config["WorkingDir"], "/data")
        self.assertEqual(config["Volumes"], {"/data": {}})
        self.assertEqual(config["ExposedPorts"], {"8081/tcp": {}})
        self.assertEqual(config["Entrypoint"] + config["Cmd"], ["/" + PROGRAMS[0], "-addr", "0.0.0.0:8081"])
        self.assertEqual(config["StopSignal"], "SIGTERM")
        self.assertEqual(image["Healthcheck"]["Test"], ["CMD", "/" + PROGRAMS[1]])  # kept by --format docker
        self.assertFalse([e for e in config.get("Env") or [] if e.startswith("Secret_Token_Key")])
        labels = config["Labels"]
        self.assertEqual(labels["org.opencontainers.image.title"], "studylog")
        self.assertEqual(labels["org.opencontainers.image.version"], project_version())
        for key in ("description", "source", "licenses"):
            self.assertIn(f"org.opencontainers.image.{key}", labels)

    def test_image_holds_the_programs_their_libraries_and_the_first_data(self):
        self.podman("create", "--name", "studylog-files", IMAGE)
        self.addCleanup(self.podman, "rm", "studylog-files", check=False)
        exported = self.podman.path("files.tar")
        self.podman("export", "--output", exported, "studylog-files")
        with tarfile.open(exported) as tar:
            members = {m.name.lstrip("./").rstrip("/"): m for m in tar.getmembers()}
            files = {name: m for name, m in members.items() if not m.isdir()}
            data = {name: tar.extractfile(m).read() for name, m in files.items() if name.startswith("data/")}
        data_dir = members["data"]
        os.remove(exported)

        for name in PROGRAMS:
            self.assertEqual((files[name].uid, files[name].mode & 0o7777), (0, 0o755), name)
        libraries = sorted(name for name in files if name not in PROGRAMS and not name.startswith("data/"))
        self.assertTrue(libraries)
        for name in libraries:  # nothing but shared libraries and the loader: no shell, no tools
            self.assertRegex(name, r"^(usr/)?lib(64|32)?/([^/]+/)?(ld-linux[^/]*|lib[^/]+)\.so(\.[0-9]+)*$")
            self.assertEqual(files[name].uid, 0, name)
        self.assertEqual(sorted(data), ["data/studylog.json", "data/templates/dashboard.tmpl"])
        self.assertEqual(data["data/studylog.json"], b"[]\n")
        with open(TEMPLATE, "rb") as f:
            self.assertEqual(data["data/templates/dashboard.tmpl"], f.read())
        self.assertEqual((data_dir.uid, data_dir.gid, data_dir.mode & 0o7777), (SERVICE_ID, SERVICE_ID, 0o700))
        diary = files["data/studylog.json"]
        self.assertEqual((diary.uid, diary.mode & 0o7777), (SERVICE_ID, 0o600))


class ComposeFileTest(unittest.TestCase):
    def test_runs_the_service_as_the_container_test_does(self):
        compose = yaml.safe_load(read_text(COMPOSE_FILE))
        service = compose["services"]["studylog"]
        self.assertEqual(service["build"], {"context": ".", "dockerfile": "Containerfile"})
        self.assertEqual(service["ports"], ["127.0.0.1:8081:8081"], "published on loopback only")
        volume, _, target = service["volumes"][0].partition(":")
        self.assertEqual(target, "/data")
        self.assertIn(volume, compose["volumes"], "a named volume")
        self.assertIs(service["read_only"], True)
        self.assertEqual(service["cap_drop"], ["ALL"])
        self.assertEqual(service["security_opt"], ["no-new-privileges:true"])
        self.assertFalse([name for name in service.get("environment", {}) if name == "Secret_Token_Key"],
                         "the token comes from the env file only")
        # The correction server: the same image, volume, env file and
        # confinement, published on loopback only, the service told of it.
        correct = compose["services"]["studylog-correct"]
        self.assertEqual(correct["image"], service["image"])
        self.assertEqual(correct["volumes"], service["volumes"])
        self.assertEqual(correct["env_file"], service["env_file"])
        self.assertNotIn("environment", correct)
        for key in ("read_only", "cap_drop", "security_opt"):
            self.assertEqual(correct[key], service[key], key)
        self.assertEqual(correct["entrypoint"], ["/usr/local/bin/studylog-correct"])
        inner = correct["command"][-1].rsplit(":", 1)[1]
        self.assertEqual(correct["ports"], [f"127.0.0.1:{inner}:{inner}"], "published on loopback only")
        self.assertEqual(service["environment"]["Corrections_URL"], f"http://127.0.0.1:{inner}/corrections")

    def test_the_env_file_stays_out_of_the_build_and_the_repository(self):
        env_file = yaml.safe_load(read_text(COMPOSE_FILE))["services"]["studylog"]["env_file"]
        for ignore in (".dockerignore", ".gitignore"):
            with self.subTest(ignore):
                patterns = read_text(os.path.join(SOURCE_DIR, ignore)).splitlines()
                self.assertTrue({env_file, "/" + env_file} & set(patterns), f"{env_file} not in {ignore}")


if __name__ == "__main__":
    unittest.main()
