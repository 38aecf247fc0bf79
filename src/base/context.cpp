/*
 * Implements a tree of cancellable contexts on shared states. Making a child registers a callback
 * with its parent, and an explicit cancel, a parent's end and a passed deadline all go through
 * State::cancel, which records the cause, wakes waiters and runs the callbacks. The links between
 * parent and child callbacks are weak, so registration alone keeps neither alive. Values form a
 * separate list that is fixed before a new context is handed out and is then read without a lock.
 */
#include "base/context.h"

#include <map>
#include <vector>

namespace brindel::base {

// The values a context carries: a list from the nearest to the root, shared by every
// descendant and never changed once made.
struct Context::Values {
  const void* key = nullptr;
  std::shared_ptr<void> value;
  std::shared_ptr<const Values> next;
};

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<const Values> values;  // set before the state is shared
  std::mutex mu;
  std::condition_variable cv;
  bool isDone = false;
  // Set in the same locked step as isDone, so a reader that sees the end also finds its cause.
  std::optional<Error> err;
  std::optional<MonoTime> deadline;
  // Starts at 1 because a DoneCallback with id 0 has nothing registered.
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  bool never = false;            // the background context
  DoneCallback parentLink;       // our registration with the parent
  std::shared_ptr<Timer> timer;  // fires the deadline

  // The first call wins; a later one returns early and its cause is dropped.
  void cancel(Error e) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (isDone) return;
      isDone = true;
      err = std::move(e);
      // The callbacks are taken out under the lock and run without it. A child's callback locks
      // this same mutex to read err, so calling it under the lock would deadlock.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    if (timer) timer->stop();
    for (auto& [id, fn] : cbs) fn();
    // Takes our callback off the parent, so that a long-lived parent does not gather those of
    // finished children.
    parentLink = DoneCallback();
  }
};

namespace {
// The background's state lives as long as the process and is shared without a count (an
// owner of nothing pointing at it): a context made, copied or dropped anywhere touches no
// count that every thread writes.
const std::shared_ptr<Context::State>& backgroundState() {
  static const std::shared_ptr<Context::State> s(std::shared_ptr<Context::State>(), [] {
    auto* st = new Context::State();
    st->never = true;
    return st;
  }());
  return s;
}
}  // namespace

void CancelFunc::operator()() const { (*this)(Error(ErrorKind::Canceled, "context canceled")); }

void CancelFunc::operator()(Error cause) const {
  // A default-made CancelFunc has no state and does nothing.
  if (auto s = std::static_pointer_cast<Context::State>(st_)) s->cancel(std::move(cause));
}

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    // The registration held so far must go first, or no handle would be left to remove it.
    release();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneCallback::~DoneCallback() { release(); }

// Does not wait for a callback that cancel() has already taken out: that one may still run after
// this returns, so what it uses must live long enough.
void DoneCallback::release() {
  if (id_ == 0) return;
  // There is nothing to erase when the state is gone, or when this handle was emptied by the move
  // constructor, which leaves the id but no state.
  if (auto s = std::static_pointer_cast<Context::State>(st_.lock())) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  st_.reset();
}

Context::Context() : st_(backgroundState()) {}

bool Context::done() const {
  std::lock_guard lk(st_->mu);
  return st_->isDone;
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(st_->mu);
  return st_->err;
}

std::optional<MonoTime> Context::deadline() const {
  std::lock_guard lk(st_->mu);
  return st_->deadline;
}

bool Context::waitFor(Duration d) const { return waitUntil(std::chrono::steady_clock::now() + d); }

bool Context::waitUntil(MonoTime t) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_until(lk, t, [&] { return st_->isDone; });
}

// On the background context this does not return.
void Context::wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->isDone; });
}

bool Context::unseen(long holders) const {
  // The background is shared without a count, so use_count() could not answer for it.
  if (st_->never) return false;
  std::lock_guard lk(st_->mu);
  return !st_->isDone && st_->callbacks.empty() && st_.use_count() == holders;
}

DoneCallback Context::onDone(std::function<void()> fn) const {
  DoneCallback h;
  if (st_->never) return h;
  {
    std::lock_guard lk(st_->mu);
    // Testing and registering under one lock leaves no gap: either cancel() finds the callback in
    // the map, or the end is seen here and fn runs below, after the lock is released.
    if (!st_->isDone) {
      h.id_ = st_->nextID++;
      h.st_ = st_;
      st_->callbacks.emplace(h.id_, std::move(fn));
      return h;
    }
  }
  fn();
  return h;
}

