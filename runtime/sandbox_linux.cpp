// The core's sandbox over Landlock, seccomp (built with libseccomp, and one small filter of our own), prctl,
// setrlimit, setsid and the descriptors the core starts with.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "runtime/memory.h"
#include "runtime/sandbox.h"

extern char** environ;

namespace {

// The Landlock interface, defined here from the kernel's stable ABI: the system headers of older
// distributions stop at its first version.
#ifndef __NR_landlock_create_ruleset
constexpr long __NR_landlock_create_ruleset = 444;
constexpr long __NR_landlock_add_rule = 445;
constexpr long __NR_landlock_restrict_self = 446;
#endif
#ifndef __NR_close_range
constexpr long __NR_close_range = 436;
#endif
constexpr u32 kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

constexpr u64 kExecute = 1ull << 0;
constexpr u64 kWriteFile = 1ull << 1;
constexpr u64 kReadFile = 1ull << 2;
constexpr u64 kReadDir = 1ull << 3;
constexpr u64 kTruncate = 1ull << 14;  // ABI 3
// Every file-system right of ABI 1, then the ones later versions added: refer (2), truncate (3), device
// ioctl (5).
constexpr u64 kFsRightsAbi1 = (1ull << 13) - 1;
constexpr u64 kReferAbi2 = 1ull << 13;
constexpr u64 kIoctlDevAbi5 = 1ull << 15;
constexpr u64 kBindTcp = 1ull << 0;  // ABI 4
constexpr u64 kConnectTcp = 1ull << 1;
constexpr u64 kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr u64 kScopeSignal = 1ull << 1;

// The first system call number the filters below do not judge one by one: this one and every later one
// (calls newer kernels added, whatever they do) is refused with ENOSYS, which programs take as "not here".
constexpr u32 kFirstUnjudgedCall = 452;
constexpr u32 kX32CallBit = 0x40000000;

struct RulesetAttributes {  // struct landlock_ruleset_attr; its size tells the kernel which fields exist
  u64 handledAccessFs;
  u64 handledAccessNet;
  u64 scoped;
};
static_assert(sizeof(RulesetAttributes) == 24);

struct PathBeneath {  // struct landlock_path_beneath_attr, packed as the kernel has it
  u64 allowedAccess;
  s32 parentFd;
} __attribute__((packed));
static_assert(sizeof(PathBeneath) == 12);

int KernelAbi() {
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}
int (*g_abiProbe)() = KernelAbi;
const char* const* g_passedPrefixes = nullptr;
bool g_failApply = false;

u64 FsRights(int abi) {
  u64 rights = kFsRightsAbi1;
  if (abi >= 2) rights |= kReferAbi2;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDevAbi5;
  return rights;
}

// Grants rights beneath path (a directory) or on it (a file); a path that does not exist is skipped.
void Allow(int ruleset, const char* path, u64 rights, bool* failed) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    // A rule on a file may carry only the rights that concern a file.
    if (!S_ISDIR(st.st_mode)) rights &= kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDevAbi5;
    PathBeneath rule{rights, fd};
    if (::syscall(__NR_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) *failed = true;
  }
  ::close(fd);
}

