// The computer's use where no logind answers: the terminals' access times, and which source a probe takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <string>

#include "runtime/activity.h"
#include "support/temp_dir.h"

namespace {

void Touch(const std::string& path, long atimeSeconds) {
  WriteText(path.c_str(), "");
  const struct utimbuf times = {atimeSeconds, 1};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// The system bus for the probe, for the scope of one test.
class SystemBus {
 public:
  explicit SystemBus(const char* address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1); }
  ~SystemBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

}  // namespace

TEST(Terminals, TheLatestReadOfAPseudoTerminalOrAConsoleCounts) {
  TempDir pts;
  TempDir dev;
  Touch(pts.path() + "/0", 1000);
  Touch(pts.path() + "/12", 3000);
  Touch(pts.path() + "/ptmx", 9000);  // the multiplexer is no terminal of anyone's
  Touch(dev.path() + "/tty2", 2000);
  Touch(dev.path() + "/tty0", 9000);   // the current console's alias: its own console counts
  Touch(dev.path() + "/ttyS0", 9000);  // a serial line
  Touch(dev.path() + "/tty", 9000);    // the process's own terminal
  Touch(dev.path() + "/zero", 9000);
  Touch(dev.path() + "/1x", 9000);
  const std::string ptsPath = pts.path();
  const std::string devPath = dev.path();
  const std::string single = dev.path() + "/zero";
  bool found = false;
  const char* both[] = {ptsPath.c_str(), devPath.c_str(), nullptr};
  EXPECT_EQ(v3TerminalsLastRead(both, &found), 3000ull * 1000000);
  EXPECT_TRUE(found);
  const char* consoles[] = {devPath.c_str(), nullptr};
  EXPECT_EQ(v3TerminalsLastRead(consoles, &found), 2000ull * 1000000);
  const char* file[] = {"/nonexistent", single.c_str(), nullptr};  // a path that is no directory is a terminal
  EXPECT_EQ(v3TerminalsLastRead(file, &found), 9000ull * 1000000);
  EXPECT_TRUE(found);
  const char* none[] = {"/nonexistent", nullptr};
  EXPECT_EQ(v3TerminalsLastRead(none, &found), 0u);
  EXPECT_FALSE(found);
}

TEST(Terminals, WithoutLogindTheProbeReadsTheTerminalsOrHasNoSource) {
  TempDir pts;
  Touch(pts.path() + "/3", 5000);
  const std::string ptsPath = pts.path();
  const std::string socket = "unix:path=" + pts.path() + "/no-bus";
  SystemBus bus(socket.c_str());
  const char* paths[] = {ptsPath.c_str(), nullptr};
  ActivityProbe probe{};
  ASSERT_EQ(v3ActivityOpen(&probe, paths, 1000), ACTIVITY_TERMINALS);
  EXPECT_STREQ(probe.why, "the system bus: No such file or directory");
  ActivityReading reading{};
  ASSERT_EQ(v3ActivityRead(&probe, &reading), 0);
  EXPECT_FALSE(reading.now);
  EXPECT_EQ(reading.lastUseUnixUs, 5000ull * 1000000);
  Touch(pts.path() + "/4", 7000);  // a terminal opened later counts too
  ASSERT_EQ(v3ActivityRead(&probe, &reading), 0);
  EXPECT_EQ(reading.lastUseUnixUs, 7000ull * 1000000);
  v3ActivityClose(&probe);

  const char* nothing[] = {"/nonexistent", nullptr};
  ActivityProbe none{};
  EXPECT_EQ(v3ActivityOpen(&none, nothing, 1000), ACTIVITY_NONE);
  EXPECT_EQ(v3ActivityRead(&none, &reading), V3_ACTIVITY_NO_SOURCE);
  v3ActivityClose(&none);
}
