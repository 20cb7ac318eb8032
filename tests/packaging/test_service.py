"""The service under a real systemd: a Debian 12 root made once per run with debootstrap (from the mirror apt
is configured with), booted with systemd-nspawn (systemd 252 as its PID 1), the release package installed
with dpkg, the test-key client bound over /usr/bin/qvn3 by a drop-in, and the stand-in project on the
loopback addresses the container shares with this test (inside the private network namespace of
netns_run.py). One boot for every check: a fresh install without a seed works, its console in the journal;
a collector running as another user reads the metrics; a stop gives the core its SIGTERM, ends with status 0,
and the unit resumes at the next start; instances share one user ID request and take their machine IDs; a
seed is copied by the service's user; a bad instance name is refused before anything; with in_use=pause the
service reads logind, and a graphical session's idle hint (a test user's, made through PAM) and typing in a
text session on a pseudo-terminal pause the core, which resumes after the quiet time; upgrade, removal and
purge do what the package promises and leave nothing behind. Root only (CI is root); skips with a message
elsewhere. Prints its time."""
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
sys.path.insert(0, str(ROOT / "tools"))

from harness import real_root, wait_until  # noqa: E402
import make_bundle  # noqa: E402
from release_package import BUILD, packages  # noqa: E402
from stand_in_project import Project, Unit, expected_result  # noqa: E402

CLIENT = os.environ.get("QVN3", "")
CORE = os.environ.get("QVN_DEMO_CORE", "")
KEY_IS_TEST = os.environ.get("QVN_CORE_KEY_IS_TEST") == "1"
PRIMARY = os.environ.get("QVN_PRIMARY_HOST", "assign1.quorvane.org")
SECONDARY = os.environ.get("QVN_SECONDARY_HOST", "assign2.quorvane.org")
PRISTINE_ROOT = os.path.join(BUILD, "service-root")
EXIT_RECORD = "/run/test-exit"
USER_ID_REQUEST, WORK_REQUEST, RESULTS = 11, 100, 300
NOBODY = 65534
SOURCE_IN, BUILD_IN = "/srv/qvn/src", "/srv/qvn/build"


def missing():
    if not real_root():
        return "boots a container with systemd-nspawn: needs real root (CI is root)"
    for tool in ("debootstrap", "systemd-nspawn", "nsenter", "cpack"):
        if shutil.which(tool) is None:
            return "missing %s (tools/packages.sh installs debootstrap and systemd-container)" % tool
    if not KEY_IS_TEST:
        return "this build trusts another key than the tests sign cores with"
    if os.environ.get("QVN_IN_NETNS") != "1":
        return "runs inside tests/blackbox/netns_run.py only (its own network namespace)"
    if not os.path.isfile(os.path.join(PRISTINE_ROOT, "usr", "bin", "systemctl")):
        return "no Debian root at %s (the service_root fixture makes it)" % PRISTINE_ROOT
    return None


def inside(path):
    """Where a file of the source or build tree is seen inside the container."""
    path = os.path.realpath(path)
    for host, guest in ((os.path.realpath(BUILD), BUILD_IN), (str(ROOT), SOURCE_IN)):
        if path.startswith(host + os.sep):
            return guest + path[len(host):]
    raise ValueError("%s is in neither the source nor the build tree" % path)


