// The computer's use from systemd-logind over the system bus (sd-bus), or from the terminals' access times.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/activity.h"
#include "runtime/time.h"

const char* const kActivityTerminalPaths[] = {"/dev/pts", "/dev", nullptr};

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";
// Sessions looked at one by one beyond this many are not: a machine with more is in use anyway.
constexpr u32 kSessionsMax = 64;
constexpr u32 kSessionPathCapacity = 128;

struct IdleState {
  int hint = -1;        // IdleHint, -1 when not given
  u64 sinceUs = 0;      // IdleSinceHint: when the hint last changed (a terminal's: its last use)
  bool idleInhibited = false;
  bool graphical = false;
};

u64 TimeUs(const struct timespec& t) {
  return t.tv_sec < 0 ? 0 : static_cast<u64>(t.tv_sec) * 1000000 + static_cast<u64>(t.tv_nsec) / 1000;
}

bool NumberAfter(const char* text, size_t prefix, bool fromOne) {
  const char* digits = text + prefix;
  if (*digits == '\0') return false;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return !fromOne || std::strtoul(digits, nullptr, 10) >= 1;
}

// A pseudo-terminal (a number) or a virtual console (tty1, tty2, ...).
bool TerminalName(const char* name) {
  return NumberAfter(name, 0, false) || (std::strncmp(name, "tty", 3) == 0 && NumberAfter(name, 3, true));
}

void SetWhy(ActivityProbe* probe, const char* what, int code, const sd_bus_error* error) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    std::snprintf(probe->why, sizeof probe->why, "%s: %s", what, error->message != nullptr ? error->message : error->name);
  } else {
    std::snprintf(probe->why, sizeof probe->why, "%s: %s", what, std::strerror(code < 0 ? -code : code));
  }
}

// One look at logind: the manager's idle properties, its list of sessions, and the idle properties of the
// sessions the look before listed, all asked at once; the answers come in as the bus is processed.
struct Look;
struct Call {
  Look* look;
  s32 index;  // kManagerCall, kListCall, or the session's index
};
constexpr s32 kManagerCall = -2;
constexpr s32 kListCall = -1;
constexpr u32 kCallsMax = kSessionsMax + 2;

struct Look {
  ActivityProbe* probe;
  bool sent;           // asked, and not yet taken into `last`
  u32 outstanding;     // calls still without an answer
  u64 sentMs;          // when it was asked (monotonic)
  int failure;         // the first failure (a negative errno), 0 while none
  IdleState manager;
  u32 askedCount;
  char asked[kSessionsMax][kSessionPathCapacity];
  IdleState sessions[kSessionsMax];
  u32 listedCount;
  char listed[kSessionsMax][kSessionPathCapacity];
  u32 callCount;
  Call calls[kCallsMax];
  sd_bus_slot* slots[kCallsMax];
  ActivityReading last;  // what the last complete look said
};

void ReleaseCalls(Look* look) {
  for (u32 i = 0; i < look->callCount; ++i) sd_bus_slot_unref(look->slots[i]);  // an unanswered call is dropped
  look->callCount = 0;
  look->outstanding = 0;
}

void Disconnect(ActivityProbe* probe) {
  auto* look = static_cast<Look*>(probe->look);
  if (look != nullptr) {
    ReleaseCalls(look);
    look->sent = false;
  }
  if (probe->bus != nullptr) sd_bus_flush_close_unref(static_cast<sd_bus*>(probe->bus));
  probe->bus = nullptr;
}

// Connects to the system bus and waits, at most timeoutMs, until it is ready for calls.
int Connect(ActivityProbe* probe, u32 timeoutMs) {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address != nullptr && *address != '\0' ? address : kSystemBus);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, u64{timeoutMs} * 1000);
  if (r >= 0) r = sd_bus_start(bus);
  const u64 started = v3MonotonicMs();
  while (r >= 0 && sd_bus_is_ready(bus) <= 0) {
    r = sd_bus_process(bus, nullptr);
    if (r > 0) continue;
    const u32 left = v3MillisecondsLeft(started, timeoutMs);
    if (left == 0) r = -ETIMEDOUT;
    if (r >= 0) r = sd_bus_wait(bus, u64{left} * 1000);
  }
  if (r < 0) {
    SetWhy(probe, "the system bus", r, nullptr);
    sd_bus_flush_close_unref(bus);
    return r;
  }
  probe->bus = bus;
  return 0;
}

