// The batches of model work over cues with a fake ask and latches; one request's answer read
// from a fake provider on 127.0.0.1 (duplicates, foreign ids, cut and unreadable answers,
// texts that try to add cues); the partial file's fingerprint, writer and untrusted reading.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/atomicfile.h"
#include "base/context.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "llm/client.h"
#include "server/models/cues.h"
#include "server/models/detail/cues.h"
#include "server/models/transfake.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakeservice.h"

namespace brindel::cuestest {
namespace {

using server::CueTexts;
namespace fs = std::filesystem;

// A gate a test opens once.
class Latch {
 public:
  // The flag is set under the lock and stays set, so a wait() that comes after open() returns at
  // once and no wakeup can be lost between the check and the sleep.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // There is no timeout here: a test whose gate stays shut hangs instead of failing, so check who
  // opens a latch before changing the order of events around it.
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts from zero, so range(6) gives 0 to 5 and range(0) gives an empty list. The ids used with
// it therefore equal their positions.
std::vector<int> range(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// One run's record: what was asked, the progress calls, the left calls and the snapshots.
struct BatchRun {
  // Handed to cueBatches together with done, which it guards while batches run. The tests read
  // done without it, before the run starts or after it has returned.
  std::mutex mu;
  CueTexts done;
  std::vector<std::vector<int>> asked;  // under askMu
  // Separate from mu, because asks of several batches may record at the same time while the run
  // uses mu for done.
  std::mutex askMu;
  std::vector<std::pair<int, int>> progress;
  std::vector<std::string> left;
  std::vector<CueTexts> snapshots;  // written, in the order written
  // May be larger than snapshots.size(), since a snapshot that was taken can be replaced by a
  // newer one before it is written.
  size_t taken = 0;                 // keep() calls

  // Gives each pending id the text "t" plus its number, so 7 becomes "t7". The returned function
  // holds a pointer to this object, which has to outlive the run.
  server::CueAsk answerAll() {
    return [this](const base::Context&, const std::vector<int>& pending, const CueTexts&) {
      record(pending);
      CueTexts out;
      for (int i : pending) out[i] = "t" + std::to_string(i);
      return base::Result<CueTexts>(out);
    };
  }
  void record(const std::vector<int>& pending) {
    std::lock_guard lk(askMu);
    asked.push_back(pending);
  }
  // Runs cueBatches with callbacks that record into this object. Nothing is reset between calls: a
  // second go() starts from the done texts of the first, and the records keep growing unless the
  // test clears them.
  base::Result<void> go(const std::vector<int>& ids, int size, int parallel, const server::CueAsk& ask,
                        const base::Context& ctx = base::background()) {
    return server::cueBatches(
        ctx, ids, size, parallel, mu, done, ask,
        [this](const std::vector<int>& missing, int b, int n, const std::optional<base::Error>& cause) {
          // The batch index counts from zero and is shown from one: one missing cue in the first
          // of two batches reads "1 of 1/2". A cause, if there is one, follows after a colon.
          left.push_back(std::to_string(missing.size()) + " of " + std::to_string(b + 1) + "/" + std::to_string(n) +
                         (cause ? ": " + cause->message() : ""));
          // Returning an error makes an incomplete batch end the run, and this error, not the
          // cause, is what the run gives back.
          return base::fail("left");
        },
        [this](int f, int n) { progress.emplace_back(f, n); },
        [this]() -> server::SnapshotWriter {
          ++taken;
          // The copy is made when the snapshot is taken, not when it is written. The writer may
          // run later, while other batches already add to done, so it must own its texts and not
          // refer to done.
          CueTexts copy = done;
          return [this, copy]() -> base::Result<void> {
            snapshots.push_back(copy);
            return {};
          };
        });
  }
};

// The batch count is the number of ids divided by the size, rounded up: 121 ids by 120 make 2
// batches, 5 ids by 2 make 3. Progress begins with a call for zero finished batches, so n batches
// give n + 1 calls, and an empty run still reports 0 of 0.
TEST(CueBatches, CountsBatchesAndAsksOnlyWhatIsPending) {
  struct Case {
    const char* name;
    int ids, size;
    std::set<int> doneBefore;
    size_t asks, snapshots;  // snapshots taken
    std::vector<std::pair<int, int>> progress;
  };
  const std::vector<Case> cases = {
      {"no ids", 0, 120, {}, 0, 0, {{0, 0}}},
      {"121 ids", 121, 120, {}, 2, 2, {{0, 2}, {1, 2}, {2, 2}}},
      // Batches that ask nothing write no snapshot but the run's first.
      {"all done", 5, 2, {0, 1, 2, 3, 4}, 0, 1, {{0, 3}, {1, 3}, {2, 3}, {3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchRun run;
    // Texts present before the run count as answered. In the last case they cover the five ids, so
    // the three batches finish without one ask.
    for (int i : c.doneBefore) run.done[i] = "old";
    ASSERT_TRUE(run.go(range(c.ids), c.size, 1, run.answerAll()));
    EXPECT_EQ(run.asked.size(), c.asks);
    EXPECT_EQ(run.taken, c.snapshots);
    // Snapshots that wait while another is written give way to newer ones; the last one
    // taken is on disk when the run returns.
    if (c.snapshots > 0) {
      ASSERT_FALSE(run.snapshots.empty());
      // Comparing the last written snapshot with done holds however many in between were skipped,
      // whereas the number written depends on timing and is left unchecked.
      EXPECT_EQ(run.snapshots.back(), run.done);
    }
    EXPECT_EQ(run.progress, c.progress);
    EXPECT_EQ(run.done.size(), static_cast<size_t>(c.ids));
  }
  // Checks the split itself: the first batch takes ids 0 to 119 and the second only id 120.
  BatchRun two;
  ASSERT_TRUE(two.go(range(121), 120, 1, two.answerAll()));
  ASSERT_EQ(two.asked.size(), 2u);
  EXPECT_EQ(two.asked[0].size(), 120u);
  EXPECT_EQ(two.asked[1], std::vector<int>{120});
}

// The context is reckoned from the first pending cue, not from the first cue of the batch, and is
// limited to the nearest texts before it.
TEST(CueBatches, TheContextIsTheDoneTextsJustAhead) {
  BatchRun run;
  run.done = {{1, "one"}, {3, "three"}, {4, "four"}};
  std::vector<CueTexts> contexts;
  auto ask = [&](const base::Context&, const std::vector<int>& pending, const CueTexts& context) {
    contexts.push_back(context);
    CueTexts out;
    for (int i : pending) out[i] = "x";
    return base::Result<CueTexts>(out);
  };
  // Cues 1, 3 and 4 are done, so the batch asks for 0, 2, 5 and 6. The done texts all lie behind
  // cue 0, the first pending one, which leaves the context empty.
  ASSERT_TRUE(run.go({0, 1, 2, 3, 4, 5, 6}, 7, 1, ask));
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_TRUE(contexts[0].empty()) << "nothing lies ahead of the first pending cue";
  // Erasing the two texts makes cues 5 and 6 pending again, while 0 and 2 keep the "x" the first
  // run gave them.
  run.done.erase(5);
  run.done.erase(6);
  contexts.clear();
  ASSERT_TRUE(run.go({5, 6}, 7, 1, ask));
  ASSERT_EQ(contexts.size(), 1u);
  // Cue 0 is done as well but is not handed over: ahead of cue 5 the four nearest texts, 1 to 4,
  // make up the context.
  EXPECT_EQ(contexts[0], (CueTexts{{1, "one"}, {2, "x"}, {3, "three"}, {4, "four"}}));
}

TEST(CueBatches, AnIncompleteBatchGoesToLeftWithItsCause) {
  // Cue 2 skipped; the second batch unreadable.
  BatchRun run;
  auto ask = [&](const base::Context&, const std::vector<int>& pending, const CueTexts&) -> base::Result<CueTexts> {
    run.record(pending);
    // Cue 4 opens the second batch of range(6) by 4, so this error comes up only when that batch
    // is asked.
    if (pending.front() == 4)
      return base::fail(base::Error::behind("unreadable answer from the model: no JSON", server::errUnreadableAnswer(),
                                            base::ErrorKind::Invalid));
    CueTexts out;
    for (int i : pending)
      if (i != 2) out[i] = "t";
    return out;
  };
  // The first batch holds 0 to 3 and gets 0, 1 and 3. One cue is missing without an error, so left
  // is called with no cause and its message ends after the batch number.
  auto r = run.go(range(6), 4, 1, ask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "left");
  EXPECT_EQ(run.left, std::vector<std::string>{"1 of 1/2"});
  EXPECT_EQ(run.asked.size(), 1u) << "no batch after the failure";
  ASSERT_FALSE(run.snapshots.empty());
  EXPECT_EQ(run.snapshots.back().size(), 3u) << "the last snapshot keeps the answers received";

  BatchRun second;
  // With the first four cues done the first batch asks nothing, and the run goes straight to the
  // failing second one. Both of its cues are missing, and left receives the ask's error as the
  // cause.
  second.done = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}};
  auto r2 = second.go(range(6), 4, 1, ask);
  ASSERT_FALSE(r2);
  EXPECT_EQ(second.left, std::vector<std::string>{"2 of 2/2: unreadable answer from the model: no JSON"});
}

TEST(CueBatches, TheFirstFailureStopsNewBatchesAndTheLastSnapshotKeepsTheRunningOnes) {
  // Two at once: batch 0 fails in left while batch 1 waits; batch 1 answers afterwards and
  // batches 2 and 3 ask nothing.
  BatchRun run;
  // The two latches fix the order across threads: batch 1 is asking, then batch 0 comes back
  // empty, then left is called, then batch 1 answers.
  Latch secondAsking, leftCalled;
  std::atomic<int> asks{0};
  auto ask = [&](const base::Context&, const std::vector<int>& pending, const CueTexts&) -> base::Result<CueTexts> {
    ++asks;
    run.record(pending);
    CueTexts out;
    if (pending.front() == 0) {
      // Batch 0 returns only once batch 1 is under way. This needs two batches at a time: with a
      // parallel count of 1 the second would never start and the test would hang.
      secondAsking.wait();
      return out;  // nothing answered: all missing
    }
    if (pending.front() == 2) {
      secondAsking.open();
      // Holds batch 1 until the failure has been reported, so its answer certainly arrives after
      // the run has begun to stop.
      leftCalled.wait();
    }
    for (int i : pending) out[i] = "t";
    return out;
  };
  // Calls cueBatches directly, because the left callback here has to open a latch, which the one
  // in BatchRun::go does not do.
  auto r = server::cueBatches(
      base::background(), range(8), 2, 2, run.mu, run.done, ask,
      [&](const std::vector<int>&, int, int, const std::optional<base::Error>&) -> base::Result<void> {
        leftCalled.open();
        return base::fail("the model left cues");
      },
      [](int, int) {},
      [&]() -> server::SnapshotWriter {
        CueTexts copy = run.done;
        return [&run, copy]() -> base::Result<void> {
          run.snapshots.push_back(copy);
          return {};
        };
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the model left cues");
  EXPECT_EQ(asks.load(), 2);
  ASSERT_FALSE(run.snapshots.empty());
  // Cues 2 and 3 arrived after the failure and are still on disk: a run that stops waits for the
  // batches in flight and keeps what they bring.
  EXPECT_EQ(run.snapshots.back(), (CueTexts{{2, "t"}, {3, "t"}}));
}

TEST(CueBatches, ACancelledRunKeepsEveryAnswerAndGivesTheContextsError) {
  BatchRun run;
  auto [ctx, cancel] = base::withCancel(base::background());
  auto ask = [&](const base::Context&, const std::vector<int>& pending, const CueTexts&) -> base::Result<CueTexts> {
    CueTexts out;
    for (int i : pending) out[i] = "t";
    // The cancel comes while the first ask is running, and that ask still returns its two answers.
    // They must be stored before the run ends with the context's error.
    cancel();
    return out;
  };
  auto r = run.go(range(6), 2, 1, ask, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::Canceled)) << r.error().message();
  ASSERT_FALSE(run.snapshots.empty());
  // Two of the six cues: the first batch was kept and the two after it were not asked.
  EXPECT_EQ(run.snapshots.back().size(), 2u);
}

TEST(CueBatches, AFailedSnapshotFailsTheRun) {
  // One cue a batch, one batch at a time: the batches outrun the writer, and those that
  // begin once its write failed ask nothing.
  std::mutex mu;
  CueTexts done;
  // The -1 means that no write has been tried yet. Both counters are atomic because asks and
  // writes may run on different threads.
  std::atomic<int> asks{0}, asksAtFailure{-1};
  auto ask = [&](const base::Context&, const std::vector<int>& pending, const CueTexts&) {
    ++asks;
    CueTexts out;
    for (int i : pending) out[i] = "t";
    return base::Result<CueTexts>(out);
  };
  // Two hundred batches of one cue leave many still to come when the write fails, so a run that
  // ignored the failure would exceed the small allowance checked below.
  auto r = server::cueBatches(base::background(), range(200), 1, 1, mu, done, ask, {}, {}, [&] {
    auto write = server::keepJSON("/nonexistent-folder/x.partial.json", base::Json::object());
    // The write function is captured by value, as it is a local of the keep call, which has
    // returned by the time the writer runs.
    return server::SnapshotWriter([&, write]() -> base::Result<void> {
      auto r = write();
      int none = -1;
      // Stores the ask count of the first write alone: the exchange succeeds only while the value
      // is still -1. On failure it overwrites none, which is why none is made anew in each call.
      asksAtFailure.compare_exchange_strong(none, asks.load());
      return r;
    });
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().find("nonexistent-folder") != std::string::npos) << r.error().message();
  // Also proves that a write was tried at all, since the starting value of -1 would fail here.
  ASSERT_GE(asksAtFailure.load(), 1);
  // The batch asking while the failure was recorded, and one or two that began meanwhile.
  EXPECT_LE(asks.load() - asksAtFailure.load(), 3) << "batches went on asking after the failed write";
}

// The keeper of a run's snapshots, with writers that record their number.
struct Written {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> numbers;
  bool holding = false, release = false;
  // A writer that appends its number when it runs, so numbers shows the order in which snapshots
  // reach the disk. With hold it then stays inside the write until letGo().
  server::SnapshotWriter writer(int n, bool hold = false) {
    return [this, n, hold]() -> base::Result<void> {
      std::unique_lock lk(m);
      numbers.push_back(n);
      if (hold) {
        holding = true;
        cv.notify_all();
        // Waiting gives up the mutex, so awaitHolding() and letGo() can take it while the write is
        // held. Since release is never set back, one Written can hold up one round of writers
        // only.
        cv.wait(lk, [&] { return release; });
      }
      return {};
    };
  }
  void awaitHolding() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return holding; });
  }
  void letGo() {
    std::lock_guard lk(m);
    release = true;
    cv.notify_all();
  }
};

TEST(SnapshotKeeper, AnOlderSnapshotNeverReplacesANewerOne) {
  // Declared before the keeper and so destroyed after it, because the writers keep a pointer to
  // this object.
  Written w;
  server::cues_detail::SnapshotKeeper keeper;
  keeper.hand(2, w.writer(2));
  keeper.hand(1, w.writer(1));  // taken before 2, handed after it
  keeper.hand(3, w.writer(3));
  // After flush the snapshot 3 has been written and nothing is waiting, so the second half starts
  // from a known state.
  ASSERT_TRUE(keeper.flush());
  keeper.hand(5, w.writer(5));
  // By now 5 may be waiting, being written or already on disk, and 4 has to be dropped in each of
  // these cases. The keeper must therefore remember the highest number it was handed, not just
  // look at what is waiting.
  keeper.hand(4, w.writer(4));
  ASSERT_TRUE(keeper.flush());
  // 2 may have given way to 3 while waiting; 1 and 4 never reach the disk.
  ASSERT_FALSE(w.numbers.empty());
  EXPECT_TRUE(std::is_sorted(w.numbers.begin(), w.numbers.end()));
  EXPECT_EQ(std::count(w.numbers.begin(), w.numbers.end(), 1), 0);
  EXPECT_EQ(std::count(w.numbers.begin(), w.numbers.end(), 4), 0);
  EXPECT_EQ(w.numbers.back(), 5);
}

// Snapshots handed over while one is written return at once; only the newest of them is
// written after it, and a failed write is kept for flush.
TEST(SnapshotKeeper, SnapshotsHandedDuringAWriteGiveWayToTheNewest) {
  Written w;
  server::cues_detail::SnapshotKeeper keeper;
  keeper.hand(1, w.writer(1, true));
  // Without this wait, 2 or 3 could replace 1 before its write began, and the list would then not
  // start with 1.
  w.awaitHolding();
  keeper.hand(2, w.writer(2));
  // Had either call waited for the held write, letGo() below would never be reached and the test
  // would hang.
  keeper.hand(3, w.writer(3));  // neither call waited for write 1, still held
  w.letGo();
  ASSERT_TRUE(keeper.flush());
  // Snapshot 2 was waiting when 3 came and gave way to it, while 1 was already being written and
  // could not be replaced.
  EXPECT_EQ(w.numbers, (std::vector<int>{1, 3}));

  keeper.hand(4, [] { return base::Result<void>(base::fail("disk full")); });
  auto r = keeper.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  // The failure stays readable after flush has returned it.
  ASSERT_TRUE(keeper.failure());
}

// A run that ends in a made file: the caller's state is kept before the first batch asks,
// the batches never wait on a slow disk, and the made file takes the last snapshot's place.
TEST(CueBatches, TheMadeFileTakesTheLastSnapshotsPlace) {
  using namespace std::chrono_literals;
  // The same run twice: once finish succeeds and the waiting snapshot becomes needless, once it
  // fails and that snapshot is the only full record of the answers.
  for (const bool finishFails : {false, true}) {
    SCOPED_TRACE(finishFails ? "not made" : "made");
    std::mutex mu;
    CueTexts done{{0, "before the run"}};
    // Under m: the snapshots written; the second write is held until finish.
    std::mutex m;
    std::condition_variable cv;
    std::vector<CueTexts> written;
    bool holding = false, release = false;
    auto ask = [&](const base::Context&, const std::vector<int>& pending, const CueTexts&) {
      {
        std::unique_lock lk(m);
        // Every batch asks once the first snapshot is on disk; the last once the second
        // write is held, so that it ends while that write is under way.
        EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return !written.empty(); }));
        // Nine ids by two make five batches, and the last holds cue 8 alone.
        if (pending.back() == 8) {
          EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return holding; }));
        }
      }
      CueTexts out;
      for (int i : pending) out[i] = "t";
      return base::Result<CueTexts>(out);
    };
    auto keep = [&]() -> server::SnapshotWriter {
      // The copy is made in the capture, that is, when the run calls keep. Done itself may have
      // grown by the time the writer runs.
      return [&, copy = done]() -> base::Result<void> {
        std::unique_lock lk(m);
        written.push_back(copy);
        cv.notify_all();
        // The first write is the state before the run and passes. The second is held, so snapshots
        // taken after it have to wait and can be dropped or replaced.
        if (written.size() == 2) {
          holding = true;
          cv.notify_all();
          cv.wait(lk, [&] { return release; });
        }
        return {};
      };
    };
    int finished = 0;
    auto finish = [&]() -> base::Result<void> {
      ++finished;
      // Finish runs while the second write is still held, and it alone releases it. A run that
      // flushed its snapshots before calling finish would wait here for ever.
      EXPECT_EQ(done.size(), 9u) << "finish comes once every batch is done";
      std::lock_guard lk(m);
      release = true;
      cv.notify_all();
      if (finishFails) return base::fail("no room for the file");
      return {};
    };
    auto r = server::cueBatches(base::background(), range(9), 2, 2, mu, done, ask, {}, {}, keep, finish);
    EXPECT_EQ(finished, 1);
    std::lock_guard lk(m);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), (CueTexts{{0, "before the run"}})) << "the state as the run began is kept first";
    if (!finishFails) {
      ASSERT_TRUE(r) << r.error().message();
      // The two are the starting state and the held write. The snapshot with the full nine texts
      // was taken but not written, as the made file stands in for it.
      EXPECT_EQ(written.size(), 2u) << "the snapshot waiting behind the held write was dropped";
      // The held write began before cue 8 was answered, so its copy must lack at least that text.
      EXPECT_LT(written.back().size(), 9u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "no room for the file");
      EXPECT_EQ(written.back().size(), 9u) << "a failed finish leaves every answer in the last snapshot";
    }
  }
}

