// Directory trees that another program (a core) made and may have made hostile: measured and removed
// without ever following a symbolic link, however deep or unreadable. Nothing here logs.
#pragma once

#include "runtime/types.h"

// Deeper trees than this are neither measured nor removed (a core has no use for them).
inline constexpr u32 V3_TREE_DEPTH_MAX = 64;

// What lies beneath directory: the names (of every kind, at every level) and the disk space the files and
// directories take. Stops counting once there are more than entryLimit names, or the tree is deeper than
// V3_TREE_DEPTH_MAX (*entries is then entryLimit + 1). 0, or the file service's negative code.
[[nodiscard]] int v3DirUsage(const char* directory, u64 entryLimit, u64* bytes, u64* entries);
// Removes path whatever it is: a file, link, FIFO or device loses its name; a directory is emptied first
// (a directory its owner made unreadable is made readable to be emptied). A missing path is success. 0, or
// the file service's negative code.
[[nodiscard]] int v3PathRemoveTree(const char* path);
// Makes sure nothing but a regular file stands under path: anything else is removed as by
// v3PathRemoveTree; a regular file or nothing is left as it is. 0, or the file service's negative code.
[[nodiscard]] int v3PathClearForFile(const char* path);
