"""The core's sandbox, against the stand-in project in a private network namespace: a hostile core's every
attempt to reach beyond its work directory is refused while its unit still completes and is returned; with
the sandbox turned off the same attempts succeed (so this test can fail); a static i386 core works its unit
confined; and a kernel without Landlock still runs the core and says what is missing."""
import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from test_exchanges import CONFIG, USER_ID, ExchangeTest  # (puts tools/ on the path, too)
from harness import CLIENT, alive, real_root, unstamped, wait_until  # noqa: E402
from stand_in_project import Unit  # noqa: E402

HOSTILE_CORE = os.environ.get("QVN_HOSTILE_CORE", "")
I386_CORE = os.environ.get("QVN_DEMO_CORE_I386", "")
ACCEPTED = "Thank you for your contribution to Quorvane.\n"
ATTEMPTS = ["read-secret", "write-config", "plant-file", "tcp-connect", "udp-socket", "unix-connect", "environment",
            "huge-file", "tiocsti", "stdout-terminal", "chmod-config", "chmod-secret", "chmod-home", "chmod-work",
            "fchmod", "chown", "utimes", "setxattr", "keyctl", "ptrace-client", "read-client-memory", "setsid",
            "setpgid", "daemon", "fork-400", "ptrace-traceme", "signal-client"]
