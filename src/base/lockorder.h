// A mutex with a rank, for locks that must be taken in one order: a thread holding a ranked
// mutex may only lock one of a higher rank. A lock asked for out of order ends the program
// with both ranks named, at the call that broke the order, so that an order that could
// deadlock under load fails the first test that takes it, not a server months later.
// The ranks a thread holds are kept per thread (a handful at most).
#pragma once

#include <mutex>

#include "base/readmostly.h"

namespace brindel::base {

class RankedMutex {
 public:
  // rank: greater is taken later; name: shown when the order is broken.
  RankedMutex(int rank, const char* name) : rank_(rank), name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();
  int rank() const { return rank_; }

 private:
  std::mutex mu_;
  int rank_;
  const char* name_;
};

// The same with shared holders beside the exclusive one: for a lock that every request
// reads under and few write under. Shared or not, a hold counts in the thread's order like
// one of a RankedMutex, so no thread ever asks for it again while it holds it, and it can be
// a ReadMostlyMutex (readers write no line in common).
class RankedSharedMutex {
 public:
  RankedSharedMutex(int rank, const char* name) : rank_(rank), name_(name) {}
  RankedSharedMutex(const RankedSharedMutex&) = delete;
  RankedSharedMutex& operator=(const RankedSharedMutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();
  void lock_shared();
  void unlock_shared();
  int rank() const { return rank_; }

 private:
  ReadMostlyMutex mu_;
  int rank_;
  const char* name_;
};

}  // namespace brindel::base
