// Small pieces for the engine's actors: turning callback operations into Asio
// operations (so coroutines can co_await them), a one-shot result slot, and
// context-aware waits. Every engine coroutine runs on a strand; completions are
// always posted to the waiting side's executor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/context.h"
#include "kelvo/error.h"

namespace kelvo {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using brindel::base::Context;
using brindel::base::Duration;
template <class T>
using Awaitable = asio::awaitable<T>;
inline constexpr auto useAwaitable = asio::as_tuple(asio::use_awaitable);

// The engine error of a context that has ended: Errc::DeadlineExceeded for a passed
// deadline, else Errc::Canceled.
Error contextError(const Context& ctx);

// Runs an operation that reports once through a callback as an Asio asynchronous
// operation with the signature void(Args...). The completion is posted to the
// handler's executor, and the pending operation counts as work of that executor.
template <class... Args, class Token, class Start>
auto asyncCallbackOn(Executor fallback, Token&& token, Start&& start) {
  return asio::async_initiate<Token, void(Args...)>(
      [](auto handler, Executor fallback, auto start) {
        auto ex = asio::prefer(asio::get_associated_executor(handler, fallback),
                               asio::execution::outstanding_work.tracked);
        start([h = std::move(handler), ex](Args... args) mutable {
          asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable {
            std::move(h)(std::move(a)...);
          });
        });
      },
      token, std::move(fallback), std::forward<Start>(start));
}

// The same for handlers that bring their own executor (coroutines do).
template <class... Args, class Token, class Start>
auto asyncCallback(Token&& token, Start&& start) {
  return asyncCallbackOn<Args...>(Executor(asio::system_executor()), std::forward<Token>(token),
                                  std::forward<Start>(start));
}

// A slot set once by whoever comes first, awaited by one waiter.
template <class T>
class Oneshot {
 public:
  // True when this call set the value.
  bool set(T v) {
    std::unique_lock lk(mu_);
    if (set_) return false;
    set_ = true;
    if (waiter_) {
      auto w = std::move(waiter_);
      waiter_ = nullptr;
      lk.unlock();
      w(std::move(v));
    } else {
      v_ = std::move(v);
    }
    return true;
  }
  bool isSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  template <class Token>
  auto asyncWait(Token&& token) {
    return asyncCallback<T>(std::forward<Token>(token), [this](auto cb) {
      std::unique_lock lk(mu_);
      if (v_) {
        T v = std::move(*v_);
        v_.reset();
        lk.unlock();
        cb(std::move(v));
      } else {
        waiter_ = std::move(cb);
      }
    });
  }
  Awaitable<T> wait() { co_return co_await asyncWait(asio::use_awaitable); }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::optional<T> v_;
  std::move_only_function<void(T)> waiter_;
};

// Sleeps for d on the current executor; false when the context ended first.
Awaitable<bool> sleepFor(Context ctx, Duration d);

// A broadcast signal fired once (a channel that is only ever closed): listeners added
// before or after the firing are each called once, on their own executor.
class Signal {
 public:
  void fire();
  bool fired() const;
  // Calls fn on ex once the signal fires (at once, posted, if it already has).
  // The returned id can be given to unsubscribe.
  uint64_t subscribe(Executor ex, std::function<void()> fn);
  void unsubscribe(uint64_t id);
  Awaitable<void> wait();

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  uint64_t next_ = 1;
  std::vector<std::tuple<uint64_t, Executor, std::function<void()>>> subs_;
};

// The engine's threads for blocking disk work: allocation, verification, piece writes and
// read-cache loads run here, never on an I/O thread or a torrent's strand. A coroutine
// spawned on executor() may block its thread in file calls; call() runs one blocking
// function here and resumes the awaiting coroutine on its own executor. The destructor
// waits for the work already posted.
class DiskPool {
 public:
  explicit DiskPool(size_t threads) : pool_(threads) {}
  ~DiskPool() { pool_.join(); }
  DiskPool(const DiskPool&) = delete;
  DiskPool& operator=(const DiskPool&) = delete;

  Executor executor() { return pool_.get_executor(); }

  template <class F>
  // f must return a value.
  Awaitable<std::invoke_result_t<F&>> call(F f) {
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asyncCallbackOn<R>(ex, asio::use_awaitable, [this, &f](auto cb) {
      asio::post(pool_, [&f, cb = std::move(cb)]() mutable { cb(f()); });
    });
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace kelvo