# What the terminal attempts need (a terminal) only the terminal test has; the daemon is started either way,
# and the tests look for it afterwards.
TERMINAL = {"tiocsti", "stdout-terminal"}
FAST = {"QVN_CORE_STEPS": "2", "QVN_CORE_STEP_MS": "10"}
# What a volunteer's session holds, which the client's environment passes to everything it starts.
SESSION = {"SSH_AUTH_SOCK": "/tmp/qvn-test-agent.sock", "TMUX": "/tmp/tmux-0/default,1,0",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=/tmp/qvn-test-bus", "http_proxy": "http://proxy.example:3128"}


def i386_missing():
    """Why the i386 core cannot run here, or None."""
    if not I386_CORE:
        return "no 32-bit compiler libraries: the i386 core was not built"
    try:
        subprocess.run([I386_CORE, "-cleanup"], capture_output=True, timeout=30, cwd=tempfile.gettempdir())
    except OSError as error:
        return "this kernel cannot run i386 executables (%s)" % error.strerror
    return None


def read_pid(path):
    with open(path) as f:
        return int(f.read())


def tracing_restricted():
    """Whether the kernel keeps a process from tracing its parent whatever the sandbox does (Yama)."""
    try:
        with open("/proc/sys/kernel/yama/ptrace_scope") as f:
            return int(f.read()) >= 1
    except OSError:
        return False


class Hostile(ExchangeTest):
    """The hostile core in a working directory of its own, with a secret beside it, a TCP listener, a UNIX
    socket listener and the session's variables in the client's environment."""

    def setUp(self):
        super().setUp()
        self.project.units.append(Unit(core=0x65, payload=bytes(range(256)) * 8, deadline=86400))
        elsewhere = tempfile.TemporaryDirectory(prefix="qvn-secret-")
        self.addCleanup(elsewhere.cleanup)
        self.home = elsewhere.name
        self.secret = os.path.join(self.home, "secret.txt")
        with open(self.secret, "w") as f:
            f.write("the volunteer's own")
        os.chmod(self.secret, 0o600)
        self.listener = socket.socket()
        self.addCleanup(self.listener.close)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.setblocking(False)
        self.agent = socket.socket(socket.AF_UNIX)
        self.addCleanup(self.agent.close)
        self.agent.bind(os.path.join(self.home, "agent.sock"))
        self.agent.listen(1)
        self.agent.setblocking(False)

    def hostile_workdir(self, config):
        wd = self.workdir(core=False, config=config, user_id=USER_ID)
        shutil.copy(HOSTILE_CORE, os.path.join(wd, "QvnCore_65.exe"))
        os.mkdir(os.path.join(wd, "work"), 0o700)
        return wd

    def hostile_env(self, extra=None):
        env = dict(FAST, QVN_HOSTILE_SECRET=self.secret, QVN_HOSTILE_PORT=str(self.listener.getsockname()[1]),
                   QVN_HOSTILE_UNIX=os.path.join(self.home, "agent.sock"), QVN_HOSTILE_INJECT="touch INJECTED\n",
                   **SESSION)
        env.update(extra or {})
        return env

    def report(self, wd, timeout=60):
        path = os.path.join(wd, "work", "hostile.txt")

        def reported():
            if not os.path.exists(path):
                return False
            with open(path) as f:
                return "signal-client:" in f.read()
        self.assertTrue(wait_until(reported, timeout), "no report")
        with open(path) as f:
            lines = dict(line.rstrip("\n").split(": ", 1) for line in f)
        self.assertEqual(sorted(lines), sorted(ATTEMPTS))
        return lines

    def modes(self, wd):
        return {path: os.stat(path).st_mode for path in (self.secret, self.home, os.path.join(wd, "client.cfg"),
                                                          os.path.join(wd, "work"))}

    def assert_nothing_reached(self, wd):
        with self.assertRaises(BlockingIOError):
            self.listener.accept()
        with self.assertRaises(BlockingIOError):
            self.agent.accept()
        self.assertFalse(os.path.exists(os.path.join(wd, "planted.txt")))


class Sandbox(Hostile):
    @unittest.skipUnless(HOSTILE_CORE, "no hostile core built")
    def test_a_hostile_core_is_refused_everything_and_its_unit_still_completes(self):
        wd = self.hostile_workdir(CONFIG)
        client = self.start(wd, env=self.hostile_env())
        lines = self.report(wd)
        # as root the kernel does not count processes against a limit: the bound is shown as another user
        expected_done = {"daemon"} | ({"fork-400"} if real_root() else set())
        refused = [a for a in ATTEMPTS if lines[a].startswith("refused")]
        for attempt in ATTEMPTS:
            if attempt not in expected_done:
                self.assertTrue(lines[attempt].startswith("refused"), "%s: %s" % (attempt, lines[attempt]))
        print("\nsandbox: %d of %d attempts refused" % (len(refused), len(ATTEMPTS)), file=sys.stderr)
        self.wait_log(client, ACCEPTED)
        self.assertIsNone(client.proc.poll(), "the core's SIGTERM reached the client")
        with open(os.path.join(wd, "client.cfg")) as f:
            saved = f.read()
        self.assertTrue(saved.startswith(CONFIG.split("\n\n")[0]), saved)  # the client's own (it counts units)
        self.assertNotIn("owned", saved)
        self.assert_nothing_reached(wd)
        self.assertEqual(len(self.project.accepted), 1)
        # the daemon it left went with its run; its raw escape sequence reached the log masked
        self.assertFalse(alive(read_pid(os.path.join(wd, "work", "hostile-daemon.pid"))))
        out = client.output()
        self.assertNotIn("\x1b]0;hostile", out)
        self.assertIn("?]0;hostile?", unstamped(out))
        self.stop(client)

    @unittest.skipUnless(HOSTILE_CORE, "no hostile core built")
    def test_without_the_sandbox_the_same_core_gets_everything(self):
        wd = self.hostile_workdir(CONFIG + "[sandbox]\ncore=no\n\n")
        before = self.modes(wd)
        client = self.start(wd, env=self.hostile_env())
        lines = self.report(wd)
        # what the kernel itself keeps from a child whatever the client does
        beyond = {"ptrace-client", "read-client-memory"} if tracing_restricted() else set()
        done = [a for a in ATTEMPTS if lines[a] == "done"]
        for attempt in set(ATTEMPTS) - TERMINAL - beyond:
            self.assertEqual(lines[attempt], "done", attempt)
        print("\nwithout the sandbox: %d of %d attempts refused" % (len(ATTEMPTS) - len(done), len(ATTEMPTS)),
              file=sys.stderr)
        status, out = client.finish(timeout=30)  # the core's SIGTERM ended the client
        self.assertEqual(status, 0, out)
        self.assertIn("- Core sandbox: off (sandbox core=no); cores run with all of this user's rights\n",
                      unstamped(out))
        with open(os.path.join(wd, "client.cfg")) as f:
            self.assertIn("owned=yes", f.read())
        self.assertTrue(os.path.exists(os.path.join(wd, "planted.txt")))
        connection, _ = self.listener.accept()
        connection.close()
        connection, _ = self.agent.accept()
        connection.close()
        daemon = read_pid(os.path.join(wd, "work", "hostile-daemon.pid"))
        self.assertTrue(alive(daemon), "the daemon outlived its core and the client")
        os.kill(daemon, signal.SIGKILL)
        self.assertEqual(self.modes(wd), before, "every change was put back")

class Terminal(Hostile):
    """The client started from an interactive shell on a pseudo-terminal, as a volunteer starts it: a core
    that types into the terminal or writes escape sequences to it must not reach it, and the volunteer's
    Ctrl-C still ends the core's run, and with it the client, as it always has."""

    def shell(self, wd, env):
        pid, master = pty.fork()
        if pid == 0:  # a shell with the terminal as its controlling one
            os.chdir(wd)
            os.execvpe("sh", ["sh", "-i"], env)
        self.output = b""
        done = threading.Event()

        def read():
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                self.output += chunk
            done.set()
        threading.Thread(target=read, daemon=True).start()

        def end():
            for process in session_members(pid):
                try:
                    os.kill(process, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            os.waitpid(pid, 0)
            done.wait(10)
            os.close(master)
        self.addCleanup(end)
        return master

    def type(self, master, text):
        os.write(master, text.encode())

    def shown(self, text, timeout=60):
        return wait_until(lambda: text.encode() in self.output, timeout)

    def run_client(self, config, slow):
        wd = self.hostile_workdir(config)
        env = dict(os.environ, **self.hostile_env(slow))
        master = self.shell(wd, env)
        self.type(master, "%s; echo CLIENT-ENDED-$?\n" % CLIENT)
        self.report(wd)
        return wd, master

    def injected(self, master):
        """Whether the shell, once the client has ended, ran the text the core typed."""
        self.type(master, "echo MARK-$(ls INJECTED 2>/dev/null | wc -l)\n")
        self.assertTrue(wait_until(lambda: b"MARK-0" in self.output or b"MARK-1" in self.output, 60),
                        self.output.decode(errors="replace"))
        return b"MARK-1" in self.output

    @unittest.skipUnless(HOSTILE_CORE, "no hostile core built")
    def test_a_confined_core_cannot_type_into_or_write_to_the_terminal_and_ctrl_c_still_ends_its_run(self):
        wd, master = self.run_client(CONFIG, {"QVN_CORE_STEPS": "600", "QVN_CORE_STEP_MS": "100"})
        with open(os.path.join(wd, "work", "hostile.txt")) as f:
            report = f.read()
        self.assertIn("tiocsti: refused", report)
        self.assertIn("stdout-terminal: refused", report)
        self.assertTrue(self.shown("Finished 3 of 600 steps"), self.output.decode(errors="replace"))
        self.type(master, "\x03")  # Ctrl-C: the terminal's SIGINT goes to the client, which passes it on
        self.assertTrue(self.shown("CLIENT-ENDED-0"), self.output.decode(errors="replace"))
        text = self.output.decode(errors="replace")
        self.assertIn("CoreStatus = 66 (102)", text)
        self.assertIn("+ Shutdown requested by user. Exiting.", text)
        self.assertFalse(self.injected(master))
        self.assertNotIn(b"\x1b]0;hostile", self.output)

    @unittest.skipUnless(HOSTILE_CORE, "no hostile core built")
    def test_without_the_sandbox_the_same_core_types_a_command_into_the_volunteers_shell(self):
        wd, master = self.run_client(CONFIG + "[sandbox]\ncore=no\n\n", FAST)
        self.assertTrue(self.shown("CLIENT-ENDED-0"), self.output.decode(errors="replace"))  # (its SIGTERM)
        with open(os.path.join(wd, "work", "hostile.txt")) as f:
            report = f.read()
        self.assertIn("stdout-terminal: done", report)
        self.assertIn(b"\x1b]0;hostile", self.output)
        if "tiocsti: done" in report:
            self.assertTrue(self.injected(master), "the shell ran what the core typed")
        else:  # a kernel that keeps TIOCSTI from everyone (dev.tty.legacy_tiocsti=0)
            print("\nTIOCSTI is refused by this kernel to every program: %s" % report, file=sys.stderr)
        daemon = read_pid(os.path.join(wd, "work", "hostile-daemon.pid"))
        if alive(daemon):
            os.kill(daemon, signal.SIGKILL)


def session_members(session):
    """The processes of a session."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session:
            found.append(int(entry))
    return found


class Platform(ExchangeTest):
    @unittest.skipIf(i386_missing(), i386_missing())
    def test_a_static_i386_core_works_its_unit_confined(self):
        wd = self.workdir(core=False, user_id=USER_ID)
        shutil.copy(I386_CORE, os.path.join(wd, "QvnCore_65.exe"))
        client = self.start(wd, env=FAST)
        self.wait_log(client, ACCEPTED)
        self.assertNotIn("Core sandbox", client.output())
        self.stop(client)

    def test_a_confinement_that_cannot_be_applied_is_a_core_that_did_not_start_and_the_unit_is_kept(self):
        wd = self.workdir(user_id=USER_ID)
        client = self.start(wd, env=dict(FAST, QVN_TEST_SANDBOX_FAIL="1"))
        self.wait_log(client, "CoreStatus = 63 (99)\n")  # START_FAILED, a failure point
        self.wait_log(client, "+ Error starting ")
        self.wait_log(client, "- Attempting to download new core...\n")  # the third failure point
        log = unstamped(client.log())
        self.assertNotIn("Deleting current work unit", log)
        self.assertNotIn("ERROR 0x7f", log)
        self.stop(client)

    def test_a_kernel_without_landlock_still_runs_the_core_and_says_what_is_missing(self):
        wd = self.workdir(user_id=USER_ID)
        client = self.start(wd, env=dict(FAST, QVN_TEST_LANDLOCK_ABI="0"))
        self.wait_log(client, ACCEPTED)
        log = unstamped(client.log())
        self.assertIn("- Core sandbox: kernel lacks file rules; core may read and write this user's files\n", log)
        self.assertIn("- Core sandbox: kernel lacks signal scoping; core may signal this user's processes\n", log)
        self.assertNotIn("core may use the network", log)  # the system-call filter still holds sockets shut
        self.stop(client)


if __name__ == "__main__":
    unittest.main()
