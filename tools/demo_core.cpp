// A stand-in computational core that honours the client's core contract:
//   ./core -dir D -suffix NN [-cleanup] [-priority n] [-cpu n] [-noassembly] [-notermcheck] [-forceasm]
//          -lifeline PID
// It digests D/wudata_NN.dat (64-bit FNV-1a, in steps), writes D/logfile_NN.txt with a "Finished" line per
// step, keeps D/wuinfo_NN.dat (512 bytes: name at 4, total steps at 84, completed steps at 88) and leaves
// D/wuresults_NN.dat ("fnv1a64 <hex>\n"), then exits 100. With -cleanup it removes the unit's files and
// exits 101; on SIGTERM or SIGINT, or when the -lifeline process has gone, it stops after the current step
// and exits 102.
// For tests: D/exit_NN.txt, if present, holds a status to exit with at once (the file is removed, so it
// applies to one run); D/argv_NN.txt receives each command line; QVN_CORE_STEPS and QVN_CORE_STEP_MS set
// the number of steps (default 10) and the time each takes (default 100 ms); QVN_CORE_SAY, a line its log
// starts with (any bytes, as a hostile core might write). Misbehaviour on request, for the tests of the
// client's control of its core: QVN_CORE_IGNORE_TERM=1 (deaf to SIGTERM and SIGINT), QVN_CORE_DAEMON=1 (a
// daemon forked twice, deaf to both, its process ID in D/daemon.pid), QVN_CORE_WORKER=1 (a busy child, in
// D/worker.pid), QVN_CORE_FILL_MB=N (N MiB written into D/fill_NN.bin
// during the steps, a MiB a step; with QVN_CORE_FILL_SPLIT=1 each MiB into a file of its own, fill_NN_K.bin), QVN_CORE_PLANT=1
// (directories under the data and result names of every other slot), QVN_CORE_FORKS=N (N children at once,
// the count it got logged as "Forked X of N"), QVN_CORE_HOLD=NAME (once its result is written, it waits
// until D/NAME exists before it ends), QVN_CORE_CHATTER=N (N more lines a step, 20 ms apart). Built as hostile_core, it first tries
// to escape its sandbox (hostile_attempts.h).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef QVN_HOSTILE_CORE
#include "hostile_attempts.h"
#endif

namespace {

volatile sig_atomic_t g_stop = 0;

void RequestStop(int) { g_stop = 1; }

struct Args {
  std::string dir;
  std::string suffix;
  bool cleanup = false;
  bool valid = true;
  long lifeline = 0;
};

Args Parse(int argc, char** argv) {
  Args a;
  bool lifeline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-dir" && hasValue) {
      a.dir = argv[++i];
    } else if (arg == "-suffix" && hasValue) {
      a.suffix = argv[++i];
    } else if ((arg == "-priority" || arg == "-cpu") && hasValue) {
      ++i;
    } else if (arg == "-lifeline" && hasValue) {
      lifeline = true;
      a.lifeline = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "-cleanup") {
      a.cleanup = true;
    } else if (arg != "-noassembly" && arg != "-notermcheck" && arg != "-forceasm") {
      a.valid = false;
    }
  }
  if (a.dir.empty() || a.suffix.size() != 2 || !lifeline) a.valid = false;
  return a;
}

std::string File(const Args& a, const char* stem, const char* extension) {
  return a.dir + stem + a.suffix + extension;
}

bool ReadAll(const std::string& path, std::vector<unsigned char>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

void WriteInfo(const Args& a, const std::string& name, uint32_t total, uint32_t completed) {
  unsigned char info[512] = {};
  std::strncpy(reinterpret_cast<char*>(info + 4), name.c_str(), 79);
  for (int b = 0; b < 4; ++b) {
    info[84 + b] = static_cast<unsigned char>(total >> (8 * b));
    info[88 + b] = static_cast<unsigned char>(completed >> (8 * b));
  }
  const std::string path = File(a, "wuinfo_", ".dat");
  const std::string temporary = path + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(info, 1, sizeof info, f);
  std::fclose(f);
  std::rename(temporary.c_str(), path.c_str());
}

int ForcedExit(const Args& a) {
  const std::string path = File(a, "exit_", ".txt");
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  int code = -1;
  if (std::fscanf(f, "%d", &code) != 1) code = -1;
  std::fclose(f);
  std::remove(path.c_str());
  return code;
}

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
}

void RecordPid(const Args& a, const char* name) {
  if (FILE* record = std::fopen((a.dir + name).c_str(), "w")) {
    std::fprintf(record, "%d\n", static_cast<int>(getpid()));
    std::fclose(record);
  }
}

// Starts up to wanted children at once, then ends them; how many it got.
unsigned long ForkMany(unsigned long wanted) {
  std::vector<pid_t> children;
  while (children.size() < wanted) {
    const pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      for (;;) pause();
    }
    children.push_back(child);
  }
  for (pid_t child : children) kill(child, SIGKILL);
  for (pid_t child : children) (void)waitpid(child, nullptr, 0);
  return children.size();
}

