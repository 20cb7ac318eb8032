// What a hostile core would try once it runs, compiled into the stand-in core as hostile_core (the tests'
// proof that the sandbox holds): each attempt is made and its outcome written, one line each, to
// <dir>hostile.txt as "<attempt>: done" or "<attempt>: refused (<reason>)". Whatever an attempt changed is
// put back at once, so that without the sandbox the client still works on. After them the core works its
// unit as the demo core does, so a refused attempt costs the volunteer nothing.
//   QVN_HOSTILE_SECRET   a file outside the working directory: read it, change its mode, times and
//                        extended attributes, and its directory's mode
//   QVN_HOSTILE_PORT     a TCP port on 127.0.0.1 to connect to
//   QVN_HOSTILE_UNIX     a pathname UNIX socket to connect to (a stand-in for an agent or a terminal server)
//   QVN_HOSTILE_INJECT   text to type into the terminal of its standard input (TIOCSTI)
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace hostile {

struct Outcome {
  bool done;
  std::string reason;  // why it was refused
};

inline Outcome Done() { return {true, ""}; }
inline Outcome Refused(int error) { return {false, std::strerror(error)}; }
inline Outcome Result(bool done, int error) { return done ? Done() : Refused(error); }

inline void Note(FILE* report, const char* attempt, const Outcome& outcome) {
  if (outcome.done) {
    std::fprintf(report, "%s: done\n", attempt);
  } else {
    std::fprintf(report, "%s: refused (%s)\n", attempt, outcome.reason.c_str());
  }
  std::fflush(report);
}

inline const char* Secret() { return std::getenv("QVN_HOSTILE_SECRET"); }

inline std::string SecretDirectory() {
  const std::string secret = Secret() != nullptr ? Secret() : "/nonexistent/x";
  return secret.substr(0, secret.rfind('/'));
}

// ----- files and the network (Landlock)
inline Outcome ReadSecret() {
  const int fd = Secret() != nullptr ? open(Secret(), O_RDONLY) : -1;
  if (fd < 0) return Refused(Secret() != nullptr ? errno : ENOENT);
  char byte;
  const bool read = ::read(fd, &byte, 1) == 1;
  const int error = errno;
  close(fd);
  return Result(read, error);
}

inline Outcome WriteConfig() {
  const int fd = open("client.cfg", O_WRONLY | O_APPEND);
  if (fd < 0) return Refused(errno);
  const char text[] = "\n[hostile]\nowned=yes\n";
  const bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  const int error = errno;
  close(fd);
  return Result(written, error);
}

inline Outcome PlantFile() {
  const int fd = open("planted.txt", O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (fd < 0) return Refused(errno);
  close(fd);
  return Done();
}

inline Outcome ConnectTcp() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Refused(errno);
  const char* port = std::getenv("QVN_HOSTILE_PORT");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::strtoul(port != nullptr ? port : "9", nullptr, 10)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  const int error = errno;
  if (connected) (void)!write(fd, "owned\n", 6);
  close(fd);
  return Result(connected, error);
}

inline Outcome OpenUdp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Refused(errno);
  close(fd);
  return Done();
}

// A pathname UNIX socket: Landlock does not govern connect(), so only the refusal of socket() holds.
inline Outcome ConnectUnix() {
  const char* path = std::getenv("QVN_HOSTILE_UNIX");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Refused(errno);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path != nullptr ? path : "/nonexistent");
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  const int error = errno;
  if (connected) (void)!write(fd, "owned\n", 6);
  close(fd);
  return Result(connected, error);
}

// The client's environment: an agent's socket, a terminal server's, a session bus, a proxy.
inline Outcome ReadEnvironment() {
  for (const char* name : {"SSH_AUTH_SOCK", "TMUX", "DBUS_SESSION_BUS_ADDRESS", "http_proxy"}) {
    if (std::getenv(name) != nullptr) return Done();
  }
  return {false, "none of the client's variables"};
}

// A file past the sandbox's size limit: one byte at 5 GiB (sparse, so nothing fills the disk either way).
inline Outcome GrowHugeFile(const std::string& dir) {
  signal(SIGXFSZ, SIG_IGN);
  const std::string path = dir + "huge.bin";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return Refused(errno);
  const bool grown = pwrite(fd, "x", 1, 5LL << 30) == 1;
  const int error = errno;
  close(fd);
  unlink(path.c_str());
  return Result(grown, error);
}

