/*
 * Checks the console from both ends: the text a terminal would show and the records a journal
 * would receive. A log call hands its record to the sink or to its owner's outlet at once, while
 * the text is queued and written on another thread, so a test must flush before it reads output.
 * ConsoleTest replaces the process-wide output, sink and clock with captures guarded by one mutex,
 * and BurstTest adds a fake clock for folded repeats. The plain TEST cases check the text helpers
 * and the choice of system from source paths.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/crash.h"
#include "base/logowner.h"
#include "base/taskgroup.h"
#include "console/console.h"

namespace console = brindel::console;
using namespace std::chrono_literals;

namespace {

// Captures the console's output and records, with a fixed clock in UTC.
class ConsoleTest : public ::testing::Test {
 protected:
  // Console settings belong to the whole process, so each test sets them again instead of relying
  // on what the last one left. TZ takes effect for local time only after tzset. Resetting the day
  // makes the first line of the test print its date heading.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // One second before midnight, so that a small advance is enough to change the date.
    now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1709683199));  // Tue 5 Mar 2024 23:59:59
    console::setClockForTest([this] {
      std::lock_guard lk(mu_);
      return now_;
    });
    console::setOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      out_ += s;
    });
    console::setColorForTest(false);
    console::setDebug(false);
    console::resetDayForTest();
    // Lines logged while no sink was set are handed to the next one, so installing this capture
    // can deliver records straight away.
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu_);
      records_.push_back(r);
    });
  }
  // Flushes first, so that queued text is written while the fixture's buffer still exists. The
  // sink and the clock are then removed because their lambdas capture this object.
  void TearDown() override {
    console::flush();
    console::setSink(nullptr);
    console::setClockForTest(nullptr);
  }
  // Returns the text written since the last call and empties the buffer. The flush must come
  // before the lock: the output callback takes the same mutex, so flushing while holding it would
  // deadlock.
  std::string output() {
    console::flush();
    std::lock_guard lk(mu_);
    std::string s = out_;
    out_.clear();
    return s;
  }
  // Also empties its buffer, so a later call returns only newer records. No flush is needed,
  // because records do not go through the terminal's queue.
  std::vector<console::Record> records() {
    std::lock_guard lk(mu_);
    auto r = records_;
    records_.clear();
    return r;
  }
  // Takes the lock because the console may read the time from another thread.
  void advance(std::chrono::seconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

  // Guards the three members below, which the console's callbacks use from whichever thread calls
  // them.
  std::mutex mu_;
  std::string out_;
  std::vector<console::Record> records_;
  std::chrono::system_clock::time_point now_;
};

// The heading depends on a change of date between lines, not on a timer. Two seconds after
// 23:59:59 is 00:00:01 on the next day, so a second heading appears before the third line only.
TEST_F(ConsoleTest, DaySeparatorBeforeFirstLineAndAfterMidnight) {
  console::infof("first");
  console::infof("same day");
  advance(2s);
  console::infof("next day");
  EXPECT_EQ(output(),
            "── Tue 5 Mar 2024 ──\n"
            "23:59:59  first\n"
            "23:59:59  same day\n"
            "── Wed 6 Mar 2024 ──\n"
            "00:00:01  next day\n");
  auto rs = records();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].T, 1709683199000);
  EXPECT_EQ(rs[0].level, "info");
  EXPECT_EQ(rs[0].N, 0);
}

// The first line becomes the record's message and the others its continuation lines, with the
// trailing newlines dropped from both record and terminal. The level is spelled "warning" on the
// terminal but "warn" in the record.
TEST_F(ConsoleTest, ContinuationLinesAndRecordShape) {
  console::warnf("three {}\nsecond\nthird\n\n", "lines");
  std::string out = output();
  EXPECT_NE(out.find("23:59:59  warning three lines\n           second\n           third\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n\n"), std::string::npos);
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].level, "warn");
  EXPECT_EQ(rs[0].msg, "three lines");
  EXPECT_EQ(rs[0].more, (std::vector<std::string>{"second", "third"}));
}

TEST_F(ConsoleTest, TagsAndColours) {
  console::setColorForTest(true);
  console::warnf("w");
  console::errorf("e");
  console::infof("see {}", console::link("http://x/", "the page"));
  std::string on = output();
  EXPECT_NE(on.find("\x1b[33mwarning\x1b[0m w\n"), std::string::npos);
  EXPECT_NE(on.find("\x1b[31merror\x1b[0m e\n"), std::string::npos);
  EXPECT_NE(on.find("  see the page\n"), std::string::npos);  // links always show their text only
  // This is the start of the escape sequence terminals use for hyperlinks. It must be absent even
  // with colour on.
  EXPECT_EQ(on.find("]8;;"), std::string::npos);

  console::setColorForTest(false);
  console::warnf("{}", console::bold("w2"));
  console::errorf("e2");
  std::string off = output();
  // With colour off even the escapes a caller put in through bold() are stripped from the terminal
  // text.
  EXPECT_EQ(off.find('\x1b'), std::string::npos) << off;
  EXPECT_NE(off.find("warning w2\n"), std::string::npos);
  EXPECT_NE(off.find("error e2\n"), std::string::npos);
  // The record keeps what the caller wrote.
  auto rs = records();
  // The records were not read earlier in this test, so index 2 is the link line and index 3 the
  // bold warning logged after colour went off.
  EXPECT_EQ(rs[2].msg, "see " + console::link("http://x/", "the page"));
  EXPECT_EQ(rs[3].msg, "\x1b[1mw2\x1b[0m");
}

// A hidden debug line must reach neither the terminal nor the sink. Switching debug on affects
// only lines logged afterwards.
TEST_F(ConsoleTest, DebugOnlyWhileSwitchedOn) {
  console::debugf("hidden");
  EXPECT_EQ(output().find("hidden"), std::string::npos);
  EXPECT_TRUE(records().empty());
  console::setDebug(true);
  console::debugf("shown");
  EXPECT_NE(output().find("debug shown\n"), std::string::npos);
  EXPECT_EQ(records().at(0).level, "debug");
}

// An open block belongs to the thread that began it. Lines from other threads wait on the terminal
// until the block ends, but their records are not held back, so the two outlets see different
// orders.
TEST_F(ConsoleTest, BlockHoldsOtherLinesAndReachesSinkAsOneRecord) {
  console::begin("Library");
  std::thread other([&] { console::infof("from another task"); });
  // Joining here guarantees that the other thread's line is logged while the block is open, the
  // case under test.
  other.join();
  advance(0s);
  console::item("Films", "12");
  console::detailf("detail {}", 1);
  console::end("done in {}", "1 s");
  std::string out = output();
  size_t begin = out.find("Library"), row = out.find("Films"), closing = out.find("done in 1 s"),
         held = out.find("from another task");
  ASSERT_NE(held, std::string::npos);
  EXPECT_LT(begin, row);
  EXPECT_LT(row, closing);
  EXPECT_LT(closing, held);
  // The label, a space and the dots fill 35 columns: "Films" takes 5, the space 1 and the dots 29.
  EXPECT_NE(out.find("           Films " + std::string(29, '.') + " 12\n"), std::string::npos) << out;
  EXPECT_NE(out.find("           detail 1\n"), std::string::npos);
  auto rs = records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].msg, "from another task");  // published when logged
  EXPECT_EQ(rs[1].msg, "Library");
  // The row, the detail and the closing text each become one continuation line under the title.
  EXPECT_EQ(rs[1].more.size(), 3u);
  EXPECT_EQ(rs[1].more[1], "detail 1");
  EXPECT_EQ(rs[1].more[2], "done in 1 s");
}

// The inner block's record goes out when the inner block ends, before the outer one is complete,
// so "inner" comes first. Its content is then repeated in the outer record, which can be read on
// its own.
TEST_F(ConsoleTest, NestedBlockPublishesAtOnceAndJoinsOuterRecord) {
  console::begin("outer");
  console::begin("inner");
  console::item("a", "1");
  console::end("inner done");
  console::end();
  auto rs = records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].msg, "inner");
  EXPECT_EQ(rs[1].msg, "outer");
  EXPECT_EQ(rs[1].more.size(), 2u);
  output();
}

TEST_F(ConsoleTest, SlowTerminalDropsLinesWithNoticeButSinkGetsAll) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::string got;
  // Stands in for a terminal that accepts nothing until released. It reports that it was entered,
  // then keeps the writing thread waiting on its first text.
  console::setOutput([&](std::string_view s) {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    got += s;
  });
  records();
  console::infof("blocker");
  {
    std::unique_lock lk(m);
    // Waiting until the writer holds "blocker" leaves the queue empty. Without this the line could
    // still occupy a place, and the number dropped would not be exactly 50.
    cv.wait(lk, [&] { return entered; });
  }
  for (int i = 0; i < 8192 + 50; ++i) console::infof("line {}", i);
  {
    std::lock_guard lk(m);
    release = true;
    cv.notify_all();
  }
  // Has to come after the release and outside the lock, since the callback needs that mutex to
  // finish.
  console::flush();
  std::lock_guard lk(m);
  size_t notice = got.find("… 50 lines not shown here (the terminal was too slow; the journal has them)\n");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_LT(got.find("blocker"), notice);
  // The notice is printed ahead of the lines that were kept, although the dropped ones came after
  // them.
  EXPECT_LT(notice, got.find("line 0\n"));
  EXPECT_EQ(got.find("line 8200\n"), std::string::npos);
  // The sink is independent of the terminal's queue: 1 blocker, 8192 kept lines and 50 dropped
  // ones make 8243 records.
  EXPECT_EQ(records().size(), 1u + 8192 + 50);
}

// With no sink the console keeps the earliest 2000 records and lets later ones go, so of 2100 the
// last 100 are lost to the journal.
TEST_F(ConsoleTest, EarlyRecordsWaitForTheSinkUpTo2000) {
  console::setSink(nullptr);
  for (int i = 0; i < 2100; ++i) console::infof("early {}", i);
  std::vector<console::Record> got;
  // The waiting records are delivered before setSink returns, which is why the vector can be
  // checked on the next line.
  console::setSink([&](const console::Record& r) { got.push_back(r); });
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got.front().msg, "early 0");
  EXPECT_EQ(got.back().msg, "early 1999");
  output();
}

// The outlets of two owners (two servers' journals) and one not open yet: each line reaches
// the sink of the owner it was logged as, also when that owner was carried to another thread,
// a task or a timer; a line of no owner, or of an outlet not open yet, goes to the outlet
// opened last that is still open; a block and a burst keep to their owner; nothing reaches a
// closed outlet, and with none open a line of no owner waits for the next sink.
TEST_F(ConsoleTest, EachOutletTakesTheLinesOfItsOwner) {
  namespace base = brindel::base;
  console::setSink(nullptr);
  base::FakeClock clock;
  console::setBurstClockForTest(&clock);
  std::mutex m;
  std::map<std::string, std::vector<std::string>> got;  // messages by outlet
  // Builds the callback for one outlet. It copies the name, since the parameter is gone by the
  // time a line arrives, and joins a record's lines with " | " so that one string shows the whole
  // record.
  auto into = [&](std::string name) {
    return [&, name](const console::Record& r) {
      std::lock_guard lk(m);
      std::string text = r.msg;
      for (auto& more : r.more) text += " | " + console::plain(more);
      got[name].push_back(text);
    };
  };
  // Returns an outlet's lines and leaves it empty, so each check covers only what came since the
  // last one. An outlet that received nothing yields an empty list.
  auto taken = [&](const std::string& name) {
    std::lock_guard lk(m);
    return std::exchange(got[name], {});
  };
  using Lines = std::vector<std::string>;
  auto a = std::make_shared<console::Outlet>(), b = std::make_shared<console::Outlet>();
  auto notYet = std::make_shared<console::Outlet>();
  a->open(into("a"));
  b->open(into("b"));
  {
    base::LogOwnerScope as(a);
    console::infof("a's");
    // A new thread does not inherit the owner by itself; carried() takes it along. Without it this
    // line would have no owner and go to b, the outlet opened last.
    std::thread(base::carried([] { console::infof("a's, carried"); })).join();
    base::TaskGroup tasks;
    tasks.go("a task", [] { console::infof("a's task"); });
    base::TaskGroup bsTasks;
    // The group's own setting wins over the scope around go(), so this task logs as b although a's
    // scope starts it.
    bsTasks.setLogOwner(b);
    bsTasks.go("b task", [] { console::infof("b's task, started by a"); });
    // Waiting here puts "a's task" before the block in a's outlet, which the ordered comparison
    // below relies on.
    EXPECT_TRUE(tasks.waitFor(5s) && bsTasks.waitFor(5s));
    // The timer takes its owner when it is created. It fires after the scope has ended and must
    // still log as a.
    auto timer = clock.afterFunc(1s, [] { console::infof("a's timer"); });
    console::begin("a's block");
    {
      base::LogOwnerScope asB(b);
      // Changing the owner inside an open block takes the line out of that block: it becomes a
      // record of its own in b, and a's block keeps only its own detail.
      console::detailf("b's detail");
    }
    console::detailf("a's detail");
    console::end();
  }
  console::infof("no owner's");
  {
    base::LogOwnerScope as(notYet);
    console::infof("not yet open");
  }
  clock.advance(1s);
  EXPECT_EQ(taken("a"), (Lines{"a's", "a's, carried", "a's task", "a's block | a's detail", "a's timer"}));
  Lines bs = taken("b");
  std::sort(bs.begin(), bs.end());  // the task's line comes when it runs
  EXPECT_EQ(bs, (Lines{"b's detail", "b's task, started by a", "no owner's", "not yet open"}));

  // One key's repeats fold per owner, each into its owner's outlet; b's flush takes the
  // process's burst along (to the outlet opened last), not a's.
  for (auto& [owner, n] : {std::pair{a, 1}, std::pair{b, 2}, std::pair{std::shared_ptr<console::Outlet>(), 3}}) {
    base::LogOwnerScope as(owner);
    // The three owners use the same key but log 1, 2 and 3 items, so the count in each folded line
    // tells whose burst it is.
    for (int i = 0; i < n; ++i) console::burst("asked", "asked by {}", "asked {} times", "someone");
  }
  console::flushBursts(*b);
  bs = taken("b");
  std::sort(bs.begin(), bs.end());
  EXPECT_EQ(bs, (Lines{"asked 2 times | · someone | · someone", "asked 3 times | · someone | · someone | · someone"}));
  EXPECT_TRUE(taken("a").empty()) << "a's burst waits for its quiet";
  // Three seconds without a repeat end a's burst. It held one item, so the single-item wording is
  // used.
  clock.advance(3s);
  EXPECT_EQ(taken("a"), (Lines{"asked by someone"}));
  // The burst clock is a pointer to a local object, so it must be reset before this test returns.
  console::setBurstClockForTest(nullptr);

  b->close();
  {
    base::LogOwnerScope as(b);
    // An owner whose outlet has closed gets no substitute. The line does not pass to a, unlike one
    // from an outlet that was never opened.
    console::infof("b's after its close");
  }
  console::infof("no owner's, b closed");
  EXPECT_TRUE(taken("b").empty());
  EXPECT_EQ(taken("a"), (Lines{"no owner's, b closed"}));
  a->close();
  console::infof("no owner's, none open");
  // Installing a sink collects what waited while no outlet was open. Only the ownerless line is
  // there, so the line logged as the closed b was not kept for later either.
  console::setSink([this](const console::Record& r) {
    std::lock_guard lk(mu_);
    records_.push_back(r);
  });
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].msg, "no owner's, none open");
  EXPECT_TRUE(taken("a").empty());
  output();
}

// A server lets its outlet go (closed, its own handle dropped) while a task and a timer it
// started still run: they log afterwards as the owner they hold, on the terminal alone.
TEST_F(ConsoleTest, WhatAServerStartedOutlivesItsOutlet) {
  namespace base = brindel::base;
  console::setSink(nullptr);  // the capture would take every line
  base::FakeClock clock;
  // Atomic because the outlet's callback could be called from the task's thread.
  std::atomic<int> journaled{0};
  auto outlet = std::make_shared<console::Outlet>();
  outlet->open([&](const console::Record&) { ++journaled; });
  // Holds the task back until the outlet is closed and released, so its lines are certain to come
  // afterwards.
  std::promise<void> closed;
  std::shared_future<void> afterClose = closed.get_future().share();
  base::TaskGroup tasks;
  std::shared_ptr<base::Timer> timer;
  {
    base::LogOwnerScope as(outlet);
    tasks.go("late task", [afterClose] {
      afterClose.wait();
      console::infof("task after the close");
      console::burst("late", "late {}", "late {} times", "one");
    });
    timer = clock.afterFunc(1s, [] { console::infof("timer after the close"); });
  }
  outlet->close();
  // A weak pointer observes the outlet without keeping it alive. If it has not expired after the
  // reset below, the task and the timer are what hold it.
  std::weak_ptr<console::Outlet> held = outlet;
  outlet.reset();
  EXPECT_FALSE(held.expired()) << "what the server started holds its outlet";
  // Comes after the expiry check, so that the task is still waiting, with its owner in hand, when
  // the check is made.
  closed.set_value();
  ASSERT_TRUE(tasks.waitFor(5s));
  clock.advance(1s);
  // The task's burst would otherwise wait for its quiet period, and the output check below would
  // miss it.
  console::flushBursts();
  EXPECT_EQ(journaled.load(), 0) << "a closed outlet's lines reach no journal";
  std::string out = output();
  for (const char* line : {"task after the close", "timer after the close", "late one"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

// The returned function takes another library's log text one call at a time. A text that contains
// a listed phrase anywhere is dropped from the records. The rest lose their final newline and are
// logged as info under "server".
TEST_F(ConsoleTest, WriterDropsTextsAndLogsTheRest) {
  auto w = console::writer({"TLS handshake error"});
  w("http: TLS handshake error from 1.2.3.4: EOF\n");
  w("http: something else\n");
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].msg, "http: something else");
  EXPECT_EQ(rs[0].system, "server");
  EXPECT_EQ(rs[0].level, "info");
  output();
}

// A crash report reaches the console as one warning with the stack, under the system of the
// place that caught it.
TEST_F(ConsoleTest, ACrashBecomesOneWarningWithItsStack) {
  // A function that returns normally logs nothing, so the wrapper can stay around any task.
  brindel::base::logPanic("Quiet task", [] {});
  EXPECT_TRUE(records().empty());
  bool after = false;
  // The exception stops inside logPanic and execution goes on with the next statement, which the
  // flag shows.
  brindel::base::logPanic("Acquisitions' run", [] { throw std::runtime_error("index out of range"); });
  after = true;
  EXPECT_TRUE(after);
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].msg, "Acquisitions' run crashed: index out of range");
  EXPECT_EQ(rs[0].level, "warn");
  EXPECT_GE(rs[0].more.size(), 1u);   // some stack
  EXPECT_LE(rs[0].more.size(), 12u);  // at most 12 lines of it
  // The reporter's own frames are left out, so the few lines kept go to the code that failed.
  for (const auto& l : rs[0].more) EXPECT_EQ(l.find("logCrash"), std::string::npos) << l;
}

TEST(ConsoleText, Helpers) {
  using namespace std::chrono;
  // Each pair sits on a boundary between units: milliseconds below one second, tenths of a second
  // below one minute, minutes with two-digit seconds below one hour, then hours with two-digit
  // minutes.
  EXPECT_EQ(console::duration(999ms), "999 ms");
  EXPECT_EQ(console::duration(1s), "1.0 s");
  EXPECT_EQ(console::duration(59900ms), "59.9 s");
  EXPECT_EQ(console::duration(60s), "1 min 00 s");
  EXPECT_EQ(console::duration(3599s), "59 min 59 s");
  EXPECT_EQ(console::duration(3600s), "1 h 00");
  EXPECT_EQ(console::bytes(999), "999 B");
  EXPECT_EQ(console::bytes(1000), "1.0 KB");
  // Units step by 1000, and a decimal is shown only below ten: 9900 gives "9.9 KB" but 10000 gives
  // "10 KB".
  EXPECT_EQ(console::bytes(9900), "9.9 KB");
  EXPECT_EQ(console::bytes(10000), "10 KB");
  EXPECT_EQ(console::bytes(1500000000), "1.5 GB");
  // PB is the largest unit, so bigger values just grow in number.
  EXPECT_EQ(console::bytes(int64_t(3e18)), "3000 PB");
  EXPECT_EQ(console::plural(1, "file", "files"), "1 file");
  EXPECT_EQ(console::plural(0, "file", "files"), "0 files");
  EXPECT_EQ(console::plain(console::row("Sixsix", "v")), "Sixsix " + std::string(28, '.') + " v");
  // A label wider than the column still gets three dots, so the value never touches it.
  EXPECT_EQ(console::plain(console::row(std::string(40, 'x'), "v")), std::string(40, 'x') + " ... v");
  // Empty text gets no escape codes around it.
  EXPECT_EQ(console::dim(""), "");
  EXPECT_EQ(console::plain(console::red("r") + console::link("u", "t")), "rt");
}

// Each row is a list of source paths, and the system is chosen from the list as a whole. A server
// file with a name of its own, such as direct.cpp, overrides the encoder before it, while a plain
// other.cpp leaves "encode" standing. Yet other.cpp listed ahead of direct.cpp gives "server", so
// order counts. Console and ff paths do not decide while a later path can.
TEST(ConsoleSystem, DerivedFromTheCallingCode) {
  using console::detail::systemFor;
  struct Case {
    std::vector<std::string_view> files;
    const char* want;
  } cases[] = {
      {{"/x/src/norm/encode.cpp", "/x/src/server/direct.cpp"}, "playback"},
      {{"/x/src/norm/encode.cpp", "/x/src/server/other.cpp"}, "encode"},
      {{"/x/src/server/other.cpp", "/x/src/server/direct.cpp"}, "server"},
      {{"/x/src/console/console.cpp", "/x/src/ff/run.cpp", "/x/src/server/identify.cpp"}, "catalog"},
      {{"/x/src/hls/playlist.cpp", "/x/src/mp4/index.cpp"}, "playback"},
      {{"/x/src/server/stores_retire.cpp"}, "storage"},
      {{"/x/src/db/db.cpp"}, "server"},
      // Files in the server's rooms read by their own names; a room is never a library folder.
      {{"/x/src/server/library/stores_retire.cpp"}, "storage"},
      {{"/x/src/server/subs/other.cpp"}, "server"},
      {{"/x/src/server/subs/subtracks.cpp"}, "subtitles"},
      {{"/x/src/norm/encode.cpp", "/x/src/server/playback/direct.cpp"}, "playback"},
      {{"/x/src/subs/vtt.cpp"}, "subtitles"},
      // The job system's files keep the words of the files they came from.
      {{"/x/src/server/jobs/model.cpp"}, "jobs"},
      {{"/x/src/server/jobs/queue.cpp"}, "jobs"},
      {{"/x/src/server/jobs/runner.cpp"}, "server"},
      {{"/x/src/server/jobs/sweeps.cpp"}, "server"},
  };
  for (auto& c : cases) EXPECT_EQ(systemFor(c.files), c.want) << c.files[0];
}

// Adds a hand-driven clock for bursts, so quiet periods pass only when a test advances it.
class BurstTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    console::setBurstClockForTest(&clock_);
  }
  void TearDown() override {
    // Open bursts are logged while the fake clock and the capture are still in place. The clock
    // pointer is cleared next, before clock_ is destroyed, and the base fixture goes last.
    console::flushBursts();
    console::setBurstClockForTest(nullptr);
    ConsoleTest::TearDown();
  }
  brindel::base::FakeClock clock_;
};

TEST_F(BurstTest, OneItemGivesItsOwnLine) {
  console::burstWarn("no-tmdb", "No TMDB key: {} waits for manual matching", "No TMDB key: {} media wait", "Alien.mkv");
  // Stops just short of the three-second quiet period: nothing may appear at 2.9 s, and the next
  // 100 ms complete it.
  clock_.advance(2900ms);
  EXPECT_TRUE(records().empty());
  clock_.advance(100ms);
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].level, "warn");
  EXPECT_EQ(rs[0].msg, "No TMDB key: Alien.mkv waits for manual matching");
  EXPECT_TRUE(rs[0].more.empty());
  output();
}

TEST_F(BurstTest, ManyItemsFoldWithExamplesAndRemainder) {
  for (int i = 1; i <= 5; ++i) {
    console::burst("new-media", "New file: {}", "{} new files found", "f" + std::to_string(i) + " 100% {}");
    // One second between items is less than the quiet period, so each item restarts the wait and
    // all five end up in one burst.
    clock_.advance(1s);
  }
  console::burst("identified", "Identified {}", "Identified {} media", "a");
  console::burst("identified", "Identified {}", "Identified {} media", "b");
  console::burst("identified", "Identified {}", "Identified {} media", "c");
  clock_.advance(3s);
  auto rs = records();
  ASSERT_EQ(rs.size(), 2u);
  // The two bursts have different keys and end separately. Picking them by message keeps the test
  // from depending on which is published first.
  auto& nm = rs[0].msg == "5 new files found" ? rs[0] : rs[1];
  auto& id = rs[0].msg == "5 new files found" ? rs[1] : rs[0];
  EXPECT_EQ(nm.msg, "5 new files found");
  // Three examples and one remainder line: five items less three shown leaves "2 more".
  ASSERT_EQ(nm.more.size(), 4u);
  EXPECT_EQ(console::plain(nm.more[0]), "· f1 100% {}");  // item text is never read as a format
  EXPECT_EQ(console::plain(nm.more[3]), "· …and 2 more");
  EXPECT_EQ(id.msg, "Identified 3 media");
  EXPECT_EQ(id.more.size(), 3u);  // exactly three: no remainder line
  std::string out = output();
  EXPECT_NE(out.find("5 new files found\n           · f1 100% {}\n"), std::string::npos) << out;
}

// An item every second never lets the burst fall quiet, so without a cap on its total length it
// would never be logged.
TEST_F(BurstTest, SteadyItemsAreLoggedWithinTheCap) {
  int seconds = 0;
  // The limit of 120 ends the loop if no record ever comes. Calling records() also takes the
  // capped burst's record away, so the later check sees only the new burst.
  while (records().empty() && seconds < 120) {
    console::burst("steady", "one {}", "{} steady", "x");
    clock_.advance(1s);
    ++seconds;
  }
  // The cap is accepted anywhere from 57 to 60 seconds after the first item.
  EXPECT_GE(seconds, 57);
  EXPECT_LE(seconds, 60);
  console::burst("steady", "one {}", "{} steady", "next");
  // Ends the new burst without waiting for quiet. The single-item wording proves that nothing was
  // carried over from the capped one.
  console::flushBursts();
  auto rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].msg, "one next");  // a new burst after the cap
  output();
}

}  // namespace
