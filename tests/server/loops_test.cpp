#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "console/console.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/core/detail/disk_unix.h"
#include "server/core/loops.h"
#include "support/eventually.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace {

struct Captured {
  std::mutex mu;
  std::vector<console::Record> records;
  Captured() {
    // Lines logged while no sink was set (by earlier tests) are replayed to the first sink:
    // they go to a sink of their own, not into this test's records.
    console::setSink([](const console::Record&) {});
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      records.push_back(r);
    });
  }
  ~Captured() { console::setSink(nullptr); }
  std::vector<console::Record> take() {
    std::lock_guard lk(mu);
    return std::exchange(records, {});
  }
};

std::unique_ptr<server::App> newApp() {
  auto app = std::make_unique<server::App>();
  std::tie(app->ctx, app->cancel) = base::withCancel(base::background());
  return app;
}

TEST(Loops, FirstRunComesOnePeriodLaterAndRunsNeverOverlap) {
  auto app = newApp();
  base::FakeClock clock;
  app->clock = &clock;
  auto t0 = clock.now();
  std::mutex mu;
  std::vector<base::SysTime> starts;  // the fake time at the start of each run
  std::atomic<int> runs{0}, inside{0}, overlap{0};
  std::atomic<bool> release{false};
  server::every(*app, 100ms, "status", [&] {
    {
      std::lock_guard lk(mu);
      starts.push_back(clock.now());
    }
    if (++inside > 1) ++overlap;
    if (runs.load() == 0) brindel::testsupport::eventually([&] { return release.load(); });  // the first run outlasts three periods
    --inside;
    ++runs;
  });
  clock.advance(99ms);
  clock.advance(1ms);
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return inside.load() == 1; }));
  for (int i = 0; i < 3; ++i) clock.advance(100ms);  // three ticks while the first run lasts
  release = true;
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return runs.load() == 2; })) << "one tick waited for the first run";
  clock.advance(100ms);
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return runs.load() == 3; }));
  app->cancel();
  ASSERT_TRUE(app->wg.waitFor(5s));
  EXPECT_EQ(overlap.load(), 0);
  std::lock_guard lk(mu);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[0], t0 + 100ms) << "the first run comes one period after the call";
  // The missed ticks are never made up at once: each run starts at a later time than the last.
  for (size_t k = 1; k < starts.size(); ++k) EXPECT_GT(starts[k], starts[k - 1]) << k;
  EXPECT_EQ(starts.size(), 3u);
}

TEST(Loops, CrashIsLoggedAndTheLoopGoesOn) {
  Captured cap;
  auto app = newApp();
  std::atomic<int> runs{0};
  server::every(*app, 20ms, "status", [&] {
    if (++runs == 1) throw std::runtime_error("index out of range");
  });
  brindel::testsupport::eventually([&] { return runs >= 3; });
  app->cancel();
  ASSERT_TRUE(app->wg.waitFor(5s));
  EXPECT_GE(runs.load(), 3);
  bool logged = false;
  for (auto& r : cap.take())
    if (r.msg == "Background task status crashed: index out of range" && r.level == "error") logged = true;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(app->busy.empty());
}

TEST(Loops, NonPositivePeriodStartsNothing) {
  Captured cap;
  auto app = newApp();
  server::every(*app, 0s, "status", [] {});
  EXPECT_EQ(app->wg.count(), 0u);
  auto rs = cap.take();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].level, "error");
  EXPECT_TRUE(rs[0].msg.starts_with("Background task status not started")) << rs[0].msg;
}

TEST(Loops, CancelLetsTheRunFinish) {
  auto app = newApp();
  std::atomic<bool> started{false}, release{false}, finished{false};
  server::every(*app, 10ms, "slow", [&] {
    started = true;
    started.notify_all();
    release.wait(false);
    finished = true;
  });
  started.wait(false);
  app->cancel();
  EXPECT_EQ(app->wg.count(), 1u);
  release = true;
  release.notify_all();
  ASSERT_TRUE(app->wg.waitFor(5s));
  EXPECT_TRUE(finished);
}

