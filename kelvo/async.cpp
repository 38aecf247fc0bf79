/*
 * Waits that end early, and a broadcast that fires once. A sleep is cut short when its context
 * ends, and a signal keeps its listeners under a mutex until it fires. Listeners are handed to
 * their executors by post, so none of them runs while the mutex is held.
 */
#include "kelvo/async.h"

namespace kelvo {

Error contextError(const Context& ctx) {
  auto e = ctx.err();
  if (e && e->is(brindel::base::ErrorKind::Deadline)) return Error(Errc::DeadlineExceeded);
  return Error(Errc::Canceled);
}

Awaitable<bool> sleepFor(Context ctx, Duration d) {
  if (ctx.done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  std::weak_ptr<asio::steady_timer> weak = timer;
  auto cb = ctx.onDone([ex, weak] {
    // A timer must not be touched from two threads at once, so the cancel is posted to the
    // sleeper's executor; the weak pointer lets the timer die with the coroutine.
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  // A cancelled wait returns its error code in a tuple instead of throwing, so the context alone
  // decides the result.
  co_await timer->async_wait(useAwaitable);
  co_return !ctx.done();
}

void Signal::fire() {
  std::vector<std::tuple<uint64_t, Executor, std::function<void()>>> subs;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    subs.swap(subs_);
  }
  for (auto& [id, ex, fn] : subs) asio::post(ex, std::move(fn));
}

bool Signal::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

uint64_t Signal::subscribe(Executor ex, std::function<void()> fn) {
  std::unique_lock lk(mu_);
  uint64_t id = next_++;
  if (fired_) {
    lk.unlock();
    asio::post(ex, std::move(fn));
    return id;
  }
  subs_.emplace_back(id, std::move(ex), std::move(fn));
  return id;
}

void Signal::unsubscribe(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(subs_, [id](auto& s) { return std::get<0>(s) == id; });
}

Awaitable<void> Signal::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Oneshot<bool>>();
  subscribe(ex, [done] { done->set(true); });
  co_await done->wait();
}

}  // namespace kelvo
