// A sum added to from many threads: every add counts, and sums taken while threads add lose
// none of them nor count one twice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/spread.h"

namespace spread_test {
namespace {

using brindel::base::SpreadSum;

TEST(SpreadSum, TakesWhileThreadsAddLoseNothing) {
  SpreadSum<int64_t> sum;
  sum.store(5);
  EXPECT_EQ(sum.load(), 5);
  EXPECT_EQ(sum.take(), 5);
  EXPECT_EQ(sum.load(), 0);

  constexpr int kThreads = 12, kAdds = 20000;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) sum.add(t + 1);
      done.fetch_add(1);
    });
  int64_t taken = 0;
  while (done.load() < kThreads) taken += sum.take();
  for (auto& t : ts) t.join();
  taken += sum.take();
  EXPECT_EQ(taken, int64_t(kAdds) * kThreads * (kThreads + 1) / 2);
}

}  // namespace
}  // namespace spread_test
