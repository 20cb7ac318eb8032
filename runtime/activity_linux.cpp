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

void Disconnect(ActivityProbe* probe) {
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

// Reads the idle properties of one of logind's objects (GetAll of its interface).
int ReadIdle(ActivityProbe* probe, const char* path, const char* interface, IdleState* state) {
  auto* bus = static_cast<sd_bus*>(probe->bus);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kLogin, path, kProperties, "GetAll", &error, &reply, "s", interface);
  if (r < 0) SetWhy(probe, "logind", r, &error);
  sd_bus_error_free(&error);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{sv}");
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
  if (r < 0 && probe->why[0] == '\0') SetWhy(probe, "logind's answer", r, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : (state->hint < 0 ? -EBADMSG : 0);
}

// The object paths of logind's sessions (at most kSessionsMax).
int ListSessions(ActivityProbe* probe, char (*paths)[kSessionPathCapacity], u32* count) {
  auto* bus = static_cast<sd_bus*>(probe->bus);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  *count = 0;
  int r = sd_bus_call_method(bus, kLogin, kManagerPath, kManager, "ListSessions", &error, &reply, "");
  if (r < 0) SetWhy(probe, "logind's sessions", r, &error);
  sd_bus_error_free(&error);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(susso)");
  const char* id = nullptr;
  u32 uid = 0;
  const char* user = nullptr;
  const char* seat = nullptr;
  const char* path = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path)) > 0) {
    if (*count < kSessionsMax && std::strlen(path) < kSessionPathCapacity) std::strcpy(paths[(*count)++], path);
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  if (r < 0 && probe->why[0] == '\0') SetWhy(probe, "logind's sessions", r, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 0;
}

// The manager says whether every session is idle and since when; when one is not, the manager's time says
// nothing of the others, so each session is asked: a desktop not idle is in use now, a text or remote
// session was last used when its terminal was (logind itself takes one for idle only after its
// IdleActionSec, half an hour by default), and a session with neither a desktop nor a terminal (a
// background job) is no use at all.
int ReadLogind(ActivityProbe* probe, ActivityReading* reading) {
  IdleState manager;
  int r = ReadIdle(probe, kManagerPath, kManager, &manager);
  if (r < 0) return r;
  if (manager.idleInhibited) {
    reading->now = true;
    return 0;
  }
  if (manager.hint == 1) {
    reading->lastUseUnixUs = manager.sinceUs;
    return 0;
  }
  char paths[kSessionsMax][kSessionPathCapacity];
  u32 count = 0;
  r = ListSessions(probe, paths, &count);
  for (u32 i = 0; r >= 0 && i < count && !reading->now; ++i) {
    IdleState session;
    r = ReadIdle(probe, paths[i], kSession, &session);
    if (r == -ENOENT || r == -ENXIO) r = 0;  // a session that ended meanwhile
    if (r < 0) break;
    if (session.graphical && session.hint == 0) {
      reading->now = true;
    } else if (session.sinceUs > reading->lastUseUnixUs) {
      reading->lastUseUnixUs = session.sinceUs;
    }
  }
  return r;
}

int ReadLogindConnected(ActivityProbe* probe, ActivityReading* reading) {
  probe->why[0] = '\0';
  if (probe->bus == nullptr && Connect(probe, probe->timeoutMs) != 0) return V3_ACTIVITY_UNREADABLE;
  *reading = {};
  const int r = ReadLogind(probe, reading);
  if (r < 0) {
    Disconnect(probe);  // the next read connects again (the bus or logind may have been restarted)
    return V3_ACTIVITY_UNREADABLE;
  }
  // Anything else the bus sent (its greeting signals) is dropped, so nothing queues up over a long run.
  while (sd_bus_process(static_cast<sd_bus*>(probe->bus), nullptr) > 0) {
  }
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
  ActivityReading reading{};
  if (ReadLogindConnected(probe, &reading) == 0) {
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
      return ReadLogindConnected(probe, reading);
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
  probe->source = ACTIVITY_NONE;
}
