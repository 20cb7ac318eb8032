// Shell commands over fork, posix_spawn and waitid.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <atomic>

#include "runtime/shell.h"

extern char** environ;

namespace {

// How many commands run now; the first saves the interrupt dispositions, the last puts them back.
// The same lock guards the table of running commands, so a signal never reaches a collected child's
// process ID, which the system may already have given to another process.
pthread_mutex_t g_runningLock = PTHREAD_MUTEX_INITIALIZER;
int g_running = 0;
constexpr int kMaxTracked = 16;
// Read without the lock by the signal handlers below, hence atomic.
std::atomic<pid_t> g_tracked[kMaxTracked];
// Whether the command in that slot leads a process group of its own (a confined one): signals go to the
// group.
std::atomic<bool> g_ownGroup[kMaxTracked];
// Whether it was stopped through v3ShellSignal: only such a command is continued, as a SIGCONT to a running
// one could upset its own use of stops (a sanitizer's leak check at exit).
std::atomic<bool> g_stopped[kMaxTracked];
// Whether the terminal's stop (Ctrl-Z) stopped it with the caller.
std::atomic<bool> g_terminalStopped[kMaxTracked];

// Where a signal for the command in slot i goes.
pid_t Target(int i, pid_t child) { return g_ownGroup[i].load() ? -child : child; }

// A Ctrl-C while a command runs is the command's: a stopped (paused) command is continued so that it
// receives the SIGINT, which its process group got from the terminal too, or, for a command in a session
// of its own, gets from here.
void ForwardInterrupt(int) {
  for (int i = 0; i < kMaxTracked; ++i) {
    const pid_t child = g_tracked[i].load();
    if (child == 0) continue;
    if (g_stopped[i].exchange(false)) kill(Target(i, child), SIGCONT);
    if (g_ownGroup[i].load()) kill(-child, SIGINT);
  }
}

// Ctrl-Z: a command in a session of its own stops with the caller (it would otherwise go on unwatched), and
// goes on when the caller does; one the pause policy stopped stays as it is.
void StopWithTerminal(int) {
  const int saved = errno;
  for (int i = 0; i < kMaxTracked; ++i) {
    const pid_t child = g_tracked[i].load();
    if (child != 0 && g_ownGroup[i].load() && !g_stopped[i].load() && kill(-child, SIGSTOP) == 0) {
      g_terminalStopped[i].store(true);
    }
  }
  kill(getpid(), SIGSTOP);
  errno = saved;
}

void ContinueWithTerminal(int) {
  const int saved = errno;
  for (int i = 0; i < kMaxTracked; ++i) {
    const pid_t child = g_tracked[i].load();
    if (child != 0 && g_terminalStopped[i].exchange(false)) kill(-child, SIGCONT);
  }
  errno = saved;
}

struct sigaction g_savedInt;
struct sigaction g_savedQuit;
struct sigaction g_savedStop;
struct sigaction g_savedContinue;

void Install(int signal, void (*handler)(int), struct sigaction* saved) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, saved);
}

void BeginIgnoringInterrupts() {
  pthread_mutex_lock(&g_runningLock);
  if (g_running++ == 0) {
    Install(SIGINT, ForwardInterrupt, &g_savedInt);
    Install(SIGQUIT, SIG_IGN, &g_savedQuit);
    Install(SIGTSTP, StopWithTerminal, &g_savedStop);
    Install(SIGCONT, ContinueWithTerminal, &g_savedContinue);
  }
  pthread_mutex_unlock(&g_runningLock);
}

void EndIgnoringInterrupts() {
  pthread_mutex_lock(&g_runningLock);
  if (--g_running == 0) {
    sigaction(SIGINT, &g_savedInt, nullptr);
    sigaction(SIGQUIT, &g_savedQuit, nullptr);
    sigaction(SIGTSTP, &g_savedStop, nullptr);
    sigaction(SIGCONT, &g_savedContinue, nullptr);
  }
  pthread_mutex_unlock(&g_runningLock);
}

void Track(pid_t child, bool ownGroup) {
  pthread_mutex_lock(&g_runningLock);
  for (int i = 0; i < kMaxTracked; ++i) {
    if (g_tracked[i].load() == 0) {
      g_stopped[i].store(false);
      g_terminalStopped[i].store(false);
      g_ownGroup[i].store(ownGroup);
      g_tracked[i].store(child);
      break;
    }
  }
  pthread_mutex_unlock(&g_runningLock);
}

void Untrack(pid_t child) {
  pthread_mutex_lock(&g_runningLock);
  for (int i = 0; i < kMaxTracked; ++i) {
    if (g_tracked[i].load() == child) g_tracked[i].store(0);
  }
  pthread_mutex_unlock(&g_runningLock);
}

// Waits until the child has really ended (exited, killed or dumped), leaving it uncollected, so its
// process ID (and process group) stays reserved. A child that made us its tracer and stopped is let go
// with its signal.
void WaitForEnd(pid_t child) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return;
    // A trace stop is reported even without WSTOPPED: we never asked to trace it.
    if (ptrace(PTRACE_DETACH, child, nullptr, reinterpret_cast<void*>(static_cast<long>(info.si_status))) != 0) {
      struct timespec pause {0, 10000000};
      nanosleep(&pause, nullptr);
    }
  }
}

