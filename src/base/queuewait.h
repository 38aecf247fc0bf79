// A mark on a thread while it waits its turn in a queue that more threads would only make
// longer (a pool of database connections, served in arrival order). A thread pool that
// gives its loops more threads when their threads block (the HTTP server's handler pool)
// attaches a counter to each of its threads and does not count a marked thread as blocked.
//
// Threads: watch attaches the counter to the calling thread for the thread's life (or until
// detached with nullptr); a QueueWait on a thread without one does nothing. The counter is
// read by other threads without a lock.
#pragma once

#include <atomic>

namespace brindel::base {

class QueueWait {
 public:
  QueueWait();
  ~QueueWait();
  QueueWait(const QueueWait&) = delete;
  QueueWait& operator=(const QueueWait&) = delete;

  // The counter the calling thread's marks count in (nullptr: none).
  static void watch(std::atomic<int>* counter);

 private:
  std::atomic<int>* counter_;
};

}  // namespace brindel::base
