// The pause policy's pieces that need no core: the hysteresis, the allowed hours, the rule of the
// computer's use, and the [guest] keys.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "client/guest_policy.h"
#include "state/client_config.h"
#include "support/temp_dir.h"

TEST(GuestPolicy, PausesAtOnceAndResumesOnlyAfterAQuietSpell) {
  GuestPolicy policy;
  EXPECT_EQ(policy.Decide(nullptr, 0, 60000), GuestAction::None);
  EXPECT_EQ(policy.Decide("on battery", 1000, 60000), GuestAction::Pause);
  EXPECT_EQ(policy.Decide("busy", 2000, 60000), GuestAction::None);  // one change, one line
  EXPECT_EQ(policy.Decide(nullptr, 3000, 60000), GuestAction::None);
  EXPECT_EQ(policy.Decide("on battery", 50000, 60000), GuestAction::None);  // the reason came back: start over
  EXPECT_EQ(policy.Decide(nullptr, 51000, 60000), GuestAction::None);
  EXPECT_EQ(policy.Decide(nullptr, 110999, 60000), GuestAction::None);
  EXPECT_EQ(policy.Decide(nullptr, 111000, 60000), GuestAction::Resume);
  EXPECT_FALSE(policy.paused());
  EXPECT_EQ(policy.Decide(nullptr, 200000, 60000), GuestAction::None);
}

TEST(GuestPolicy, HoursMayWrapPastMidnight) {
  GuestSettings night{true, 0, 22, 7, 60, false, 3};
  GuestSettings office{true, 0, 9, 17, 60, false, 3};
  GuestSettings always{true, 0, -1, -1, 60, false, 3};
  for (int hour = 0; hour < 24; ++hour) {
    EXPECT_EQ(OutsideHours(night, hour), hour >= 7 && hour < 22) << hour;
    EXPECT_EQ(OutsideHours(office, hour), hour < 9 || hour >= 17) << hour;
    EXPECT_FALSE(OutsideHours(always, hour)) << hour;
  }
  EXPECT_STREQ(GuestPauseReason({false, true, true, true}), "busy");
  EXPECT_STREQ(GuestPauseReason({false, false, false, true}), "in use");
  EXPECT_EQ(GuestPauseReason({false, false, false, false}), nullptr);
}

TEST(GuestPolicy, TheComputerIsInUseWhileItWasUsedWithinTheIdleMinutes) {
  constexpr u64 kMinute = 60000000;  // microseconds
  constexpr u64 kNow = 1796000000ull * 1000000;
  const struct {
    const char* what;
    bool now;
    u64 lastUse;
    bool inUse;
  } cases[] = {
      {"a desktop in use, or an idle inhibitor", true, 0, true},
      {"used a moment ago", false, kNow - 1, true},
      {"used just within the window", false, kNow - 3 * kMinute + 1, true},
      {"used exactly the window ago", false, kNow - 3 * kMinute, false},
      {"idle for an hour", false, kNow - 60 * kMinute, false},
      {"no use ever seen", false, 0, false},
      {"a use after now (the clock set back)", false, kNow + 10 * kMinute, true},
  };
  for (const auto& c : cases) EXPECT_EQ(UsedWithin(c.now, c.lastUse, kNow, 3 * kMinute), c.inUse) << c.what;
  // the quiet time follows the use: the core resumes resume_after seconds after idle_minutes without use
  GuestPolicy policy;
  u64 lastUse = kNow;
  auto decide = [&](u64 atUs) {
    const bool inUse = UsedWithin(false, lastUse, atUs, 3 * kMinute);
    return policy.Decide(inUse ? "in use" : nullptr, atUs / 1000, 60000);
  };
  EXPECT_EQ(decide(kNow + 10000000), GuestAction::Pause);
  EXPECT_EQ(decide(kNow + 3 * kMinute - 1), GuestAction::None);
  EXPECT_EQ(decide(kNow + 3 * kMinute), GuestAction::None);  // idle from here, quiet for a minute yet
  EXPECT_EQ(decide(kNow + 4 * kMinute - 1000), GuestAction::None);
  EXPECT_EQ(decide(kNow + 4 * kMinute), GuestAction::Resume);
}

TEST(GuestPolicy, BadValuesAreSaidOnceAndTheDefaultsKept) {
  TempDir dir{true};
  ResetProcessSettings();
  LogSetConsoleEcho(1);
  LogResetLineStart();
  const struct {
    const char* section;
    const char* log;  // empty: accepted
  } cases[] = {
      {"[guest]\non_battery=run\nbusy_percent=40\nhours=22-7\nresume_after=5\nin_use=pause\nidle_minutes=10\n", ""},
      {"[guest]\non_battery=maybe\n", "- Guest: on_battery=maybe is neither pause nor run; the core pauses on battery\n"},
      {"[guest]\nbusy_percent=101\n", "- Guest: busy_percent=101 is not 0 to 100; the core never pauses for load\n"},
      {"[guest]\nhours=7-7\n", "- Guest: hours=7-7 is not two different hours H-H; the core runs at any hour\n"},
      {"[guest]\nhours=25-3\n", "- Guest: hours=25-3 is not two different hours H-H; the core runs at any hour\n"},
      {"[guest]\nresume_after=soon\n",
       "- Guest: resume_after=soon is not 0 to 86400 seconds; the core resumes after 60\n"},
      {"[guest]\nin_use=yes\n", "- Guest: in_use=yes is neither pause nor run; the core runs while the computer is in use\n"},
      {"[guest]\nidle_minutes=0\n", "- Guest: idle_minutes=0 is not 1 to 1440 minutes; 3 are used\n"},
      {"[guest]\nidle_minutes=1441\n", "- Guest: idle_minutes=1441 is not 1 to 1440 minutes; 3 are used\n"},
      {"[guest]\nidle_minutes=2m\n", "- Guest: idle_minutes=2m is not 1 to 1440 minutes; 3 are used\n"},
  };
  for (const auto& c : cases) {
    v3ConfigFree(&g_config);
    WriteText("client.cfg", c.section);
    ASSERT_EQ(v3ConfigLoad(&g_config, "client.cfg"), 0);
    testing::internal::CaptureStdout();
    LoadGuestSettings();
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.log[0] == '\0') {
      EXPECT_EQ(out, "");
      EXPECT_FALSE(g_guestSettings.pauseOnBattery);
      EXPECT_EQ(g_guestSettings.busyPercent, 40u);
      EXPECT_EQ(g_guestSettings.hoursFrom, 22);
      EXPECT_EQ(g_guestSettings.resumeAfterSeconds, 5u);
      EXPECT_TRUE(g_guestSettings.pauseInUse);
      EXPECT_EQ(g_guestSettings.idleMinutes, 10u);
    } else {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
      EXPECT_TRUE(g_guestSettings.pauseOnBattery);
      EXPECT_EQ(g_guestSettings.busyPercent, 0u);
      EXPECT_EQ(g_guestSettings.hoursFrom, -1);
      EXPECT_EQ(g_guestSettings.resumeAfterSeconds, 60u);
      EXPECT_FALSE(g_guestSettings.pauseInUse);
      EXPECT_EQ(g_guestSettings.idleMinutes, 3u);
    }
  }
  v3ConfigFree(&g_config);
}
