#!/usr/bin/env python3
"""The client's files at every crash point of a power loss, not a random kill.

The test client records every file operation it makes (tests/support/file_trace.cpp: create, write,
truncate, sync with the content it makes durable, rename, remove, mkdir, directory sync, and a note when a
replacement has been committed) while it works a whole road against the stand-in project: its first start
and user ID, the settings, a unit fetched and stored, the core downloaded, verified and installed with its
signing record, runs, a unit DONE, a send the server refuses for now, later sends accepted, clean-ups and
a log rotation. For every operation N, the states a power loss just before it could leave are built from
the record under two models:
  (a) names persist in the order they were made; data only as far as its file's last sync (a file never
      synced is empty); the core's own files count as never synced but where the client synced them;
  (b) as (a), but any name changed since its directory was last synced may be back to what it was then:
      each such name alone, and all of them at once.
Each state is checked: every unit the server had not yet accepted is READY with its whole payload or DONE
with its whole result (or not in the queue at all: then the client never kept it); the installed core is
exactly the verified bytes or absent, and the signing record is never behind it; what a completed
replacement wrote (queue, user ID, settings, signing record, core) is there, or something newer; a queue
with units has its user ID. A sample of the states is also materialised and the real client restarted on
it against the stand-in project: it must start, never ask for a new user ID when it has one, never find a
result missing, and stop with status 0.

  netns_run.py python3 power_loss.py --client QVN3_TESTING --core DEMO_CORE [--restarts N|all] [--stops N]

The stop itself is shown as well: the road is run again stopped just before operation N (--stops of them),
which must leave exactly the operations before it made, and the client restarted on what it left.

Prints the crash points, the states checked, the failures and the time; exits 1 on any failure.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

import make_bundle  # noqa: E402
from harness import unstamped, wait_until  # noqa: E402
from stand_in_project import Project, Unit, expected_result  # noqa: E402

QUEUE, USER_ID_FILE, CONFIG, RECORD, CORE_FILE = "queue.dat", "machinedependent.dat", "client.cfg", \
    "coresigned.dat", "QvnCore_65.exe"
COMMITTED = (QUEUE, USER_ID_FILE, CONFIG, RECORD, CORE_FILE)
ENTRY, SLOTS_AT, NAME_AT = 700, 8, 172 + 96
USER_ID = 0x10000002A
SEAMS = {"QVN_TEST_BENCHMARK": "1000", "QVN_TEST_RETRY_DIVISOR": "1000", "QVN_TEST_PASS_PAUSE_MS": "300",
         "QVN_CORE_STEPS": "3", "QVN_CORE_STEP_MS": "50"}


def relevant(path):
    return path in COMMITTED or (path.startswith("work/w") and path.endswith(".dat") and
                                 path[5:].split("_")[0] in ("wudata", "wuresults"))


def digest(content):
    return hashlib.sha256(content).digest()


def parent(path):
    return path.rsplit("/", 1)[0] if "/" in path else "."


class Model:
    """What the record says the disk holds: each name's file (an inode: its content now, and as it was at
    its last sync), and for each directory the names as they were at its last sync."""

    def __init__(self):
        self.names = {}          # path -> inode number (files), or "dir"
        self.current = {}        # inode -> bytearray
        self.synced = {}         # inode -> bytes (absent: never synced)
        self.durable = {".": {}}  # directory -> {path: inode | "dir" | None} as at its last sync
        self.changed = {".": set()}
        self.committed = {}      # path -> digests of the contents allowed: the last committed one, and newer
        self.next_inode = 1

    def bind(self, path, value):
        directory = parent(path)
        self.durable.setdefault(directory, {})
        self.changed.setdefault(directory, set())
        if path not in self.durable[directory] and path not in self.changed[directory]:
            self.durable[directory][path] = self.names.get(path)
        self.changed[directory].add(path)
        if value is None:
            self.names.pop(path, None)
        else:
            self.names[path] = value

    def new_file(self, path):
        inode = self.next_inode
        self.next_inode += 1
        self.current[inode] = bytearray()
        self.bind(path, inode)
        return inode

    def inode(self, path):
        value = self.names.get(path)
        return value if isinstance(value, int) else self.new_file(path)

    def apply(self, op, path, other, offset, data):
        if op == "create":
            self.new_file(path)
        elif op == "write":
            content = self.current[self.inode(path)]
            at = len(content) if offset == "end" else int(offset)
            if len(content) < at:
                content.extend(b"\0" * (at - len(content)))
            content[at:at + len(data)] = data
        elif op == "truncate":
            self.current[self.inode(path)] = bytearray()
        elif op == "sync":
            inode = self.inode(path)  # a core's file the client syncs is known from here on
            self.current[inode] = bytearray(data)
            self.synced[inode] = bytes(data)
        elif op == "rename":
            value = self.names.get(path)
            self.bind(path, None)
            self.bind(other, value)
            self.committed.pop(path, None)  # moved away on purpose: nothing is owed under the name
        elif op == "remove":
            self.bind(path, None)
            self.committed.pop(path, None)
        elif op == "mkdir":
            if path not in self.names:
                self.bind(path, "dir")
                self.durable.setdefault(path, {})
                self.changed.setdefault(path, set())
        elif op == "rmdir":
            for name in [n for n in self.names if n == path or n.startswith(path + "/")]:
                self.bind(name, None)
        elif op == "dirsync":
            directory = path.rstrip("/") or "."
            self.durable[directory] = {}
            self.changed[directory] = set()
        elif op == "replaced":
            self.committed[path] = {digest(bytes(self.current[self.names[path]]))}
        # a newer content of a committed file, once it has reached the disk under its name, may be what a
        # power loss leaves
        for name in self.committed:
            if isinstance(self.names.get(name), int) and self.names[name] in self.synced:
                self.committed[name].add(digest(self.synced[self.names[name]]))

    def content(self, value):
        if value is None or value == "dir":
            return value
        return self.synced.get(value, b"")

    def state(self, reverted=()):
        """The relevant files a power loss leaves, with the names in reverted back to their durable
        binding: {path: bytes}."""
        binding = dict(self.names)
        for path in reverted:
            directory = parent(path)
            old = self.durable.get(directory, {}).get(path)
            if old is None:
                binding.pop(path, None)
            else:
                binding[path] = old
        # a directory whose name is gone takes everything beneath it
        gone = [d for d, v in self.names.items() if v == "dir" and binding.get(d) != "dir"]
        state = {}
        for path, value in binding.items():
            if value == "dir" or not relevant(path) or any(path.startswith(d + "/") for d in gone):
                continue
            state[path] = self.content(value)
        return state

    def revertible(self):
        return sorted(p for names in self.changed.values() for p in names)


def parse(trace_path):
    ops = []
    with open(trace_path) as f:
        for line in f:
            words = line.rstrip("\n").split(" ")
            if words == ["crash"] or len(words) < 7:
                continue
            index, stamp, op, path, other, offset, data = words[:7]
            ops.append((int(index), int(stamp) / 1e9, op, path, None if other == "-" else other, offset,
                        b"" if data == "-" else bytes.fromhex(data)))
    return ops


class Oracle:
    def __init__(self, units, core, signed_at, accepted_at):
        self.payloads = {u.name.encode(): u.payload for u in units}
        self.core = core
        self.signed_at = signed_at
        self.accepted_at = accepted_at  # {result bytes: when the server accepted it}

    def failures(self, state, committed, now):
        found = []
        for path in COMMITTED:
            allowed = committed.get(path)
            if allowed is not None and (path not in state or digest(state[path]) not in allowed):
                found.append("%s: a committed replacement is lost (%s)" % (
                    path, "absent" if path not in state else "%d bytes" % len(state[path])))
        queue = state.get(QUEUE)
        units = 0
        if queue is not None:
            if len(queue) != 7016:
                found.append("queue.dat is %d bytes" % len(queue))
                queue = None
        for slot in range(10) if queue is not None else ():
            entry = queue[SLOTS_AT + slot * ENTRY:SLOTS_AT + (slot + 1) * ENTRY]
            kind = struct.unpack_from("<I", entry, 0)[0]
            if kind == 0:
                continue
            units += 1
            name = entry[NAME_AT:NAME_AT + 64].split(b"\0", 1)[0]
            payload = self.payloads.get(name)
            if payload is None:
                continue
            if self.accepted_at.get(expected_result(payload), float("inf")) <= now:
                continue  # the server has it
            if kind in (1, 3) and state.get("work/wudata_%02d.dat" % slot) != payload:
                found.append("slot %02d READY without its whole payload" % slot)
            if kind == 2 and state.get("work/wuresults_%02d.dat" % slot) != expected_result(payload):
                found.append("slot %02d DONE without its whole result" % slot)
        if units and state.get(USER_ID_FILE) != struct.pack("<Q", USER_ID):
            found.append("a queue with units and no user ID")
        if CORE_FILE in state:
            if state[CORE_FILE] != self.core:
                found.append("the installed core is not the verified bytes (%d bytes)" % len(state[CORE_FILE]))
            elif not self.record_covers(state.get(RECORD)):
                found.append("the signing record is behind its core")
        return found

    def record_covers(self, record):
        if record is None or len(record) < 8 or record[:4] != b"QVCS":
            return False
        count = struct.unpack_from("<I", record, 4)[0]
        for i in range(count):
            core, at = struct.unpack_from("<Iq", record, 8 + 12 * i)
            if core == 0x65 and at >= self.signed_at:
                return True
        return False


def run_road(client, core_path, workdir, trace, crash_at=None):
    """The traced run (stopped just before operation crash_at, when given): returns (project, units, core
    bytes, signing time)."""
    project = Project().start()
    units = [Unit(core=0x65, payload=(b"power loss unit %d " % n) * (40 + n), deadline=86400, name="unit-%d" % n)
             for n in range(4)]
    project.units.extend(units)
    project.answers.append(444)  # the first result waits DONE; it goes with the next
    with open(core_path, "rb") as f:
        core = f.read()
    with open(os.path.join(ROOT, "tests", "runtime", "fixtures", "test_key.private.json")) as f:
        key = json.load(f)
    signed_at = key["valid_from"] + 86400
    good = make_bundle.bundle(key, core, time=signed_at)
    # The core of the third unit says it is out of date: its renewal first gets a bundle that is validly
    # signed but does not unpack, so the installed core is removed, then a good one.
    project.files["/cores/Core_65.qvn"] = [good, make_bundle.bundle(key, core, time=signed_at,
                                                                     forge="incomplete-stream"), good]
    os.mkdir(os.path.join(workdir, "work"), 0o700)
    with open(os.path.join(workdir, "work", "exit_03.txt"), "w") as f:
        f.write("110\n")
    env = dict(os.environ, QVN_TEST_FILE_TRACE=trace, QVN_TEST_LOG_ROTATION_BYTES="6000", **SEAMS)
    if crash_at is not None:
        env["QVN_TEST_CRASH_AT"] = str(crash_at)
    with open(os.path.join(workdir, ".stdout"), "wb") as out:
        proc = subprocess.Popen([client, "-verbosity", "4"], cwd=workdir, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env, start_new_session=True)
        try:
            if crash_at is None:
                done = wait_until(lambda: len(project.accepted) >= 4, 180)
                os.kill(proc.pid, signal.SIGTERM)
            else:
                done = wait_until(lambda: proc.poll() is not None, 180)
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
    project.stop()
    if not done:
        raise SystemExit("the road did not finish:\n" + open(os.path.join(workdir, ".stdout"), errors="replace").read()[-3000:])
    return project, units, core, signed_at


def stopped_road(client, core_path, at):
    with tempfile.TemporaryDirectory(prefix="qvn-power-stop-") as scratch:
        workdir = os.path.join(scratch, "client")
        os.mkdir(workdir, 0o700)
        trace = os.path.join(scratch, "trace")
        _, units, core, _ = run_road(client, core_path, workdir, trace, crash_at=at)
        with open(trace) as f:
            lines = f.read().splitlines()
        made = [int(line.split(" ", 1)[0]) for line in lines if line != "crash" and not line.startswith("0 ")]
        problems = []
        if lines[-1:] != ["crash"] or made[-1:] != [at - 1]:
            problems.append("stopped at %d: the trace ends %r" % (at, lines[-1:]))
        state = {}
        for directory, _, files in os.walk(workdir):
            for name in files:
                path = os.path.relpath(os.path.join(directory, name), workdir)
                if relevant(path):
                    with open(os.path.join(directory, name), "rb") as f:
                        state[path] = f.read()
        problems.extend("stopped at %d and restarted: %s" % (at, p) for p in restart(client, state, units, core))
        return problems


def restart(client, state, units, core):
    """The real client on a materialised state: it starts, keeps its user ID, finds its results and stops."""
    with tempfile.TemporaryDirectory(prefix="qvn-power-state-") as workdir:
        os.mkdir(os.path.join(workdir, "work"), 0o700)
        for path, content in state.items():
            with open(os.path.join(workdir, path), "wb") as f:
                f.write(content)
        if CORE_FILE in state:
            os.chmod(os.path.join(workdir, CORE_FILE), 0o750)
        project = Project().start()
        try:
            project.units.extend(Unit(core=0x65, payload=u.payload, deadline=86400, name=u.name) for u in units)
            with open(os.path.join(ROOT, "tests", "runtime", "fixtures", "test_key.private.json")) as f:
                project.files["/cores/Core_65.qvn"] = make_bundle.bundle(json.load(f), core)
            env = dict(os.environ, **SEAMS)
            out_path = os.path.join(workdir, ".stdout")
            with open(out_path, "wb") as out:
                proc = subprocess.Popen([client], cwd=workdir, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, env=env, start_new_session=True)
                try:
                    started = wait_until(lambda: "+ Attempting to get work packet" in open(out_path, errors="replace").read()
                                         or "Working on Unit" in open(out_path, errors="replace").read(), 60)
                    os.kill(proc.pid, signal.SIGTERM)
                    status = proc.wait(timeout=60)
                finally:
                    if proc.poll() is None:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait()
            out = unstamped(open(out_path, errors="replace").read())
        finally:
            project.stop()
    problems = []
    if not started:
        problems.append("the restarted client did not get under way")
    if status != 0:
        problems.append("the restarted client ended with %s" % status)
    if USER_ID_FILE in state and len(state[USER_ID_FILE]) == 8 and "Requesting User ID" in out:
        problems.append("the restarted client asked for a new user ID")
    if "Could not read results file" in out or "Could not read unit" in out:
        problems.append("the restarted client found a result missing")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--client", required=True)
    parser.add_argument("--core", required=True)
    parser.add_argument("--restarts", default="12", help="how many states to restart the client on, or all")
    parser.add_argument("--stops", type=int, default=2, help="how many runs to stop at an operation for real")
    args = parser.parse_args()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qvn-power-") as scratch:
        workdir = os.path.join(scratch, "client")
        os.mkdir(workdir, 0o700)
        trace = os.path.join(scratch, "trace")
        project, units, core, signed_at = run_road(args.client, args.core, workdir, trace)
        ops = parse(trace)
    road = {(op[2], op[3]) for op in ops}
    for steps in ((("rename", CORE_FILE), ("remove", CORE_FILE)), (("rename", "QVNlog.txt"),),
                  (("replaced", USER_ID_FILE),), (("replaced", RECORD),)):
        if not any(step in road for step in steps):
            raise SystemExit("the road missed a step it must take: %s %s (the core's removal, the log's "
                             "rotation, the user ID, the signing record)" % steps[0])
    accepted_at = dict(zip(project.accepted, project.accepted_at))
    oracle = Oracle(units, core, signed_at, accepted_at)
    model = Model()
    points = [op for op in ops if op[0] != 0]
    checked, failures, seen, restarts = 0, [], set(), []
    syncs = sum(1 for op in ops if op[2] in ("sync", "dirsync"))
    for index, stamp, op, path, other, offset, data in ops:
        if index != 0:
            # a power loss just before this operation
            variants = [()] + [(p,) for p in model.revertible()]
            if len(variants) > 2:
                variants.append(tuple(model.revertible()))
            accepted = sum(1 for at in accepted_at.values() if at <= stamp)
            for reverted in variants:
                state = model.state(reverted)
                key = digest(repr((sorted((p, digest(c)) for p, c in state.items()),
                                   sorted((p, sorted(v)) for p, v in model.committed.items()), accepted)).encode())
                if key in seen:
                    continue
                seen.add(key)
                checked += 1
                for problem in oracle.failures(state, model.committed, stamp):
                    failures.append("before operation %d (%s %s)%s: %s" % (
                        index, op, path, " with %s back as at its last directory sync" % ", ".join(reverted)
                        if reverted else "", problem))
                restarts.append((index, state))
        model.apply(op, path, other, offset, data)
    # restarts: spread over the road
    count = len(restarts) if args.restarts == "all" else min(int(args.restarts), len(restarts))
    chosen = [restarts[i * len(restarts) // count] for i in range(count)] if count else []
    for index, state in chosen:
        for problem in restart(args.client, state, units, core):
            failures.append("restarted before operation %d: %s" % (index, problem))
    # The stop itself: the client killed just before operation N makes exactly the N - 1 before it, and
    # restarts on what it left.
    for n in range(1, args.stops + 1):
        at = len(points) * n // (args.stops + 1)
        failures.extend(stopped_road(args.client, args.core, at))
    units_done = len(units)
    print("power loss: %d crash points, %d states checked, %d restarts, %d stops, %d failures, %.1f s; %d syncs in "
          "the road (%.1f per unit)" % (len(points), checked, len(chosen), args.stops, len(failures),
                                        time.monotonic() - started, syncs, syncs / units_done))
    kinds = {}
    for line in failures:
        kind = re.sub(r"\b\d\d\b", "NN", line.rsplit(": ", 1)[1])
        kinds[kind] = kinds.get(kind, 0) + 1
    for kind, count in sorted(kinds.items(), key=lambda item: -item[1]):
        print("  %5d x %s" % (count, kind))
    for line in failures[:40]:
        print("  " + line)
    if len(failures) > 40:
        print("  ... and %d more" % (len(failures) - 40))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
