"""A full disk, for real: the client works on a small tmpfs of its own (mounted in the test's private mount
namespace) against the stand-in project, and the test fills it at three moments: when a unit is to be
stored, when a finished unit is to be saved DONE, and just before a core runs. Each time nothing that was
whole is lost or torn, the client says what failed ("No space left on device"), waits and tries again as it
does after a failed exchange, drops no unit, and goes on by itself once the space is back."""
import errno
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Client, prepare, unstamped, wait_until
from queue_image import slot_state
from test_exchanges import CONFIG, CORE, USER_ID, ExchangeTest
from stand_in_project import Unit


class FullDisk(ExchangeTest):
    def setUp(self):
        super().setUp()
        self.mount = tempfile.mkdtemp(prefix="qvn-full-")
        self.addCleanup(os.rmdir, self.mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m,mode=0700", "qvn-full", self.mount], check=True,
                       capture_output=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount], capture_output=True)
        self.filler = os.path.join(self.mount, "filler")
        console = tempfile.TemporaryDirectory(prefix="qvn-full-console-")
        self.addCleanup(console.cleanup)
        self.console = os.path.join(console.name, "console")

    def fill(self, leave=0):
        """Fills the file system but for leave bytes (all of it when 0)."""
        with open(self.filler, "ab") as f:
            while True:
                stat = os.statvfs(self.mount)
                free = stat.f_bavail * stat.f_frsize
                if free <= leave:
                    break
                try:
                    f.write(b"\0" * min(1 << 20, max(free - leave, 4096)))
                    f.flush()
                except OSError as error:
                    self.assertEqual(error.errno, errno.ENOSPC)
                    break

    def space(self):
        os.unlink(self.filler)

    def said(self, client, text, after=0, timeout=60):
        self.assertTrue(wait_until(lambda: text in unstamped(client.output())[after:], timeout),
                        "not said: %r\n%s" % (text, client.output()[-4000:]))
        return len(unstamped(client.output()))

    def queue_whole(self, workdir):
        with open(os.path.join(workdir, "queue.dat"), "rb") as f:
            image = f.read()
        self.assertEqual(len(image), 7016)
        return image

    def test_a_full_disk_loses_nothing_says_why_and_the_client_goes_on_when_space_returns(self):
        self.project.units.extend(Unit(core=0x65, payload=b"unit %d " % n * 2000, deadline=86400) for n in range(4))
        workdir = os.path.join(self.mount, "client")
        os.mkdir(workdir, 0o700)
        prepare(workdir, config=CONFIG, user_id=USER_ID)
        shutil.copy(CORE, os.path.join(workdir, "QvnCore_65.exe"))
        self.project.down.add("work")  # no unit until the disk is full
        client = Client([], workdir=workdir, console=self.console,
                        env={"QVN_CORE_STEPS": "2", "QVN_CORE_STEP_MS": "10", "QVN_CORE_HOLD": "go"})
        self.addCleanup(client.close)
        at = self.said(client, "- Error: Getwork #1 failed")

        # 1. The unit cannot be stored: said, tried again, nothing torn; stored once there is space.
        self.fill()
        self.project.down.clear()
        at = self.said(client, "- Could not write work/wudata_01.dat: No space left on device\n", at)
        self.said(client, "- Error: Getwork #", at)
        self.assertEqual(self.project.accepted, [])
        empty = self.queue_whole(workdir)
        self.space()
        at = self.said(client, "Working on Unit 01", at)

        # 2. The finished unit cannot be saved DONE: said and tried again, the queue still whole (READY),
        # saved, sent and accepted once there is space.
        self.assertTrue(wait_until(lambda: "Holding" in open(os.path.join(workdir, "work", "logfile_01.txt")).read(),
                                   60), client.output())
        self.fill()
        open(os.path.join(workdir, "work", "go"), "w").close()  # (a name needs no block)
        at = self.said(client, "- Could not save queue.dat: No space left on device; waiting before retry\n", at)
        self.assertEqual(slot_state(self.queue_whole(workdir), 1), 1)
        self.assertEqual(self.project.accepted, [])
        self.space()
        at = self.said(client, "Thank you for your contribution to Quorvane.", at)

        # 3. Nearly full before a core runs: the unit is stored, its core waits for space, then runs.
        os.unlink(os.path.join(workdir, "work", "go"))
        self.fill(leave=1 << 20)
        at = self.said(client, "the core waits before it runs\n", at)
        self.assertEqual(len(self.project.accepted), 1)
        self.space()
        open(os.path.join(workdir, "work", "go"), "w").close()
        self.said(client, "Thank you for your contribution to Quorvane.", at)

        out = unstamped(client.output())
        for loss in ("Deleting current work unit", "Removing from queue", "Could not read results file"):
            self.assertNotIn(loss, out)
        self.assertIsNone(client.proc.poll())
        self.assertNotEqual(empty, self.queue_whole(workdir))
        self.stop(client)


if __name__ == "__main__":
    unittest.main()
