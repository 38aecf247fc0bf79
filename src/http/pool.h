// The HTTP server's elastic handler pool: one event loop per CPU, each an io_context
// normally served by one thread, which reads its connections' requests and runs their
// handlers as plain blocking functions. A loop whose threads are all held by handlers
// that have run past longTask (blocked on a client, the database, a stream) gets another
// thread within about a millisecond, so a blocking handler never holds up the other
// connections of its loop for long; threads a loop no longer needs retire when idle. A
// handler waiting its turn in a queue (base::QueueWait: the database's connections) does
// not count as blocked, so waiting for a reader never adds threads that would wait too.
// See docs/http-threads.md.
#pragma once

#include <cstddef>
#include <memory>

#include "base/clock.h"

namespace boost::asio {
class io_context;
}

namespace brindel::http {

class HandlerPool {
 public:
  struct Options {
    base::Duration idleRetire = std::chrono::seconds(5);   // an added thread ends after this idle
    size_t loops = 0;                                       // 0: the CPUs this process may use
    base::Duration longTask = std::chrono::milliseconds(2); // a handler past this counts as blocked
    // Added threads stop here, whatever the load: past it a loop's other connections wait
    // for one of its handlers to end.
    size_t maxThreads = 256;
  };
  // Its threads log as the owner of the code that makes it (base/logowner.h); a handler
  // that runs for another owner sets its own.
  HandlerPool();
  explicit HandlerPool(Options o);
  // Lets the loops run out of work and joins their threads: whatever runs on them must
  // end first. From one of its own threads, the threads end on their own.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // The loop for a new connection, in turn.
  boost::asio::io_context& next();

  // Marks the calling loop thread as running a handler while it lives; the monitor
  // counts a thread held past longTask as blocked. Does nothing on other threads.
  class Busy {
   public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    void* slot_;
  };

  // The calling thread is one of this pool's.
  bool ownThread() const;
  size_t loops() const;
  size_t threads() const;
  // How often the monitor has looked at running handlers (each look a millisecond or more
  // after the last): a test sees that the monitor has had its chances to add a thread.
  uint64_t monitorLooks() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace brindel::http