// Collects the ended child: its exit code, or 128 plus the signal that ended it.
int Collect(pid_t child, int* endSignal) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) != 0) {
    if (errno != EINTR) return -1;
  }
  if (info.si_code == CLD_EXITED) return info.si_status & 0xFF;
  if (endSignal != nullptr) *endSignal = info.si_status;
  return 128 + info.si_status;
}

constexpr int kDefaultSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGPIPE, SIGTSTP, SIGCONT};

// The child's side of a confined start: only system calls, then the shell. A failure is told to the
// parent through the pipe (which exec closes) before the child ends.
[[noreturn]] void RunConfined(char** argv, const CoreSandbox* sandbox, int report) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int s : kDefaultSignals) sigaction(s, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The report pipe outlives the sandbox's closing of every other descriptor, and closes on exec.
  int error = 0;
  if (v3SandboxApply(sandbox, report) != 0) {
    error = errno != 0 ? errno : EPERM;
  } else {
    execve("/bin/sh", argv, sandbox->environment);
    error = errno;
  }
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

// A sandboxed command needs code of ours between fork and exec, so it is started by hand. 0 with the child's
// process ID, or -1 when it could not be started or confined (the child is collected then).
int StartConfined(pid_t* child, char** argv, const CoreSandbox* sandbox) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    RunConfined(argv, sandbox, report[1]);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    (void)Collect(pid, nullptr);
    return -1;
  }
  *child = pid;
  return 0;
}

int StartSpawned(pid_t* child, char** argv) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return -1;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kDefaultSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int spawned = posix_spawn(child, "/bin/sh", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? 0 : -1;
}

}  // namespace

void v3ShellEndAll(u32 graceMs) {
  pid_t groups[kMaxTracked];
  int count = 0;
  for (int i = 0; i < kMaxTracked; ++i) {
    const pid_t child = g_tracked[i].load();
    if (child == 0) continue;
    const pid_t target = Target(i, child);
    kill(target, SIGTERM);
    if (g_stopped[i].exchange(false) || g_terminalStopped[i].exchange(false)) kill(target, SIGCONT);
    if (g_ownGroup[i].load()) groups[count++] = child;
  }
  if (count == 0) return;
  // The warden outlives the caller: it waits for the groups to end, and kills what remains after the grace.
  // It is a copy of a process with other threads, made from a signal handler: raw system calls only.
  const long warden = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (warden != 0) return;
  // None of the client's descriptors stays open with it: its locks (its working directory's) go with the
  // client.
  if (syscall(SYS_close_range, 0u, ~0u, 0u) != 0) {
    for (int fd = 0; fd < 1024; ++fd) syscall(SYS_close, fd);
  }
  for (u32 waited = 0;; waited += 100) {
    bool alive = false;
    for (int i = 0; i < count; ++i) alive = alive || syscall(SYS_kill, -groups[i], 0) == 0;
    if (!alive) syscall(SYS_exit_group, 0);
    if (waited >= graceMs) break;
    struct timespec pause {0, 100000000};
    syscall(SYS_nanosleep, &pause, nullptr);
  }
  for (int i = 0; i < count; ++i) syscall(SYS_kill, -groups[i], SIGKILL);
  syscall(SYS_exit_group, 0);
  _exit(0);
}

int v3ShellSignal(u64 processId, int signal) {
  if (processId == 0 || (signal != SIGINT && signal != SIGKILL && signal != SIGTERM && signal != SIGSTOP &&
                         signal != SIGCONT)) {
    return -1;
  }
  int rc = -1;
  pthread_mutex_lock(&g_runningLock);
  for (int i = 0; i < kMaxTracked; ++i) {
    const pid_t child = g_tracked[i].load();
    if (child == 0 || static_cast<u64>(child) != processId) continue;
    // A command that was not stopped here has nothing to continue.
    if (signal == SIGCONT && !g_stopped[i].exchange(false)) {
      rc = 0;
      continue;
    }
    rc = kill(Target(i, child), signal) == 0 ? 0 : -1;
    if (signal == SIGSTOP && rc == 0) g_stopped[i].store(true);
  }
  pthread_mutex_unlock(&g_runningLock);
  return rc;
}

int v3ShellRun(const char* commandLine, std::atomic<u64>* processId, const CoreSandbox* sandbox, int* endSignal) {
  if (endSignal != nullptr) *endSignal = 0;
  if (commandLine == nullptr) return -1;
  // "exec" makes the shell become the command; the command and its arguments stay exactly as given.
  std::string script = "exec ";
  script += commandLine;
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* argv[] = {shell, dashC, script.data(), nullptr};

  BeginIgnoringInterrupts();
  pid_t child = 0;
  const bool confined = sandbox != nullptr;
  const int started = confined ? StartConfined(&child, argv, sandbox) : StartSpawned(&child, argv);
  int result = -1;
  if (started == 0) {
    Track(child, confined);
    if (processId != nullptr) processId->store(static_cast<u64>(child));
    WaitForEnd(child);
    if (processId != nullptr) processId->store(0);
    Untrack(child);
    // The run is over for everything it started: what a confined command left in its group ends now (the
    // group's number stays reserved while its ended leader is uncollected).
    if (confined) kill(-child, SIGKILL);
    result = Collect(child, endSignal);
  }
  EndIgnoringInterrupts();
  return result;
}
