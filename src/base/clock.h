// Time: durations, wall and monotonic clocks, and timers, behind an interface
// so that code with timers can be tested with a fake clock that never sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::base {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A pending call of a function after a wait (like a one-shot timer).
class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer; true when this prevented the call.
  virtual bool stop() = 0;
  // Makes the timer fire after d from now (again, if it fired); true when it was still pending.
  virtual bool reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual MonoTime mono() const = 0;
  // The monotonic time read cheaply, behind mono() by a few milliseconds at most: for
  // freshness tests on hot paths (kept answers valid for seconds or minutes).
  virtual MonoTime monoCoarse() const { return mono(); }
  // Calls fn once after d, on the clock's timer task. Keep fn short: post long work elsewhere.
  virtual std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;
};

// The machine's clocks and one timer task for the whole process.
Clock& realClock();

// Unix time helpers. SysTime counts nanoseconds, which reach only the years 1678 to 2262: a
// time from outside (a device's report, a file's date) beyond ±2^33 seconds (about 272
// years around 1970) is refused by inUnixRange, and the conversions hold it at that bound,
// so that no caller overflows.
constexpr int64_t kUnixSecondsBound = int64_t{1} << 33;
constexpr bool inUnixRange(int64_t s) { return s >= -kUnixSecondsBound && s <= kUnixSecondsBound; }
int64_t unixSeconds(SysTime t);
int64_t unixMillis(SysTime t);
SysTime fromUnixSeconds(int64_t s);
SysTime fromUnixMillis(int64_t ms);
inline int64_t nowUnix() { return unixSeconds(realClock().now()); }

// A point in time with the zone offset it was written in.
struct ZonedTime {
  SysTime at{};
  int offset = 0;  // seconds east of UTC
  bool operator==(const ZonedTime&) const = default;
};
// "2026-03-05T14:07:09.123456789+01:00": fractional seconds without trailing zeros, "Z" for UTC.
std::string formatRFC3339(const ZonedTime& t);
Result<ZonedTime> parseRFC3339(std::string_view s);
// The time in the machine's local zone.
ZonedTime localTime(SysTime t);
// The day of the time in the process's local zone: "YYYY-MM-DD".
std::string localDay(SysTime t);

// A clock that moves only when told: advance() fires the timers that fall due, in order of
// their due time, on the calling thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1700000000)));
  SysTime now() const override;
  MonoTime mono() const override;
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override;
  void advance(Duration d);
  void set(SysTime t);  // moves wall time only; timers are not fired
  size_t pendingTimers() const;

 private:
  struct FakeTimer;
  mutable std::mutex mu_;
  SysTime wall_;
  MonoTime mono_;
  uint64_t seq_ = 0;
  std::vector<std::shared_ptr<FakeTimer>> timers_;
};

}  // namespace brindel::base
