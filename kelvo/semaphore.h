// A counting semaphore of a fixed number of places that counts its waiters and holders, for
// the session's statistics: piece writes across all torrents take one around each write,
// read-cache loads one around each load. wait() blocks its thread: call it on a disk thread
// (kelvo/async.h's DiskPool), never on an I/O thread or a strand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelvo::detail {

class Semaphore {
 public:
  // n places, at least 1 (with none every wait would block for ever): a smaller n is a
  // programming error (std::logic_error).
  explicit Semaphore(int32_t n);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Blocks until a place is free and takes it.
  void wait();
  // Gives a place back.
  void signal();
  // Places taken now.
  int32_t len() const { return active_.load(); }
  // Callers blocked in wait() now.
  int32_t waiting() const { return waiting_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int32_t free_;
  std::atomic<int32_t> waiting_{0}, active_{0};
};

}  // namespace kelvo::detail
