// Linked into qvn3_testing only: the crash test's record of every file operation, and its stop.
//   QVN_TEST_FILE_TRACE   a file that receives one line per operation, in the order they were made:
//                         "<index> <monotonic ns> <op> <path> <other> <offset> <hex data>" ("-" for an
//                         empty field; a note has index 0); a
//                         sync carries the whole content the file has then (what the sync makes durable,
//                         written by whoever wrote it: the client, or a core)
//   QVN_TEST_CRASH_AT     the index of the operation the client does not make: it is killed just before
// Operations of all threads are numbered in one order (one lock), so the one that is not made is exactly
// the one with that index, and none after it is made.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/file.h"

namespace {

pthread_mutex_t g_traceLock = PTHREAD_MUTEX_INITIALIZER;
int g_trace = -1;
unsigned long g_crashAt = 0;
unsigned long g_index = 0;

const char* kOpNames[] = {"?", "create", "write", "truncate", "sync", "rename", "remove", "mkdir", "dirsync", "rmdir",
                          "replaced"};

void Hex(std::string* out, const void* data, u64 length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->reserve(out->size() + length * 2);
  for (u64 i = 0; i < length; ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 15]);
  }
}

// The file's whole content as it is now, read without the file service.
std::string Content(const char* path) {
  std::string content;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return content;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return content;
}

void Record(const FileEvent& event) {
  pthread_mutex_lock(&g_traceLock);
  const bool note = event.op == FileOp::Replaced;
  if (!note) ++g_index;
  if (!note && g_crashAt != 0 && g_index == g_crashAt) {
    (void)!::write(g_trace, "crash\n", 6);
    ::kill(::getpid(), SIGKILL);  // as a power loss would: nothing more is written, no handler runs
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::string line = std::to_string(note ? 0 : g_index) + " " +
                     std::to_string(static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                                    static_cast<unsigned long long>(now.tv_nsec)) +
                     " " + kOpNames[static_cast<u32>(event.op)] + " " +
                     (event.path != nullptr ? event.path : "-") + " " + (event.other != nullptr ? event.other : "-") +
                     " " + (event.offset == V3_FILE_AT_END ? std::string("end") : std::to_string(event.offset)) + " ";
  if (event.op == FileOp::Sync) {
    const std::string content = Content(event.path);
    Hex(&line, content.data(), content.size());
  } else {
    Hex(&line, event.data, event.data != nullptr ? event.length : 0);
  }
  if (line.back() == ' ') line += "-";
  line += "\n";
  (void)!::write(g_trace, line.data(), line.size());
  pthread_mutex_unlock(&g_traceLock);
}

const bool g_installed = [] {
  const char* path = std::getenv("QVN_TEST_FILE_TRACE");
  if (path == nullptr || *path == '\0') return false;
  g_trace = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_trace < 0) return false;
  if (const char* at = std::getenv("QVN_TEST_CRASH_AT")) g_crashAt = std::strtoul(at, nullptr, 10);
  v3FileSetObserver(Record);
  return true;
}();

}  // namespace
