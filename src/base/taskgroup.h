// A counted group of tasks (threads) that can be waited on with a time limit.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logowner.h"

namespace brindel::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own, counted until it returns. An exception that escapes
  // fn is handed to the panic handler (see setPanicHandler) with the task's name. The task
  // logs as the group's owner, or without one as the caller's (base/logowner.h).
  void go(std::string name, std::function<void()> fn);
  // The owner every task of the group logs as, whoever starts it; set before the first go().
  void setLogOwner(std::shared_ptr<LogOwner> owner) { owner_ = std::move(owner); }

  // Counting for work that runs elsewhere: add() before it starts, the returned id to done().
  uint64_t add(std::string name);
  void done(uint64_t id);

  // Waits until no task is counted or the time passes; true when all ended.
  bool waitFor(Duration d);
  size_t count() const;
  // True on a thread that go() started for this group: an owner that waits for its tasks as
  // it closes does not wait for the task it is closing on.
  bool ownThread() const;
  // Names of the tasks still counted, in the order they started.
  std::vector<std::string> names() const;

 private:
  // Shared with the running threads, so that a thread finishing after the group is gone
  // touches nothing freed.
  struct Impl {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t next = 1;
    std::map<uint64_t, std::string> live;
  };
  std::shared_ptr<Impl> im_ = std::make_shared<Impl>();
  std::shared_ptr<LogOwner> owner_;
};

// What happens to an exception that escaped a task: by default it is written to standard
// error; the console installs a handler that logs it.
using PanicHandler = std::function<void(const std::string& task, const std::string& what)>;
void setPanicHandler(PanicHandler h);
void reportPanic(const std::string& task, const std::string& what);
// The text of the exception being handled (inside a catch block).
std::string currentExceptionText();

}  // namespace brindel::base
