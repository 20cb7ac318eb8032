// The pause policy: its settings, the conditions, the hysteresis, and the signals to the core.
#include "client/guest_policy.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "client/computer_use.h"
#include "client/core_flags.h"
#include "client/metrics.h"
#include "client/unit_progress.h"
#include "runtime/shell.h"
#include "runtime/system_info.h"
#include "runtime/time.h"
#include "state/client_config.h"

// The same defaults LoadGuestSettings starts from: pause on battery, never pause for load, any
// hour, resume after 60 seconds, run while in use, 3 idle minutes.
GuestSettings g_guestSettings = {true, 0, -1, -1, 60, false, 3};
const char* g_powerSupplyRoot = "/sys/class/power_supply";
const char* g_processorStatPath = "/proc/stat";
u32 g_guestCheckMs = 10000;
int (*g_localHour)() = v3LocalHour;

namespace {

// Samples older than this drop out, so Busy measures load over at most the last minute.
constexpr u64 kBusyWindowMs = 60000;

// One or two digits, a dash, then an hour read to the end: "22-7" gives 22 and 7, while "7-7"
// (equal hours) and "123-4" (three digits) fail; first has room for a terminating zero after two
// digits.
bool ParseHours(const char* text, s32* from, s32* to) {
  const char* dash = std::strchr(text, '-');
  if (dash == nullptr || dash - text > 2) return false;
  char first[3] = {};
  std::memcpy(first, text, static_cast<size_t>(dash - text));
  long a = 0;
  long b = 0;
  if (!ReadWholeNumber(first, 0, 23, &a) || !ReadWholeNumber(dash + 1, 0, 23, &b) || a == b) return false;
  *from = static_cast<s32>(a);
  *to = static_cast<s32>(b);
  return true;
}

}  // namespace

void LoadGuestSettings() {
  // Built from the defaults on every load, so a key removed from client.cfg reverts to its
  // default; the whole set is published at once at the end.
  GuestSettings s = {true, 0, -1, -1, 60, false, 3};
  if (const char* value = v3ConfigGet(&g_config, "guest", "on_battery")) {
    if (std::strcmp(value, "run") == 0) {
      s.pauseOnBattery = false;
    } else if (std::strcmp(value, "pause") != 0) {
      LOG_AT(3, "- Guest: on_battery=%.32s is neither pause nor run; the core pauses on battery\n", value);
    }
  }
  long number = 0;
  if (const char* value = v3ConfigGet(&g_config, "guest", "busy_percent")) {
    if (ReadWholeNumber(value, 0, 100, &number)) {
      s.busyPercent = static_cast<u32>(number);
    } else {
      LOG_AT(3, "- Guest: busy_percent=%.32s is not 0 to 100; the core never pauses for load\n", value);
    }
  }
  if (const char* value = v3ConfigGet(&g_config, "guest", "hours")) {
    // An empty value keeps -1 (any hour); a failed parse is reset to -1 as well.
    if (value[0] != '\0' && !ParseHours(value, &s.hoursFrom, &s.hoursTo)) {
      s.hoursFrom = s.hoursTo = -1;
      LOG_AT(3, "- Guest: hours=%.32s is not two different hours H-H; the core runs at any hour\n", value);
    }
  }
  if (const char* value = v3ConfigGet(&g_config, "guest", "resume_after")) {
    if (ReadWholeNumber(value, 0, 86400, &number)) {
      s.resumeAfterSeconds = static_cast<u32>(number);
    } else {
      LOG_AT(3, "- Guest: resume_after=%.32s is not 0 to 86400 seconds; the core resumes after 60\n", value);
    }
  }
  if (const char* value = v3ConfigGet(&g_config, "guest", "in_use")) {
    if (std::strcmp(value, "pause") == 0) {
      s.pauseInUse = true;
    } else if (std::strcmp(value, "run") != 0) {
      LOG_AT(3, "- Guest: in_use=%.32s is neither pause nor run; the core runs while the computer is in use\n", value);
    }
  }
  if (const char* value = v3ConfigGet(&g_config, "guest", "idle_minutes")) {
    if (ReadWholeNumber(value, 1, 1440, &number)) {
      s.idleMinutes = static_cast<u32>(number);
    } else {
      LOG_AT(3, "- Guest: idle_minutes=%.32s is not 1 to 1440 minutes; 3 are used\n", value);
    }
  }
  g_guestSettings = s;
}

// The first reason that holds wins, in this order, and it is the one logged and shown as the pause
// reason.
const char* GuestPauseReason(const GuestConditions& c) {
  if (c.onBattery) return "on battery";
  if (c.busy) return "busy";
  if (c.outsideHours) return "outside hours";
  if (c.inUse) return "in use";
  return nullptr;
}

