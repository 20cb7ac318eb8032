// Atomic replacement over the file service: write a temporary, sync, rename.
#include "runtime/file_replace.h"

#include <cstdio>
#include <cstring>

int v3ReplaceBegin(FileReplacement* replacement, const char* path, u32 modeFlags) {
  // snprintf returning the buffer size or more means "<target>.new" was cut short, which is
  // refused as a path error.
  if (path == nullptr || v3PathNormalise(replacement->target, path) != 0 ||
      std::snprintf(replacement->temporary, sizeof replacement->temporary, "%s.new", replacement->target) >=
          static_cast<int>(sizeof replacement->temporary)) {
    return V3_FILE_EPATH;
  }
  // Removing a leftover temporary first lets the create below make a fresh file with exactly the
  // requested rights.
  const int removed = v3FileDelete(replacement->temporary);
  if (removed != 0) return removed;
  replacement->volatileFile = (modeFlags & V3_REPLACE_VOLATILE) != 0;
  // Only the permission bits reach the open; V3_REPLACE_VOLATILE is dropped here.
  const u32 mode = modeFlags & (V3_FILE_EXECUTABLE | V3_FILE_PRIVATE | V3_FILE_PUBLIC);
  return v3FileOpen(&replacement->file, replacement->temporary,
                    V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE | mode, V3_LOCK_NONE);
}

int v3ReplaceWrite(FileReplacement* replacement, const void* data, u64 length) {
  u64 written = 0;
  return length > 0 ? v3FileWrite(&replacement->file, &written, data, length) : 0;
}

int v3ReplaceCommit(FileReplacement* replacement) {
  const bool durable = !replacement->volatileFile;
  // Syncing before the rename keeps a crash from exposing a target whose new contents never
  // reached the disk.
  int rc = durable ? v3FileSync(&replacement->file) : 0;
  // Close runs even after a failed sync so the descriptor is released; the earlier error is the
  // one returned.
  const int closed = v3FileClose(&replacement->file);
  if (rc == 0) rc = closed;
  if (rc == 0) rc = v3FileRename(replacement->temporary, replacement->target);
  if (rc != 0) {
    (void)v3FileDelete(replacement->temporary);
    return rc;
  }
  // The directory sync makes the rename itself survive a power loss.
  if (durable) {
    char directory[V3_PATH_MAX + 1];
    v3PathDirectory(directory, replacement->target);
    rc = v3DirSync(directory);
  }
  // Watchers hear of the replacement only when every step succeeded.
  if (rc == 0) v3FileNotify(FileOp::Replaced, replacement->target);
  return rc;
}

void v3ReplaceAbandon(FileReplacement* replacement) {
  if (replacement->file.isOpen) (void)v3FileClose(&replacement->file);
  (void)v3FileDelete(replacement->temporary);
}

int v3FileReplace(const char* path, const void* data, u64 length, u32 modeFlags) {
  FileReplacement replacement{};
  int rc = v3ReplaceBegin(&replacement, path, modeFlags);
  if (rc != 0) return rc;
  rc = v3ReplaceWrite(&replacement, data, length);
  if (rc != 0) {
    v3ReplaceAbandon(&replacement);
    return rc;
  }
  return v3ReplaceCommit(&replacement);
}