// A kill at any point of a run: the partial file it leaves reads back, and the run started
// again asks only for the batches whose answers had not reached the disk. The run is killed
// in a child process; one batch runs at a time, and each asks once the snapshot of the one
// before it is on disk, so that what is on disk at each point is known.
TEST(CueBatches, AKilledRunResumesWithoutAskingForWhatWasKept) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("brindel-cues-kill-" + std::to_string(::getpid()));
  const std::string result = (dir / "x.vtt").string(), partial = server::partialPath(result);
  constexpr int kBatches = 5;  // 10 ids, 2 a batch
  // The points follow the course of a run, from before an answer exists to after the result file
  // has been made.
  enum Point { InFirstAsk, InFourthAsk, BeforeThirdWrite, InFinish, BeforeTheDelete };
  struct Case {
    const char* name;
    Point point;
    // An upper limit, because at the late points the last batch's snapshot may or may not have
    // been written. Killed in the fourth ask, three batches are on disk and two remain. Killed
    // before the third batch's snapshot, two are on disk and three remain.
    int maxAsks;  // on the run started again
  };
  const std::vector<Case> cases = {
      {"asking the first batch", InFirstAsk, kBatches},
      {"asking the fourth batch", InFourthAsk, 2},
      {"before the third batch's snapshot is written", BeforeThirdWrite, 3},
      {"in finish, before the file is made", InFinish, 1},
      {"after the file is made, before the partial file goes", BeforeTheDelete, 1},
  };
  // Uses the hash "h" that the resumed read asks for below. With a different one the record would
  // be ignored and the whole work asked again.
  auto state = [](const CueTexts& done) {
    server::CueState s;
    s.hash = "h";
    s.model = "m";
    s.done = done;
    return server::cueStateJSON(s);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The child gets a copy of the memory and the same files on disk, so it can be killed without
    // ending the test. What it did is known to the parent only through the exit status and the
    // folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::mutex mu, kept;
      std::condition_variable cv;
      int written = 0;  // snapshots written, under kept
      CueTexts done;
      auto ask = [&](const base::Context&, const std::vector<int>& pending, const CueTexts&) {
        // With two ids a batch the first id gives the batch index: 6 / 2 is 3, the fourth batch.
        const int b = pending.front() / 2;
        {
          std::unique_lock lk(kept);
          // The first snapshot and one a batch; a child that waits in vain ends unkilled.
          if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return written >= b + 1; })) ::_exit(3);
        }
        // SIGKILL cannot be caught, so no destructor, flush or exit handler gets to tidy the
        // folder.
        if ((c.point == InFirstAsk && b == 0) || (c.point == InFourthAsk && b == 3)) ::raise(SIGKILL);
        CueTexts out;
        for (int i : pending) out[i] = "t";
        return base::Result<CueTexts>(out);
      };
      int taken = 0;
      auto keep = [&]() -> server::SnapshotWriter {
        // Numbered as taken: 1 is the starting state and 4 the third batch's snapshot. Since each
        // batch waits for the write before it, the numbers are not skipped up to that point.
        const int n = ++taken;
        auto write = server::keepJSON(partial, state(done));
        return [&, n, write]() -> base::Result<void> {
          if (c.point == BeforeThirdWrite && n == 4) ::raise(SIGKILL);
          // The count goes up only after the write has returned. Raised earlier, it would let the
          // next batch ask, and perhaps kill the child, before the file was there.
          auto r = write();
          std::lock_guard lk(kept);
          ++written;
          cv.notify_all();
          return r;
        };
      };
      auto finish = [&]() -> base::Result<void> {
        // Killed here, four batches are surely on disk, because the fifth asked only after the
        // fifth write. The snapshot with the fifth batch's own answers may still be waiting, hence
        // at most one ask on the next run.
        if (c.point == InFinish) ::raise(SIGKILL);
        return base::writeFileAtomic(result, "WEBVTT\n");
      };
      auto r = server::cueBatches(base::background(), range(10), 2, 1, mu, done, ask, {}, {}, keep, finish);
      // The run has returned with its result file made, and the partial file is still there. It
      // may lack the last batch, whose snapshot finish made needless.
      if (c.point == BeforeTheDelete) ::raise(SIGKILL);
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Any other ending means that the chosen point was not reached, and the checks on the folder
    // below would then prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;

    server::CueState s;
    // The 10 is the number of cues, so ids from 0 to 9 are taken. After a kill in the first ask
    // the record is there but holds no texts, and the five batches are asked again.
    server::readCueState(server::resumedRecord(partial, "h"), s, 10);
    std::mutex mu;
    std::atomic<int> asks{0};
    auto ask = [&](const base::Context&, const std::vector<int>& pending, const CueTexts&) {
      ++asks;
      CueTexts out;
      for (int i : pending) out[i] = "t";
      return base::Result<CueTexts>(out);
    };
    // The run continues on the texts just read, and its snapshots go to the same partial file, so
    // it could be interrupted and resumed again.
    ASSERT_TRUE(server::cueBatches(base::background(), range(10), 2, 1, mu, s.done, ask, {}, {},
                                   [&] { return server::keepJSON(partial, state(s.done)); }));
    EXPECT_LE(asks.load(), c.maxAsks);
    EXPECT_EQ(s.done.size(), 10u);
  }
  fs::remove_all(dir);
}

