// A shared lock for what every request reads and little writes: a reader marks only a line of
// its own (one of kSlots counters, by thread), so readers on many threads write no line in
// common, where a std::shared_mutex's readers all write its one count. A writer raises its
// flag and waits for every counter to drain; readers that find the flag up step back and
// wait for it to come down. Writers are serialized among themselves.
//
// For leaf locks only: held briefly, with no other lock taken and no blocking call made
// under it, and never asked for again by a thread that holds it (a reader stepping back for
// a waiting writer would wait for itself). Meets the SharedMutex requirements
// (std::shared_lock, std::unique_lock, std::lock_guard).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace brindel::base {

class ReadMostlyMutex {
 public:
  static constexpr size_t kSlots = 64;

  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  void lock();
  bool try_lock();
  void unlock();

 private:
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };
  static size_t slotOfThisThread();
  bool enter(Slot& s);

  Slot slots_[kSlots];
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;
};

}  // namespace brindel::base
