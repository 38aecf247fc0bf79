// Cancellation and deadlines for a tree of work: the root belongs to the server,
// every task, job and request works under a child. A cancelled context stays
// cancelled, carries why, and cancels all its children.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace brindel::base {

class Context;

// Cancels the context it came with; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(Error cause) const;

 private:
  friend std::pair<Context, CancelFunc> withCancel(const Context&);
  std::shared_ptr<void> st_;
};

// Unregisters a callback of onDone when destroyed.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept = default;
  DoneCallback& operator=(DoneCallback&&) noexcept;
  ~DoneCallback();

 private:
  friend class Context;
  std::weak_ptr<void> st_;
  uint64_t id_ = 0;
  void release();
};

class Context {
 public:
  // The background context: never done.
  Context();

  bool done() const;
  // Why it is done: kind Canceled or Deadline, or the cause given to cancel; none while running.
  std::optional<Error> err() const;
  std::optional<MonoTime> deadline() const;

  // Waits until the context is done or the time passes; true when done.
  bool waitFor(Duration d) const;
  bool waitUntil(MonoTime t) const;
  void wait() const;

  // Whether no one but the holders of `holders` counts of its state (this context and its
  // cancel function, say) could see it end: nothing else holds it, no callback or child is
  // registered with it, it is not done and not the background. Such a context may be kept for
  // the next use instead of being cancelled and made anew: no one could tell the difference.
  bool unseen(long holders) const;

  // Calls fn once when the context is done (at once, on this thread, if it already is).
  // The callback must not block; it runs under no lock of the context.
  [[nodiscard]] DoneCallback onDone(std::function<void()> fn) const;

  // The value of type T that this context or the nearest of its ancestors carries
  // (withValue); none when no ancestor does. Values are set when a context is made and never
  // change, so reading one takes no lock.
  template <class T>
  std::shared_ptr<T> value() const {
    return std::static_pointer_cast<T>(valueOf(&kValueKey<T>));
  }

  struct State;
  struct Values;

 private:
  template <class T>
  static constexpr char kValueKey = 0;  // one address per type of value

  friend std::pair<Context, CancelFunc> withCancel(const Context&);
  friend std::pair<Context, CancelFunc> withDeadline(const Context&, MonoTime);
  template <class... T>
  friend Context withValue(const Context& parent, std::shared_ptr<T>... v);
  using KeyedValue = std::pair<const void*, std::shared_ptr<void>>;
  static Context withValuesOf(const Context& parent, std::initializer_list<KeyedValue> values);
  std::shared_ptr<void> valueOf(const void* key) const;
  explicit Context(std::shared_ptr<State> s) : st_(std::move(s)) {}
  std::shared_ptr<State> st_;
};

// A child that carries the values for every context made from it (read with value<T>()),
// each over any value of the same type an ancestor carries. It ends with its parent and has
// no cancel of its own; like every child it must not outlive what keeps its parent alive.
// For what the work under a root needs whatever path it takes: the outside programs of the
// App that started it.
template <class... T>
Context withValue(const Context& parent, std::shared_ptr<T>... v) {
  return Context::withValuesOf(parent, {Context::KeyedValue{&Context::kValueKey<T>, std::move(v)}...});
}

Context background();
std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d);

// Sleeps for d unless the context ends first; true when the whole time passed.
bool sleep(const Context& ctx, Duration d);
// The same on a clock's time: the wait is a timer of that clock, so a FakeClock's advance
// ends it (and nothing else does but the context).
bool sleepOn(Clock& clock, const Context& ctx, Duration d);

// The error of a context that is done, as a Result, for early returns:
//   if (auto e = checkContext(ctx); !e) return fail(e.error());
Result<void> checkContext(const Context& ctx);

}  // namespace brindel::base
