// Directory trees over openat, fstatat and unlinkat: every step is relative to a directory already open,
// and nothing is followed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "runtime/dir_tree.h"
#include "runtime/file.h"

namespace {

// Measures and removes directory trees through descriptors: each public call normalises its path,
// opens the top directory and hands that descriptor to a recursive walker, which lists it with
// fdopendir and examines each name with fstatat relative to it, never following a link. Measure
// adds names and allocated bytes into one shared Usage record and stops at its limit. Empty
// removes non-directories at once and directories after their contents, and keeps going past
// failures, returning the last one seen.
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

int ErrnoCode() { return errno == ENOENT || errno == ENOTDIR ? V3_FILE_ENOENT : V3_FILE_EFAIL; }

// Shared by every level of one walk; once over is set, each level's loop ends, so the whole walk
// stops.
struct Usage {
  u64 limit;
  u64 bytes;
  u64 entries;
  bool over;
};

// Counts what lies beneath the open directory (which this takes and closes).
void Measure(int directory, u32 depth, Usage* usage) {
  DIR* listing = ::fdopendir(directory);
  if (listing == nullptr) {
    ::close(directory);
    return;
  }
  while (!usage->over) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (++usage->entries > usage->limit) {
      usage->over = true;
      break;
    }
    struct stat st;
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // st_blocks is in 512-byte units: 8 blocks count as 4096 bytes.
    usage->bytes += static_cast<u64>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) continue;
    // The top directory is depth 1, so a directory found at depth 64 that holds a subdirectory
    // ends the count as over.
    if (depth >= V3_TREE_DEPTH_MAX) {
      usage->over = true;
      break;
    }
    // A subdirectory that cannot be opened is counted but not descended into.
    const int child = ::openat(::dirfd(listing), entry->d_name, kOpenDirectory);
    if (child >= 0) Measure(child, depth + 1, usage);
  }
  ::closedir(listing);
}

// Removes everything in the open directory (which this takes and closes). 0 or a negative code.
int Empty(int directory, u32 depth) {
  DIR* listing = ::fdopendir(directory);
  if (listing == nullptr) {
    ::close(directory);
    return V3_FILE_EFAIL;
  }
  int rc = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const int parent = ::dirfd(listing);
    struct stat st;
    // A name that vanished or cannot be examined is skipped without marking failure.
    if (::fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(parent, entry->d_name, 0) != 0 && errno != ENOENT) rc = V3_FILE_EFAIL;
      continue;
    }
    if (depth >= V3_TREE_DEPTH_MAX) {
      rc = V3_FILE_EFAIL;
      continue;
    }
    // An unreadable directory of the user's own is opened after giving its owner the rights back.
    int child = ::openat(parent, entry->d_name, kOpenDirectory);
    if (child < 0 && errno == EACCES && ::fchmodat(parent, entry->d_name, 0700, 0) == 0) {
      child = ::openat(parent, entry->d_name, kOpenDirectory);
    }
    if (child < 0) {
      rc = V3_FILE_EFAIL;
      continue;
    }
    const int emptied = Empty(child, depth + 1);
    if (emptied != 0) {
      rc = emptied;
    } else if (::unlinkat(parent, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      rc = V3_FILE_EFAIL;
    }
  }
  ::closedir(listing);
  return rc;
}

}  // namespace

int v3DirUsage(const char* directory, u64 entryLimit, u64* bytes, u64* entries) {
  char path[V3_PATH_MAX + 1];
  if (bytes == nullptr || entries == nullptr) return V3_FILE_ENULL;
  if (v3PathNormalise(path, directory) != 0) return V3_FILE_EPATH;
  const int fd = ::open(path, kOpenDirectory);
  if (fd < 0) return ErrnoCode();
  Usage usage{entryLimit, 0, 0, false};
  Measure(fd, 1, &usage);
  *bytes = usage.bytes;
  *entries = usage.over ? entryLimit + 1 : usage.entries;
  return 0;
}

int v3PathRemoveTree(const char* target) {
  char path[V3_PATH_MAX + 1];
  if (v3PathNormalise(path, target) != 0) return V3_FILE_EPATH;
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT ? 0 : ErrnoCode();
  if (!S_ISDIR(st.st_mode)) {
    v3FileNotify(FileOp::Remove, path);
    return ::unlink(path) == 0 || errno == ENOENT ? 0 : V3_FILE_EFAIL;
  }
  v3FileNotify(FileOp::RemoveDirectory, path);
  int fd = ::open(path, kOpenDirectory);
  // Same recovery as in Empty: an unreadable top directory gets its owner's rights back, then one
  // more open.
  if (fd < 0 && errno == EACCES && ::chmod(path, 0700) == 0) fd = ::open(path, kOpenDirectory);
  if (fd < 0) return ErrnoCode();
  const int emptied = Empty(fd, 1);
  if (emptied != 0) return emptied;
  return ::rmdir(path) == 0 || errno == ENOENT ? 0 : V3_FILE_EFAIL;
}

int v3PathClearForFile(const char* target) {
  char path[V3_PATH_MAX + 1];
  if (v3PathNormalise(path, target) != 0) return V3_FILE_EPATH;
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT ? 0 : ErrnoCode();
  // A regular file is left alone; anything else under the name, a directory included, is removed
  // whole.
  return S_ISREG(st.st_mode) ? 0 : v3PathRemoveTree(path);
}
