// The computer's use for the guest policy: its source opened once, read at each check.
#include "client/computer_use.h"

#include "base/log.h"
#include "client/guest_policy.h"
#include "runtime/activity.h"
#include "runtime/time.h"

const char* const* g_terminalPaths = kActivityTerminalPaths;
u64 g_idleMinuteMs = 60000;

namespace {

constexpr u32 kBusTimeoutMs = 1000;  // a connection or answer of logind's that takes longer is no answer
ActivityProbe g_probe{};
bool g_unreadableSaid = false;  // the source cannot be read now, and that was said

const char* Minutes(u32 count) { return count == 1 ? "minute" : "minutes"; }

}  // namespace

void StartUseWatch() {
  if (!g_guestSettings.pauseInUse) return;
  const u32 minutes = g_guestSettings.idleMinutes;
  switch (v3ActivityOpen(&g_probe, g_terminalPaths, kBusTimeoutMs)) {
    case ACTIVITY_LOGIND:
      LOG_AT(3, "- Guest: the computer's use is read from logind (the core pauses while it was used in the last %u %s)\n",
             minutes, Minutes(minutes));
      break;
    case ACTIVITY_TERMINALS:
      LOG_AT(3, "- Guest: logind cannot be read (%s); the computer's use is read from its terminals (the core "
             "pauses while one was used in the last %u %s)\n", g_probe.why, minutes, Minutes(minutes));
      break;
    default:
      LOG_AT(3, "- Guest: neither logind (%s) nor a terminal can be read; the core never pauses for use\n",
             g_probe.why);
      break;
  }
}

bool ComputerInUse() {
  if (g_probe.source == ACTIVITY_NONE) return false;
  ActivityReading reading{};
  if (v3ActivityRead(&g_probe, &reading) != 0) {
    if (!g_unreadableSaid) {
      g_unreadableSaid = true;
      LOG_AT(3, "- Guest: logind cannot be read (%s); until it can, the core does not pause for use\n", g_probe.why);
    }
    return false;
  }
  if (g_unreadableSaid) {
    g_unreadableSaid = false;
    LOG_AT(3, "- Guest: logind is read again\n");
  }
  return UsedWithin(reading.now, reading.lastUseUnixUs, v3UnixMicroseconds(),
                    u64{g_guestSettings.idleMinutes} * g_idleMinuteMs * 1000);
}
