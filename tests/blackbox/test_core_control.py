"""The client stays in charge of every process its core starts, against the stand-in project in a private
network namespace: a daemon the core forks ends with its run, a pause stops the core's whole group, a core
deaf to SIGTERM is ended after the grace (at its deadline and at the client's end), a core that fills its
work directory is interrupted and its unit dropped, a core cannot start processes without bound, and names
a core plants under other slots' files never make the client loop. In each case the client works on."""
import os
import time
import unittest

from harness import Client, alive, real_root, unstamped, wait_until
from queue_image import entry, queue
from test_exchanges import CONFIG, USER_ID, ExchangeTest
from stand_in_project import Unit

NOBODY = 65534
NOW = int(time.time()) - 946684800


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def pid_in(path, timeout=60):
    assert wait_until(lambda: os.path.exists(path) and open(path).read().strip(), timeout), "no " + path
    with open(path) as f:
        return int(f.read())


class CoreControl(ExchangeTest):
    def units(self, count):
        self.project.units.extend(Unit(core=0x65, payload=b"unit %d " % n * 60, deadline=86400) for n in range(count))

    def log_count(self, client, text):
        path = os.path.join(client.workdir, "QVNlog.txt")
        return unstamped(client.log()).count(text) if os.path.exists(path) else 0

    def test_a_daemon_the_core_forks_ends_with_its_run(self):
        self.units(2)
        wd = self.workdir(user_id=USER_ID)
        client = self.start(wd, env={"QVN_CORE_DAEMON": "1", "QVN_CORE_STEPS": "20", "QVN_CORE_STEP_MS": "50"})
        daemon = pid_in(os.path.join(wd, "work", "daemon.pid"))
        self.assertTrue(alive(daemon))
        self.wait_log(client, "Thank you for your contribution to Quorvane.\n")
        self.assertTrue(wait_until(lambda: not alive(daemon), 30), "the daemon outlived its run")
        self.assertTrue(wait_until(lambda: self.log_count(client, "Working on Unit") >= 2, 60), client.output())
        self.stop(client)

    def test_a_pause_stops_every_process_of_the_core_and_the_clients_end_ends_them(self):
        self.units(1)
        wd = self.workdir(user_id=USER_ID, config=CONFIG + "[guest]\nhours=22-7\n\n")
        client = self.start(wd, env={"QVN_CORE_WORKER": "1", "QVN_CORE_STEPS": "600", "QVN_CORE_STEP_MS": "100",
                                     "QVN_TEST_LOCAL_HOUR": "12", "QVN_TEST_GUEST_CHECK_MS": "200"})
        worker = pid_in(os.path.join(wd, "work", "worker.pid"))
        self.wait_log(client, "+ Pausing core: outside hours\n")
        self.assertTrue(wait_until(lambda: state(worker) == "T", 30), "the core's busy child kept running")
        self.stop(client)
        self.assertTrue(wait_until(lambda: not alive(worker), 30), "the core's child outlived the client")

    def test_a_core_deaf_to_sigterm_is_ended_after_the_grace_and_the_client_works_on(self):
        self.units(1)
        # the unit in the queue is due in a few seconds (counted from now, not from when this module was
        # loaded: the tests before it take their time); the next comes from the project
        due = int(time.time()) - 946684800 + 8
        wd = self.workdir(user_id=USER_ID, queue=queue([entry(1, received=NOW - 60, core=0x65, address=0x7F000004,
                                                              port=8080, deadline_known=1, deadline=due,
                                                              deadline_seconds=100)]))
        os.mkdir(os.path.join(wd, "work"))
        with open(os.path.join(wd, "work", "wudata_00.dat"), "wb") as f:
            f.write(b"due soon" * 20)
        client = self.start(wd, env={"QVN_CORE_IGNORE_TERM": "1", "QVN_CORE_STEPS": "3000", "QVN_CORE_STEP_MS": "100",
                                     "QVN_TEST_CORE_GRACE_MS": "1000"})
        self.wait_log(client, "Going to interrupt core and move on to next unit...\n", timeout=90)
        self.wait_log(client, "- The core did not stop within 1 seconds of its interrupt; it is ended\n")
        self.wait_log(client, "- The core was ended by signal 9 (KILL)\n")
        self.assertTrue(wait_until(lambda: self.log_count(client, "Working on Unit") >= 2, 60), client.output())
        # the next one is deaf too: the client's own end gives it the grace, then it goes (its own second
        # step: the first core's is in the log already)
        self.assertTrue(wait_until(lambda: self.log_count(client, "Finished 2 of 3000 steps") >= 2, 60), client.output())
        cores = [p for p in map(int, filter(str.isdigit, os.listdir("/proc"))) if self.is_core(p, client)]
        self.assertEqual(len(cores), 1, cores)
        self.stop(client)
        self.assertTrue(wait_until(lambda: not alive(cores[0]), 30), "the deaf core outlived the client")

    def is_core(self, pid, client):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            return False
        return words[0] == b"./QvnCore_65.exe" and str(client.proc.pid).encode() in words and alive(pid)

    def test_a_core_that_fills_its_work_directory_is_interrupted_and_its_unit_dropped(self):
        # Many files are caught by the client's look at the directory, one big file by the kernel's bound
        # on a file's size; either way the unit fails, its files go, and the core is not blamed for it.
        cases = [("many files", {"QVN_CORE_FILL_SPLIT": "1"},
                  "+ The core filled work/ past 4 MiB (sandbox work_max_mb); interrupting it\n"),
                 ("one big file", {}, "+ The core wrote a file past 4 MiB (sandbox work_max_mb); it was ended\n")]
        for name, env, said in cases:
            with self.subTest(name):
                self.project.units.clear()
                self.units(3)
                wd = self.workdir(user_id=USER_ID, config=CONFIG + "[sandbox]\nwork_max_mb=4\n\n")
                env = dict(env, QVN_CORE_FILL_MB="64", QVN_CORE_STEPS="100", QVN_CORE_STEP_MS="50",
                           QVN_TEST_GUEST_CHECK_MS="200")
                client = self.start(wd, env=env)
                self.wait_log(client, said)
                self.wait_log(client, "+ The unit failed: its core went past the limits of the work directory\n")
                self.wait_log(client, "Deleting current work unit & continuing...\n")
                # what the run made is gone, and the client goes on with the next units (which fill again),
                # with the same core
                self.assertTrue(wait_until(lambda: self.log_count(client, said) >= 3, 60), client.output())
                self.assertNotIn("download new core", client.output())
                self.assertEqual(self.project.accepted, [])
                self.stop(client)
                fills = [n for n in os.listdir(os.path.join(wd, "work")) if n.startswith("fill_")]
                self.assertLessEqual(len({n[len("fill_"):][:2] for n in fills}), 1, fills)  # the last run's at most

    def test_a_core_cannot_start_processes_without_bound(self):
        # The kernel counts the processes of every user but root against the limit the sandbox sets: as
        # root, the client is run as nobody in a directory of nobody's.
        self.units(1)
        wd = self.workdir(user_id=USER_ID)
        user = None
        if real_root():
            for path in [wd] + [os.path.join(wd, name) for name in os.listdir(wd)]:
                os.chown(path, NOBODY, NOBODY)
            user = NOBODY
        client = Client([], workdir=wd, env={"QVN_CORE_FORKS": "1000", "QVN_CORE_STEPS": "2",
                                             "QVN_CORE_STEP_MS": "10"}, user=user)
        self.addCleanup(client.close)
        self.wait_log(client, "Thank you for your contribution to Quorvane.\n")
        forked = [line for line in unstamped(client.log()).splitlines() if line.startswith("Forked ")]
        self.assertTrue(forked, client.output())
        got = int(forked[0].split()[1])
        self.assertLess(got, 1000, forked[0])
        self.stop(client)

    def test_names_a_core_plants_under_other_slots_files_are_cleared_and_never_make_the_client_loop(self):
        self.units(4)
        wd = self.workdir(user_id=USER_ID)
        client = self.start(wd, env={"QVN_CORE_PLANT": "1", "QVN_CORE_STEPS": "2", "QVN_CORE_STEP_MS": "10"})
        self.assertTrue(wait_until(lambda: self.log_count(client, "Thank you for your contribution to Quorvane.")
                                   >= 3, 120), client.output())
        # every unit after the first went to a slot the core before it had planted directories in
        self.assertNotIn("Getwork #", client.output())
        self.assertNotIn("cannot take a unit", client.output())
        self.stop(client)


if __name__ == "__main__":
    unittest.main()