def descendants(pid):
    """The processes below pid, nearest first."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(0), []):
            found.append(child)
            queue.append(child)
    return found


class Container:
    """A Debian root booted with systemd-nspawn; commands run inside through nsenter."""

    def __init__(self, root, log):
        self.root = root
        self.log = open(log, "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--keep-unit", "--register=no", "--boot", "--directory", root,
             "--console=pipe", "--link-journal=no", "--resolv-conf=off", "--timezone=off",
             "--bind-ro=%s:%s" % (ROOT, SOURCE_IN), "--bind-ro=%s:%s" % (os.path.realpath(BUILD), BUILD_IN),
             # the client's own sandbox (Landlock, seccomp) and IPAddressDeny= (bpf) must be in reach
             "--system-call-filter=landlock_create_ruleset landlock_add_rule landlock_restrict_self bpf"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.leader = None
        try:
            assert wait_until(self.find_leader, 60), "the container's systemd did not start"
            # (systemctl answers once the manager's own socket is up)
            state = ""
            deadline = time.monotonic() + 120
            while state not in ("running", "degraded") and time.monotonic() < deadline:
                answer = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=120)
                state = answer.stdout.strip()
                time.sleep(0.2)
            assert state in ("running", "degraded"), "%r %s %s" % (
                state, answer.stderr, self.run("systemctl", "--failed", check=False).stdout)
        except BaseException:
            self.stop()
            raise

    def find_leader(self):
        for pid in descendants(self.nspawn.pid):
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "systemd":
                        self.leader = pid
                        return True
            except OSError:
                pass
        return False

    def run(self, *command, check=True, timeout=120, input=None):
        result = subprocess.run(self.inside(command), input=input, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("%s: %d\n%s%s" % (" ".join(command), result.returncode, result.stdout, result.stderr))
        return result

    def inside(self, command):
        return ["nsenter", "-t", str(self.leader), "-a", "--"] + list(command)

    def show(self, unit, prop):
        return self.run("systemctl", "show", unit, "-p", prop, "--value").stdout.strip()

    def journal(self, *args):
        return self.run("journalctl", "--no-pager", "-o", "cat", *args, check=False).stdout

    def stop(self):
        """Powers the container off, or kills it and every process it holds when that does not end it."""
        if self.nspawn.poll() is None:
            if self.leader is not None:
                self.run("systemctl", "poweroff", check=False, timeout=60)
            try:
                self.nspawn.wait(timeout=60)
            except subprocess.TimeoutExpired:
                for pid in [self.nspawn.pid] + descendants(self.nspawn.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.nspawn.wait()
        self.log.close()


def prepare_root(root):
    """The container's host names, and the drop-ins that put the tests' client, with the seams that shorten
    its waits, over the package's (and set the demo core's pace)."""
    etc = pathlib.Path(root, "etc")
    (etc / "hostname").write_text("qvn-service-test\n")
    # the instance that pauses while the computer is in use runs one long unit
    slow = etc / "systemd" / "system" / "qvn3@4.service.d"
    slow.mkdir(parents=True)
    # (read after test-client.conf, whose pace it overrides)
    (slow / "zz-slow-core.conf").write_text("[Service]\nEnvironment=QVN_CORE_STEPS=6000\n")
    (etc / "hosts").write_text("127.0.0.1 localhost qvn-service-test\n127.0.0.2 %s\n127.0.0.3 %s\n" % (PRIMARY, SECONDARY))
    for unit in ("qvn3.service", "qvn3@.service"):
        drop_in = etc / "systemd" / "system" / (unit + ".d")
        drop_in.mkdir(parents=True, exist_ok=True)
        (drop_in / "test-client.conf").write_text(
            "[Service]\nBindReadOnlyPaths=%s:/usr/bin/qvn3\n"
            "Environment=QVN_TEST_BENCHMARK=1000 QVN_TEST_RETRY_DIVISOR=1000 QVN_TEST_PASS_PAUSE_MS=500 "
            "QVN_CORE_STEPS=30 QVN_CORE_STEP_MS=100 QVN_TEST_GUEST_CHECK_MS=1000 QVN_TEST_IDLE_MINUTE_MS=10000\n"
            # how the client's process ended, which systemd forgets once the unit is stopped
            "ExecStopPost=+/bin/sh -c 'echo \"$EXIT_CODE $EXIT_STATUS\" >%s.%%n'\n" % (inside(CLIENT), EXIT_RECORD))


@unittest.skipIf(missing(), missing())
class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.tmp = tempfile.TemporaryDirectory(prefix="qvn-service-")
        # the pristine root the fixture made (outside this namespace, from the mirror), copied: this test
        # installs into it
        cls.root = os.path.join(cls.tmp.name, "root")
        cls.container = None
        try:
            os.mkdir(cls.root)
            subprocess.run(["cp", "-a", PRISTINE_ROOT + "/.", cls.root], check=True, timeout=600)
            prepare_root(cls.root)
            for release, deb in packages(cls.tmp.name).items():
                shutil.copy(deb, os.path.join(cls.root, "root", "release%d.deb" % release))
            cls.container = Container(cls.root, os.path.join(cls.tmp.name, "console.log"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.container is not None:
            cls.container.stop()
        with open("/proc/self/mounts") as f:
            mounted = [line.split()[1] for line in f if line.split()[1].startswith(cls.tmp.name)]
        if not mounted:  # (nothing of the container's is mounted out here; never remove through a mount)
            cls.tmp.cleanup()
        print("\nservice test: %.1f s (the root file system is made before, see service_root.py)" % (
            time.monotonic() - cls.started), file=sys.stderr)

    def setUp(self):
        self.project = Project().start()
        self.addCleanup(self.project.stop)
        with open(CORE, "rb") as f:
            core = f.read()
        with open(ROOT / "tests" / "runtime" / "fixtures" / "test_key.private.json") as f:
            self.project.files["/cores/Core_65.qvn"] = make_bundle.bundle(json.load(f), core)
        self.c = self.container

    def wait(self, predicate, timeout, what, *journal):
        """journal: what of the journal to show if predicate never holds (journalctl's arguments)."""
        self.assertTrue(wait_until(predicate, timeout), "%s\n== journal\n%s" % (what, self.c.journal(*journal)[-6000:]))

    def user_id_requests(self):
        bodies = [r.partition(b"\r\n\r\n")[2] for r in self.project.requests["primary"] + self.project.requests["secondary"]]
        return [b for b in bodies if struct.unpack_from(">I", b, 0)[0] == USER_ID_REQUEST]

    def identities(self, since=0):
        """The identities (user ID plus machine ID) of the work requests from the since-th on."""
        bodies = [r.partition(b"\r\n\r\n")[2] for r in self.project.requests["work"][since:]]
        return {struct.unpack_from(">Q", b, 288)[0] for b in bodies if struct.unpack_from(">I", b, 0)[0] == WORK_REQUEST}

    def units(self, *payloads):
        self.project.units.extend(Unit(core=0x65, payload=p, deadline=86400) for p in payloads)

    def desktop_session(self):
        """A graphical session of a test user's, made through PAM (its type x11: logind keeps the idle hint
        its desktop sets), made idle; its object path."""
        c = self.c
        c.run("useradd", "--create-home", "--shell", "/bin/bash", "tester")
        c.run("systemd-run", "--unit=test-desktop", "-p", "PAMName=login", "-p", "User=tester",
              "-E", "XDG_SESSION_TYPE=x11", "sleep", "infinity")
        self.wait(lambda: c.show("test-desktop", "MainPID") not in ("", "0"), 30, "no desktop session")
        answer = c.run("busctl", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "GetSessionByPID", "u", c.show("test-desktop", "MainPID"))
        path = answer.stdout.split()[1].strip('"')
        self.set_idle_hint(path, "true")
        return path

    def set_idle_hint(self, session, idle):
        self.c.run("busctl", "call", "org.freedesktop.login1", session, "org.freedesktop.login1.Session",
                   "SetIdleHint", "b", idle)

    def in_use(self, session):
        """Instance 4, seeded with in_use=pause, under a logind whose sessions the test drives (alone: the
        other instances would take its unit)."""
        c = self.c
        c.run("systemctl", "stop", "qvn3@1", "qvn3@2")
        c.run("sh", "-c", "umask 077; printf '[settings]\\nusername=Seeded\\nteam=5\\nasknet=no\\n\\n"
              "[guest]\\nin_use=pause\\nidle_minutes=1\\nresume_after=1\\n' >/etc/qvn3/client.cfg")
        self.units(b"paused while in use " * 40)
        c.run("systemctl", "start", "qvn3@4")
        journal = lambda: c.journal("-u", "qvn3@4")
        self.wait(lambda: "Finished 3 of 6000 steps" in journal(), 120, "instance 4 did not get to work", "-u", "qvn3@4")
        self.assertIn("- Guest: the computer's use is read from logind (the core pauses while it was used in the "
                      "last 1 minute)", journal())
        pausing, resuming = "+ Pausing core: in use", "+ Resuming core"
        self.assertNotIn(pausing, journal())  # the desktop has been idle for longer than the minute (10 s here)

        # the desktop reports input, then goes idle: paused at the next check, resumed after the minute
        self.set_idle_hint(session, "false")
        self.wait(lambda: pausing in journal(), 60, "the desktop's use did not pause the core", "-u", "qvn3@4")
        idle = time.monotonic()
        self.set_idle_hint(session, "true")
        self.wait(lambda: resuming in journal(), 60, "the idle desktop did not resume the core", "-u", "qvn3@4")
        self.assertGreaterEqual(time.monotonic() - idle, 10 - 1)

        # typing in a text session on a pseudo-terminal (su through PAM under script): the session's terminal
        # is read as it is typed in; once the typing stops, the core resumes after the minute
        typist = subprocess.Popen(c.inside(["script", "-qfc", "su -l tester -c 'cat >/dev/null'", "/dev/null"]),
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def typed():
                typist.stdin.write(b"make test\n")
                typist.stdin.flush()
                return journal().count(pausing) >= 2
            self.assertTrue(wait_until(typed, 60), "typing did not pause the core\n" + journal()[-3000:])
            stopped = time.monotonic()
            self.wait(lambda: journal().count(resuming) >= 2, 60, "the core did not resume after the typing", "-u", "qvn3@4")
            self.assertGreaterEqual(time.monotonic() - stopped, 10 - 8 - 1)  # (a terminal's time moves in 8 s steps)
            self.assertIn("tester", c.run("loginctl", "list-sessions", "--no-legend").stdout)
        finally:
            typist.stdin.close()
            typist.wait(timeout=30)
        c.run("systemctl", "stop", "qvn3@4")
        self.assertEqual(c.run("cat", EXIT_RECORD + ".qvn3@4.service").stdout, "exited 0\n")
        c.run("systemctl", "start", "qvn3@1")

    def test_the_package_under_systemd(self):
        c = self.c
        # (made first, so it has been idle for long when the instance that asks starts)
        desktop = self.desktop_session()
        c.run("dpkg", "-i", "/root/release1.deb")
        self.assertRegex(c.run("getent", "passwd", "qvn3").stdout, r"^qvn3:x:\d+:")  # the services' system user

        # A fresh install without a seed: the client's own first start, its console in the journal under its
        # name, the core downloaded, verified and run confined, the result accepted.
        self.units(b"first unit " * 50, b"interrupted unit " * 50, b"resumed after " * 50)
        c.run("systemctl", "start", "qvn3")
        self.wait(lambda: len(self.project.accepted) >= 1, 120, "no result accepted")
        journal = c.journal("-t", "qvn3")
        for line in ("Configuring Quorvane...", "- User name: Anonymous (Team 0)", "Signature is VALID",
                     "Thank you for your contribution to Quorvane."):
            self.assertIn(line, journal)
        self.assertNotIn("Core sandbox:", journal)  # every part of the core's sandbox in force under the unit
        self.assertIn("username=Anonymous\n", c.run("cat", "/var/lib/private/qvn3/client.cfg").stdout)

        # a collector running as another user reads the metrics
        metrics = c.run("setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "cat",
                        "/run/qvn3-metrics/qvn3.prom").stdout
        self.assertIn('qvn3_info{version="3.25",user="Anonymous",team="0",machine_id="1"} 1', metrics)

        # A stop while the core works: SIGTERM to the client and the core alike, status 0, no SIGKILL; the
        # unit resumes at the next start and its result is accepted once.
        # (the journal may lag behind the project: the second unit's own lines are waited for)
        second = lambda journal: journal.count("Working on Unit") >= 2 and \
            "Finished 3 of 30 steps" in journal.split("Working on Unit")[-1]
        self.wait(lambda: second(c.journal("-t", "qvn3")), 60, "the second unit did not get under way")
        unit = re.findall(r"Working on Unit (\d\d)", c.journal("-t", "qvn3"))[-1]
        c.run("systemctl", "stop", "qvn3")
        self.assertEqual(c.run("cat", EXIT_RECORD + ".qvn3.service").stdout, "exited 0\n")
        self.assertNotIn("SIGKILL", c.journal("-u", "qvn3"))
        core_log = c.run("cat", "/var/lib/private/qvn3/work/logfile_%s.txt" % unit).stdout
        self.assertIn("Interrupted: stopping", core_log)  # the core's own end, on its SIGTERM
        asked = len(self.project.requests["work"])
        seen = len(c.journal("-t", "qvn3"))
        c.run("systemctl", "start", "qvn3")
        self.wait(lambda: expected_result(b"interrupted unit " * 50) in self.project.accepted, 120,
                  "the interrupted unit was not resumed")
        again = re.findall(r"Demo core 1.0 started on unit (\d\d)", c.journal("-t", "qvn3")[seen:])
        self.assertEqual(again[:1], [unit], "the next start runs the interrupted unit first")
        first = self.project.requests["work"][asked].partition(b"\r\n\r\n")[2]
        self.assertEqual(struct.unpack_from(">I", first, 0)[0], RESULTS, "no unit fetched before the resumed one")
        c.run("systemctl", "stop", "qvn3")

        # Two instances started together without a seed: one user ID request, each its machine ID.
        # (either may take the lock first; the single service asked as machine ID 1 before)
        before, asked = len(self.user_id_requests()), len(self.project.requests["work"])
        self.units(*(b"instance unit %d " % n * 40 for n in range(4)))
        c.run("systemctl", "start", "qvn3@1", "qvn3@2")
        self.wait(lambda: {0x10000002A + 1, 0x10000002A + 2} <= self.identities(asked), 120,
                  "an instance fetched nothing")
        self.assertEqual(len(self.user_id_requests()) - before, 1)
        for n in (1, 2):
            cfg = c.run("cat", "/var/lib/private/qvn3-instances/%d/client.cfg" % n).stdout
            self.assertIn("machineid=%d\n" % n, cfg)
            self.assertIn("username=Anonymous\n", cfg)

        # A seed, root's alone, is copied into a new instance's directory by the service's user.
        c.run("mkdir", "-p", "/etc/qvn3")
        c.run("sh", "-c", "umask 077; printf '[settings]\\nusername=Seeded\\nteam=5\\nasknet=no\\n' >/etc/qvn3/client.cfg")
        c.run("systemctl", "start", "qvn3@3")
        self.wait(lambda: 0x10000002A + 3 in self.identities(), 120, "instance 3 fetched nothing")
        copied = c.run("stat", "-c", "%u %a", "/var/lib/private/qvn3-instances/3/client.cfg").stdout.split()
        service_user = c.run("stat", "-c", "%u", "/var/lib/private/qvn3-instances").stdout.strip()
        self.assertEqual(copied, [service_user, "600"])
        self.assertNotEqual(service_user, "0")
        self.assertIn("username=Seeded", c.run("cat", "/var/lib/private/qvn3-instances/3/client.cfg").stdout)
        c.run("systemctl", "stop", "qvn3@3")

        # Instance names that are no machine ID fail at once, leave nothing behind and are not restarted.
        for bad in ("5", ".."):
            name = "qvn3@%s.service" % bad
            c.run("systemctl", "start", name, check=False)
            self.wait(lambda: c.show(name, "ActiveState") in ("failed", "inactive"), 30, name + " still runs")
            self.assertEqual((c.show(name, "ActiveState"), c.show(name, "SubState")), ("failed", "failed"))
            self.assertIn('instance "%s" is not a machine ID (1 to 4)' % bad, c.journal("-u", name))
        self.assertEqual(sorted(c.run("ls", "/var/lib/private/qvn3-instances").stdout.split()),
                         ["1", "2", "3", "machinedependent.dat", "userid.lock"])
        self.assertFalse(c.run("test", "-e", "/var/lib/client.cfg", check=False).returncode == 0)

        # With in_use=pause, the service reads logind: a desktop's idle hint and typing in a terminal pause
        # the core.
        self.in_use(desktop)

        # Upgrade: a running client restarts on the new version, a stopped one stays stopped.
        running = c.show("qvn3@1", "MainPID")
        c.run("dpkg", "-i", "/root/release2.deb")
        self.assertEqual(c.show("qvn3@1", "ActiveState"), "active")
        self.assertNotEqual(c.show("qvn3@1", "MainPID"), running)
        self.assertEqual(c.show("qvn3", "ActiveState"), "inactive")

        # Removal stops every client and keeps their state; purge removes everything of the client's.
        c.run("dpkg", "-r", "qvn3")
        for unit in ("qvn3@1", "qvn3@2"):
            self.assertIn(c.show(unit, "ActiveState"), ("inactive", "failed"))
        c.run("test", "-s", "/var/lib/private/qvn3-instances/1/queue.dat")
        c.run("sh", "-c", "rm -r /etc/systemd/system/qvn3*.service.d %s.*" % EXIT_RECORD)  # the test's own
        c.run("dpkg", "--purge", "qvn3")
        left = c.run("find", "/etc", "/var", "/run", "/usr", "/lib", "-name", "*qvn3*", check=False).stdout.split()
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
