// Hand-over queues between the engine's tasks. A Chan<T> of capacity 0 hands an item over
// only when a receiver takes it; of capacity N it queues up to N items. Every wait is
// asynchronous (a coroutine on the caller's strand is suspended, never a thread blocked), and
// a Select waits for the first of several cases: an item from one of several channels, a
// place on one, or a Signal that fires. A send that "gives way" to a close signal is a Select
// of the send and the signal (Chan::send with a stop signal).
//
// Thread safety: any number of tasks on any strands may use one Chan at once; each wait
// resumes on the executor of the coroutine that waits.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/defer.hpp>

#include "kelvo/async.h"

namespace kelvo {

namespace chandetail {

// The state of one wait over several cases. While the Select arms its cases it holds the
// locks of all its channels and is busy, so no other task can complete it through a
// channel; a signal that fires meanwhile is looked at again once the arming is over. After
// that, whoever claims it first (a sender, a receiver, a close, a signal) completes it.
//
// A wait completed while its Select arms returns without suspending the task: no trip
// through the io_context's queue. A waiting task is resumed through asio::defer on its own
// executor: when the completer runs on a thread of the same io_context (a task handing an
// item over), the waiting task goes on on that thread once the completer's own step ends,
// instead of waking another thread for it. The completer usually suspends soon anyway (its
// next wait). It is never resumed inside the completer's step, so a task that blocks its
// thread (a disk read) holds up no task that handed it something.
class SelectCore {
 public:
  static constexpr int kOpen = 0, kDone = 1, kBusy = 2;
  // True for exactly one caller, and never while the Select is arming.
  bool claim() {
    int open = kOpen;
    return state_.compare_exchange_strong(open, kDone);
  }
  int state() const { return state_.load(); }
  void setState(int s) { state_.store(s); }
  // Called once, by the claimer.
  void complete(size_t index) {
    std::unique_lock lk(mu_);
    index_ = index;
    if (!waiter_) return;
    auto w = std::move(waiter_);
    lk.unlock();
    w(index);
  }
  // Gives the completed case's index; the waiting task is resumed on its own executor.
  template <class Token>
  auto asyncWait(Token&& token) {
    return asio::async_initiate<Token, void(size_t)>(
        [this](auto handler) {
          auto ex = asio::prefer(asio::get_associated_executor(handler, Executor(asio::system_executor())),
                                 asio::execution::outstanding_work.tracked);
          auto resume = [ex](auto h, size_t i) {
            asio::defer(ex, [h = std::move(h), i]() mutable { std::move(h)(i); });
          };
          std::unique_lock lk(mu_);
          if (index_) {
            size_t i = *index_;
            lk.unlock();
            return resume(std::move(handler), i);
          }
          waiter_ = [h = std::move(handler), resume](size_t i) mutable { resume(std::move(h), i); };
        },
        token);
  }

 private:
  std::atomic<int> state_{kOpen};
  std::mutex mu_;
  std::optional<size_t> index_;
  std::move_only_function<void(size_t)> waiter_;
};

using CorePtr = std::shared_ptr<SelectCore>;

// A first-in first-out queue on one vector that allocates nothing until its first item (a
// torrent keeps dozens of mostly idle channels; a deque allocates a block for each at once).
// Taken items leave a gap at the front that is closed when the queue empties or the gap
// outgrows the items.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == v_.size(); }
  size_t size() const { return v_.size() - head_; }
  T& front() { return v_[head_].v; }
  void push_back(T x) {
    if (head_ > 0 && head_ >= v_.size() / 2) compact();
    v_.push_back(Slot{std::move(x)});
  }
  // The item was moved out by the caller; what is left of it goes with the next clear or
  // compaction.
  void pop_front() {
    if (++head_ == v_.size()) clear();
  }
  void clear() {
    v_.clear();
    head_ = 0;
  }
  template <class F>
  void forEach(F f) {
    for (size_t i = head_; i < v_.size(); ++i) f(v_[i].v);
  }
  template <class P>
  void eraseIf(P pred) {
    v_.erase(std::remove_if(v_.begin() + std::ptrdiff_t(head_), v_.end(), [&](Slot& s) { return pred(s.v); }),
             v_.end());
    if (empty()) clear();
  }

 private:
  struct Slot {  // a vector of bool would hand out proxies, not items
    T v;
  };
  void compact() {
    v_.erase(v_.begin(), v_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
  std::vector<Slot> v_;
  size_t head_ = 0;
};

}  // namespace chandetail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t capacity() const { return capacity_; }
  // Items queued now.
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  // Senders waiting now for a receiver or room (one given up by its stop may still count).
  size_t sendersWaiting() const {
    std::lock_guard lk(mu_);
    return senders_.size();
  }