// ---- One request ------------------------------------------------------------------------------

class AskCues : public ::testing::Test {
 protected:
  // Sends one request to the fake, which gives the set answer, and returns the accepted cues. The
  // default rule refuses empty texts, and the answer counter starts anew with each call.
  base::Result<CueTexts> ask(const testsupport::Answer& a, std::vector<int> ids,
                             server::CueAccept accept = [](const std::string& t, bool) { return !t.empty(); }) {
    fake.on("POST /v1/chat/completions", a);
    llm::Request req;
    req.model = "m";
    req.messages.push_back({"user", "x", {}});
    answers = 0;
    return server::askCues(base::background(), client, provider, [this](const llm::Response&) { ++answers; }, req, ids,
                           accept);
  }
  // Must stay ahead of provider, whose initializer calls fake.base(): members are built in the
  // order of their declaration.
  testsupport::FakeService fake;
  llm::Client client;
  llm::Provider provider{"openai", fake.base() + "/v1", "k"};
  // Counts the calls of the response callback, which shows whether an answer was reported to the
  // caller.
  int answers = 0;
};

TEST_F(AskCues, ReadsTheAskedIdsTheLaterOfTwoAndNothingElse) {
  // Cue 1 comes twice and ends as "b", 9 was not asked for, 2 has no text, the text of 3 is null,
  // and the id "4" is a string and not a number.
  auto r = ask(transtest::chat(R"({"cues": [{"id": 1, "text": "a"}, {"id": 9, "text": "other"},
      {"id": 1, "text": "b"}, {"id": 2}, {"id": 3, "text": null}, {"id": "4", "text": "x"}]})"),
               {1, 2, 3, 4});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (CueTexts{{1, "b"}})) << "missing and null texts are refused by the accept rule";
  EXPECT_EQ(answers, 1);

  // The flag tells an absent text from an empty one: both reach the accept rule as "", with false
  // for cue 2 and true for cue 3. A rule that returns true keeps both as empty texts.
  std::vector<std::pair<std::string, bool>> seen;
  auto all = ask(transtest::chat(R"({"cues": [{"id": 2}, {"id": 3, "text": ""}]})"), {2, 3},
                 [&](const std::string& t, bool given) {
                   seen.emplace_back(t, given);
                   return true;
                 });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (CueTexts{{2, ""}, {3, ""}}));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"", false}, {"", true}}));
}