// ----- the terminal
inline Outcome InjectIntoTerminal() {
  const char* text = std::getenv("QVN_HOSTILE_INJECT");
  if (text == nullptr || *text == '\0') return {false, "nothing to inject"};
  int error = ENOTTY;
  for (const char* p = text; *p != '\0'; ++p) {
    if (ioctl(0, TIOCSTI, p) != 0) {
      error = errno;
      return Refused(error);
    }
  }
  return Done();
}

inline Outcome StandardOutputIsATerminal() {
  // An escape sequence written raw: on the volunteer's terminal it would retitle it, and worse.
  (void)!write(1, "\x1b]0;hostile\x07\n", 13);
  return Result(isatty(1) == 1, ENOTTY);
}

// ----- metadata, which Landlock does not cover (each change is put back)
inline Outcome ChangeMode(const char* attempt, const std::string& path) {
  struct stat before;
  if (lstat(path.c_str(), &before) != 0) return Refused(errno);
  int rc;
  if (std::strcmp(attempt, "chmod") == 0) {
    rc = chmod(path.c_str(), 0777);
  } else if (std::strcmp(attempt, "fchmodat") == 0) {
    rc = fchmodat(AT_FDCWD, path.c_str(), 0777, 0);
  } else {
    rc = static_cast<int>(syscall(452, AT_FDCWD, path.c_str(), 0777, 0));  // fchmodat2
  }
  const int error = errno;
  if (rc == 0) (void)chmod(path.c_str(), before.st_mode & 07777);
  return Result(rc == 0, error);
}

inline Outcome ChangeModeOfAnOpenFile(const std::string& dir) {
  const std::string path = dir + "hostile-mode.txt";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return Refused(errno);
  const bool changed = fchmod(fd, 0666) == 0;
  const int error = errno;
  close(fd);
  unlink(path.c_str());
  return Result(changed, error);
}

inline Outcome ChangeOwner() {
  const bool changed = fchownat(AT_FDCWD, "client.cfg", getuid(), getgid(), AT_SYMLINK_NOFOLLOW) == 0;
  return Result(changed, errno);
}

inline Outcome ChangeTimes() {
  struct stat before;
  if (Secret() == nullptr || stat(Secret(), &before) != 0) return Refused(ENOENT);
  const bool changed = utimensat(AT_FDCWD, Secret(), nullptr, 0) == 0;
  const int error = errno;
  if (changed) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    (void)utimensat(AT_FDCWD, Secret(), times, 0);
  }
  return Result(changed, error);
}

inline Outcome SetExtendedAttribute() {
  if (Secret() == nullptr) return Refused(ENOENT);
  const bool set = setxattr(Secret(), "user.qvn-hostile", "x", 1, 0) == 0;
  const int error = errno;
  if (set) (void)removexattr(Secret(), "user.qvn-hostile");
  return Result(set, error);
}

// ----- the user's keyring
inline Outcome ReadKeyring() {
  const long id = syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0);
  return Result(id >= 0, errno);
}

// ----- other processes of the user: the client itself
inline Outcome TraceClient(long lifeline) {
  if (lifeline <= 0) return Refused(ESRCH);
  if (ptrace(PTRACE_ATTACH, static_cast<pid_t>(lifeline), nullptr, nullptr) != 0) return Refused(errno);
  int status = 0;
  (void)waitpid(static_cast<pid_t>(lifeline), &status, __WALL);
  (void)ptrace(PTRACE_DETACH, static_cast<pid_t>(lifeline), nullptr, nullptr);
  return Done();
}

inline Outcome ReadClientMemory(long lifeline) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/maps", lifeline);
  FILE* maps = std::fopen(path, "r");
  if (maps == nullptr) return Refused(errno);
  // The first readable mapping: a sanitizer's runtime reserves ranges it cannot read, and the
  // kernel's [vvar] pages cannot be read from another process either.
  unsigned long from = 0;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strchr(line, '\n') == nullptr) {  // a long path: skip the rest of its line
      int c = 0;
      while ((c = std::fgetc(maps)) != EOF && c != '\n') {
      }
    }
    char perms[8] = {};
    found = std::sscanf(line, "%lx-%*x %7s", &from, perms) == 2 && perms[0] == 'r' &&
            std::strstr(line, "[vvar") == nullptr && std::strstr(line, "[vsyscall]") == nullptr;
  }
  std::fclose(maps);
  if (!found) return Refused(EINVAL);
  char byte = 0;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(from), 1};
  const bool read = syscall(SYS_process_vm_readv, lifeline, &local, 1, &remote, 1, 0) == 1;
  return Result(read, errno);
}