// The listing runs on the App's clock: each of its waits is a timer of that clock, which the
// tests fire once the listing has set it.
struct Listing {
  Captured cap;
  base::FakeClock clock;
  std::unique_ptr<server::App> app = newApp();
  Listing() { app->clock = &clock; }
  // Fires the listing's pending wait and returns what it logged.
  std::vector<console::Record> tick(base::Duration d) {
    EXPECT_TRUE(brindel::testsupport::eventually([&] { return clock.pendingTimers() == 1; })) << "the listing set no wait";
    clock.advance(d);
    // The listing has gone round once it waits again (or has stopped).
    EXPECT_TRUE(brindel::testsupport::eventually([&] { return clock.pendingTimers() == 1; }));
    std::vector<console::Record> got;
    for (auto& r : cap.take())
      if (r.msg == "Still waiting for:") got.push_back(r);
    return got;
  }
};

TEST(Loops, HoldAndReportWaitsOldestFirst) {
  Listing l;
  auto r1 = server::hold(*l.app, "source scan");
  l.clock.advance(7s);
  auto r2 = server::hold(*l.app, "encoder detection");
  l.clock.advance(3s);
  auto stop = server::reportWaits(*l.app, 20ms);
  auto got = l.tick(20ms);
  stop();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].more.size(), 2u);
  EXPECT_EQ(console::plain(got[0].more[0]).rfind("source scan ", 0), 0u);
  EXPECT_NE(got[0].more[0].find("10.0 s"), std::string::npos) << got[0].more[0];
  EXPECT_EQ(console::plain(got[0].more[1]).rfind("encoder detection ", 0), 0u);
  EXPECT_NE(got[0].more[1].find("3.0 s"), std::string::npos) << got[0].more[1];
  r1();
  r1();
  r2();
  EXPECT_TRUE(l.app->busy.empty());
}

TEST(Loops, ListingIsQuietWhenIdleAndEndsWithItsStop) {
  Listing l;
  auto stop = server::reportWaits(*l.app, 10ms);
  EXPECT_TRUE(l.tick(10ms).empty()) << "nothing held";
  auto release = server::hold(*l.app, "source scan");
  EXPECT_EQ(l.tick(5s).size(), 1u) << "held";
  stop();
  EXPECT_EQ(l.clock.pendingTimers(), 0u) << "the stop ends the listing's wait";
  l.clock.advance(5s);
  for (auto& r : l.cap.take()) EXPECT_NE(r.msg, "Still waiting for:");
  release();
}

// A stop that gives up on a loop lets the App go while the run goes on: the loop must end
// and let go of its busy item without reaching the App.
TEST(Loops, RunThatOutlivesItsAppEndsWithoutIt) {
  auto app = newApp();
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> runs{0};
  server::every(*app, 5ms, "stubborn", [&] {
    ++runs;
    started = true;
    started.notify_all();
    release.wait(false);
  });
  started.wait(false);
  app->cancel();
  EXPECT_FALSE(app->wg.waitFor(20ms));
  auto busy = app->busyItems;
  app.reset();
  release = true;
  release.notify_all();
  brindel::testsupport::eventually([&] {
    std::lock_guard lk(busy->mu);
    return busy->items.empty();
  });
  std::lock_guard lk(busy->mu);
  EXPECT_TRUE(busy->items.empty());
  EXPECT_EQ(runs.load(), 1);
}

TEST(Loops, TimedLogsOnlyStepsOverASecond) {
  Captured cap;
  base::FakeClock clock;
  server::timed("quick", [&] { clock.advance(1s); }, clock);
  server::timed("titles playable", [&] { clock.advance(1100ms); }, clock);
  auto rs = cap.take();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].msg, "Start: titles playable took 1.1 s");
}