// Reads the idle properties of one of logind's objects from its answer to GetAll.
int ParseIdle(sd_bus_message* reply, IdleState* state) {
  int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read(reply, "s", &name);
    if (r < 0) break;
    int flag = 0;
    const char* text = nullptr;
    if (std::strcmp(name, "IdleHint") == 0) {
      r = sd_bus_message_read(reply, "v", "b", &flag);
      state->hint = flag ? 1 : 0;
    } else if (std::strcmp(name, "IdleSinceHint") == 0) {
      r = sd_bus_message_read(reply, "v", "t", &state->sinceUs);
    } else if (std::strcmp(name, "BlockInhibited") == 0 && (r = sd_bus_message_read(reply, "v", "s", &text)) >= 0) {
      // a colon-separated list of what is inhibited: "idle" among them means someone asked that the
      // computer be not taken for idle (a film being watched, a presentation)
      for (const char* p = text; p != nullptr && *p != '\0';) {
        const size_t length = std::strcspn(p, ":");
        if (length == 4 && std::strncmp(p, "idle", 4) == 0) state->idleInhibited = true;
        p += length + (p[length] == ':' ? 1 : 0);
      }
    } else if (std::strcmp(name, "Type") == 0 && (r = sd_bus_message_read(reply, "v", "s", &text)) >= 0) {
      state->graphical = std::strcmp(text, "x11") == 0 || std::strcmp(text, "wayland") == 0 || std::strcmp(text, "mir") == 0;
    } else {
      r = sd_bus_message_skip(reply, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(reply);
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  return r < 0 ? r : (state->hint < 0 ? -EBADMSG : 0);
}

// Reads the object paths of logind's sessions (at most kSessionsMax) from its answer to ListSessions.
int ParseSessions(sd_bus_message* reply, Look* look) {
  look->listedCount = 0;
  int r = sd_bus_message_enter_container(reply, 'a', "(susso)");
  const char* id = nullptr;
  u32 uid = 0;
  const char* user = nullptr;
  const char* seat = nullptr;
  const char* path = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path)) > 0) {
    if (look->listedCount < kSessionsMax && std::strlen(path) < kSessionPathCapacity) {
      std::strcpy(look->listed[look->listedCount++], path);
    }
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  return r < 0 ? r : 0;
}

void Fail(Look* look, const char* what, int code, const sd_bus_error* error) {
  if (look->failure != 0) return;
  look->failure = code < 0 ? code : -EIO;
  SetWhy(look->probe, what, look->failure, error);
}

// Takes one answer (or its error) into the look.
int OnAnswer(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/) {
  const Call* call = static_cast<const Call*>(userdata);
  Look* look = call->look;
  --look->outstanding;
  const char* what = call->index == kListCall ? "logind's sessions" : "logind";
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
    const int code = -sd_bus_message_get_errno(reply);
    // a session that ended since it was listed: logind no longer has its object
    if (call->index >= 0 && (sd_bus_error_has_name(error, SD_BUS_ERROR_UNKNOWN_OBJECT) || code == -ENOENT ||
                             code == -ENXIO)) {
      return 0;
    }
    Fail(look, what, code, error);
    return 0;
  }
  int r = 0;
  if (call->index == kManagerCall) {
    r = ParseIdle(reply, &look->manager);
  } else if (call->index == kListCall) {
    r = ParseSessions(reply, look);
  } else {
    r = ParseIdle(reply, &look->sessions[call->index]);
  }
  if (r < 0) Fail(look, call->index == kListCall ? "logind's sessions" : "logind's answer", r, nullptr);
  return 0;
}

// sd-bus's own limit on a call, far past the look's and past kFreshMs: the look's limit is checked only
// after the answers that have come are read (sd-bus checks its limits first, so an answer waiting since the
// read before would be taken for a time-out).
constexpr u64 kCallLimitUs = 3600ull * 1000000;