// The Landlock ruleset for a core: a descriptor, or -1 when it could not be made.
int MakeRuleset(int abi, const char* workDirectory, const char* coreFile) {
  const u64 all = FsRights(abi);
  RulesetAttributes attributes{all, abi >= 4 ? kBindTcp | kConnectTcp : 0,
                               abi >= 6 ? kScopeAbstractUnix | kScopeSignal : 0};
  const u64 size = abi >= 6 ? 24 : (abi >= 4 ? 16 : 8);
  const long ruleset = ::syscall(__NR_landlock_create_ruleset, &attributes, size, 0);
  if (ruleset < 0) return -1;
  const int fd = static_cast<int>(ruleset);
  bool failed = false;
  const u64 readExecute = kExecute | kReadFile | kReadDir;
  for (const char* tree : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/etc"}) {
    Allow(fd, tree, readExecute, &failed);
  }
  for (const char* tree : {"/proc", "/sys", "/dev/zero", "/dev/urandom", "/dev/random"}) {
    Allow(fd, tree, kReadFile | kReadDir, &failed);
  }
  Allow(fd, "/dev/null", kReadFile | kWriteFile | (all & kTruncate), &failed);
  Allow(fd, workDirectory, all, &failed);
  Allow(fd, coreFile, kExecute | kReadFile, &failed);
  if (failed) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A rule of the libseccomp filter: refuse the call (named for each architecture) with the error given;
// a call an architecture does not have is skipped there. False when libseccomp refused the rule.
bool Refuse(scmp_filter_ctx context, const char* call, int error) {
  const int number = seccomp_syscall_resolve_name(call);
  return number == __NR_SCMP_ERROR || seccomp_rule_add(context, SCMP_ACT_ERRNO(error), number, 0) == 0;
}

// What a core may not do beyond Landlock's reach. Calls are refused by name, on x86-64 and i386 (x32, which
// no core uses, is refused whole).
bool AddRules(scmp_filter_ctx context) {
  bool ok = seccomp_arch_add(context, SCMP_ARCH_X86) == 0 || seccomp_arch_exist(context, SCMP_ARCH_X86) == 0;
  ok = ok && seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)) == 0;
  // No socket of any family (a pathname UNIX socket reaches whatever listens on it; socketpair gives only
  // a pair among the core's own processes); i386's socketcall cannot have its family examined. No
  // io_uring, which makes calls of its own.
  ok = ok && Refuse(context, "socket", EACCES);
  ok = ok && seccomp_rule_add(context, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketcall), 1, SCMP_A0(SCMP_CMP_EQ, 1)) == 0;
  for (const char* call : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) {
    ok = ok && Refuse(context, call, ENOSYS);
  }
  // No typing into a terminal (the volunteer's shell would run it), whatever descriptor names one.
  for (const unsigned long request : {TIOCSTI, TIOCLINUX}) {
    ok = ok && seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request)) == 0;
  }
  // Landlock does not govern metadata: no file's mode, owner, times or extended attributes change, in work/
  // or anywhere else.
  for (const char* call : {"chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
                           "chown32", "fchown32", "lchown32", "utime", "utimes", "futimesat", "utimensat",
                           "utimensat_time64", "setxattr", "lsetxattr", "fsetxattr", "removexattr",
                           "lremovexattr", "fremovexattr"}) {
    ok = ok && Refuse(context, call, EPERM);
  }
  // No keyring (the user's tickets live there); no session or process group of its own, so that the
  // client's signals to the core's group reach everything it started; no namespaces; no reading or steering
  // of other processes of this user.
  for (const char* call : {"keyctl", "add_key", "request_key", "setsid", "setpgid", "unshare", "setns", "ptrace",
                           "process_vm_readv", "process_vm_writev", "pidfd_getfd", "kcmp", "perf_event_open",
                           "bpf", "userfaultfd"}) {
    ok = ok && Refuse(context, call, EPERM);
  }
  // clone's flags can be examined, clone3's (in memory) cannot: without it, threads and processes come
  // from clone, which programs fall back to.
  ok = ok && Refuse(context, "clone3", ENOSYS);
  for (const u64 flag : {u64{CLONE_NEWNS}, u64{CLONE_NEWCGROUP}, u64{CLONE_NEWUTS}, u64{CLONE_NEWIPC},
                         u64{CLONE_NEWUSER}, u64{CLONE_NEWPID}, u64{CLONE_NEWNET}, u64{CLONE_NEWTIME}}) {
    ok = ok && seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
  }
  return ok;
}

// The libseccomp program, exported through a memory file into a block the caller releases, or null.
void* MakeFilter(u32* length) {
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
  if (context == nullptr) return nullptr;
  const bool ok = AddRules(context);
  void* program = nullptr;
  const int memory = ok ? ::memfd_create("qvn-core-filter", MFD_CLOEXEC) : -1;
  if (memory >= 0 && seccomp_export_bpf(context, memory) == 0) {
    const off_t size = ::lseek(memory, 0, SEEK_END);
    if (size > 0 && size % sizeof(sock_filter) == 0 && size / sizeof(sock_filter) <= BPF_MAXINSNS) {
      program = v3MemAlloc(static_cast<u64>(size), V3_MEM_NORMAL);
      if (program != nullptr && ::pread(memory, program, static_cast<size_t>(size), 0) != size) {
        v3MemFree(program);
        program = nullptr;
      }
      if (program != nullptr) *length = static_cast<u32>(size / sizeof(sock_filter));
    }
  }
  if (memory >= 0) ::close(memory);
  seccomp_release(context);
  return program;
}

