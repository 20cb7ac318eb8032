// Shell commands: what their end gives back, and a confined command's end and environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/sandbox.h"
#include "runtime/shell.h"
#include "support/temp_dir.h"

namespace {

// A process counts as running only if its /proc stat file can be read and its state is neither
// zombie (Z) nor dead (X); an ended but unreaped child still has a stat file, so its state must be
// checked.
bool Running(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The state letter comes two characters after the last ')', so a command name holding spaces or
  // ')' cannot shift it; for "42 (sleep) S 1 ..." this gives 'S'.
  const char state = stat[stat.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

// Polls every 20 ms and gives false as soon as the limit has passed with the process still
// running.
bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(ShellRun, GivesTheExitCodeOr128PlusTheSignalThatEndedTheCommand) {
  EXPECT_EQ(v3ShellRun("sh -c 'exit 7'"), 7);
  int signal = -1;
  // A command ended by SIGSEGV (11) gives 128 + 11 = 139, and the signal is reported through the
  // last argument.
  EXPECT_EQ(v3ShellRun("sh -c 'kill -SEGV $$'", nullptr, nullptr, &signal), 128 + SIGSEGV);
  EXPECT_EQ(signal, SIGSEGV);
  // A normal end must set the reported signal back to 0, not leave the SIGSEGV from the call
  // before.
  EXPECT_EQ(v3ShellRun("sh -c 'exit 0'", nullptr, nullptr, &signal), 0);
  EXPECT_EQ(signal, 0);
}

TEST(ShellRun, ACommandThatMakesItsCallerItsTracerIsWaitedForUntilItsRealEnd) {
  // It asks to be traced, then takes a signal: its trace stop is no end, and it is let go with the signal.
  EXPECT_EQ(v3ShellRun("python3 -c 'import ctypes, os, signal; ctypes.CDLL(None).ptrace(0, 0, 0, 0); "
                       "os.kill(os.getpid(), signal.SIGWINCH); raise SystemExit(7)'"),
            7);
}

TEST(ShellRun, AConfinedCommandTakesWhatItStartedWithItAndSeesNoneOfTheCallersEnvironment) {
  TempDir dir(true);
  ASSERT_EQ(mkdir("work", 0700), 0);
  setenv("QVN_TEST_SESSION_SECRET", "the caller's", 1);
  CoreSandbox sandbox{};
  v3SandboxPrepare(&sandbox, "work/", "work/none", -1);
  const int status = v3ShellRun("sh -c 'sleep 300 & echo $! > work/sleeper; env > work/environment; exit 3'",
                                nullptr, &sandbox);
  v3SandboxRelease(&sandbox);
  unsetenv("QVN_TEST_SESSION_SECRET");
  EXPECT_EQ(status, 3);
  // atoi gives 0 for an empty or missing record, which the assertion stops before pid 0 is polled.
  const pid_t sleeper = static_cast<pid_t>(std::atoi(ReadText("work/sleeper").c_str()));
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(GoneWithin(sleeper, std::chrono::seconds(30))) << "what the command started outlived it";
  const std::string environment = ReadText("work/environment");
  EXPECT_EQ(environment.find("QVN_TEST_SESSION_SECRET"), std::string::npos) << environment;
  // HOME must point at the confined working directory, not at the caller's own.
  EXPECT_NE(environment.find("HOME=" + dir.path() + "/work\n"), std::string::npos) << environment;
}

TEST(ShellRun, AConfinementThatCannotBeAppliedIsAStartThatFailed) {
  TempDir dir(true);
  ASSERT_EQ(mkdir("work", 0700), 0);
  CoreSandbox sandbox{};
  v3SandboxPrepare(&sandbox, "work/", "work/none", -1);
  // The forced failure is switched off again before any assertion, so a failing check cannot leave
  // it on for later tests.
  v3SandboxFailApply(true);
  const int status = v3ShellRun("sh -c 'touch work/ran; exit 0'", nullptr, &sandbox);
  v3SandboxFailApply(false);
  v3SandboxRelease(&sandbox);
  // -1 means the start failed, and the missing work/ran file shows the command never ran.
  EXPECT_EQ(status, -1);
  EXPECT_NE(access("work/ran", F_OK), 0) << "the command ran";
}