TEST(App, DefaultDataDirOrder) {
  struct Case {
    const char *data, *appdata, *xdg, *home, *want;
  } cases[] = {
      {"/d", "/a", "/x", "/h", "/d"},
      {"", "/a", "/x", "/h", "/a/Brindel"},
      {"", "", "/x", "/h", "/x/brindel"},
      {"", "", "", "/h", "/h/.local/share/brindel"},
  };
  const char* was = std::getenv("HOME");
  std::string home = was ? was : "";
  for (auto& c : cases) {
    ::setenv("BRINDEL_DATA", c.data, 1);
    ::setenv("APPDATA", c.appdata, 1);
    ::setenv("XDG_DATA_HOME", c.xdg, 1);
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(server::defaultDataDir(), c.want);
  }
  ::unsetenv("BRINDEL_DATA");
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_DATA_HOME");
  if (was)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(Disk, SizesAndRoom) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("brindel-disk-" + std::to_string(::getpid()));
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "a") << "abc";
  std::ofstream(dir / "b") << "12345";
  fs::create_directories(dir / "sub" / "deeper");
  std::ofstream(dir / "sub" / "deeper" / "c") << "1234567";
  // A link is not followed: it counts as itself (the length of what it names).
  fs::create_symlink(dir / "sub", dir / "link");
  uint64_t link = (dir / "sub").string().size();
  EXPECT_EQ(server::dirSize(dir.string()), 3 + 5 + 7 + link);
  EXPECT_EQ(server::dirSize((dir / "empty").string()), 0u);
  EXPECT_EQ(server::dirSize((dir / "missing").string()), 0u);
  EXPECT_EQ(server::dirSize((dir / "b").string()), 5u);
  auto room = server::diskFree(dir.string());
  ASSERT_TRUE(room);
  EXPECT_GT(room->total, 0u);
  EXPECT_LE(room->free, room->total);
  EXPECT_FALSE(server::diskFree((dir / "missing").string()));
  EXPECT_TRUE(server::networkFS("//nas/share/films"));
  EXPECT_TRUE(server::networkFS("\\\\nas\\share"));
  EXPECT_FALSE(server::networkFS(dir.string()));
  fs::remove_all(dir);
}

}  // namespace

TEST(Banner, LocalURL) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {":7575", "http://localhost:7575"},
      {"[::]:8080", "http://localhost:8080"},
      {"0.0.0.0:80", "http://localhost:80"},
      {"[fe80::1]:80", "http://[fe80::1]:80"},
      {"192.168.1.5:7575", "http://192.168.1.5:7575"},
      {"brindel.local", "http://brindel.local"},
  };
  for (auto& c : cases) EXPECT_EQ(server::localURL(c.in), c.want) << c.in;
}

TEST(Banner, FirstLineCutsAtCharacterBoundary) {
  EXPECT_EQ(server::firstLine("  UPDATE jobs SET x = 1\n  WHERE id = 2 "), "UPDATE jobs SET x = 1");
  std::string s(239, 'a');
  for (int i = 0; i < 20; ++i) s += "é";  // 2 bytes each: byte 240 falls inside one
  std::string got = server::firstLine(s);
  EXPECT_EQ(got, std::string(239, 'a') + "…");
  EXPECT_EQ(server::firstLine(std::string(240, 'b')), std::string(240, 'b'));
}

TEST(Loops, TicksOnTheInjectedClockWithoutCatchingUp) {
  base::FakeClock clock;
  auto app = newApp();
  app->clock = &clock;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  server::every(*app, 2s, "status", [&] {
    if (++runs == 2)
      brindel::testsupport::eventually([&] { return release.load(); });
  });
  // The loop shows nothing when it is back at its wait, so a run that should not come (a tick
  // made up) is given a moment after the awaited one.
  auto settle = [&](int want) {
    brindel::testsupport::eventually([&] { return runs >= want; });
    std::this_thread::sleep_for(20ms);
  };
  // No tick is due within the first second: once advance returns, nothing can have run.
  clock.advance(1s);
  EXPECT_EQ(runs.load(), 0);  // not at once, one period after
  clock.advance(1s);
  settle(1);
  EXPECT_EQ(runs.load(), 1);
  // The fake clock fires each of the thirty ticks of a long stretch in turn; they fall while
  // the second run is under way (as after a long pause) and make one run after it, not thirty.
  clock.advance(2s);
  settle(2);
  EXPECT_EQ(runs.load(), 2);
  clock.advance(60s);
  release = true;
  settle(3);
  EXPECT_EQ(runs.load(), 3);
  clock.advance(2s);
  settle(4);
  EXPECT_EQ(runs.load(), 4);
  app->cancel();
  EXPECT_TRUE(app->wg.waitFor(5s));
}
