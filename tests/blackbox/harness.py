"""Runs the built client in a scratch working directory, bounded in time, for black-box tests."""
import os
import re
import signal
import struct
import subprocess
import tempfile
import time

CLIENT = os.environ.get("QVN3", "")
STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\] ", re.M)


def unstamped(text):
    """The output with the time stamps at line starts removed."""
    return STAMP.sub("", text)


DEFAULT_CONFIG = ("[settings]\nusername=Volunteer\nteam=42\nasknet=no\nmachineid=1\n\n"
                  "[http]\nactive=no\nhost=localhost\nport=8080\n\n")
USER_ID = 0x0123456789ABCDEF


def real_root():
    """Whether this process is root of the whole machine, not the root of a user namespace of its own (as
    netns_run.py makes for an ordinary user), which can neither hand files to other users nor run daemons as
    root."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/uid_map") as f:
        return f.read().split()[:2] == ["0", "0"]


def alive(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def working_in(directory):
    """The processes whose working directory is directory or lies below it (a core runs in its client's)."""
    directory = os.path.realpath(directory)
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % name)
        except OSError:
            continue  # gone meanwhile, or not ours to look at
        if cwd == directory or cwd.startswith(directory + "/"):
            found.append(int(name))
    return found


def wait_until(predicate, timeout):
    """Polls predicate until it holds (True) or timeout seconds have passed (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def prepare(workdir, config=DEFAULT_CONFIG, user_id=USER_ID, queue=None):
    """Writes client.cfg, machinedependent.dat (8 bytes, little-endian) and, if given, queue.dat."""
    if config is not None:
        with open(os.path.join(workdir, "client.cfg"), "w") as f:
            f.write(config)
    if user_id is not None:
        with open(os.path.join(workdir, "machinedependent.dat"), "wb") as f:
            f.write(struct.pack("<Q", user_id))
    if queue is not None:
        with open(os.path.join(workdir, "queue.dat"), "wb") as f:
            f.write(queue)


class Client:
    """One client process in its own temporary working directory."""
    opened = []  # the clients not yet closed

    def __init__(self, args, workdir=None, program=None, stdin_data=b"", files=None, env=None, user=None,
                 console=None):
        self.tmp = None
        if workdir is None:
            self.tmp = tempfile.TemporaryDirectory(prefix="qvn-bb-")
            workdir = self.tmp.name
        if files is not None:
            prepare(workdir, **files)
        self.workdir = workdir
        program = program or CLIENT
        # (console: where the console goes, when the working directory cannot take it)
        self.out_path = console or os.path.join(workdir, ".stdout")
        self.out = open(self.out_path, "wb")
        environment = dict(os.environ)
        environment.update(env or {})
        # A session of its own, so that close() can end the client and any core it started as one group
        # and a Ctrl-C can be sent to that group alone.
        # (user: a user ID to run it as, given by root; the working directory must be that user's)
        as_user = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.proc = subprocess.Popen([program] + list(args), cwd=workdir, stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=subprocess.STDOUT, env=environment,
                                     start_new_session=True, **as_user)
        Client.opened.append(self)
        if stdin_data is not None:
            self.proc.stdin.write(stdin_data)
            self.proc.stdin.close()

    def _end_leftovers(self):
        """A core runs in a session of its own, and may outlive a client that was stopped while it ran (a
        clean-up run, or the grace after the client's end): it ends here, before its directory is removed.
        (Looked for again until none is left: one may have forked while the others were ended.)"""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            leftovers = [pid for pid in working_in(self.workdir) if pid != os.getpid() and alive(pid)]
            if not leftovers:
                return
            for pid in leftovers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            wait_until(lambda: not any(alive(pid) for pid in leftovers), deadline - time.monotonic())

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_for(self, text, timeout=60):
        """Waits until the output holds text; fails the wait after timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def signal(self, number):
        self.proc.send_signal(number)

    def finish(self, timeout=60):
        """Waits for the exit and returns (status, output); a client still running is killed."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        self.out.close()
        return status, self.output()

    def log(self):
        with open(os.path.join(self.workdir, "QVNlog.txt"), "rb") as f:
            return f.read().decode("latin-1")

    def signal_group(self, number):
        os.killpg(self.proc.pid, number)

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the client and what runs in its group
        except ProcessLookupError:
            pass
        if self.proc.poll() is None:
            self.proc.wait()
        if self in Client.opened:
            Client.opened.remove(self)
        if not any(c.workdir == self.workdir and c.proc.poll() is None for c in Client.opened):
            self._end_leftovers()  # (not while another client of the test works in the directory)
        if not self.out.closed:
            self.out.close()
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        if self.tmp is not None:
            self.tmp.cleanup()
