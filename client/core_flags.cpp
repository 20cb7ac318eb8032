// Storage of the core-run flags.
#include "client/core_flags.h"

std::atomic<u32> g_coreRunning{0};
std::atomic<u32> g_restartFlag{0};
std::atomic<u32> g_deadlineInterrupt{0};
std::atomic<u64> g_coreProcess{0};
std::atomic<const char*> g_corePauseReason{nullptr};
std::atomic<u32> g_workSpaceInterrupt{0};
std::atomic<u64> g_interruptedAtMs{0};
// Milliseconds a core told to stop may keep running before it is killed: 20000 is 20 seconds.
u32 g_coreGraceMs = 20000;