// Our own filter, beside libseccomp's: every call from kFirstUnjudgedCall on is refused with ENOSYS on
// x86-64 and i386 (x32's calls, which carry kX32CallBit, are the other filter's to refuse).
const sock_filter kNewerCallsFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4),  // seccomp_data.arch
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),  // seccomp_data.nr
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32CallBit, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstUnjudgedCall, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
};

bool SeccompAvailable() { return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0; }

// The tasks (processes and threads) the user runs now, as the kernel counts them against RLIMIT_NPROC.
u64 UserTasks() {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return 0;
  const uid_t user = ::getuid();
  u64 tasks = 0;
  while (const dirent* entry = ::readdir(processes)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
    FILE* status = std::fopen(path, "re");
    if (status == nullptr) continue;
    char line[256];
    bool ours = false;
    u64 threads = 1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned long value = 0;
      if (std::sscanf(line, "Uid: %lu", &value) == 1) ours = value == user;
      if (std::sscanf(line, "Threads: %lu", &value) == 1) threads = value;
    }
    std::fclose(status);
    if (ours) tasks += threads;
  }
  ::closedir(processes);
  return tasks;
}

// Appends "NAME=value" to the environment; false when it does not fit.
bool Put(CoreSandbox* s, u32* count, u64* used, const char* name, const char* value) {
  const u64 length = std::strlen(name) + 1 + std::strlen(value) + 1;
  if (*count >= kSandboxEnvironmentMax || *used + length > sizeof s->environmentText) return false;
  char* at = s->environmentText + *used;
  std::snprintf(at, length, "%s=%s", name, value);
  s->environment[(*count)++] = at;
  *used += length;
  return true;
}

// The core's environment: PATH for the shell that becomes the core and anything it runs from the system's
// trees; HOME and TMPDIR naming the work directory, the one place a core may write, for programs that
// look for a home or put temporary files there (the sandbox refuses /tmp and the real home). Nothing of
// the client's own: no agent or session sockets, proxy settings or terminal. Tests add their variables.
void MakeEnvironment(CoreSandbox* s, const char* workDirectory) {
  u32 count = 0;
  u64 used = 0;
  char work[PATH_MAX];
  if (::realpath(workDirectory, work) == nullptr) std::snprintf(work, sizeof work, "%s", workDirectory);
  (void)Put(s, &count, &used, "PATH", "/usr/local/bin:/usr/bin:/bin");
  (void)Put(s, &count, &used, "HOME", work);
  (void)Put(s, &count, &used, "TMPDIR", work);
  for (const char* const* prefix = g_passedPrefixes; prefix != nullptr && *prefix != nullptr; ++prefix) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const char* equals = std::strchr(*variable, '=');
      if (equals == nullptr || std::strncmp(*variable, *prefix, std::strlen(*prefix)) != 0) continue;
      const std::string name(*variable, static_cast<size_t>(equals - *variable));
      (void)Put(s, &count, &used, name.c_str(), equals + 1);
    }
  }
  s->environment[count] = nullptr;
}

}  // namespace

void v3SandboxSetAbiProbe(int (*probe)()) { g_abiProbe = probe != nullptr ? probe : KernelAbi; }

void v3SandboxPassEnvironment(const char* const* prefixes) { g_passedPrefixes = prefixes; }

void v3SandboxFailApply(bool fail) { g_failApply = fail; }

