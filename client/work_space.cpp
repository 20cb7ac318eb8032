// The work directory's limits and the removal of what an over-limit run made.
#include "client/work_space.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "client/core_files.h"
#include "client/core_flags.h"
#include "client/unit_progress.h"
#include "runtime/dir_tree.h"
#include "runtime/file.h"
#include "state/client_config.h"

namespace {

constexpr u64 kMiB = 1ull << 20;
constexpr long kDefaultWorkMiB = 1024;
constexpr long kDefaultWorkEntries = 2048;
constexpr long kDefaultLogKiB = 4096;

// Reads one [sandbox] key from g_config in the key's own unit, for the caller to scale. An absent
// key keeps the fallback without a word; a value ReadWholeNumber does not accept as 1 to max is
// logged (cut to 32 characters) and the fallback kept.
u64 Key(const char* key, long fallback, long max, const char* unit) {
  const char* value = v3ConfigGet(&g_config, "sandbox", key);
  long number = fallback;
  if (value != nullptr && !ReadWholeNumber(value, 1, max, &number)) {
    LOG_AT(3, "- Core sandbox: %s=%.32s is not 1 to %ld %s; it stays %ld\n", key, value, max, unit, fallback);
    number = fallback;
  }
  return static_cast<u64>(number);
}

}  // namespace

WorkSpaceLimits g_workSpaceLimits = {kDefaultWorkMiB * kMiB, kDefaultWorkEntries, kDefaultLogKiB * 1024};

void LoadWorkSpaceLimits() {
  // The largest value, 1 << 20 MiB, is 2^40 bytes and fits in u64. For example work_max_mb=50
  // gives 50 * 1048576 = 52428800 bytes.
  g_workSpaceLimits.maxBytes = Key("work_max_mb", kDefaultWorkMiB, 1 << 20, "MiB") * kMiB;
  g_workSpaceLimits.maxEntries = Key("work_max_entries", kDefaultWorkEntries, 1 << 20, "names");
  g_workSpaceLimits.logBytes = Key("log_max_kb", kDefaultLogKiB, 1 << 20, "KiB") * 1024;
}

void CheckWorkSpace() {
  // The check acts at most once per run: once the flag is set, later checks return at once until
  // the work cycle clears it with exchange(0). Nothing is measured while no core process is
  // recorded.
  if (g_workSpaceInterrupt.load() != 0 || g_coreProcess.load() == 0) return;
  const WorkSpaceLimits& limits = g_workSpaceLimits;
  u64 bytes = 0;
  u64 entries = 0;
  // A measurement that fails leaves the core running; the next check tries again.
  if (v3DirUsage(kWorkDirectory, limits.maxEntries, &bytes, &entries) != 0) return;
  if (bytes <= limits.maxBytes && entries <= limits.maxEntries) return;
  // The flag is set before the interrupt, so the work cycle treats the run as failed whatever
  // status the core then reports.
  g_workSpaceInterrupt = 1;
  // When both limits are passed, only the names message is logged.
  if (entries > limits.maxEntries) {
    LOG_AT(3, "+ The core made more than %llu names in %s (sandbox work_max_entries); interrupting it\n",
           static_cast<unsigned long long>(limits.maxEntries), kWorkDirectory);
  } else {
    LOG_AT(3, "+ The core filled %s past %llu MiB (sandbox work_max_mb); interrupting it\n", kWorkDirectory,
           static_cast<unsigned long long>(limits.maxBytes / kMiB));
  }
  InterruptRunningCore();
}

// An earlier snapshot is dropped first; when work/ cannot be opened, the snapshot stays empty.
void WorkSpaceNames::Take() {
  names_.clear();
  RuntimeDir dir{};
  if (v3DirOpen(&dir, kWorkDirectory, V3_DIR_READ) != 0) return;
  char name[V3_PATH_MAX + 1];
  while (v3DirRead(&dir, name, sizeof name) == 0) {
    names_.emplace_back(name);
  }
  (void)v3DirClose(&dir);
  // Sorted so that RemoveNew can look names up with binary_search.
  std::sort(names_.begin(), names_.end());
}

void WorkSpaceNames::RemoveNew() const {
  RuntimeDir dir{};
  if (v3DirOpen(&dir, kWorkDirectory, V3_DIR_READ) != 0) return;
  // New names are gathered first and removed only after the listing is closed, so the directory is
  // not changed while it is being read.
  std::vector<std::string> added;
  char name[V3_PATH_MAX + 1];
  while (v3DirRead(&dir, name, sizeof name) == 0) {
    const std::string entry = name;
    // "." and ".." are skipped, so the directory itself and its parent are never removed.
    if (entry != "." && entry != ".." && !std::binary_search(names_.begin(), names_.end(), entry)) added.push_back(entry);
  }
  (void)v3DirClose(&dir);
  for (const std::string& entry : added) {
    char path[V3_PATH_MAX + 1];
    // kWorkDirectory is used as a prefix with no separator added, so it carries its own trailing
    // slash.
    std::snprintf(path, sizeof path, "%s%s", kWorkDirectory, entry.c_str());
    if (v3PathRemoveTree(path) != 0) LOG_AT(3, "- Could not remove %s\n", path);
  }
}
