#include "base/readmostly.h"

#include <thread>

namespace brindel::base {

size_t ReadMostlyMutex::slotOfThisThread() {
  // Threads take the slots in turn as they first read: the few threads that serve requests
  // each get one of their own.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return mine;
}

// Counts the reader in unless a writer's flag is up (then counted out again). Both the
// count and the flag are sequentially consistent: either the writer sees the count or the
// reader sees the flag.
bool ReadMostlyMutex::enter(Slot& s) {
  s.readers.fetch_add(1);
  if (!writing_.load()) return true;
  s.readers.fetch_sub(1);
  return false;
}

void ReadMostlyMutex::lock_shared() {
  Slot& s = slots_[slotOfThisThread()];
  while (!enter(s))
    while (writing_.load()) std::this_thread::yield();
}

bool ReadMostlyMutex::try_lock_shared() { return enter(slots_[slotOfThisThread()]); }

void ReadMostlyMutex::unlock_shared() { slots_[slotOfThisThread()].readers.fetch_sub(1, std::memory_order_release); }

void ReadMostlyMutex::lock() {
  writers_.lock();
  writing_.store(true);
  for (Slot& s : slots_)
    while (s.readers.load() != 0) std::this_thread::yield();
}

bool ReadMostlyMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  writing_.store(true);
  for (Slot& s : slots_)
    if (s.readers.load() != 0) {
      writing_.store(false);
      writers_.unlock();
      return false;
    }
  return true;
}

void ReadMostlyMutex::unlock() {
  writing_.store(false);
  writers_.unlock();
}

}  // namespace brindel::base
