// A bounded, closable queue for plain hand-overs between tasks.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace brindel::base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Offers without waiting; false when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }

  // Waits for room; false when the channel is closed or the context ends first.
  bool send(const Context& ctx, T v) {
    auto cb = ctx.onDone([this] { wakeAll(); });
    std::unique_lock lk(mu_);
    ++sending_;
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    --sending_;
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for room up to d; false when full at the end, closed or cancelled.
  bool sendFor(T v, Duration d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  // Waits for a value; none when closed and drained, or when the context ends.
  std::optional<T> recv(const Context& ctx = Context()) {
    auto cb = ctx.onDone([this] { wakeAll(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.done(); });
    return popLocked();
  }

  // Waits up to d for a value.
  std::optional<T> recvFor(Duration d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }

  // Values already queued can still be received; sends fail from now on.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }
  // The callers inside send now, waiting for room or about to take it: a test sees that a
  // sender waits at a full channel.
  size_t sending() const {
    std::lock_guard lk(mu_);
    return sending_;
  }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void wakeAll() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  size_t sending_ = 0;
};

// A coalescing wake-up: any number of notify() calls before a wait make it return once.
class Wake {
 public:
  void notify() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Waits for a notification, the context's end or the time; true when notified.
  bool wait(const Context& ctx, Duration d) {
    auto cb = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return set_ || ctx.done(); });
    bool was = set_;
    set_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A one-shot signal: once fired it stays fired.
class Signal {
 public:
  void fire() {
    std::lock_guard lk(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  // True when fired within d (or before the context ended).
  bool wait(const Context& ctx, Duration d) {
    auto cb = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++waiters_;
    cv_.wait_for(lk, d, [&] { return fired_ || ctx.done(); });
    --waiters_;
    return fired_;
  }
  // The threads inside wait now: a test sees that a thread waits at the signal.
  size_t waiters() const {
    std::lock_guard lk(mu_);
    return waiters_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  size_t waiters_ = 0;
};

}  // namespace brindel::base
