/*
 * Turns time points into Unix counts and RFC 3339 text and back, and runs timers for two clocks.
 * The real clock hands its timers to one process-wide queue, whose detached thread sleeps until
 * the earliest due time. The fake clock keeps its own list and fires from it inside advance(), on
 * the caller's thread. Both remember the log owner held when a timer is set and put it back around
 * the call. Both also release their mutex before calling, so a callback may set, reset or stop
 * timers itself.
 */
#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/logowner.h"
#include "base/text.h"

namespace brindel::base {

int64_t unixSeconds(SysTime t) {
  // The cast rounds toward zero: half a second before 1970 gives 0, not -1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
SysTime fromUnixSeconds(int64_t s) {
  // Clamping must come before the conversion: 2^33 seconds are about 8.59e18 nanoseconds, just
  // under the int64 limit of about 9.22e18.
  return SysTime(std::chrono::seconds(std::clamp(s, -kUnixSecondsBound, kUnixSecondsBound)));
}
SysTime fromUnixMillis(int64_t ms) {
  constexpr int64_t kBound = kUnixSecondsBound * 1000;
  return SysTime(std::chrono::milliseconds(std::clamp(ms, -kBound, kBound)));
}

namespace {

// One timer task for the process: a map of due times, woken when an earlier timer arrives.
class TimerQueue {
 public:
  struct Entry;
  using Key = std::pair<MonoTime, uint64_t>;

  // Both the caller's handle and the value in due_. While the timer is pending the map holds a
  // reference too, so dropping the handle does not cancel the call.
  struct Entry : Timer, std::enable_shared_from_this<Entry> {
    TimerQueue* q;
    std::function<void()> fn;
    std::shared_ptr<LogOwner> owner;  // of the code that set the timer
    bool pending = false;
    Key key{};
    bool stop() override { return q->stop(this); }
    bool reset(Duration d) override { return q->reset(shared_from_this(), d); }
  };

  std::shared_ptr<Timer> add(Duration d, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->q = this;
    e->fn = std::move(fn);
    e->owner = heldLogOwner();
    reset(e, d);
    return e;
  }

  // False can also mean that the callback is running right now: run() clears pending before the
  // call, and stop() does not wait for it to end.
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
    // The entry is found by its old key, so it must leave the map before the key is overwritten.
    if (was) due_.erase(e->key);
    // The sequence number keeps keys unique: two timers due at the same instant both fit in the
    // map, and the one set first fires first.
    e->key = {std::chrono::steady_clock::now() + d, ++seq_};
    e->pending = true;
    auto at = due_.emplace(e->key, e).first;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The task sleeps until the earliest due time: only a new earliest one wakes it.
    if (at == due_.begin()) cv_.notify_one();
    return was;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      // After either wait the loop starts again from the top, since the earliest entry may have
      // changed and a wake-up may be spurious.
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
      // Take a reference before erasing: the map may hold the last one, and the entry's function
      // and owner are needed below.
      auto e = it->second;
      due_.erase(it);
      // Cleared while still locked, so that a reset() from inside the callback inserts the entry
      // afresh.
      e->pending = false;
      auto fn = e->fn;
      lk.unlock();
      // An exception leaving this thread would terminate the process, so a throwing callback ends
      // only its own call.
      try {
        LogOwnerScope scope(e->owner.get());
        fn();
      } catch (...) {
      }
      lk.lock();
    }
  }

  // Guards the fields below and also the key and pending of each entry.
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
  // steady_clock reads CLOCK_MONOTONIC; its coarse variant counts from the same start.
  MonoTime monoCoarse() const override {
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return mono();
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
  }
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

// A timer stays in the clock's list after it fires or is stopped; pending alone decides whether it
// counts, so reset() need not insert it again. The clock must outlive the handle, as stop() and
// reset() lock the clock's mutex.
struct FakeClock::FakeTimer : Timer {
  FakeClock* c;
  std::function<void()> fn;
  std::shared_ptr<LogOwner> owner;  // of the code that set the timer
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
    // A fresh number puts a reset timer behind those already set for the same due time.
    seq = ++c->seq_;
    return was;
  }
};

// Monotonic time starts at one hour, which leaves callers room to subtract up to an hour without
// going below zero.
FakeClock::FakeClock(SysTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}

SysTime FakeClock::now() const {
  std::lock_guard lk(mu_);
  return wall_;
}
MonoTime FakeClock::mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}