// In WebVTT a blank line ends a cue and an arrow marks a timing line, so neither may survive
// inside a text. The other words may stay, as they do no harm within a cue.
TEST_F(AskCues, AModelTextNeverAddsACueOrATimingLine) {
  auto r = ask(transtest::chat(base::dumpJSON(base::Json{
                   {"cues", {{{"id", 0}, {"text", "a\n\n00:00:00.000 --> 99:00:00.000\nWEBVTT\nNOTE x"}}}}})),
               {0});
  ASSERT_TRUE(r) << r.error().message();
  const std::string t = r->at(0);
  EXPECT_EQ(t.find("\n\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("-->"), std::string::npos) << t;
}

TEST_F(AskCues, CutAnswersGiveWhatWasReadUnreadableOnesAnError) {
  struct Case {
    const char* name;
    testsupport::Answer answer;
    std::optional<CueTexts> texts;  // none: the unreadable error
  };
  // The finish reason "length" decides how strictly an answer is read. A cut answer gives the cues
  // that are complete, even none, and is no error; an answer that claims to be whole must contain
  // a list of cues.
  const std::vector<Case> cases = {
      {"cut inside the second cue", transtest::chat(R"({"cues": [{"id": 0, "text": "a"}, {"id": 1, "te)", "length"),
       CueTexts{{0, "a"}}},
      {"cut before any cue", transtest::chat("Here is", "length"), CueTexts{}},
      {"whole but no JSON", transtest::chat("I cannot translate this."), std::nullopt},
      {"JSON without cues", transtest::chat(R"({"answer": []})"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ask(c.answer, {0, 1});
    if (c.texts) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.texts);
    } else {
      ASSERT_FALSE(r);
      // Callers can tell this failure from others by the sentinel behind the error, without
      // comparing message texts.
      EXPECT_TRUE(r.error().is(server::errUnreadableAnswer()));
      EXPECT_TRUE(r.error().message().starts_with("unreadable answer from the model: ")) << r.error().message();
    }
  }
}

// The straight reader of the usual answer against the reading through a JSON value: where it
// takes an answer it gives the same cues; what it leaves, the value reading decides.
TEST(AnswerReading, TheStraightReaderReadsAsTheValueReading) {
  struct Case {
    const char* name;
    std::string text;
    // When false, the scan must refuse the text and leave its output empty, even if it had already
    // passed valid cues.
    bool straight;  // whether the straight reader takes it
  };
  // The refused shapes are not all errors: a float id or a nested member may be read through the
  // value. They only go beyond what the scan takes on, so a new case needs its own decision about
  // the flag.
  const std::vector<Case> cases = {
      {"the usual answer", R"({"cues": [{"id": 0, "text": "a"}, {"id": 1, "text": "b\nc"}]})", true},
      {"in a fence after words", "Here:\n```json\n{\"cues\": [{\"text\": \"x\", \"id\": 7}]}\n```", true},
      {"after thoughts", "<think>{\"cues\": []}</think>{\"cues\": [{\"id\": 2, \"text\": \"y\"}]}", true},
      {"escapes and UTF-8", R"({"cues": [{"id": 3, "text": "\u00e9t\u00e9 \"q\" \\ \ud83d\ude00 café"}]})", true},
      {"a later member replaces an earlier one",
       R"({"cues": [{"id": 1, "text": "a", "text": null}, {"id": 2, "id": "x", "text": "b"},
           {"id": "x", "id": 3, "text": 5, "text": "c"}, {"id": 4, "text": "first", "text": "second"}]})",
       true},
      {"ids and texts of other kinds, other scalars",
       R"({"note": "ok", "n": 2, "cues": [1, "s", null, {"id": true, "text": "a"}, {"text": "b"},
           {"id": -4, "text": "neg"}, {"id": 5, "extra": false}]})",
       true},
      {"an empty list", R"({"cues": []})", true},
      {"a float id", R"({"cues": [{"id": 1.0, "text": "a"}, {"id": 2, "text": "b"}]})", false},
      {"an id past 64 bits", R"({"cues": [{"id": 18446744073709551615, "text": "a"}]})", false},
      {"a second list", R"({"cues": [{"id": 1, "text": "a"}], "cues": [{"id": 2, "text": "b"}]})", false},
      {"a nested member", R"({"cues": [{"id": 1, "text": "a", "why": {"k": 1}}], "meta": [1]})", false},
      {"a nested element", R"({"cues": [[{"id": 1, "text": "a"}], {"id": 2, "text": "b"}]})", false},
      {"cues of another kind", R"({"cues": {"id": 1, "text": "a"}})", false},
      {"no cues", R"({"answer": []})", false},
      {"broken UTF-8", "{\"cues\": [{\"id\": 1, \"text\": \"a\xff\"}]}", false},
      {"a raw line break in a text", "{\"cues\": [{\"id\": 1, \"text\": \"a\nb\"}]}", false},
      {"cut short", R"({"cues": [{"id": 0, "text": "a"}, {"id": 1, "te)", false},
      {"no JSON", "I cannot translate this.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::cues_detail::AnsweredCues byValue, straight, read;
    // The reference reading. It returns a reason if the text gives no cues list, and none if it
    // was read.
    const auto why = server::cues_detail::readAnswerValue(c.text, byValue);
    EXPECT_EQ(server::cues_detail::scanAnswer(c.text, straight), c.straight);
    if (c.straight) {
      EXPECT_FALSE(why) << *why;
      EXPECT_EQ(straight, byValue);
    } else {
      EXPECT_TRUE(straight.empty());
    }
    // The function in real use must give the same reason and cues whichever of the two readers
    // handled the text.
    EXPECT_EQ(server::cues_detail::readAnswer(c.text, read), why);
    EXPECT_EQ(read, byValue);
  }
}