int Ask(ActivityProbe* probe, Look* look, s32 index, const char* path) {
  auto* bus = static_cast<sd_bus*>(probe->bus);
  Call* call = &look->calls[look->callCount];
  *call = Call{look, index};
  sd_bus_message* message = nullptr;
  int r = index == kListCall ? sd_bus_message_new_method_call(bus, &message, kLogin, path, kManager, "ListSessions")
                             : sd_bus_message_new_method_call(bus, &message, kLogin, path, kProperties, "GetAll");
  if (r >= 0 && index != kListCall) r = sd_bus_message_append(message, "s", index == kManagerCall ? kManager : kSession);
  if (r >= 0) r = sd_bus_call_async(bus, &look->slots[look->callCount], message, OnAnswer, call, kCallLimitUs);
  sd_bus_message_unref(message);
  if (r < 0) {
    SetWhy(probe, "logind", r, nullptr);
    return r;
  }
  ++look->callCount;
  ++look->outstanding;
  return 0;
}

// Asks the next look: the manager, the list, and the sessions the last list named. Sends without waiting.
int SendLook(ActivityProbe* probe, Look* look) {
  ReleaseCalls(look);
  probe->why[0] = '\0';  // a failure of this look says why; the answers may come over several reads
  look->failure = 0;
  look->manager = {};
  look->askedCount = look->listedCount;
  for (u32 i = 0; i < look->askedCount; ++i) {
    std::memcpy(look->asked[i], look->listed[i], kSessionPathCapacity);
    look->sessions[i] = {};
  }
  look->sent = true;
  look->sentMs = v3MonotonicMs();
  int r = Ask(probe, look, kManagerCall, kManagerPath);
  if (r >= 0) r = Ask(probe, look, kListCall, kManagerPath);
  for (u32 i = 0; r >= 0 && i < look->askedCount; ++i) r = Ask(probe, look, static_cast<s32>(i), look->asked[i]);
  return r;
}

// Takes whatever answers have come, without waiting. A negative errno when the connection failed.
int Pump(ActivityProbe* probe) {
  int r = 0;
  while ((r = sd_bus_process(static_cast<sd_bus*>(probe->bus), nullptr)) > 0) {
  }
  if (r < 0) SetWhy(probe, "the system bus", r, nullptr);
  return r;
}

// Fails the look when calls are still without an answer after the probe's time limit.
void CheckLimit(ActivityProbe* probe, Look* look) {
  if (look->outstanding > 0 && v3MillisecondsLeft(look->sentMs, probe->timeoutMs) == 0) {
    Fail(look, "logind", -ETIMEDOUT, nullptr);
  }
}

// Waits until every call of the look has its answer, at most the probe's time limit.
int Complete(ActivityProbe* probe, Look* look) {
  auto* bus = static_cast<sd_bus*>(probe->bus);
  int r = 0;
  while (r >= 0 && look->outstanding > 0 && look->failure == 0) {
    r = Pump(probe);
    CheckLimit(probe, look);
    if (r >= 0 && look->outstanding > 0 && look->failure == 0) {
      r = sd_bus_wait(bus, u64{v3MillisecondsLeft(look->sentMs, probe->timeoutMs)} * 1000);
    }
  }
  return r < 0 ? r : look->failure;
}

// The manager says whether every session is idle and since when; when one is not, the manager's time says
// nothing of the others, so the sessions count: a desktop not idle is in use now, a text or remote
// session was last used when its terminal was (logind itself takes one for idle only after its
// IdleActionSec, half an hour by default), and a session with neither a desktop nor a terminal (a
// background job) is no use at all.
ActivityReading Fold(const Look& look) {
  ActivityReading reading{};
  if (look.manager.idleInhibited) {
    reading.now = true;
  } else if (look.manager.hint == 1) {
    reading.lastUseUnixUs = look.manager.sinceUs;
  } else {
    for (u32 i = 0; i < look.askedCount && !reading.now; ++i) {
      const IdleState& session = look.sessions[i];
      if (session.hint < 0) continue;  // ended meanwhile
      if (session.graphical && session.hint == 0) {
        reading.now = true;
      } else if (session.sinceUs > reading.lastUseUnixUs) {
        reading.lastUseUnixUs = session.sinceUs;
      }
    }
  }
  return reading;
}

// A look asked longer ago than this (before a pause between two core runs) says nothing of now.
constexpr u64 kFreshMs = 30000;

