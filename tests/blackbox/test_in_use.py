"""The pause while the computer is in use ([guest] in_use=pause): from a stand-in logind on a stand-in system
bus (tools/stand_in_logind.py), a desktop not idle, typing in a text session and an idle inhibitor pause the
core, and it resumes once idle_minutes have passed without use and the quiet time after them; a session with
neither a desktop nor a terminal is no use; a logind that goes away or stops answering is said, and the core
works on meanwhile. Where no logind answers, typing in a pseudo-terminal pauses the core the same way. A
"minute" is shortened by the test client's seam; the core's state is read from /proc. (The real logind
under a real systemd: tests/packaging/test_service.py.)"""
import os
import pty
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from harness import unstamped, wait_until  # noqa: E402
from stand_in_logind import Logind  # noqa: E402
from test_guest import GuestRun  # noqa: E402

IN_USE = "in_use=pause\nidle_minutes=1\nresume_after=1\n"


def microseconds(seconds_ago=0.0):
    return int((time.time() - seconds_ago) * 1000000)


class InUse(GuestRun):
    def count(self, client, text):
        return unstamped(client.log()).count(text) if os.path.exists(os.path.join(client.workdir, "QVNlog.txt")) else 0

    def wait_count(self, client, text, n, timeout=60):
        self.assertTrue(wait_until(lambda: self.count(client, text) >= n, timeout),
                        "%r not logged %d times\n%s" % (text, n, client.output()))

    def test_logind_says_when_the_computer_is_in_use(self):
        tmp = tempfile.TemporaryDirectory(prefix="qvn-bus-")
        self.addCleanup(tmp.cleanup)
        bus = Logind(os.path.join(tmp.name, "system_bus_socket")).start()
        self.addCleanup(bus.stop)
        bus.manager.update(IdleHint=True, IdleSinceHint=microseconds(3600))
        # (a "minute" is 2 s here: use within the last 2 s pauses, and 1 s of quiet after them resumes)
        env = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + bus.path, "QVN_TEST_IDLE_MINUTE_MS": "2000",
               "QVN_CORE_STEPS": "6000"}
        client = self.start(guest=IN_USE, env=env)
        self.wait_log(client, "- Guest: the computer's use is read from logind (the core pauses while it was used in "
                      "the last 1 minute)\n")
        self.wait_log(client, "Finished 2 of 6000 steps")
        self.assertNotEqual(self.core_state(client), "T")
        pausing, resuming = "+ Pausing core: in use\n", "+ Resuming core\n"

        def in_use_then_idle(n, use, idle, at_least=2):
            """use() makes logind report use: the core pauses; idle() its end: it resumes after at_least
            seconds (the idle minute; the quiet time alone after a use that has no time of its own)."""
            use()
            self.wait_count(client, pausing, n)
            self.assertEqual(self.core_state(client), "T")
            ended = time.monotonic()
            idle()
            self.wait_count(client, resuming, n)
            self.assertGreaterEqual(time.monotonic() - ended, at_least, "resumed too soon")
            self.assertNotEqual(self.core_state(client), "T")

        # a desktop reports input (its idle hint false), then goes idle
        def desktop_used():
            bus.sessions["2"] = {"Type": "wayland", "IdleHint": False, "IdleSinceHint": microseconds(), "TTY": ""}
            bus.manager.update(IdleHint=False, IdleSinceHint=microseconds())

        def desktop_idle():
            bus.sessions["2"].update(IdleHint=True, IdleSinceHint=microseconds())
            bus.manager.update(IdleHint=True, IdleSinceHint=microseconds())
        in_use_then_idle(1, desktop_used, desktop_idle)

        # A text session last typed in an hour ago, which logind counts as in use until its IdleActionSec has
        # passed, and a session with neither a desktop nor a terminal (a job): no use. Two looks at the
        # sessions, the core still running.
        bus.sessions.clear()
        bus.sessions["3"] = {"Type": "tty", "IdleHint": False, "IdleSinceHint": microseconds(3600), "TTY": "pts/0"}
        bus.sessions["4"] = {"Type": "unspecified", "IdleHint": False, "IdleSinceHint": 0, "TTY": ""}
        looked = len([c for c in bus.calls if c[2].endswith("/_34")])
        bus.manager.update(IdleHint=False, IdleSinceHint=microseconds(3600))
        self.assertTrue(wait_until(lambda: len([c for c in bus.calls if c[2].endswith("/_34")]) >= looked + 2, 30))
        self.assertEqual(self.count(client, pausing), 1)
        self.assertNotEqual(self.core_state(client), "T")

        # typing in the text session: its terminal's use is the session's
        in_use_then_idle(2, lambda: bus.sessions["3"].update(IdleSinceHint=microseconds()), lambda: None)

        # an idle inhibitor (a film being watched): in use however idle the sessions are, until it is released
        bus.sessions.clear()

        def inhibited():
            bus.manager.update(IdleHint=False, BlockInhibited="handle-lid-switch:idle:sleep")

        def released():
            bus.manager.update(IdleHint=True, IdleSinceHint=microseconds(3600), BlockInhibited="handle-lid-switch")
        in_use_then_idle(3, inhibited, released, at_least=1)

        # logind goes away, then comes back; then it stops answering (each call waits 1 s), then answers again:
        # each said once, and the core works on meanwhile
        cannot = "- Guest: logind cannot be read ("
        bus.mode = "down"
        bus.drop()
        self.wait_count(client, cannot, 1)
        self.wait_log(client, "Finished", after=cannot)
        bus.mode = "up"
        self.wait_count(client, "- Guest: logind is read again\n", 1)
        bus.mode = "silent"
        self.wait_count(client, cannot, 2)
        self.assertIn("- Guest: logind cannot be read (logind: Connection timed out); until it can, the core does "
                      "not pause for use\n", unstamped(client.log()))
        steps = self.count(client, "Finished")
        self.assertTrue(wait_until(lambda: self.count(client, "Finished") >= steps + 3, 30), client.output())
        bus.mode = "up"
        self.wait_count(client, "- Guest: logind is read again\n", 2)
        self.assertEqual(self.count(client, pausing), 3)
        self.assertNotEqual(self.core_state(client), "T")
        self.stop(client)
        # the client only read
        self.assertEqual({c[1] for c in bus.calls}, {"Hello", "GetAll", "ListSessions"})

    def test_without_logind_typing_in_a_terminal_pauses_the_core(self):
        # A pseudo-terminal this test types into and reads from, as a shell would; the kernel moves its
        # access time at a read of typed input. No system bus: the terminals are the source.
        master, terminal = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, terminal)
        path = os.ttyname(terminal)
        os.utime(path, (time.time() - 3600, time.time() - 3600))  # last used an hour ago
        # (a "minute" is 10 s here: the kernel moves a terminal's access time in steps of up to 8 s)
        env = {"QVN_TEST_TERMINALS": path, "QVN_TEST_IDLE_MINUTE_MS": "10000",
               "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus_socket"}
        client = self.start(guest=IN_USE, env=env)
        self.wait_log(client, "- Guest: logind cannot be read (the system bus: No such file or directory); the "
                      "computer's use is read from its terminals (the core pauses while one was used in the last "
                      "1 minute)\n")
        self.wait_log(client, "Finished 2 of 600 steps")
        self.assertNotEqual(self.core_state(client), "T")
        os.write(master, b"make test\n")
        self.assertEqual(os.read(terminal, 100), b"make test\n")
        typed = time.monotonic()
        self.wait_log(client, "+ Pausing core: in use\n")
        self.assertEqual(self.core_state(client), "T")
        self.wait_log(client, "+ Resuming core\n")
        self.assertGreaterEqual(time.monotonic() - typed, 10 - 1, "resumed within the idle minute")  # (whole seconds)
        self.assertNotEqual(self.core_state(client), "T")
        self.wait_log(client, "Finished", after="+ Resuming core\n")
        self.stop(client)

    def test_with_neither_logind_nor_a_terminal_the_core_never_pauses_for_use(self):
        env = {"QVN_TEST_TERMINALS": "/nonexistent", "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/socket"}
        client = self.start(guest=IN_USE, env=env)
        self.wait_log(client, "- Guest: neither logind (the system bus: No such file or directory) nor a terminal can "
                      "be read; the core never pauses for use\n")
        self.wait_log(client, "Finished 2 of 600 steps")
        self.stop(client)
        self.assertNotIn("Pausing", client.output())


if __name__ == "__main__":
    unittest.main()
