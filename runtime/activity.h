// When someone last used the computer: as systemd-logind reports its sessions (desktops through their idle
// hint, text and remote sessions through their terminal's use, idle inhibitors), or, where no logind can be
// reached, as the access times of the terminals show (a terminal's access time moves when what runs in it
// reads typed input; the kernel keeps it to about 8 seconds). Reads only; never logs. One thread at a time
// per probe.
#pragma once

#include "runtime/types.h"

enum ActivitySource : s32 {
  ACTIVITY_NONE = 0,       // nothing to read: the computer's use cannot be known
  ACTIVITY_LOGIND = 1,     // org.freedesktop.login1 on the system bus
  ACTIVITY_TERMINALS = 2,  // the terminals under the probe's paths
};

constexpr u32 kActivityPathsMax = 8;
constexpr u32 kActivityWhyCapacity = 160;

struct ActivityProbe {  // zero it before v3ActivityOpen
  s32 source;
  void* bus;            // the system bus connection (sd_bus) while the source is logind, or null
  void* look;           // the look at logind under way and the last reading (the open makes it, the close frees it)
  u32 timeoutMs;        // the longest wait for a connection or an answer
  const char* paths[kActivityPathsMax + 1];  // the terminals' paths, null-terminated (the caller's strings)
  char why[kActivityWhyCapacity];  // why logind was not taken at the open, or why the last read failed
};

struct ActivityReading {
  bool now;           // someone uses the computer at this moment (a desktop not idle, an idle inhibitor)
  u64 lastUseUnixUs;  // otherwise, when it was last used (Unix microseconds); 0: no use seen
};

// The terminals looked at where no logind answers: the pseudo-terminals and the virtual consoles.
extern const char* const kActivityTerminalPaths[];

// Picks the source: logind when the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) answers
// a read of its manager; else the terminals when any of paths can be looked at (a directory: its entries
// named by a number or tty and a number from 1; anything else: that file itself); else none. The method
// calls wait at most timeoutMs each. Returns the source. v3ActivityClose frees what the open took.
s32 v3ActivityOpen(ActivityProbe* probe, const char* const* paths, u32 timeoutMs);
// Reads the computer's use from the probe's source. Logind is never waited for: each read takes the answers
// to what the read before asked, and asks again (the first read after a connection waits, at most about
// timeoutMs). 0; V3_ACTIVITY_UNREADABLE (probe->why says why) when logind cannot be read now (the next read
// connects again); V3_ACTIVITY_NO_SOURCE for a probe without one.
[[nodiscard]] int v3ActivityRead(ActivityProbe* probe, ActivityReading* reading);
void v3ActivityClose(ActivityProbe* probe);

// The latest access time of the terminals under paths (as v3ActivityOpen looks for them), Unix
// microseconds; 0 when none was found. found: whether any path could be looked at.
[[nodiscard]] u64 v3TerminalsLastRead(const char* const* paths, bool* found);

constexpr int V3_ACTIVITY_UNREADABLE = -1;
constexpr int V3_ACTIVITY_NO_SOURCE = -2;
