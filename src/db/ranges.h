// Reads split by row id and run at once: the ids from low to high cut into ranges of equal
// width, each range read on a thread of its own, so that each takes a reader of its own (every
// plain read through the handle leases one). Over a large table the ranges' statements then run
// side by side instead of one after the other. The threads carry the log owner of the caller.
//
// The reads must not depend on each other: each range's read is one call of `read(from, to)`
// with inclusive bounds, and a caller sums or joins the results in range order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <future>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/logowner.h"

namespace brindel::db {

struct IdRange {
  int64_t from = 0, to = -1;  // inclusive; empty when to < from
};

// [low, high] cut into `parts` ranges of equal width (the last may be shorter), in order, none
// empty; none when high < low; parts below 1 count as 1.
inline std::vector<IdRange> idRanges(int64_t low, int64_t high, int64_t parts) {
  std::vector<IdRange> out;
  if (high < low) return out;
  parts = std::clamp<int64_t>(parts, 1, high - low + 1);
  const int64_t width = (high - low) / parts + 1;
  for (int64_t from = low; from <= high; from += width) out.push_back({from, std::min(high, from + width - 1)});
  return out;
}

// Range reads begun on threads of their own, their results taken in range order.
template <class T>
class RangeReads {
 public:
  RangeReads() = default;
  explicit RangeReads(std::vector<std::future<T>> parts) : parts_(std::move(parts)) {}
  // Waits for every range; the results in range order.
  std::vector<T> get() {
    std::vector<T> out;
    out.reserve(parts_.size());
    for (auto& p : parts_) out.push_back(p.get());
    parts_.clear();
    return out;
  }
  bool empty() const { return parts_.empty(); }

 private:
  std::vector<std::future<T>> parts_;
};

// Begins read(from, to) for every range, each on a thread of its own. `read` is copied into
// each thread: what it refers to must outlive the results' get (a RangeReads left unread
// waits for its threads when destroyed).
template <class F>
auto startRanges(const std::vector<IdRange>& ranges, F read) -> RangeReads<std::invoke_result_t<F&, int64_t, int64_t>> {
  std::vector<std::future<std::invoke_result_t<F&, int64_t, int64_t>>> parts;
  parts.reserve(ranges.size());
  for (const IdRange& r : ranges)
    parts.push_back(std::async(std::launch::async, base::carried([read, r]() mutable { return read(r.from, r.to); })));
  return RangeReads(std::move(parts));
}

// read(from, to) for every range at once, the first on the calling thread and the others each
// on a thread of its own; the results in range order.
template <class F>
auto inRanges(const std::vector<IdRange>& ranges, F read) -> std::vector<std::invoke_result_t<F&, int64_t, int64_t>> {
  using T = std::invoke_result_t<F&, int64_t, int64_t>;
  if (ranges.empty()) return {};
  auto rest = startRanges(std::vector<IdRange>(ranges.begin() + 1, ranges.end()), read);
  std::vector<T> out;
  out.reserve(ranges.size());
  out.push_back(read(ranges.front().from, ranges.front().to));
  for (T& t : rest.get()) out.push_back(std::move(t));
  return out;
}

}  // namespace brindel::db
