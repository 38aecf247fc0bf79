// A sum that many threads add to at once: each thread adds in a line of its own (one of
// kLines, by thread), so that the adders on several CPUs write no line in common, where one
// atomic's line would move from CPU to CPU at every add. Reading sums the lines; take()
// reads and zeroes them, each line at once, so that an add lands whole in the sum taken or in
// the next one. Meant for counters every request adds to and few read (a session's bytes, a
// bucket's window); kLines × 64 bytes each.
//
// Threads: every method from any thread; add, load and take are sequentially consistent (a
// sum can stand in a Dekker pair with a flag, as the server's count of running requests does).
#pragma once

#include <atomic>
#include <cstddef>

namespace brindel::base {

namespace spread_detail {
// The calling thread's line: threads take them in turn as they first add.
inline size_t lineOfThisThread(size_t lines) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % lines;
}
}  // namespace spread_detail

template <class T, size_t Lines = 8>
class SpreadSum {
 public:
  static constexpr size_t kLines = Lines;

  SpreadSum() = default;
  SpreadSum(const SpreadSum&) = delete;
  SpreadSum& operator=(const SpreadSum&) = delete;

  void add(T n) { lines_[spread_detail::lineOfThisThread(kLines)].v.fetch_add(n); }
  T load() const {
    T sum{};
    for (const Line& l : lines_) sum += l.v.load();
    return sum;
  }
  // Sets the sum (the first line to n, the others to zero, one after the other: for a sum no
  // thread adds to meanwhile).
  void store(T n) {
    for (Line& l : lines_) l.v.store(T{});
    lines_[0].v.store(n);
  }
  T take() {
    T sum{};
    for (Line& l : lines_) sum += l.v.exchange(T{});
    return sum;
  }

 private:
  struct alignas(64) Line {
    std::atomic<T> v{};
  };
  Line lines_[kLines];
};

}  // namespace brindel::base