Context background() { return Context(); }

std::shared_ptr<void> Context::valueOf(const void* key) const {
  for (const Values* v = st_->values.get(); v; v = v->next.get()) {
    if (v->key == key) return v->value;
  }
  return nullptr;
}

// Each node goes in front of the list, so withValue(p, a, b) is searched as b, a, then p's values.
// The unused cancel function can be dropped, since destroying it does not cancel.
Context Context::withValuesOf(const Context& parent, std::initializer_list<KeyedValue> values) {
  auto [ctx, cancel] = withCancel(parent);
  for (const auto& [key, value] : values) {
    auto node = std::make_shared<Values>();
    node->key = key;
    node->value = value;
    node->next = ctx.st_->values;
    ctx.st_->values = std::move(node);  // the new state is not shared yet
  }
  return ctx;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  // The parent's values, held through the parent's own count: the values of a whole tree
  // are one list, and copying its head would write one count from every thread.
  if (parent.st_->values) s->values = std::shared_ptr<const Context::Values>(parent.st_, parent.st_->values.get());
  {
    std::lock_guard lk(parent.st_->mu);
    // The child reports its parent's deadline but needs no timer for it: the parent's end reaches
    // it through the callback.
    s->deadline = parent.st_->deadline;
  }
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> pweak = parent.st_;
  s->parentLink = parent.onDone([weak, pweak] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> why;
    if (auto p = pweak.lock()) {
      std::lock_guard lk(p->mu);
      // The parent's own cause is passed on, so a child of a context past its deadline also
      // reports Deadline.
      why = p->err;
    }
    c->cancel(why.value_or(Error(ErrorKind::Canceled, "context canceled")));
  });
  CancelFunc cf;
  cf.st_ = s;
  return {Context(s), cf};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, MonoTime deadline) {
  auto [ctx, cancel] = withCancel(parent);
  auto s = ctx.st_;
  {
    std::lock_guard lk(s->mu);
    // An earlier deadline from the parent stands: with 2 seconds left there, asking for 5 changes
    // nothing and sets no timer.
    if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
    s->deadline = deadline;
  }
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) {
    s->cancel(Error(ErrorKind::Deadline, "context deadline exceeded"));
    return {ctx, cancel};
  }
  // Weak, so that a distant deadline does not keep an abandoned context alive in the timer queue.
  std::weak_ptr<Context::State> weak = s;
  auto t = realClock().afterFunc(left, [weak] {
    if (auto c = weak.lock()) c->cancel(Error(ErrorKind::Deadline, "context deadline exceeded"));
  });
  {
    std::lock_guard lk(s->mu);
    s->timer = t;
    // The context may have ended before the timer was stored, when cancel() had no timer to stop.
    if (s->isDone) t->stop();
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}

bool sleep(const Context& ctx, Duration d) { return !ctx.waitFor(d); }

bool sleepOn(Clock& clock, const Context& ctx, Duration d) {
  // Returns without a timer, which on a FakeClock would wait for an advance() even for a zero
  // duration.
  if (d <= Duration::zero()) return !ctx.done();
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared with both callbacks, because either may still be running when this function has
  // returned.
  auto w = std::make_shared<Wake>();
  auto ring = [w] {
    std::lock_guard lk(w->mu);
    w->fired = true;
    w->cv.notify_all();
  };
  auto timer = clock.afterFunc(d, ring);
  bool passed = false;
  {
    // Registered before w->mu is locked: if the context has already ended, the callback runs at
    // once on this thread and takes that mutex.
    DoneCallback onEnd = ctx.onDone([w] {
      std::lock_guard lk(w->mu);
      w->cv.notify_all();
    });
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->fired || ctx.done(); });
    passed = w->fired;
  }
  timer->stop();
  // When the time passes and the context ends together, the context wins and the result is false.
  return passed && !ctx.done();
}

Result<void> checkContext(const Context& ctx) {
  if (auto e = ctx.err()) return fail(*e);
  return {};
}

}  // namespace brindel::base