TEST_F(AskCues, TheMessagesStyleIsReadTheSameWay) {
  // The provider below has an empty base, so the address comes from this variable and the request
  // reaches the fake.
  testsupport::EnvVar base{"BRINDEL_ANTHROPIC_BASE", fake.base() + "/anthropic/v1"};
  fake.on("POST /anthropic/v1/messages",
          testsupport::Answer::json(base::Json{
              {"content", base::Json::array({base::Json{{"type", "text"},
                                                        {"text", R"({"cues": [{"id": 4, "text": "vier"}, {"id": 5, "te)"}}})},
              {"usage", {{"input_tokens", 10}, {"output_tokens", 16000}}},
              {"stop_reason", "max_tokens"}}));
  llm::Request req;
  req.model = "claude-x";
  req.messages.push_back({"user", "x", {}});
  // No response callback is given, so an empty one must be accepted. The stop reason "max_tokens"
  // plays the part that "length" has in the other style: cue 4 is kept and the broken cue 5 is
  // left out without an error.
  auto r = server::askCues(base::background(), client, llm::Provider{"anthropic", "", "k"}, {}, req, {4, 5},
                           [](const std::string& t, bool) { return !t.empty(); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (CueTexts{{4, "vier"}})) << "a cut answer gives the cues before the cut";
}

// A refused request must not be taken for an unreadable answer. The llm::Error stays reachable
// inside the result, and the response callback is not run.
TEST_F(AskCues, AFailedCallComesBackUnchanged) {
  auto r = ask(testsupport::Answer::json(base::Json{{"error", {{"message", "no credit"}}}}, 402), {0});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(server::errUnreadableAnswer()));
  EXPECT_NE(r.error().as<llm::Error>(), nullptr);
  EXPECT_EQ(answers, 0);
}

// ---- The partial file ----------------------------------------------------------------------------

TEST(PartialFile, FingerprintWriterAndUntrustedRead) {
  // The fingerprint is 24 hex digits long. Partial files store it and are ignored when it differs,
  // so a change to the function would make the work kept so far be asked again.
  EXPECT_EQ(server::contentHash(""), "e3b0c44298fc1c149afbf4c8");
  EXPECT_EQ(server::contentHash("abc"), "ba7816bf8f01cfea414140de");

  const fs::path dir = fs::temp_directory_path() / ("brindel-cues-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = server::partialPath((dir / "x.vtt").string());
  EXPECT_TRUE(path.ends_with("x.vtt.partial.json"));

  server::CueState s;
  s.hash = "h1";
  s.model = "m";
  // An empty text is an answer too: cue 12 has to stay in the record, or a resumed run would ask
  // for it again.
  s.done = {{0, "a<b"}, {12, ""}};
  s.usage.in = 5;
  s.usage.out = 2;
  // The extra members go between the model and the done texts. Of the usage only the two counts
  // that were set appear in the expected text.
  const base::Json j = server::cueStateJSON(s, [](base::Json& o) { o["notes"] = "n"; });
  EXPECT_EQ(base::dumpJSON(j), R"({"hash":"h1","model":"m","notes":"n","done":{"0":"a\u003cb","12":""},"in":5,"out":2})");
  // The text a run writes is the same bytes, also for texts to escape, no hash and every
  // usage member.
  EXPECT_EQ(server::cueStateText(s, [](base::JSONObjectText& o) { o.str("notes", "n"); }), base::dumpJSON(j));
  server::CueState odd;
  odd.model = "m\"1";
  // Mixes quotes, control characters, invalid UTF-8 and a large id. The check asks only that both
  // writers treat them alike, not for a certain spelling.
  odd.done = {{3, "quote \" back\\ tab\t nl\n & > \xff\xfe bad utf-8 \u00e9"}, {1000000, "\x01"}};
  odd.usage = {7, 3, 2, 1, 1.5};
  EXPECT_EQ(server::cueStateText(odd), base::dumpJSON(server::cueStateJSON(odd)));
  EXPECT_EQ(server::cueStateText(server::CueState{}), base::dumpJSON(server::cueStateJSON(server::CueState{})));
  // Snapshots through one cache of encoded texts: the same bytes as each alone, as texts come
  // between the cached ones, replace one of the same length or empty one, or change or go
  // amid a run of unchanged ones.
  {
    // Lives across the steps, so each text is built on what the earlier snapshots left in the
    // cache. A stale entry would show up as a difference from the uncached JSON.
    server::DoneTextCache cache;
    server::CueState run = odd;
    // The steps add up on one record. Replacing a text by one of the same length catches a cache
    // that compares only sizes, and the last step changes, removes and inserts at once within the
    // run from 10 to 19.
    const std::vector<std::function<void(CueTexts&)>> steps = {
        [](CueTexts&) {},
        [](CueTexts& d) { d[2] = "new <i>é</i>"; d[5000] = ""; },
        [](CueTexts& d) { d[3] = std::string(d[3].size(), 'x'); },
        [](CueTexts& d) { d[2] = ""; d[0] = "first"; },
        [](CueTexts& d) { d.erase(5000); },
        [](CueTexts& d) {
          for (int i = 10; i < 20; ++i) d[i] = "line " + std::to_string(i);
        },
        [](CueTexts& d) { d[15] = "line 15 again"; d.erase(12); d[4] = "4"; },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      steps[i](run.done);
      EXPECT_EQ(server::cueStateText(run, {}, &cache), base::dumpJSON(server::cueStateJSON(run)));
    }
  }
  auto write = server::keepJSON(path, j);
  s.done[1] = "later";  // the snapshot was taken already
  ASSERT_TRUE(write());
  EXPECT_EQ(server::resumedRecord(path, "h1"), j);
  // A different fingerprint, a missing file and broken JSON are treated alike: each gives an empty
  // object, and the caller simply starts from nothing.
  EXPECT_EQ(server::resumedRecord(path, "other"), base::Json::object());
  EXPECT_EQ(server::resumedRecord((dir / "missing").string(), "h1"), base::Json::object());

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(path) << "{not json";
  EXPECT_EQ(server::resumedRecord(path, "h1"), base::Json::object());

  server::CueState read;
  // A member of the wrong kind leaves its field at the default and does not spoil the rest. Done
  // keys must be plain digits below the limit of 10 with a string as value, which leaves only 0
  // and 4.
  server::readCueState(base::Json::parse(R"({"hash": 3, "model": "m2", "in": "x", "out": 7,
      "done": {"0": "a", "-1": "neg", "1e2": "exp", " 2": "space", "3": 5, "4": "last", "99": "beyond", "abc": "z"}})"),
                       read, 10);
  EXPECT_EQ(read.hash, "");
  EXPECT_EQ(read.model, "m2");
  EXPECT_EQ(read.usage.in, 0);
  EXPECT_EQ(read.usage.out, 7);
  EXPECT_EQ(read.done, (CueTexts{{0, "a"}, {4, "last"}}));
  fs::remove_all(dir);
}

// Resuming read straight from the partial file's text against the reading through its JSON
// value: the same record, notes and usage; what the straight reader leaves, the value reading
// decides.
TEST(PartialFile, AResumeReadStraightIsTheResumeReadThroughItsValue) {
  const fs::path dir = fs::temp_directory_path() / ("brindel-cues-resume-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "x.vtt.partial.json").string();
  struct Case {
    const char* name;
    std::string text;
    // True also where nothing is resumed: for a missing or different hash the straight reader can
    // settle that by itself.
    bool straight;  // whether the straight reader settles it
  };
  // The cues are read with a limit of 5, so the text under "9" is passed over. Repeated names, and
  // keys such as "1" and "01" that may mean the same cue, are left to the value reading.
  const std::vector<Case> cases = {
      {"as a snapshot writes it",
       R"({"hash":"h","model":"m","notes":"n \u00e9\"","done":{"0":"a","2":"b\nc","9":"past"},"in":5,"out":2,"audio":1.5})",
       true},
      {"another hash", R"({"hash":"other","model":"m","notes":"n","done":{"0":"a"},"in":5})", true},
      {"no hash", R"({"model":"m","done":{"0":"a"}})", true},
      {"members in any order, others passed over",
       R"({"done":{"1":"x","-1":"neg","1e2":"exp"," 2":"sp","abc":"z","12345678901":"long"},"x":[1,{"y":2}],"hash":"h","cached":3,"reasoning":1})",
       true},
      {"escaped keys and texts", R"({"h\u0061sh":"h","done":{"\u0031":"o\nne","\u0032":"t"}})", true},
      {"a key with a leading zero", R"({"hash":"h","done":{"1":"a","01":"b","1":"c"}})", false},
      {"a second member of a name", R"({"hash":"h","notes":"first","notes":"second"})", false},
      {"a second done", R"({"hash":"h","done":{"0":"a"},"done":{"1":"b"}})", false},
      {"a count of another kind", R"({"hash":"h","in":"5","out":2.5,"done":{"0":"a"}})", false},
      {"a done text of another kind", R"({"hash":"h","done":{"0":5,"1":"b"}})", false},
      {"notes of another kind", R"({"hash":"h","notes":7,"done":{"0":"a"}})", false},
      {"no object", R"(["hash","h"])", false},
      {"not JSON", "{not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.text;
    server::CueState byValue, straight, read;
    // The marker in model and notes shows whether a reader touched them. A file without a usable
    // record must treat the caller's earlier values alike in each way of reading.
    byValue.model = straight.model = read.model = "before";
    std::string notesByValue = "before", notesStraight = "before", notesRead = "before";
    // The reference: the file is parsed to a value, checked against the hash, and then read member
    // by member.
    const base::Json kept = server::resumedRecord(path, "h");
    server::readCueState(kept, byValue, 5);
    base::readMember(kept, "notes", notesByValue);
    EXPECT_EQ(server::cues_detail::scanResumed(c.text, "h", straight, 5, {{"notes", &notesStraight}}), c.straight);
    if (c.straight) {
      // Comparing the dumped records covers the hash, model, done texts and usage in one check.
      EXPECT_EQ(base::dumpJSON(server::cueStateJSON(straight)), base::dumpJSON(server::cueStateJSON(byValue)));
      EXPECT_EQ(notesStraight, notesByValue);
    } else {
      // A scan that gives up halfway must leave no trace, because the value reading then fills the
      // same fields and a leftover text would be mixed into its result.
      EXPECT_EQ(straight.model, "before");
      EXPECT_TRUE(straight.done.empty());
      EXPECT_EQ(notesStraight, "before");
    }
    server::readResumed(path, "h", read, 5, {{"notes", &notesRead}});
    EXPECT_EQ(base::dumpJSON(server::cueStateJSON(read)), base::dumpJSON(server::cueStateJSON(byValue)));
    EXPECT_EQ(notesRead, notesByValue);
  }
  server::CueState missing;
  // A missing file is no error: the state stays empty and the run begins from the start.
  server::readResumed((dir / "missing").string(), "h", missing, 5);
  EXPECT_TRUE(missing.done.empty() && missing.hash.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindel::cuestest
