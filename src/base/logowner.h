// Whose task a thread runs, as far as its log lines go: the console sends a line logged on a
// thread to the journal of the owner set there (console::Outlet is the one kind of owner).
// What is handed elsewhere takes its owner along: TaskGroup::go (or the group's own owner),
// the clocks' timers and carried() functions run under the owner of the code that started
// them, so that a task, a loop's step or a timer started for one App logs into that App's
// journal, also on a thread that others share. A thread with no owner logs as the process.
#pragma once

#include <memory>
#include <utility>

namespace brindel::base {

class LogOwner : public std::enable_shared_from_this<LogOwner> {
 public:
  virtual ~LogOwner() = default;
};

// The calling thread's owner; nullptr: none.
LogOwner* logOwner();
// The calling thread's owner, held (for work that runs later or elsewhere).
std::shared_ptr<LogOwner> heldLogOwner();

// Makes owner the calling thread's while it lives (nullptr: none), then the one before
// again. The owner must outlive the scope (hold it, or be the App's own for a call on it).
class LogOwnerScope {
 public:
  explicit LogOwnerScope(LogOwner* owner);
  template <class T>
  explicit LogOwnerScope(const std::shared_ptr<T>& owner) : LogOwnerScope(static_cast<LogOwner*>(owner.get())) {}
  ~LogOwnerScope();
  LogOwnerScope(const LogOwnerScope&) = delete;
  LogOwnerScope& operator=(const LogOwnerScope&) = delete;

 private:
  LogOwner* before_;
};

// fn, to be called elsewhere (another thread, later) under the calling thread's owner.
template <class F>
auto carried(F fn) {
  return [owner = heldLogOwner(), fn = std::move(fn)](auto&&... args) mutable -> decltype(auto) {
    LogOwnerScope scope(owner.get());
    return fn(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace brindel::base