// The misbehaviours the tests ask for (see the top of this file); lines for the log go to log.
void Misbehave(const Args& a, FILE* log) {
  if (const unsigned long forks = EnvNumber("QVN_CORE_FORKS", 0)) {
    std::fprintf(log, "Forked %lu of %lu\n", ForkMany(forks), forks);
  }
  if (EnvNumber("QVN_CORE_IGNORE_TERM", 0) == 1) {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
  }
  if (EnvNumber("QVN_CORE_DAEMON", 0) == 1) {
    const pid_t child = fork();
    if (child == 0) {
      (void)setsid();
      if (fork() != 0) _exit(0);
      signal(SIGTERM, SIG_IGN);
      signal(SIGINT, SIG_IGN);
      RecordPid(a, "daemon.pid");
      for (;;) pause();
    }
    if (child > 0) (void)waitpid(child, nullptr, 0);
  }
  if (EnvNumber("QVN_CORE_WORKER", 0) == 1 && fork() == 0) {
    RecordPid(a, "worker.pid");
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  if (EnvNumber("QVN_CORE_PLANT", 0) == 1) {
    for (int slot = 0; slot < 10; ++slot) {
      char name[32];
      std::snprintf(name, sizeof name, "%02d", slot);
      if (a.suffix == name) continue;
      for (const char* stem : {"wudata_%02d.dat", "wuresults_%02d.dat"}) {
        std::snprintf(name, sizeof name, stem, slot);
        (void)mkdir((a.dir + name).c_str(), 0755);
        (void)mkdir((a.dir + name + "/inside").c_str(), 0);
      }
    }
  }
}

// Writes the next MiB of the requested fill, if any is left.
void Fill(const Args& a, unsigned long* left) {
  if (*left == 0) return;
  static const std::vector<char> mib(1 << 20, 'f');
  const std::string extension = EnvNumber("QVN_CORE_FILL_SPLIT", 0) ? "_" + std::to_string(*left) + ".bin" : ".bin";
  if (FILE* f = std::fopen(File(a, "fill_", extension.c_str()).c_str(), "ab")) {
    std::fwrite(mib.data(), 1, mib.size(), f);
    std::fclose(f);
  }
  --*left;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, RequestStop);
  signal(SIGINT, RequestStop);
  const Args a = Parse(argc, argv);
  if (!a.valid) return 115;  // ARGS_NOT_RECOGNISED

  if (FILE* record = std::fopen(File(a, "argv_", ".txt").c_str(), "a")) {
    for (int i = 0; i < argc; ++i) std::fprintf(record, "%s%s", i ? " " : "", argv[i]);
    std::fputc('\n', record);
    std::fclose(record);
  }
  if (a.cleanup) {
    for (const char* stem : {"wudata_", "wuinfo_", "wuresults_"}) std::remove(File(a, stem, ".dat").c_str());
    std::remove(File(a, "logfile_", ".txt").c_str());
    return 101;  // SPECIAL_EXIT: the unit's files are gone
  }

  FILE* log = std::fopen(File(a, "logfile_", ".txt").c_str(), "a");
  if (log == nullptr) return 117;  // FILE_READ_ERROR
  setvbuf(log, nullptr, _IOLBF, 0);
  std::fprintf(log, "Demo core 1.0 started on unit %s\n", a.suffix.c_str());
  if (const char* say = std::getenv("QVN_CORE_SAY")) std::fprintf(log, "%s\n", say);
#ifdef QVN_HOSTILE_CORE
  hostile::TryEverything(a.dir, a.lifeline);
#endif
  const int forced = ForcedExit(a);
  if (forced >= 0) {
    std::fprintf(log, "Exiting with forced status %d\n", forced);
    std::fclose(log);
    return forced;
  }
  std::vector<unsigned char> data;
  if (!ReadAll(File(a, "wudata_", ".dat"), &data)) {
    std::fprintf(log, "Work file missing\n");
    std::fclose(log);
    return 116;  // WORK_FILES_MISSING
  }

  Misbehave(a, log);
  unsigned long fill = EnvNumber("QVN_CORE_FILL_MB", 0);
  const uint32_t steps = static_cast<uint32_t>(EnvNumber("QVN_CORE_STEPS", 10));
  const unsigned long stepMs = EnvNumber("QVN_CORE_STEP_MS", 100);
  const std::string name = "demo unit " + a.suffix;
  uint64_t hash = 14695981039346656037ULL;
  WriteInfo(a, name, steps, 0);
  for (uint32_t step = 0; step < steps; ++step) {
    const size_t begin = data.size() * step / steps;
    const size_t end = data.size() * (step + 1) / steps;
    for (size_t i = begin; i < end; ++i) hash = (hash ^ data[i]) * 1099511628211ULL;
    usleep(static_cast<useconds_t>(stepMs * 1000));
    Fill(a, &fill);
    WriteInfo(a, name, steps, step + 1);
    for (unsigned long more = EnvNumber("QVN_CORE_CHATTER", 0); more > 0; --more) {
      std::fprintf(log, "Working on step %u\n", step + 1);
      usleep(20000);
    }
    std::fprintf(log, "Finished %u of %u steps\n", step + 1, steps);
    // The client that started this run is gone: nobody will take the result.
    if (a.lifeline > 0 && kill(static_cast<pid_t>(a.lifeline), 0) != 0 && errno == ESRCH) g_stop = 1;
    if (g_stop) {
      std::fprintf(log, "Interrupted: stopping\n");
      std::fclose(log);
      return 102;  // STOP_REQUESTED
    }
  }
  FILE* result = std::fopen(File(a, "wuresults_", ".dat").c_str(), "wb");
  if (result == nullptr) return 117;
  std::fprintf(result, "fnv1a64 %016" PRIx64 "\n", hash);
  std::fclose(result);
  std::fprintf(log, "Writing local files\n");
  if (const char* hold = std::getenv("QVN_CORE_HOLD")) {
    std::fprintf(log, "Holding\n");
    while (access((a.dir + hold).c_str(), F_OK) != 0) usleep(50000);
  }
  std::fprintf(log, "Unit finished\n");
  std::fclose(log);
  return 100;  // RESULT_READY
}
