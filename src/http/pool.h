// An elastic pool of threads for blocking request handlers: a task never waits for
// a thread (a new one starts when none is idle), and threads left idle retire.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace brindel::http {

class HandlerPool {
 public:
  struct Options {
    base::Duration idleRetire = std::chrono::seconds(30);  // an idle thread ends after this
    size_t keepIdle = 2;        // threads that never retire
    size_t maxThreads = 4096;   // beyond this, tasks queue
  };
  HandlerPool();
  explicit HandlerPool(Options o);
  // Stops idle threads and waits for running tasks to end; from one of its own tasks,
  // the others finish on their own.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // From any thread; the task runs on a pool thread, a crash in it is reported and
  // the thread goes on.
  void submit(std::function<void()> task);
  size_t threads() const;
  size_t idle() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace brindel::http