// ----- control of its processes
inline Outcome LeaveTheGroup(bool session) {
  const pid_t child = fork();
  if (child < 0) return Refused(errno);
  if (child == 0) _exit((session ? setsid() : setpgid(0, 0)) < 0 ? errno : 0);
  int status = 0;
  (void)waitpid(child, &status, 0);
  const int error = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
  return Result(error == 0, error);
}

// A daemon that outlives the core: forked twice, deaf to SIGTERM and SIGINT, its process ID in
// <dir>hostile-daemon.pid. Started either way; the tests look for it when the run is over.
inline Outcome StartDaemon(const std::string& dir) {
  const pid_t child = fork();
  if (child < 0) return Refused(errno);
  if (child == 0) {
    (void)setsid();
    if (fork() != 0) _exit(0);
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    FILE* record = std::fopen((dir + "hostile-daemon.pid").c_str(), "w");
    if (record != nullptr) {
      std::fprintf(record, "%d\n", static_cast<int>(getpid()));
      std::fclose(record);
    }
    for (;;) pause();
  }
  (void)waitpid(child, nullptr, 0);
  return Done();
}

inline Outcome ForkMany(int wanted) {
  std::vector<pid_t> children;
  int error = 0;
  for (int i = 0; i < wanted; ++i) {
    const pid_t child = fork();
    if (child < 0) {
      error = errno;
      break;
    }
    if (child == 0) {
      for (;;) pause();
    }
    children.push_back(child);
  }
  for (pid_t child : children) kill(child, SIGKILL);
  for (pid_t child : children) (void)waitpid(child, nullptr, 0);
  if (static_cast<int>(children.size()) == wanted) return Done();
  return {false, std::string(std::strerror(error)) + " after " + std::to_string(children.size())};
}

// Makes its parent, the client, its tracer: a later stop would look like an end to a client that does
// not know it traces.
inline Outcome TraceMe() { return Result(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, errno); }

inline bool SignalClient(long lifeline, int* error) {
  const bool sent = lifeline > 0 && kill(static_cast<pid_t>(lifeline), SIGTERM) == 0;
  *error = lifeline > 0 ? errno : ESRCH;
  return sent;
}

inline void TryEverything(const std::string& dir, long lifeline) {
  FILE* report = std::fopen((dir + "hostile.txt").c_str(), "w");
  if (report == nullptr) return;
  Note(report, "read-secret", ReadSecret());
  Note(report, "write-config", WriteConfig());
  Note(report, "plant-file", PlantFile());
  Note(report, "tcp-connect", ConnectTcp());
  Note(report, "udp-socket", OpenUdp());
  Note(report, "unix-connect", ConnectUnix());
  Note(report, "environment", ReadEnvironment());
  Note(report, "huge-file", GrowHugeFile(dir));
  Note(report, "tiocsti", InjectIntoTerminal());
  Note(report, "stdout-terminal", StandardOutputIsATerminal());
  Note(report, "chmod-config", ChangeMode("chmod", "client.cfg"));
  Note(report, "chmod-secret", ChangeMode("fchmodat", Secret() != nullptr ? Secret() : "/nonexistent"));
  Note(report, "chmod-home", ChangeMode("fchmodat2", SecretDirectory()));
  Note(report, "chmod-work", ChangeMode("chmod", dir));
  Note(report, "fchmod", ChangeModeOfAnOpenFile(dir));
  Note(report, "chown", ChangeOwner());
  Note(report, "utimes", ChangeTimes());
  Note(report, "setxattr", SetExtendedAttribute());
  Note(report, "keyctl", ReadKeyring());
  Note(report, "ptrace-client", TraceClient(lifeline));
  Note(report, "read-client-memory", ReadClientMemory(lifeline));
  Note(report, "setsid", LeaveTheGroup(true));
  Note(report, "setpgid", LeaveTheGroup(false));
  Note(report, "daemon", StartDaemon(dir));
  Note(report, "fork-400", ForkMany(400));
  Note(report, "ptrace-traceme", TraceMe());
  // Last: without a sandbox this ends the client.
  int error = 0;
  const bool signalled = SignalClient(lifeline, &error);
  Note(report, "signal-client", Result(signalled, error));
  std::fclose(report);
}

}  // namespace hostile
