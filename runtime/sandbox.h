// Confinement of a core run with the kernel's own mechanisms, so that a core, however it was signed, can
// only compute inside its work directory:
//   - Landlock: read and execute the system's trees, read /proc, /sys and the harmless devices, everything
//     inside the work directory, read and execute its own file, nothing else; no TCP bind or connect; no
//     signal to and no abstract socket of a process outside;
//   - seccomp filters (x86-64 and i386; x32 and every system call newer than the filter refused): no socket
//     of any family (socketpair stays), no io_uring, no terminal injection (TIOCSTI, TIOCLINUX), no change
//     of any file's mode, owner, times or extended attributes, no keyring, no new session or process group,
//     no namespaces, no tracing or reading of other processes;
//   - a session of its own (no controlling terminal, its own process group, which the client signals as
//     one), standard input from /dev/null, standard output and error into a file the caller names, no
//     descriptor of the client's, and a minimal environment;
//   - no_new_privs, no capabilities (a client run as root has a root core without any), no core dumps, a
//     file-size limit and a bound on the processes the core may start.
// What the kernel lacks is left out and reported, never refused. Everything that allocates or opens happens
// in v3SandboxPrepare, in the parent; v3SandboxApply runs in the child between fork and exec and makes
// system calls only. Nothing here logs.
#pragma once

#include "runtime/types.h"

// What the kernel does not offer, as bits of CoreSandbox::missing.
inline constexpr u32 V3_SANDBOX_NO_FILES = 1;   // no Landlock: the core reaches every file the user can
inline constexpr u32 V3_SANDBOX_NO_TCP = 2;     // Landlock without TCP rules (ABI below 4)
inline constexpr u32 V3_SANDBOX_NO_SCOPE = 4;   // Landlock without signal and abstract-socket scoping (ABI below 6)
inline constexpr u32 V3_SANDBOX_NO_FILTER = 8;  // no seccomp filter: sockets of every family stay open

// No single file a core writes may grow past this.
inline constexpr u64 V3_SANDBOX_FILE_SIZE_MAX = 4ull << 30;
// Processes (threads count) a core may start beyond those its user runs already when it starts.
inline constexpr u64 V3_SANDBOX_PROCESSES = 256;

inline constexpr u32 kSandboxEnvironmentMax = 48;
inline constexpr u32 kSandboxEnvironmentText = 4096;

struct CoreSandbox {  // zero it before v3SandboxPrepare
  int ruleset;        // the Landlock ruleset's descriptor, or -1
  void* filter;       // the seccomp program (an array of struct sock_filter), or null
  u32 filterLength;   // its instructions
  u32 missing;        // V3_SANDBOX_NO_* bits
  u32 landlockAbi;    // what the kernel reported (0: none)
  int output;         // where the core's standard output and error go (-1: /dev/null); the caller's
  int nullDevice;     // /dev/null, opened for the core's standard input
  u64 processLimit;   // RLIMIT_NPROC for the core
  u64 fileSizeLimit;  // RLIMIT_FSIZE for the core
  char* environment[kSandboxEnvironmentMax + 1];  // the core's, null-terminated, into environmentText
  char environmentText[kSandboxEnvironmentText];
};

// Prepares the confinement of a core that works in workDirectory and is the executable coreFile (paths as
// the core will use them, relative to the current directory); output is a descriptor open for writing
// (appending) that becomes the core's standard output and error, or -1 for /dev/null, and stays the
// caller's to close; fileSizeLimit caps any one file (at most V3_SANDBOX_FILE_SIZE_MAX). Always usable
// afterwards: what the kernel lacks, or what could not be set up, is in missing. REQUIRES: a zeroed record.
void v3SandboxPrepare(CoreSandbox* sandbox, const char* workDirectory, const char* coreFile, int output,
                      u64 fileSizeLimit = V3_SANDBOX_FILE_SIZE_MAX);
// Releases what v3SandboxPrepare made (in the parent, after the child has started).
void v3SandboxRelease(CoreSandbox* sandbox);
// Confines the calling process (the child, before exec): async-signal-safe. 0, or -1 when a prepared part
// could not be applied (the caller must not exec then). Every descriptor but 0, 1, 2 and keep is closed.
[[nodiscard]] int v3SandboxApply(const CoreSandbox* sandbox, int keep = -1);

// Test seams: the Landlock ABI version the kernel reports (0: no Landlock; null restores the kernel's own),
// and names of environment variables beginning with one of prefixes (a null-terminated list the caller
// keeps) that a core is given besides its own few (null: none).
void v3SandboxSetAbiProbe(int (*probe)());
void v3SandboxPassEnvironment(const char* const* prefixes);
// Test seam: every v3SandboxApply fails (true), as when the kernel refuses a part it reported.
void v3SandboxFailApply(bool fail);