void v3SandboxPrepare(CoreSandbox* sandbox, const char* workDirectory, const char* coreFile, int output,
                      u64 fileSizeLimit) {
  std::memset(static_cast<void*>(sandbox), 0, sizeof *sandbox);
  sandbox->ruleset = -1;
  sandbox->output = output;
  sandbox->nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  sandbox->fileSizeLimit = fileSizeLimit < V3_SANDBOX_FILE_SIZE_MAX ? fileSizeLimit : V3_SANDBOX_FILE_SIZE_MAX;
  sandbox->processLimit = UserTasks() + V3_SANDBOX_PROCESSES;
  MakeEnvironment(sandbox, workDirectory);
  const int abi = g_abiProbe();
  sandbox->landlockAbi = static_cast<u32>(abi);
  if (abi > 0) sandbox->ruleset = MakeRuleset(abi, workDirectory, coreFile);
  if (sandbox->ruleset < 0) sandbox->missing |= V3_SANDBOX_NO_FILES | V3_SANDBOX_NO_TCP | V3_SANDBOX_NO_SCOPE;
  if (sandbox->ruleset >= 0 && abi < 4) sandbox->missing |= V3_SANDBOX_NO_TCP;
  if (sandbox->ruleset >= 0 && abi < 6) sandbox->missing |= V3_SANDBOX_NO_SCOPE;
  if (SeccompAvailable()) sandbox->filter = MakeFilter(&sandbox->filterLength);
  if (sandbox->filter == nullptr) sandbox->missing |= V3_SANDBOX_NO_FILTER;
}

void v3SandboxRelease(CoreSandbox* sandbox) {
  if (sandbox->ruleset >= 0) ::close(sandbox->ruleset);
  if (sandbox->nullDevice >= 0) ::close(sandbox->nullDevice);
  v3MemFree(sandbox->filter);
  sandbox->ruleset = sandbox->nullDevice = -1;
  sandbox->filter = nullptr;
}

namespace {

// Standard input from /dev/null, output and error into the caller's file (or /dev/null), and nothing
// else open once the Landlock ruleset has been applied.
bool SetDescriptors(const CoreSandbox* s) {
  if (s->nullDevice < 0) return false;
  const int output = s->output >= 0 ? s->output : s->nullDevice;
  return ::dup2(s->nullDevice, 0) == 0 && ::dup2(output, 1) == 1 && ::dup2(output, 2) == 2;
}

// Closes every descriptor from first to last.
void CloseRange(unsigned first, unsigned last) {
  if (first > last || ::syscall(__NR_close_range, first, last, 0u) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) (void)::close(static_cast<int>(fd));  // before 5.9
}

void CloseTheRest(int keep) {
  if (keep < 3) {
    CloseRange(3, ~0u);
    return;
  }
  CloseRange(3, static_cast<unsigned>(keep) - 1);
  CloseRange(static_cast<unsigned>(keep) + 1, ~0u);
}

// No capability survives into the core, even when the client runs as root: the bounding set is emptied
// (an executed program as root would otherwise get every capability back).
bool DropCapabilities() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
  if (::geteuid() != 0) return true;
  for (int capability = 0; capability <= 63; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
  }
  return true;
}

bool Limit(int resource, u64 value) {
  const rlimit limit{value, value};
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

int v3SandboxApply(const CoreSandbox* sandbox, int keep) {
  if (g_failApply) return -1;
  // A session of its own: no controlling terminal to write or type into, and one process group for all
  // the core starts (it cannot leave it), which the client pauses, continues and ends as one.
  if (::setsid() < 0 || !SetDescriptors(sandbox)) return -1;
  if (!Limit(RLIMIT_CORE, 0) || !Limit(RLIMIT_FSIZE, sandbox->fileSizeLimit) ||
      !Limit(RLIMIT_NPROC, sandbox->processLimit)) {
    return -1;
  }
  // Neither the core nor anything it runs can gain rights, and both confinements below require it.
  if (!DropCapabilities() || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (sandbox->ruleset >= 0 && ::syscall(__NR_landlock_restrict_self, sandbox->ruleset, 0) != 0) return -1;
  CloseTheRest(keep);
  if (sandbox->filter != nullptr) {
    sock_fprog newer{static_cast<unsigned short>(sizeof kNewerCallsFilter / sizeof kNewerCallsFilter[0]),
                     const_cast<sock_filter*>(kNewerCallsFilter)};
    sock_fprog program{static_cast<unsigned short>(sandbox->filterLength), static_cast<sock_filter*>(sandbox->filter)};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &newer, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
      return -1;
    }
  }
  return 0;
}
