// The current unit's progress: the deadline interrupt and "unitinfo.txt".
#pragma once

#include "runtime/time.h"
#include "runtime/types.h"

inline constexpr u64 kUnitInfoSize = 512;

// Interrupts the running core when the current unit's deadline has passed (-1), or rewrites
// "unitinfo.txt" from the core's information file (0); -1 when there is nothing to do.
[[nodiscard]] int CheckUnitProgress();
// Tells the running core to stop (SIGTERM to it and all it started, a paused one continued first), and
// starts the grace after which EnforceInterruptGrace ends it.
void InterruptRunningCore();
// Kills the running core when it has not ended within g_coreGraceMs of its interrupt (once).
void EnforceInterruptGrace();
// Writes "unitinfo.txt" from a 512-byte information record; deadline may be null.
void WriteUnitInfo(const u8 info[kUnitInfoSize], v3Time received, const v3Time* deadline);
