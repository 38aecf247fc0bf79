/*
 * Each lock call first checks its rank against the calling thread's holds, then takes the mutex,
 * then records the hold; unlocking drops the record before releasing. The list is thread-local, so
 * it needs no lock of its own. Shared holds take the same steps as exclusive ones.
 */
#include "base/lockorder.h"

#include <cstdio>
#include <cstdlib>

namespace brindel::base {

namespace {

struct Held {
  int rank;
  const char* name;
};

// The ranked mutexes this thread holds, in the order taken.
struct HeldList {
  Held items[16];
  int n = 0;
};

thread_local HeldList tHeld;

void check(int rank, const char* name) {
  // An equal rank fails too: a thread holding rank 20 may ask for 21, but not for 20, be it
  // another mutex or the same one again.
  for (int i = 0; i < tHeld.n; ++i)
    if (tHeld.items[i].rank >= rank) {
      std::fprintf(stderr, "lock order broken: %s (rank %d) asked for while holding %s (rank %d)\n", name, rank,
                   tHeld.items[i].name, tHeld.items[i].rank);
      std::abort();
    }
}

void push(int rank, const char* name) {
  if (tHeld.n < 16) tHeld.items[tHeld.n++] = {rank, name};
}

void pop(const char* name, int rank) {
  // Locks may be released in any order, so the hold is searched for, newest first, and later
  // entries move down to close the gap.
  for (int i = tHeld.n - 1; i >= 0; --i)
    if (tHeld.items[i].rank == rank && tHeld.items[i].name == name) {
      for (int k = i; k + 1 < tHeld.n; ++k) tHeld.items[k] = tHeld.items[k + 1];
      --tHeld.n;
      return;
    }
}

}  // namespace

void RankedMutex::lock() {
  check(rank_, name_);
  mu_.lock();
  push(rank_, name_);
}

bool RankedMutex::try_lock() {
  check(rank_, name_);
  if (!mu_.try_lock()) return false;
  push(rank_, name_);
  return true;
}

void RankedMutex::unlock() {
  pop(name_, rank_);
  mu_.unlock();
}

void RankedSharedMutex::lock() {
  check(rank_, name_);
  mu_.lock();
  push(rank_, name_);
}

bool RankedSharedMutex::try_lock() {
  check(rank_, name_);
  if (!mu_.try_lock()) return false;
  push(rank_, name_);
  return true;
}

void RankedSharedMutex::unlock() {
  pop(name_, rank_);
  mu_.unlock();
}

void RankedSharedMutex::lock_shared() {
  check(rank_, name_);
  mu_.lock_shared();
  push(rank_, name_);
}

void RankedSharedMutex::unlock_shared() {
  pop(name_, rank_);
  mu_.unlock_shared();
}

}  // namespace brindel::base
