// What a core may make the client do: its work directory has limits on size and names
// ("[sandbox] work_max_mb", "work_max_entries"), checked with the pause conditions while the core runs;
// past them the core is interrupted as at its deadline and its unit dropped, and what the run made in the
// directory is removed. The bytes of the core's log copied per unit are capped too ("log_max_kb").
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

struct WorkSpaceLimits {
  u64 maxBytes;
  u64 maxEntries;
  u64 logBytes;
};
extern WorkSpaceLimits g_workSpaceLimits;

// Reads the keys of [sandbox] from the loaded client.cfg; a bad value is logged and its default used.
void LoadWorkSpaceLimits();
// Measures work/ and interrupts the running core when it has gone past the limits (once per run).
void CheckWorkSpace();

// The names in work/ before a run, so that what an over-limit run added can be removed after it.
class WorkSpaceNames {
 public:
  void Take();
  // Removes every name of work/ that was not there when Take was called, with all beneath it.
  void RemoveNew() const;

 private:
  std::vector<std::string> names_;
};