// The end hour is excluded: with 22-7, hours 23 and 3 are allowed and 12 is outside; with 8-17,
// hour 17 is outside.
bool OutsideHours(const GuestSettings& s, int hour) {
  if (s.hoursFrom < 0) return false;
  const bool allowed = s.hoursFrom < s.hoursTo ? hour >= s.hoursFrom && hour < s.hoursTo
                                               : hour >= s.hoursFrom || hour < s.hoursTo;
  return !allowed;
}

// A last use of 0 means none is known; with a window of 3 minutes (180000000 µs), a use 100
// seconds before now counts and one 200 seconds before does not.
bool UsedWithin(bool inUseNow, u64 lastUseUs, u64 nowUs, u64 windowUs) {
  if (inUseNow) return true;
  if (lastUseUs == 0) return false;
  return lastUseUs >= nowUs || nowUs - lastUseUs < windowUs;
}

// Any reason restarts the quiet period; resuming needs resumeAfterMs of unbroken quiet. With
// 60000, quiet first seen at 100000 gives None at 150000 and Resume at 160000; with 0, the first
// quiet check resumes.
GuestAction GuestPolicy::Decide(const char* reason, u64 nowMs, u64 resumeAfterMs) {
  if (reason != nullptr) {
    quiet_ = false;
    if (paused_) return GuestAction::None;
    paused_ = true;
    return GuestAction::Pause;
  }
  if (!paused_) return GuestAction::None;
  if (!quiet_) {
    quiet_ = true;
    quietSince_ = nowMs;
  }
  if (nowMs - quietSince_ < resumeAfterMs) return GuestAction::None;
  paused_ = false;
  quiet_ = false;
  return GuestAction::Resume;
}

// When the processors' times cannot be read, no sample is kept and the load counts as not busy; at
// least two samples are needed before any answer.
bool GuestMonitor::Busy(u64 nowMs) {
  Sample now{nowMs, 0, v3ProcessTicks(g_coreProcess.load()), 0};
  if (v3ProcessorTimes(g_processorStatPath, &now.busy, &now.total) != 0) return false;
  // The oldest sample of the last minute is the base; older ones drop out.
  u32 first = 0;
  while (first < count_ && nowMs - samples_[first].atMs > kBusyWindowMs) ++first;
  if (first > 0) {
    std::memmove(samples_, samples_ + first, sizeof(Sample) * (count_ - first));
    count_ -= first;
  }
  // The table holds at most kSamples; the oldest gives way to the new one.
  if (count_ == kSamples) {
    std::memmove(samples_, samples_ + 1, sizeof(Sample) * (kSamples - 1));
    --count_;
  }
  samples_[count_++] = now;
  if (count_ < 2) return false;
  const Sample& base = samples_[0];
  const u64 total = now.total - base.total;
  // Others' share is busy time less the core's, never below zero: total 1000, busy 600, core 400
  // gives 200, or 20 %, which is busy when busyPercent is under 20.
  const u64 others = now.busy - base.busy - std::min(now.busy - base.busy, now.core - base.core);
  return total > 0 && others * 100 > u64{g_guestSettings.busyPercent} * total;
}

void GuestMonitor::Check(u64 nowMs) {
  const GuestSettings& s = g_guestSettings;
  GuestConditions conditions{};
  // Only an answer of 1 counts as battery; load is sampled only when busyPercent is above 0.
  conditions.onBattery = s.pauseOnBattery && v3PowerOnBattery(g_powerSupplyRoot) == 1;
  conditions.busy = s.busyPercent > 0 && Busy(nowMs);
  conditions.outsideHours = OutsideHours(s, g_localHour());
  conditions.inUse = s.pauseInUse && ComputerInUse();
  const char* reason = GuestPauseReason(conditions);
  const u64 core = g_coreProcess.load();
  // Taken before Decide so that metrics are rewritten only when the paused state changes.
  const bool paused = policy_.paused();
  switch (policy_.Decide(reason, nowMs, u64{s.resumeAfterSeconds} * 1000)) {
    case GuestAction::Pause:
      // The policy counts as paused even when no core runs or the signal fails; only a core
      // actually stopped gets a pause reason and a log line.
      if (core != 0 && v3ShellSignal(core, SIGSTOP) == 0) {
        g_corePauseReason = reason;
        LOG_AT(3, "+ Pausing core: %s\n", reason);
      }
      break;
    case GuestAction::Resume:
      Release();
      break;
    case GuestAction::None:
      break;
  }
  // A paused core reports no progress, so its deadline is watched from here (the interrupt continues it).
  if (g_corePauseReason.load() != nullptr) (void)CheckUnitProgress();
  if (policy_.paused() != paused) WriteMetrics();
}

void GuestMonitor::Release() {
  // Only a core this monitor actually stopped, which left a reason behind, is continued.
  if (g_corePauseReason.load() == nullptr) return;
  (void)v3ShellSignal(g_coreProcess.load(), SIGCONT);
  g_corePauseReason = nullptr;
  LOG_AT(3, "+ Resuming core\n");
}
