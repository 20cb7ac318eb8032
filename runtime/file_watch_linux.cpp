// File watches over inotify and a self-pipe, waited on with poll.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "runtime/file_watch.h"
#include "runtime/time.h"

// A failed open leaves the record closed (isOpen 0), so every other call returns early; closing
// the inotify descriptor on failure also drops its watch.
int v3FileWatchOpen(FileWatch* watch, const char* directory) {
  *watch = FileWatch{-1, -1, -1, -1, 0};
  int pipeEnds[2];
  const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify < 0) return -1;
  const int watched = ::inotify_add_watch(notify, directory, IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  // Both descriptors are non-blocking, so the drain loops in the waits stop once a descriptor is
  // empty instead of blocking.
  if (watched < 0 || ::pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::close(notify);
    return -1;
  }
  *watch = FileWatch{notify, watched, pipeEnds[0], pipeEnds[1], 1};
  return 0;
}

int v3FileWatchWait(FileWatch* watch, u32 limitMs) {
  if (watch == nullptr || !watch->isOpen) return -1;
  const u64 start = v3MonotonicMs();
  for (;;) {
    // Recomputed from the fixed start on each pass, so a retry after a signal waits only what
    // remains of limitMs.
    const u32 left = v3MillisecondsLeft(start, limitMs);
    pollfd waiters[2] = {{watch->notify, POLLIN, 0}, {watch->wakeRead, POLLIN, 0}};
    // poll takes an int timeout, so a limit above INT_MAX is clamped to it.
    const int ready = ::poll(waiters, 2, left > 2147483647u ? 2147483647 : static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    // Drain both: one wake-up stands for every change that came before it.
    char events[4096];
    while (::read(watch->notify, events, sizeof events) > 0) {
    }
    while (::read(watch->wakeRead, events, sizeof events) > 0) {
    }
    return 1;
  }
}

int v3FileWatchPause(FileWatch* watch, u32 limitMs) {
  if (watch == nullptr || !watch->isOpen) return -1;
  const u64 start = v3MonotonicMs();
  for (;;) {
    const u32 left = v3MillisecondsLeft(start, limitMs);
    pollfd waiter{watch->wakeRead, POLLIN, 0};
    const int ready = ::poll(&waiter, 1, left > 2147483647u ? 2147483647 : static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready;
    char events[64];
    while (::read(watch->wakeRead, events, sizeof events) > 0) {
    }
    return 1;
  }
}

void v3FileWatchWake(FileWatch* watch) {
  if (watch == nullptr || !watch->isOpen) return;
  // If the non-blocking pipe is full the write fails silently, yet the bytes already in it still
  // end the wait.
  const char byte = 1;
  (void)!::write(watch->wakeWrite, &byte, 1);
}

void v3FileWatchClose(FileWatch* watch) {
  // Resetting the record afterwards makes a second close a no-op.
  if (watch == nullptr || !watch->isOpen) return;
  ::close(watch->notify);
  ::close(watch->wakeRead);
  ::close(watch->wakeWrite);
  *watch = FileWatch{-1, -1, -1, -1, 0};
}

int v3FileWatchFollow(FileWatch* watch, const char* path) {
  if (watch == nullptr || !watch->isOpen) return -1;
  const int watched = ::inotify_add_watch(watch->notify, path, IN_MODIFY | IN_CLOSE_WRITE);
  if (watched < 0) return -1;
  // The new watch is added first so a failure keeps the old one; inotify returns the same number
  // for an already-watched path, and that one must not be removed.
  if (watched != watch->watched) (void)::inotify_rm_watch(watch->notify, watch->watched);
  watch->watched = watched;
  return 0;
}