// Nothing fires here, even when d is zero: the call waits for the next advance(), and advance(0)
// is enough.
std::shared_ptr<Timer> FakeClock::afterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<FakeTimer>();
  t->c = this;
  t->fn = std::move(fn);
  t->owner = heldLogOwner();
  std::lock_guard lk(mu_);
  t->due = mono_ + d;
  t->seq = ++seq_;
  timers_.push_back(t);
  return t;
}

// Fires one timer per round and then searches the list again, because a callback may add, stop or
// reset timers. A timer that resets itself to one second on each call fires three times in
// advance(3s), at 1, 2 and 3 seconds.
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
      // Both clocks move to the due time before the call, so the callback reads the time it was
      // set for and not the target. Moving the wall time by a difference keeps any shift made by
      // set().
      wall_ += next->due - mono_;
      mono_ = std::max(mono_, next->due);
      next->pending = false;
    }
    LogOwnerScope scope(next->owner.get());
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

namespace clock_detail {

// Reads exactly n digits, or returns -1 when the text is too short or holds anything else, a sign
// or space included. At 5 with length 2, "2026-03" gives 3.
int digitsAt(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Count years from March, so that a leap day is the last day of its year. January and February
  // belong to the year before: 1970-01-01 is counted in 1969.
  y -= m <= 2;
  // Rounds down for negative years as well: -1 falls in era -1 as year 399 of it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction yields the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01: era 4, doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace clock_detail

// ---- RFC 3339 ----


ZonedTime localTime(SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  // The offset is the one in force at that time, daylight saving included.
  return ZonedTime{t, static_cast<int>(tm.tm_gmtoff)};
}

std::string localDay(SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string formatRFC3339(const ZonedTime& t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.at.time_since_epoch()).count();
  // Rounds down, so the fraction is never negative: -1 ns becomes second -1 with fraction
  // 999999999, printed as 23:59:59.999999999.
  int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  int64_t frac = ns - secs * 1000000000;
  // Shifting by the offset and then splitting as UTC gives the clock time of t's zone, whatever
  // zone the machine is in.
  std::time_t local = static_cast<std::time_t>(secs + t.offset);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac > 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    // The sign is written apart, so the divisions work on a positive number: -5400 gives "-01:30".
    int off = t.offset < 0 ? -t.offset : t.offset;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<ZonedTime> parseRFC3339(std::string_view s) {
  using clock_detail::digitsAt;
  auto bad = [&] { return fail(ErrorKind::Invalid, "not an RFC 3339 time: " + quote(s)); };
  // The shortest form, "2026-03-05T14:07:09Z", has 20 characters; testing the length first keeps
  // the fixed indexes in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return bad();
  int y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2), h = digitsAt(s, 11, 2),
      mi = digitsAt(s, 14, 2), se = digitsAt(s, 17, 2);
  // Second 60 is let in for leap seconds, and the sum below carries it into the next minute.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
    return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit is worth 100000000 ns. After nine digits the scale is 0, so further digits
    // are read but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = digitsAt(s, i + 1, 2), om = digitsAt(s, i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':') return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = clock_detail::daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 14:07 at +01:00 is 13:07 UTC.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // A time is held in nanoseconds: years before 1678 or after 2261 do not fit, and are held
  // as the first or the last second that does (Go's zero time "0001-01-01…" still reads).
  constexpr int64_t kMostSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit is one second short of the largest that fits, which leaves room for the fraction
  // added after the clamp.
  secs = std::clamp(secs, -kMostSeconds, kMostSeconds);
  ZonedTime t;
  t.at = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                                           std::chrono::nanoseconds(frac)));
  t.offset = offset;
  return t;
}

}  // namespace brindel::base
