// Whether someone uses the computer, for the pause while it is in use ([guest] in_use=pause): the source
// (logind, else the terminals) is chosen and said once at start-up, then read at each check of the pause
// conditions, on the core watcher's thread.
#pragma once

#include "runtime/types.h"

// The terminals looked at where no logind answers, and the length of a minute of idle_minutes (the test
// client may change both).
extern const char* const* g_terminalPaths;
extern u64 g_idleMinuteMs;

// Opens the source and says which it is (or that there is none). Does nothing unless in_use=pause.
void StartUseWatch();
// Whether someone used the computer within the last idle_minutes; false when that cannot be known (a
// source that cannot be read now is said once, and again once it can).
[[nodiscard]] bool ComputerInUse();
