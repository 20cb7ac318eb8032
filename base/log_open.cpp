// The log file: rotation at start-up, then the fallbacks when it cannot be opened.
#include "base/log_open.h"

#include "base/log.h"
#include "base/log_sink.h"
#include "runtime/file.h"

// The size limit both OpenLog (with rotate) and RotateLogIfFull compare against with >=, so a log
// of exactly this many bytes already counts as full.
u64 g_logRotationSize = kLogRotationSize;

namespace {

constexpr u32 kNewLog = V3_FILE_READ | V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE;
constexpr u32 kAppendLog = V3_FILE_READ | V3_FILE_WRITE | V3_FILE_APPEND | V3_FILE_CREATE;

// The handle is reset before every attempt so that a failed earlier attempt leaves nothing behind;
// the file reaches the logger only once it is open.
bool Open(RuntimeFile* file, const char* name, u32 flags) {
  *file = RuntimeFile{};
  if (v3FileOpen(file, name, flags, V3_LOCK_NONE) != 0) return false;
  LogAttachFile(file);
  return true;
}

}  // namespace

void OpenLog(bool rotate) {
  RuntimeFile file{};
  FileInfo info{};
  bool opened;
  // A log whose information cannot be read counts as missing and takes the same path as a full
  // one: the older generation goes and a new, truncated file is created.
  const bool missing = v3FileInfo(&info, kLogFileName) != 0;
  if (missing || (rotate && info.size >= g_logRotationSize)) {
    (void)v3FileDelete(kPreviousLogFileName);
    (void)v3FileRename(kLogFileName, kPreviousLogFileName);
    opened = Open(&file, kLogFileName, kNewLog);
  } else {
    opened = Open(&file, kLogFileName, kAppendLog);
  }
  // Fallbacks in order: delete and recreate the log, then start the second file; if all fail, no
  // file is attached and the stamp below still goes out through LogWrite.
  if (!opened && v3FileDelete(kLogFileName) == 0 && Open(&file, kLogFileName, kNewLog)) {
    opened = true;
    LOG_AT(3, "\nQuorvane was originally unable to open %s, so it was deleted and a new copy started.\n", kLogFileName);
  }
  if (!opened && Open(&file, kFallbackLogFileName, kNewLog)) {
    LOG_AT(3,
           "\nThe file %s has been locked by the operating system and cannot be\n opened for writing (possibly because "
           "it is open in another application).\n",
           kLogFileName);
    LOG_AT(3, "Before you next run Quorvane, please ensure %s is not open anywhere,\n or simply delete it. For now, %s "
           "will be used.\n",
           kLogFileName, kFallbackLogFileName);
  }
  char stamp[64];
  FormatTimestamp(stamp, sizeof stamp, 1);
  LogWrite("\n\n--- Opening Log file %s \n\n", stamp);
}

void RotateLogIfFull() {
  FileInfo info{};
  // Nothing happens when the log's information cannot be read; otherwise a full log goes through
  // OpenLog with rotation.
  if (v3FileInfo(&info, kLogFileName) == 0 && info.size >= g_logRotationSize) OpenLog();
}

void CloseLog() { LogAttachFile(nullptr); }