  // Hands v over: true once a receiver took it (or, with room, once it is queued); false
  // when the channel is closed, or when stop fires first (the item is then dropped).
  Awaitable<bool> send(T v, Signal* stop = nullptr);
  // Receives the next item; none when the channel is closed and empty, or when stop fires
  // first.
  Awaitable<std::optional<T>> recv(Signal* stop = nullptr);

  // Without waiting: true when a waiting receiver took v or it was queued.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    return putLocked(v);
  }
  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  // Receivers then get the queued items and after them none; senders get false.
  void close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    senders_.forEach([](Waiter& w) {
      if (!w.core->claim()) return;
      *w.sent = false;
      w.core->complete(w.index);
    });
    senders_.clear();
    receivers_.forEach([this](Waiter& w) {
      if (!w.core->claim()) return;
      *w.slot = takeLocked();
      w.core->complete(w.index);
    });
    receivers_.clear();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  friend class Select;

  struct Waiter {
    chandetail::CorePtr core;
    size_t index = 0;
    std::optional<T>* slot = nullptr;   // a receiver's place for the item
    std::optional<T>* value = nullptr;  // a sender's item
    bool* sent = nullptr;               // a sender's outcome
  };

  // Gives v to the first waiting receiver that can still be claimed, or queues it.
  bool putLocked(T& v) {
    while (!receivers_.empty()) {
      Waiter w = std::move(receivers_.front());
      receivers_.pop_front();
      if (!w.core->claim()) continue;
      *w.slot = std::move(v);
      w.core->complete(w.index);
      return true;
    }
    if (items_.size() < capacity_) {
      items_.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // Takes a queued item (letting a waiting sender into the queue) or a waiting sender's item.
  std::optional<T> takeLocked() {
    std::optional<T> out;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
    }
    while (!senders_.empty() && (!out || items_.size() < capacity_)) {
      Waiter w = std::move(senders_.front());
      senders_.pop_front();
      if (!w.core->claim()) continue;
      if (!out) {
        out = std::move(*w.value);
      } else {
        items_.push_back(std::move(**w.value));
      }
      *w.sent = true;
      w.core->complete(w.index);
    }
    return out;
  }

  // The cases of a Select, called with mu_ held: true when the case completed at once.
  bool recvNowOrWait(const chandetail::CorePtr& core, size_t index, std::optional<T>* slot) {
    if (auto v = takeLocked()) {
      *slot = std::move(v);
      return true;
    }
    if (closed_) return true;
    receivers_.push_back(Waiter{core, index, slot, nullptr, nullptr});
    return false;
  }
  bool sendNowOrWait(const chandetail::CorePtr& core, size_t index, std::optional<T>* value, bool* sent) {
    if (closed_) {
      *sent = false;
      return true;
    }
    if (putLocked(**value)) {
      *sent = true;
      return true;
    }
    senders_.push_back(Waiter{core, index, nullptr, value, sent});
    return false;
  }
  void disarm(const chandetail::CorePtr& core) {
    std::lock_guard lk(mu_);
    receivers_.eraseIf([&](const Waiter& w) { return w.core == core; });
    senders_.eraseIf([&](const Waiter& w) { return w.core == core; });
  }

  mutable std::mutex mu_;
  size_t capacity_;
  bool closed_ = false;
  chandetail::Fifo<T> items_;
  chandetail::Fifo<Waiter> receivers_, senders_;
};

// A wait for the first of several cases. Add the cases, then co_await wait(): it gives the
// index of the case that completed (in the order they were added; the first case ready at
// once wins) and fills that case's outcome. A Select is used once; the channels, signals and
// outcome places must outlive the wait.
class Select {
 public:
  Select() : core_(std::make_shared<chandetail::SelectCore>()) { cases_.reserve(4); }

  // The next item of ch (none when ch is closed and empty) into *out.
  template <class T>
  size_t recv(Chan<T>& ch, std::optional<T>* out) {
    return add(Case{&ch.mu_, nullptr, &ch, out, nullptr, &armRecv<T>, &disarmChan<T>});
  }
  // Hands *v to ch; *sent tells whether it went (false when ch is closed).
  template <class T>
  size_t send(Chan<T>& ch, std::optional<T>* v, bool* sent) {
    return add(Case{&ch.mu_, nullptr, &ch, v, sent, &armSend<T>, &disarmChan<T>});
  }
  // Completes when s fires. The firing reaches the wait through the waiting task's own
  // executor: a thread outside its io_context would still be handing the completion over
  // (and holding the context's executor) when the resumed task has ended and the context
  // is gone.
  size_t signal(Signal& s) { return add(Case{nullptr, &s, nullptr, nullptr, nullptr, &armSignal, &disarmSignal}); }

  // While its task is suspended in wait: false once a case has claimed the wait, though the
  // task's resume may still be on its way to the task's executor.
  bool open() const { return core_->state() == chandetail::SelectCore::kOpen; }

