// Linked into qvn3_testing only: before main runs, shortens the client's waits from the environment so
// that black-box tests of failures and retries finish in seconds. The released qvn3 has none of this.
//   QVN_TEST_EXCHANGE_LIMIT_MS  the time limit of every request, receive and send (default 30 minutes)
//   QVN_TEST_RETRY_DIVISOR      divides every wait of the retry timer (default 1)
//   QVN_TEST_PASS_PAUSE_MS      the work cycle's pause between passes (default 5000)
//   QVN_TEST_AUTOSEND_MS        the send thread's pause between passes (default six hours)
//   QVN_TEST_LANDLOCK_ABI       the Landlock version the core sandbox believes the kernel has (0: none)
//   QVN_TEST_POWER_ROOT         where the power supplies are listed (default /sys/class/power_supply)
//   QVN_TEST_PROC_STAT          where the processors' times are read (default /proc/stat)
//   QVN_TEST_GUEST_CHECK_MS     how often the pause conditions are checked while a core runs (default 10 s)
//   QVN_TEST_IDLE_MINUTE_MS     the length of a minute of [guest] idle_minutes (default 60000)
//   QVN_TEST_TERMINALS          the terminals looked at where no logind answers, separated by colons
//                               (default /dev/pts and the virtual consoles)
//   QVN_TEST_LOCAL_HOUR         the local hour the allowed hours are compared with (default the clock's)
//   QVN_TEST_BENCHMARK          the processor benchmark's result, given at once (the measurement takes
//                               seconds, far more under the sanitizers)
//   QVN_TEST_CORE_GRACE_MS      how long an interrupted core may take before it is killed (default 20 s)
//   QVN_TEST_LOG_ROTATION_BYTES the size at which the log is moved aside (default 50000)
//   QVN_TEST_SANDBOX_FAIL       1: the core's confinement cannot be applied
// The cores of the tests (the demo core, the hostile core) are also given the variables that begin with
// QVN_CORE_ or QVN_HOSTILE_, which set their pace and their targets; a real core gets none of them.
#include <cstdlib>
#include <cstring>

#include "base/log_open.h"
#include "base/retry_delay.h"
#include "client/computer_use.h"
#include "client/core_flags.h"
#include "client/guest_policy.h"
#include "client/result_send.h"
#include "client/startup.h"
#include "client/work_cycle.h"
#include "net/http_exchange.h"
#include "runtime/sandbox.h"

namespace {

const char* const kTestCoreVariables[] = {"QVN_CORE_", "QVN_HOSTILE_", nullptr};
int g_landlockAbi = 0;
int g_fixedHour = 0;
const char* g_testTerminals[9] = {};
char g_testTerminalText[1024] = {};
u64 g_benchmarkResult = 0;

unsigned long FromEnvironment(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

const bool g_applied = [] {
  g_exchangeLimitMs = static_cast<u32>(FromEnvironment("QVN_TEST_EXCHANGE_LIMIT_MS", kExchangeTimeLimitMs));
  RetryDelaySetDivisor(static_cast<u32>(FromEnvironment("QVN_TEST_RETRY_DIVISOR", 1)));
  g_passPauseMs = static_cast<u32>(FromEnvironment("QVN_TEST_PASS_PAUSE_MS", g_passPauseMs));
  g_autosendPeriodMs = static_cast<u32>(FromEnvironment("QVN_TEST_AUTOSEND_MS", g_autosendPeriodMs));
  if (const char* root = std::getenv("QVN_TEST_POWER_ROOT")) g_powerSupplyRoot = root;
  if (const char* stat = std::getenv("QVN_TEST_PROC_STAT")) g_processorStatPath = stat;
  g_guestCheckMs = static_cast<u32>(FromEnvironment("QVN_TEST_GUEST_CHECK_MS", g_guestCheckMs));
  g_idleMinuteMs = FromEnvironment("QVN_TEST_IDLE_MINUTE_MS", g_idleMinuteMs);
  if (const char* terminals = std::getenv("QVN_TEST_TERMINALS")) {
    std::strncpy(g_testTerminalText, terminals, sizeof g_testTerminalText - 1);
    u32 n = 0;
    for (char* p = g_testTerminalText; p != nullptr && *p != '\0' && n < 8; ++n) {
      g_testTerminals[n] = p;
      p = std::strchr(p, ':');
      if (p != nullptr) *p++ = '\0';
    }
    g_terminalPaths = g_testTerminals;
  }
  if (std::getenv("QVN_TEST_LOCAL_HOUR") != nullptr) {
    g_fixedHour = static_cast<int>(FromEnvironment("QVN_TEST_LOCAL_HOUR", 0));
    g_localHour = [] { return g_fixedHour; };
  }
  if (FromEnvironment("QVN_TEST_BENCHMARK", 0) != 0) {
    g_benchmarkResult = FromEnvironment("QVN_TEST_BENCHMARK", 0);
    g_processorBenchmark = [] { return g_benchmarkResult; };
  }
  g_coreGraceMs = static_cast<u32>(FromEnvironment("QVN_TEST_CORE_GRACE_MS", g_coreGraceMs));
  g_logRotationSize = FromEnvironment("QVN_TEST_LOG_ROTATION_BYTES", g_logRotationSize);
  v3SandboxFailApply(FromEnvironment("QVN_TEST_SANDBOX_FAIL", 0) == 1);
  v3SandboxPassEnvironment(kTestCoreVariables);
  if (std::getenv("QVN_TEST_LANDLOCK_ABI") != nullptr) {
    g_landlockAbi = static_cast<int>(FromEnvironment("QVN_TEST_LANDLOCK_ABI", 0));
    v3SandboxSetAbiProbe([] { return g_landlockAbi; });
  }
  return true;
}();

}  // namespace
