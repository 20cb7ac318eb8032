// The fetch loop of the work cycle.
#include "client/work_fetch.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/retry_delay.h"
#include "net/work_exchange.h"
#include "runtime/dir_tree.h"
#include "state/queue_lock.h"
#include "state/queue_ops.h"
#include "state/work_queue.h"

namespace {

WorkFetcher g_fetcher = GetWork;

// The names of a slot's files, in the order the core's contract lists them.
constexpr const char* kUnitFileNames[] = {"wudata_%02u.dat", "wuresults_%02u.dat", "wuinfo_%02u.dat", "logfile_%02u.txt"};

// Makes sure nothing but a regular file stands under the slot's file names (a directory, link or FIFO left
// by a core would make every unit stored there fail); false, said, when one cannot be removed.
bool ClearUnitNames(u32 slot) {
  for (const char* pattern : kUnitFileNames) {
    char name[64];
    char path[80];
    std::snprintf(name, sizeof name, pattern, slot);
    std::snprintf(path, sizeof path, "work/%s", name);
    if (v3PathClearForFile(path) != 0) {
      LOG_AT(3, "- Slot %02u cannot take a unit: %s is no file and cannot be removed\n", slot, path);
      return false;
    }
  }
  return true;
}

// A free slot that is not one of the unusable ones: 0 with *slot, or -1. REQUIRES: the queue lock is held.
int ChooseUsableSlot(WorkQueue* queue, u32 unusable, u32* slot) {
  for (u32 tries = 0; tries < kQueueSlots; ++tries) {
    if (ChooseFreeSlot(queue, slot) != 0) return -1;
    if ((unusable & (1u << *slot)) == 0) return 0;
  }
  return -1;
}

// Makes the slot the current one, READY (the caller saves the queue). REQUIRES: the queue lock is held.
void MakeCurrent(WorkQueue* queue, u32 chosen, u32* slot) {
  queue->slots[chosen].state = SLOT_READY;
  queue->currentIndex = chosen;
  *slot = chosen;
}

}  // namespace

void SetWorkFetcher(WorkFetcher fetcher) { g_fetcher = fetcher != nullptr ? fetcher : GetWork; }

int GetWorkIntoSlot(WorkQueue* queue, u32* slot) {
  u32 unusable = 0;
  for (;;) {
    u32 chosen = *slot;
    {
      // Finding a slot and claiming it happen under one hold of the lock: the send thread's deadline
      // sweep must not empty a READY slot between the two.
      QueueGuard guard;
      if (NextSlotInState(queue, SLOT_READY, &chosen) == 0) {
        MakeCurrent(queue, chosen, slot);
        (void)SaveQueue(queue);  // a unit already stored: the index is all that changes
        return 0;
      }
      if (ChooseUsableSlot(queue, unusable, &chosen) != 0) return -1;
      std::memset(static_cast<void*>(&queue->slots[chosen]), 0, sizeof(QueueEntry));
      queue->slots[chosen].state = SLOT_FETCHING;
    }
    if (!ClearUnitNames(chosen)) {
      QueueGuard guard;
      if (queue->slots[chosen].state == SLOT_FETCHING) queue->slots[chosen].state = SLOT_EMPTY;
      unusable |= 1u << chosen;
      continue;
    }
    char dataPath[64];
    std::snprintf(dataPath, sizeof dataPath, "work/wudata_%02d.dat", static_cast<int>(chosen));
    RetryDelay(5000, 2880000, 15000);
    // The fetch fills a private entry, so a save by the send thread meanwhile never sees half a header.
    QueueEntry fetched{};
    for (int attempt = 1; g_fetcher(&fetched, dataPath, queue) != 0; ++attempt) {
      LOG_AT(3, "- Error: Getwork #%d failed, and no other work to do. Waiting before retry\n", attempt);
      (void)RetryDelay(0, 0, 0);
      fetched = QueueEntry{};
    }
    {
      QueueGuard guard;
      // Only a slot still claimed for this fetch takes the unit; otherwise the search starts again.
      if (queue->slots[chosen].state != SLOT_FETCHING) continue;
      queue->slots[chosen] = fetched;
      MakeCurrent(queue, chosen, slot);
    }
    // The unit is stored: its payload is on the disk, and the queue that names it must be too.
    SaveQueueUntilSaved(queue);
    return 0;
  }
}