// Each read takes the answers to the look asked at the read before and asks the next one, so that no read
// waits for logind (the answers wait in the socket until then): a reading is as old as the time between
// two reads. A look not yet answered whole gives the last reading again. The first read after a connection,
// and one after a long gap, waits for its answers (asking twice when the manager is not idle and the
// sessions were not yet known).
int ReadLogind(ActivityProbe* probe, ActivityReading* reading) {
  auto* look = static_cast<Look*>(probe->look);
  bool wait = false;
  if (probe->bus == nullptr) {
    if (Connect(probe, probe->timeoutMs) != 0) return V3_ACTIVITY_UNREADABLE;
    look->listedCount = 0;
    wait = true;
  } else if (look->sent && v3MonotonicMs() - look->sentMs > kFreshMs) {
    wait = true;  // the next look drops its calls: their answers, read with the new ones, go to no one
  } else {
    const int r = Pump(probe);
    if (r >= 0 && look->sent) CheckLimit(probe, look);
    if (r < 0 || (look->sent && look->failure < 0)) {
      Disconnect(probe);  // the next read connects again (the bus or logind may have been restarted)
      return V3_ACTIVITY_UNREADABLE;
    }
    if (look->sent && look->outstanding == 0) {
      look->last = Fold(*look);
      look->sent = false;
    }
  }
  if (wait) {
    for (int pass = 0; pass < 2; ++pass) {
      if (SendLook(probe, look) < 0 || Complete(probe, look) < 0) {
        Disconnect(probe);
        return V3_ACTIVITY_UNREADABLE;
      }
      if (look->manager.idleInhibited || look->manager.hint != 0 || look->askedCount > 0) break;
    }
    look->last = Fold(*look);
    look->sent = false;
  }
  if (!look->sent && SendLook(probe, look) < 0) {
    Disconnect(probe);
    return V3_ACTIVITY_UNREADABLE;
  }
  *reading = look->last;
  return 0;
}

}  // namespace

u64 v3TerminalsLastRead(const char* const* paths, bool* found) {
  u64 latest = 0;
  *found = false;
  for (u32 i = 0; paths != nullptr && paths[i] != nullptr; ++i) {
    struct stat st {};
    if (lstat(paths[i], &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      *found = true;
      if (TimeUs(st.st_atim) > latest) latest = TimeUs(st.st_atim);
      continue;
    }
    DIR* dir = opendir(paths[i]);
    if (dir == nullptr) continue;
    *found = true;
    while (const dirent* entry = readdir(dir)) {
      if (!TerminalName(entry->d_name)) continue;
      struct stat terminal {};
      if (fstatat(dirfd(dir), entry->d_name, &terminal, AT_SYMLINK_NOFOLLOW) == 0 && TimeUs(terminal.st_atim) > latest) {
        latest = TimeUs(terminal.st_atim);
      }
    }
    closedir(dir);
  }
  return latest;
}

s32 v3ActivityOpen(ActivityProbe* probe, const char* const* paths, u32 timeoutMs) {
  probe->source = ACTIVITY_NONE;
  probe->bus = nullptr;
  u32 n = 0;
  for (; paths != nullptr && paths[n] != nullptr && n < kActivityPathsMax; ++n) probe->paths[n] = paths[n];
  probe->paths[n] = nullptr;
  probe->timeoutMs = timeoutMs;
  if (probe->look == nullptr) probe->look = std::calloc(1, sizeof(Look));
  if (probe->look == nullptr) {
    std::snprintf(probe->why, sizeof probe->why, "%s", std::strerror(ENOMEM));
    return probe->source;
  }
  static_cast<Look*>(probe->look)->probe = probe;
  ActivityReading reading{};
  if (ReadLogind(probe, &reading) == 0) {
    probe->source = ACTIVITY_LOGIND;
    return probe->source;
  }
  bool found = false;
  (void)v3TerminalsLastRead(probe->paths, &found);
  if (found) probe->source = ACTIVITY_TERMINALS;
  return probe->source;
}

int v3ActivityRead(ActivityProbe* probe, ActivityReading* reading) {
  *reading = {};
  switch (probe->source) {
    case ACTIVITY_LOGIND:
      return ReadLogind(probe, reading);
    case ACTIVITY_TERMINALS: {
      bool found = false;
      reading->lastUseUnixUs = v3TerminalsLastRead(probe->paths, &found);
      return 0;
    }
    default:
      return V3_ACTIVITY_NO_SOURCE;
  }
}

void v3ActivityClose(ActivityProbe* probe) {
  Disconnect(probe);
  std::free(probe->look);
  probe->look = nullptr;
  probe->source = ACTIVITY_NONE;
}
