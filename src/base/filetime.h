// A file's time (a struct timespec from stat) as a SysTime, clamped to the range of Unix
// seconds the clock's readers take (±2^33 s): a file dated past 2262 would overflow the
// nanosecond clock.
#pragma once

#include <time.h>

#include <chrono>

#include "base/clock.h"

namespace brindel::base {

inline SysTime fromTimespec(const struct timespec& t) {
  const SysTime s = fromUnixSeconds(static_cast<int64_t>(t.tv_sec));
  return inUnixRange(static_cast<int64_t>(t.tv_sec)) ? s + std::chrono::nanoseconds(t.tv_nsec) : s;
}

}  // namespace brindel::base
