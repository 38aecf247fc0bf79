#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

namespace brindel::base {

int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
SysTime fromUnixSeconds(int64_t s) { return SysTime(std::chrono::seconds(s)); }
SysTime fromUnixMillis(int64_t ms) { return SysTime(std::chrono::milliseconds(ms)); }

namespace {

// One timer task for the process: a map of due times, woken when an earlier timer arrives.
class TimerQueue {
 public:
  struct Entry;
  using Key = std::pair<MonoTime, uint64_t>;

  struct Entry : Timer, std::enable_shared_from_this<Entry> {
    TimerQueue* q;
    std::function<void()> fn;
    bool pending = false;
    Key key{};
    bool stop() override { return q->stop(this); }
    bool reset(Duration d) override { return q->reset(shared_from_this(), d); }
  };

  std::shared_ptr<Timer> add(Duration d, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->q = this;
    e->fn = std::move(fn);
    reset(e, d);
    return e;
  }

  bool stop(Entry* e) {
    std::lock_guard lk(mu_);
    if (!e->pending) return false;
    due_.erase(e->key);
    e->pending = false;
    return true;
  }

  bool reset(const std::shared_ptr<Entry>& e, Duration d) {
    std::lock_guard lk(mu_);
    bool was = e->pending;
    if (was) due_.erase(e->key);
    e->key = {std::chrono::steady_clock::now() + d, ++seq_};
    e->pending = true;
    due_.emplace(e->key, e);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
    return was;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = due_.begin();
      // A copy: stop() or reset() on another thread may erase the entry while we wait.
      const MonoTime due = it->first.first;
      if (due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto e = it->second;
      due_.erase(it);
      e->pending = false;
      auto fn = e->fn;
      lk.unlock();
      try {
        fn();
      } catch (...) {
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Entry>> due_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

class RealClock : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    return queue().add(d, std::move(fn));
  }

 private:
  static TimerQueue& queue() {
    static TimerQueue* q = new TimerQueue;  // lives for the whole process, never destroyed
    return *q;
  }
};

}  // namespace

Clock& realClock() {
  static RealClock* c = new RealClock;
  return *c;
}

struct FakeClock::FakeTimer : Timer {
  FakeClock* c;
  std::function<void()> fn;
  MonoTime due;
  uint64_t seq = 0;
  bool pending = true;
  bool stop() override {
    std::lock_guard lk(c->mu_);
    bool was = pending;
    pending = false;
    return was;
  }
  bool reset(Duration d) override {
    std::lock_guard lk(c->mu_);
    bool was = pending;
    pending = true;
    due = c->mono_ + d;
    seq = ++c->seq_;
    return was;
  }
};

FakeClock::FakeClock(SysTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}

SysTime FakeClock::now() const {
  std::lock_guard lk(mu_);
  return wall_;
}
MonoTime FakeClock::mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}

std::shared_ptr<Timer> FakeClock::afterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<FakeTimer>();
  t->c = this;
  t->fn = std::move(fn);
  std::lock_guard lk(mu_);
  t->due = mono_ + d;
  t->seq = ++seq_;
  timers_.push_back(t);
  return t;
}

void FakeClock::advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard lk(mu_);
    target = mono_ + d;
  }
  for (;;) {
    std::shared_ptr<FakeTimer> next;
    {
      std::lock_guard lk(mu_);
      for (auto& t : timers_) {
        if (!t->pending || t->due > target) continue;
        if (!next || t->due < next->due || (t->due == next->due && t->seq < next->seq)) next = t;
      }
      if (!next) {
        wall_ += target - mono_;
        mono_ = target;
        return;
      }
      wall_ += next->due - mono_;
      mono_ = std::max(mono_, next->due);
      next->pending = false;
    }
    next->fn();
  }
}

void FakeClock::set(SysTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

size_t FakeClock::pendingTimers() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& t : timers_) n += t->pending;
  return n;
}

}  // namespace brindel::base
