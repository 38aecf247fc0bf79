// The read-mostly lock: readers on many threads with writers among them see every write
// whole and never beside a writer, a writer waits for the readers in, and each side's try
// fails while the other holds.
#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/readmostly.h"

namespace readmostly_test {
namespace {

using brindel::base::ReadMostlyMutex;

TEST(ReadMostlyMutex, ReadersNeverSeeAHalfWrittenPairNorAWriterBesideThem) {
  ReadMostlyMutex mu;
  // Written in two steps under the exclusive lock: a reader that ever sees them differ read
  // beside a writer.
  int64_t a = 0, b = 0;
  std::atomic<int> inside{0};  // writers inside, checked by readers
  std::atomic<bool> torn{false}, stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < 6; ++r)
    ts.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lk(mu);
        if (a != b || inside.load() != 0) torn = true;
        reads.fetch_add(1);
      }
    });
  constexpr int kWrites = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        std::lock_guard lk(mu);
        if (inside.fetch_add(1) != 0) torn = true;
        ++a;
        std::this_thread::yield();
        ++b;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 2 * kWrites);
  EXPECT_EQ(b, 2 * kWrites);
  EXPECT_GT(reads.load(), 0);
}

TEST(ReadMostlyMutex, EachSidesTryFailsWhileTheOtherHolds) {
  ReadMostlyMutex mu;
  {
    std::shared_lock lk(mu);
    std::thread([&] { EXPECT_FALSE(mu.try_lock()) << "a reader in"; }).join();
    std::thread([&] {
      EXPECT_TRUE(mu.try_lock_shared()) << "readers share";
      mu.unlock_shared();
    }).join();
  }
  std::atomic<bool> writerIn{false}, release{false};
  std::thread writer([&] {
    std::lock_guard lk(mu);
    writerIn = true;
    while (!release.load()) std::this_thread::yield();
  });
  while (!writerIn.load()) std::this_thread::yield();
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  // A reader asking now waits for the writer, then gets in.
  std::atomic<bool> read{false};
  std::thread reader([&] {
    std::shared_lock lk(mu);
    read = true;
  });
  for (int i = 0; i < 1000 && !read.load(); ++i) std::this_thread::yield();
  EXPECT_FALSE(read.load()) << "a reader got in beside the writer";
  release = true;
  writer.join();
  reader.join();
  EXPECT_TRUE(read.load());
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace readmostly_test
