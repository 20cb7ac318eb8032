// Running a command line through "/bin/sh -c" and waiting for it, as the C library's system does, but safe
// for a program whose threads keep SIGINT and SIGTERM blocked: the child starts with no signal blocked and
// default dispositions, and the shell replaces itself with the command ("exec"), so the command's own exit
// code is the result. While any command runs, the caller's process ignores SIGINT and SIGQUIT: a Ctrl-C at
// the terminal reaches the command (a confined one, which has a session of its own, gets it from here),
// and a Ctrl-Z stops a confined command with the caller.
// A confined command (a prepared sandbox) runs in a session and process group of its own that it cannot
// leave: the signals below reach every process it started, and when it ends, whatever it left running is
// killed at once.
#pragma once

#include <atomic>

#include "runtime/sandbox.h"
#include "runtime/types.h"

// The command's exit code (0 to 255; 128 plus the signal when a signal ended it, as a shell reports it), or
// -1 when the shell cannot be started (nor confined). Only a real end counts: a stop, or a trace stop of a
// command that made its caller its tracer (the command is let go), is waited through. Thread-safe; several
// commands may run at once. When processId is given it holds the command's process ID while it runs (0
// before and after), for v3ShellSignal from another thread; endSignal, when given, receives the signal
// that ended the command (0 when it exited).
[[nodiscard]] int v3ShellRun(const char* commandLine, std::atomic<u64>* processId = nullptr,
                             const CoreSandbox* sandbox = nullptr, int* endSignal = nullptr);
// Sends signal (SIGINT, SIGKILL, SIGTERM, SIGSTOP or SIGCONT) to a command that v3ShellRun started and has
// not yet collected (to its whole process group when it is confined), and to nothing else: a process ID
// that has ended and been reused is never signalled. A SIGCONT goes only to a command that a SIGSTOP from
// here stopped (0 without sending otherwise): a running command may use stops of its own (a sanitizer's
// leak check at exit). 0 when sent, -1 otherwise.
[[nodiscard]] int v3ShellSignal(u64 processId, int signal);
// For the termination handler (async-signal-safe): every command v3ShellRun runs now gets SIGTERM (a
// stopped one is continued to see it), as at a deadline interrupt, and a small process of its own kills
// what of them still runs after graceMs; the caller may end at once.
void v3ShellEndAll(u32 graceMs);