  Awaitable<size_t> wait() {
    auto ex = co_await asio::this_coro::executor;
    // A case ready at once completes the wait without suspending the task.
    if (auto now = arm(ex)) {
      finish();
      co_return *now;
    }
    size_t i = co_await core_->asyncWait(asio::use_awaitable);
    finish();
    co_return i;
  }

 private:
  // One case: what it waits on, and how it arms and disarms (plain functions, so that a
  // Select allocates nothing per case).
  struct Case {
    std::mutex* mu;
    Signal* sig;
    void* ch;
    void* place;  // the receiver's slot or the sender's item
    bool* sent;
    bool (*arm)(Case&, size_t index, const chandetail::CorePtr&, const Executor& waiter);
    void (*disarm)(Case&, const chandetail::CorePtr&);
    bool armed = false;  // waiting: to be disarmed at the end
    uint64_t subscription = 0;
  };

  size_t add(Case c) {
    cases_.push_back(c);
    return cases_.size() - 1;
  }

  template <class T>
  static bool armRecv(Case& c, size_t i, const chandetail::CorePtr& core, const Executor&) {
    return static_cast<Chan<T>*>(c.ch)->recvNowOrWait(core, i, static_cast<std::optional<T>*>(c.place));
  }
  template <class T>
  static bool armSend(Case& c, size_t i, const chandetail::CorePtr& core, const Executor&) {
    return static_cast<Chan<T>*>(c.ch)->sendNowOrWait(core, i, static_cast<std::optional<T>*>(c.place), c.sent);
  }
  template <class T>
  static void disarmChan(Case& c, const chandetail::CorePtr& core) {
    static_cast<Chan<T>*>(c.ch)->disarm(core);
  }
  static bool armSignal(Case& c, size_t i, const chandetail::CorePtr& core, const Executor& waiter) {
    if (c.sig->fired()) return true;
    c.subscription = c.sig->subscribe(waiter, [core, i] {
      if (core->claim()) core->complete(i);
    });
    return false;
  }
  static void disarmSignal(Case& c, const chandetail::CorePtr&) { c.sig->unsubscribe(c.subscription); }

  // Arms every case; the index of the case that completed without waiting, if one did.
  std::optional<size_t> arm(const Executor& waiter) {
    // The channels' locks, each once, in address order (no allocation for a few cases).
    std::array<std::mutex*, 8> few;
    std::vector<std::mutex*> many;
    std::span<std::mutex*> locks(few);
    if (cases_.size() > few.size()) {
      many.resize(cases_.size());
      locks = many;
    }
    size_t n = 0;
    for (auto& c : cases_) {
      if (c.mu && std::find(locks.begin(), locks.begin() + n, c.mu) == locks.begin() + n) locks[n++] = c.mu;
    }
    locks = locks.first(n);
    std::sort(locks.begin(), locks.end());
    for (auto* m : locks) m->lock();
    core_->setState(chandetail::SelectCore::kBusy);
    std::optional<size_t> now;
    for (size_t i = 0; i < cases_.size() && !now; ++i) {
      if (cases_[i].arm(cases_[i], i, core_, waiter)) {
        now = i;
      } else {
        cases_[i].armed = true;
      }
    }
    core_->setState(now ? chandetail::SelectCore::kDone : chandetail::SelectCore::kOpen);
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->unlock();
    if (!now) {
      // A signal that fired while the Select was busy found nothing to claim.
      for (size_t i = 0; i < cases_.size() && !now; ++i) {
        if (cases_[i].sig && cases_[i].sig->fired() && core_->claim()) now = i;
      }
    }
    return now;
  }

  void finish() {
    for (auto& c : cases_) {
      if (c.armed) c.disarm(c, core_);
    }
  }

  chandetail::CorePtr core_;
  std::vector<Case> cases_;
};

template <class T>
Awaitable<bool> Chan<T>::send(T v, Signal* stop) {
  // An item that goes at once (a waiting receiver, room in the queue) needs no Select: the
  // send case, armed first, would win over the stop signal all the same.
  bool now = false;
  {
    std::lock_guard lk(mu_);
    now = !closed_ && putLocked(v);
  }
  if (now) co_return true;
  std::optional<T> item(std::move(v));
  bool sent = false;
  Select sel;
  sel.send(*this, &item, &sent);
  if (stop) sel.signal(*stop);
  size_t i = co_await sel.wait();
  co_return i == 0 && sent;
}

template <class T>
Awaitable<std::optional<T>> Chan<T>::recv(Signal* stop) {
  // An item ready at once needs no Select, as in send.
  std::optional<T> now = tryRecv();
  if (now) co_return now;
  std::optional<T> out;
  Select sel;
  sel.recv(*this, &out);
  if (stop) sel.signal(*stop);
  size_t i = co_await sel.wait();
  if (i != 0) co_return std::nullopt;
  co_return out;
}

}  // namespace kelvo
