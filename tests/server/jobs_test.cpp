// The job system against a real database file and the runner's real threads; time that the
// rules read (back-offs, leases, stalls, the 3 s progress writes) comes from a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/crash.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/jobs/sweeps.h"
#include "support/eventually.h"
#include "support/tempapp.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace jobs_test {

// Copies of the record fields that the tests compare. The strings are owned, so a line can still
// be read after the sink call that brought it has returned.
struct Line {
  std::string level, system, msg;
};

using brindel::testsupport::eventually;

// One row of the jobs table as a test reads it. The optional members keep NULL apart from an empty
// text or a zero, so a test can tell that an error, a worker or a lease was cleared and not just
// emptied.
struct RowOf {
  std::string kind, state, stage;
  int attempts = 0;
  std::optional<std::string> error, worker;
  int64_t notBefore = 0;
  double progress = 0;
  std::optional<int64_t> lease, finished, started;
};

class Jobs : public ::testing::Test {
 protected:
  // Time starts at a fixed second and the tests move it with clock.advance. That is what lets them
  // expect exact values such as t0 + 60 for a back-off. It is declared before app and clock
  // because those two references are bound to its members.
  brindel::testing::TempApp temp{"jobs", {.clockAt = base::fromUnixSeconds(1800000000)}};
  // A reference and not a copy of the pointer: a test that closes and reopens temp sees the new
  // App through the same name.
  std::unique_ptr<server::App>& app = temp.app;
  base::FakeClock& clock = temp.clock;
  // Guards lines. The sink is also called from the runner's threads, while the test's own thread
  // searches what was collected.
  std::mutex linesMu;
  std::vector<Line> lines;
  std::shared_ptr<http::EventQueue> events;

  // The App is checked first, since the subscription below goes through it. The sink is in place
  // before a test does anything, so lines logged by the calls under test are collected.
  void SetUp() override {
    ASSERT_TRUE(app);
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(linesMu);
      lines.push_back({r.level, r.system, r.msg});
    });
    events = app->events->subscribe();
  }
  // The sink holds this fixture: it goes with it (a line logged later, by the next test's
  // App or a timer, would reach freed lines).
  void TearDown() override {
    console::setSink(nullptr);
    temp.close();
  }

  // Looked up through app on each call, so it stays right after temp has been reopened. A
  // reference to the database kept across a close would not.
  db::DB& D() { return *app->db; }
  // The job system's own reading of the clock, in whole seconds. Tests use it both to write times
  // into rows and to work out the times they expect back.
  int64_t now() { return server::jobNow(*app); }
  // Left out of SetUp on purpose of the tests' design: those that claim, sweep or finish by hand
  // need rows that no lane takes from under them. A test that wants real runs registers its
  // handlers, then calls this.
  void startRunner() { server::jobs::start(*app->jobs); }

  // Queues through the database alone, without the App, which is why tests with a runner follow it
  // with poke(). A refusal is recorded as a test failure and gives 0, so the test goes on with an
  // id that no assertion should match.
  int64_t add(std::string_view kind, int64_t ref = 1, std::string_view arg = "", int priority = 100) {
    auto id = server::enqueueIn(D(), kind, ref, arg, priority);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // Reads the row afresh on each call, so it can be polled inside eventually. The scan targets
  // must stay in the order of the selected columns. A missing row fails the test and gives a
  // default RowOf, whose state is empty.
  RowOf row(int64_t id) {
    RowOf r;
    auto s = D().queryRow(
                    "SELECT kind, state, stage, attempts, error, worker, not_before, progress, lease_until, finished_at, "
                    "started_at FROM jobs WHERE id = ?",
                    id)
                 .scan(r.kind, r.state, r.stage, r.attempts, r.error, r.worker, r.notBefore, r.progress, r.lease,
                       r.finished, r.started);
    EXPECT_TRUE(s) << s.error().message();
    return r;
  }
  bool stateIs(int64_t id, std::string_view state) { return row(id).state == state; }
  // Returns copies made under the lock, in the order they were logged, so a test can index and
  // read them while the runner goes on logging.
  std::vector<Line> linesWith(std::string_view part) {
    std::lock_guard lk(linesMu);
    std::vector<Line> out;
    for (auto& l : lines)
      if (l.msg.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // The "job" events queued so far, decoded.
  std::vector<base::Json> jobEvents() {
    std::vector<base::Json> out;
    // A deadline of now makes this a poll: it takes what is queued and does not wait for more.
    // Reading uses the events up, so a test can call jobEvents once to drop the earlier ones and
    // again later to count just the new ones.
    while (auto ev = events->next(std::chrono::steady_clock::now())) {
      if (!*ev) break;
      auto j = base::parseJSON(**ev);
      if (j && (*j)["type"] == "job") out.push_back((*j)["data"]);
    }
    return out;
  }
  // A fatal assertion leaves only the function it stands in. When the statement fails, the test is
  // marked failed but its body carries on after the call.
  void exec(std::string_view sql) {
    auto r = D().exec(sql);
    ASSERT_TRUE(r) << r.error().message();
  }
};

// ---- The table and the record ------------------------------------------------------------

TEST_F(Jobs, StateTriggersKeepMovesSound) {
  // The insert names a state outside the five known ones, so the table itself has to refuse it,
  // whatever code did the writing.
  auto bad = D().exec("INSERT INTO jobs (kind, state, created_at) VALUES ('probe', 'paused', 0)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("jobs.state: queued, running, done, failed or cancelled"), std::string::npos);

  // Each case is one move between two states and whether the table lets it through. "done" to
  // "done" is allowed, so writing the same state again is no error, while "done" to "queued" is
  // refused: a finished job does not come back.
  struct Move {
    const char* from;
    const char* to;
    bool allowed;
  } moves[] = {
      {"done", "queued", false},     {"done", "done", true},          {"failed", "queued", true},
      {"cancelled", "failed", false}, {"cancelled", "queued", true},  {"failed", "running", false},
      {"queued", "done", true},      {"running", "cancelled", true}, {"queued", "bogus", false},
  };
  for (const auto& m : moves) {
    // The arg names the case, which makes each row distinct. With equal kind, ref and arg, add
    // would hand back a pending twin from an earlier case instead of a new row.
    int64_t id = add("backup", 0, std::string("t-") + m.from + "-" + m.to);
    // Each row is led to its starting state through running. For "failed" to "queued" it goes
    // queued, running, failed, and the move under test comes last. A case that starts from running
    // skips the second update.
    exec(fmt::format("UPDATE jobs SET state = 'running' WHERE id = {}", id));
    if (std::string_view(m.from) != "running") exec(fmt::format("UPDATE jobs SET state = '{}' WHERE id = {}", m.from, id));
    auto r = D().exec(fmt::format("UPDATE jobs SET state = '{}' WHERE id = {}", m.to, id));
    EXPECT_EQ(static_cast<bool>(r), m.allowed) << m.from << " -> " << m.to;
    if (!r) {
      EXPECT_NE(r.error().message().find("jobs.state: no such move"), std::string::npos);
    }
  }
}

TEST_F(Jobs, JSONOfAQueuedJobLeavesOutTheEmptyMembers) {
  server::Job j;
  j.id = 4;
  j.kind = "probe";
  j.state = "queued";
  j.createdAt = 10;
  base::Json v = j;
  EXPECT_EQ(base::dumpJSON(v),
            R"({"id":4,"kind":"probe","ref":0,"arg":"","priority":100,"state":"queued","attempts":0,"max_attempts":3,)"
            R"("progress":0,"stage":"","created_at":10})");
  // The members are in, cached, out, reasoning and audio, in that order. With 12, 0, 5, 0, 0 only
  // the two counts above zero are written, the same rule that leaves an unset worker or speed out
  // of the job.
  j.usage = server::JobUsage{12, 0, 5, 0, 0};
  j.speed = 1.5;
  j.worker = "local";
  EXPECT_EQ(base::dumpJSON(base::Json(j)["usage"]), R"({"in":12,"out":5})");
  EXPECT_EQ(base::Json(j)["speed"], 1.5);
  server::JobUsage u{1, 2, 3, 4, 2.5};
  // Adds four counts to those already there and leaves audio alone: 1 + 10, 2 + 20, 3 + 30 and 4 +
  // 40 give 11, 22, 33 and 44, and audio stays at 2.5.
  u.add(10, 20, 30, 40);
  EXPECT_EQ(server::usageJSON(u), R"({"in":11,"cached":22,"out":33,"reasoning":44,"audio":2.5})");
}

TEST_F(Jobs, SteeringErrors) {
  auto f = server::jobs::final("bad {} file", "mkv");
  EXPECT_EQ(f.message(), "bad mkv file");
  EXPECT_TRUE(f.is(base::ErrorKind::Final));
  base::Error underlying(base::ErrorKind::NotFound, "gone");
  // Making an error final must not hide what it was. The text stays, the first error becomes the
  // cause, and asking for its kind still succeeds through the wrapper.
  auto wrapped = server::errFinal(underlying);
  EXPECT_EQ(wrapped.message(), "gone");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->kind(), base::ErrorKind::NotFound);
  EXPECT_TRUE(wrapped.is(base::ErrorKind::NotFound));

  // The wait is kept here to the millisecond. It is cut to whole seconds only when it becomes the
  // row's not_before, which LaterKeepsTheAttemptAndWaitsWholeSeconds checks.
  auto later = server::retryLater(90700ms, "busy until {}", "dusk");
  EXPECT_EQ(later.message(), "busy until dusk");
  EXPECT_TRUE(later.is(base::ErrorKind::Later));
  // Wrapped by a caller on its way out of the handler, it still steers.
  auto outer = base::Error::wrap("fetching", later);
  // laterOf looks through the wrapping and gives back the inner message and wait, without the
  // "fetching" prefix. For an error that asks for no delay, such as the final one below, it gives
  // nothing.
  auto l = server::laterOf(outer);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first, "busy until dusk");
  EXPECT_EQ(l->second, 90700ms);
  EXPECT_FALSE(server::laterOf(f));

  EXPECT_EQ(server::errStalled().message(), "no progress for 2h0m0s: stopped, tried again");
  // A stall is kept apart from a cancel, since the two end differently: a stalled run goes back to
  // the queue with this text as its error, a cancelled run ends cancelled.
  EXPECT_FALSE(server::errStalled().is(base::ErrorKind::Canceled));
}

TEST_F(Jobs, SourceLaterAsksTheLibrary) {
  // Without a readable library state the job is tried later, never failed for good.
  exec("ALTER TABLE source_paths RENAME TO source_paths_away");
  // The renamed table makes the lookup itself fail. That says nothing about the file, so the
  // answer has to be a delay: a final error here would give up a job over a passing database
  // problem.
  auto unknown = server::sourceLater(*app, "fp1", 10min, "cannot read {}", "x.mkv");
  EXPECT_TRUE(server::laterOf(unknown));
  EXPECT_FALSE(unknown.is(base::ErrorKind::Final));
  exec("ALTER TABLE source_paths_away RENAME TO source_paths");

  exec("INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/media', 'watch', 0)");
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, '/media/x.mkv', 'fp1', 1, 0, 0)");
  auto held = server::sourceLater(*app, "fp1", 10min, "cannot read {}", "x.mkv");
  ASSERT_TRUE(server::laterOf(held));
  EXPECT_EQ(server::laterOf(held)->first, "cannot read x.mkv");
  // No path row carries fp2, so waiting cannot help and the error is final. The caller's own text
  // is replaced, whereas for fp1, which still has a path, the caller's text is kept and the job is
  // only put off.
  auto gone = server::sourceLater(*app, "fp2", 10min, "cannot read {}", "y.mkv");
  EXPECT_TRUE(gone.is(base::ErrorKind::Final));
  EXPECT_EQ(gone.message(), "the file is no longer in any folder of the library");
}

// ---- Queueing and moving -------------------------------------------------------------------

TEST_F(Jobs, TwinsCollapseByKind) {
  int64_t a = add("identify", 7, "", 20);
  // Same kind, ref and arg as the queued row, so its id comes back and no row is added. The more
  // urgent 1 does not replace the stored 20; raising a queued job is what hurry is for.
  EXPECT_EQ(add("identify", 7, "", 1), a);
  EXPECT_EQ(row(a).state, "queued");
  int64_t pri = 0;
  ASSERT_TRUE(D().queryRow("SELECT priority FROM jobs WHERE id = ?", a).scan(pri));
  EXPECT_EQ(pri, 20);

  // A running twin absorbs a normalize request; a running subs twin does not.
  int64_t n = add("normalize", 5, "1");
  exec(fmt::format("UPDATE jobs SET state = 'running' WHERE id = {}", n));
  EXPECT_EQ(add("normalize", 5, "1"), n);
  int64_t s = add("subs", 5);
  exec(fmt::format("UPDATE jobs SET state = 'running' WHERE id = {}", s));
  // The second subs request gets a row of its own because the first is already running. Both count
  // as active, one running and one queued, hence the 2 below.
  int64_t s2 = add("subs", 5);
  EXPECT_NE(s2, s);
  EXPECT_EQ(server::activeJobs(*app, "subs", 5), 2);

  // A failed twin gives way to a fresh row; a cancelled one stays beside it.
  int64_t f = add("images", 9);
  // The attempts are set to 3 so that the 0 read from the new row proves a fresh start and not the
  // old count carried over.
  exec(fmt::format("UPDATE jobs SET state = 'failed', attempts = 3 WHERE id = {}", f));
  int64_t f2 = add("images", 9);
  EXPECT_EQ(row(f2).state, "queued");
  EXPECT_EQ(row(f2).attempts, 0);
  int64_t rows = 0;
  ASSERT_TRUE(D().queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'images' AND ref = 9").scan(rows));
  EXPECT_EQ(rows, 1) << "the failed twin is gone";
  exec(fmt::format("UPDATE jobs SET state = 'cancelled' WHERE id = {}", f2));
  int64_t f3 = add("images", 9);
  EXPECT_NE(f3, f2);
  EXPECT_EQ(row(f2).state, "cancelled");
}

// Eight threads make 20 requests each, half through enqueue and half through enqueueIn in a
// transaction of their own. The runner is not started, so the row stays queued and is the twin of
// every later request: all 160 must get the same id.
TEST_F(Jobs, ConcurrentRequestsLeaveOnePendingRow) {
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<int64_t> ids;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        base::Result<int64_t> id = (i % 2) ? server::enqueue(*app, "hash", 3, "", 100)
                                           : [&]() -> base::Result<int64_t> {
          int64_t got = 0;
          // The id leaves the transaction through got and is returned only when inTx succeeded. A
          // failed commit is reported as an error, not as an id whose row was never kept.
          auto r = server::inTx(*app, [&](db::Tx& tx) -> base::Result<void> {
            auto j = server::enqueueIn(tx, "hash", 3, "", 100);
            if (!j) return std::unexpected(j.error());
            got = *j;
            return {};
          });
          if (!r) return std::unexpected(r.error());
          return got;
        }();
        ASSERT_TRUE(id) << id.error().message();
        std::lock_guard lk(mu);
        ids.insert(*id);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(server::activeJobs(*app, "hash"), 1);
}

TEST_F(Jobs, MovesHurryAndCounts) {
  int64_t q = add("probe", 1), r = add("probe", 2), d = add("probe", 3);
  exec(fmt::format("UPDATE jobs SET state = 'running' WHERE id = {}", r));
  exec(fmt::format("UPDATE jobs SET state = 'done' WHERE id = {}", d));
  // Only the queued row moves. The running one needs its run ended first and the done one is
  // already over. The returned list names each moved row with its kind, so a caller knows whom to
  // tell.
  auto moved = server::cancelQueued(D(), "kind = ?", "probe");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (std::vector<server::MovedJob>{{q, "probe"}}));
  EXPECT_EQ(row(q).state, "cancelled");
  EXPECT_TRUE(row(q).finished);
  EXPECT_EQ(row(r).state, "running");
  EXPECT_EQ(server::activeJobs(*app, "probe"), 1);
  EXPECT_EQ(server::activeJobs(*app, "probe", 2), 1);
  EXPECT_EQ(server::activeJobs(*app, "probe", 3), 0);
  // A condition that matches nothing is a success with an empty list. That differs from the next
  // call, where a row does match but the table's triggers refuse to let a done job be queued, so
  // the whole statement fails.
  auto none = server::moveJobs(D(), "failed", "('queued')", "", "kind = ?", "nothing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto refused = server::moveJobs(D(), "queued", "('done')", "", "id = ?", d);
  EXPECT_FALSE(refused);

  // Four rows for the limits of hurry: a plain queued one goes from 30 to 1, one with an arg is
  // left alone, one already at 0 is not slowed down to 1, and a running one keeps its 30.
  int64_t plain = add("images", 4, "", 30), witharg = add("images", 4, "x", 30), low = add("frames", 4, "", 0);
  int64_t running = add("images", 5, "", 30);
  exec(fmt::format("UPDATE jobs SET state = 'running' WHERE id = {}", running));
  server::hurry(*app, "images", 4);
  server::hurry(*app, "images", 5);
  server::hurry(*app, "frames", 4);
  auto pri = [&](int64_t id) {
    // Starts at -1, which none of the rows has, so a failed read cannot pass for an expected
    // priority.
    int64_t p = -1;
    (void)D().queryRow("SELECT priority FROM jobs WHERE id = ?", id).scan(p);
    return p;
  };
  EXPECT_EQ(pri(plain), 1);
  EXPECT_EQ(pri(witharg), 30);
  EXPECT_EQ(pri(low), 0);
  EXPECT_EQ(pri(running), 30);
}

// Nothing pokes the runner here: enqueueMany has to wake it once its rows are committed. With 1200
// jobs for few slots, the wait is given 30 seconds.
TEST_F(Jobs, EnqueueManyWakesTheRunnerOnCommit) {
  std::atomic<int> ran{0};
  server::jobs::handle(*app, "hash", [&](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    ++ran;
    return {};
  });
  startRunner();
  std::vector<int64_t> ids;
  for (int i = 1; i <= 1200; ++i) ids.push_back(i);
  bool called = false;
  // The callback runs inside the call, on the test's own thread, which is why a plain bool is
  // enough and can be read as soon as enqueueMany returns.
  auto r = server::enqueueMany(*app, "hash", ids, "", 100, {[&](db::Tx&) -> base::Result<void> {
                                 called = true;
                                 return {};
                               }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(called);
  EXPECT_TRUE(eventually([&] { return ran.load() == 1200; }, 30000ms)) << ran.load();
  // A job's row is done a moment after its handler returns.
  EXPECT_TRUE(eventually([&] { return server::activeJobs(*app, "hash") == 0; })) << server::activeJobs(*app, "hash");

  // The picture job comes with the row that its work wrote.
  auto pic = server::withPictureJob(*app, 30, [](db::Dbtx&) -> base::Result<int64_t> { return 77; });
  ASSERT_TRUE(pic);
  EXPECT_EQ(*pic, 77);
  // the runner may already have taken it: count its row in any state
  int64_t pictureJobs = 0;
  ASSERT_TRUE(D().queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'images' AND ref = 77").scan(pictureJobs));
  EXPECT_EQ(pictureJobs, 1);
}

// A trigger stands in for a queue that refuses one job: the insert of that job fails.
TEST_F(Jobs, EnqueueManyCommitsBatchesOfFiveHundredInOrder) {
  // 1200 ids make batches of 500, 500 and 200. The runner stays off, so the rows can be counted
  // and read back in order without jobs being taken meanwhile.
  std::vector<int64_t> ids;
  for (int64_t i = 1; i <= 1200; ++i) ids.push_back(i);
  std::vector<int64_t> seenByCallbacks;
  // Counts through the transaction it is given, so it also sees rows that are not yet committed.
  // Seeing 1200 shows that the last batch's own inserts came before the callbacks.
  auto cb = [&](db::Tx& tx) -> base::Result<void> {
    int64_t n = 0;
    if (auto r = tx.queryRow("SELECT COUNT(*) FROM jobs").scan(n); !r) return r;
    seenByCallbacks.push_back(n);
    return {};
  };
  ASSERT_TRUE(server::enqueueMany(*app, "probe", ids, "{}", 50, {cb, cb}));
  EXPECT_EQ(seenByCallbacks, (std::vector<int64_t>{1200, 1200})) << "both run in the last batch, after every job";
  auto refs = db::queryCol<int64_t>(D(), "SELECT ref FROM jobs ORDER BY id");
  EXPECT_EQ(refs, ids);

  // No ids: one transaction that only runs the callbacks.
  seenByCallbacks.clear();
  ASSERT_TRUE(server::enqueueMany(*app, "probe", {}, "", 50, {cb}));
  EXPECT_EQ(seenByCallbacks, std::vector<int64_t>{1200});

  // The first batch that fails ends it: earlier batches stay, later ones are never tried.
  exec("DELETE FROM jobs");
  // Ref 700 lies in the second batch, 501 to 1000. Its refusal rolls back that whole batch,
  // including 501 to 699, and ends the call. The 500 rows of the first batch stay, and the
  // callback, due in the third, is never reached.
  exec("CREATE TRIGGER test_refuse BEFORE INSERT ON jobs WHEN NEW.ref = 700 "
       "BEGIN SELECT RAISE(ABORT, 'no room for job 700'); END");
  bool called = false;
  auto r = server::enqueueMany(*app, "hash", ids, "", 50, {[&](db::Tx&) -> base::Result<void> {
                                 called = true;
                                 return {};
                               }});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no room for job 700"), std::string::npos) << r.error().message();
  EXPECT_FALSE(called);
  EXPECT_EQ(server::activeJobs(*app, "hash"), 500);
}

TEST_F(Jobs, APictureJobComesWithItsRowOrNeither) {
  exec("CREATE TABLE test_art (id INTEGER PRIMARY KEY, v TEXT)");
  // Builds the work handed to withPictureJob: it inserts a row and returns its id, which becomes
  // the ref of the picture job. The text is captured by value because the inner function outlives
  // this call.
  auto write = [](std::string v) {
    return [v](db::Dbtx& tx) -> base::Result<int64_t> {
      auto r = tx.exec("INSERT INTO test_art(v) VALUES (?)", v);
      if (!r) return std::unexpected(r.error());
      return r->lastInsertId;
    };
  };
  auto id = server::withPictureJob(*app, 30, write("poster"));
  ASSERT_TRUE(id) << id.error().message();
  std::string kind, arg;
  int64_t ref = 0, priority = 0;
  ASSERT_TRUE(D().queryRow("SELECT kind, ref, arg, priority FROM jobs").scan(kind, ref, arg, priority));
  EXPECT_EQ(kind, "images");
  EXPECT_EQ(ref, *id);
  EXPECT_EQ(arg, "");
  EXPECT_EQ(priority, 30);
  // When the job cannot be queued, the row goes too.
  exec(fmt::format("CREATE TRIGGER test_refuse BEFORE INSERT ON jobs WHEN NEW.ref = {} "
                   "BEGIN SELECT RAISE(ABORT, 'no room'); END",
                   *id + 1));
  // The first row has the table's highest id, so the next insert takes that id plus one, the very
  // ref the trigger refuses. The job's insert fails after the art row was written, and the shared
  // transaction takes both back.
  EXPECT_FALSE(server::withPictureJob(*app, 60, write("backdrop")));
  EXPECT_EQ(db::queryCol<std::string>(D(), "SELECT v FROM test_art"), std::vector<std::string>{"poster"});
}

// ---- Labels and summaries -------------------------------------------------------------------

TEST_F(Jobs, LabelsByKind) {
  console::setColorForTest(false);
  // Media 5 is not in the database and no name lookup is set yet, so labels fall back to "media
  // 5". Colours are off and plain is applied, so the texts compare as written.
  auto label = [&](std::string kind, std::string arg) {
    server::Job j;
    j.kind = std::move(kind);
    j.ref = 5;
    j.arg = std::move(arg);
    return console::plain(server::jobLabel(*app, j));
  };
  EXPECT_EQ(label("probe", ""), "Probe of media 5");
  EXPECT_EQ(label("identify", ""), "Identification of media 5");
  EXPECT_EQ(label("qa", ""), "Quality check of media 5");
  EXPECT_EQ(label("trash", ""), "Inbox cleanup of media 5");
  EXPECT_EQ(label("hash", ""), "Full fingerprint of media 5");
  EXPECT_EQ(label("images", ""), "Image download");
  // The arg counts passes from 0 and the label counts from 1, so "2" reads as pass 3. In "1+" the
  // digits before the plus count, giving pass 2, and an arg without a number is taken as 0, giving
  // pass 1.
  EXPECT_EQ(label("normalize", "2"), "Normalization pass 3 of media 5");
  EXPECT_EQ(label("normalize", "1+"), "Normalization pass 2 of media 5");
  EXPECT_EQ(label("normalize", "x"), "Normalization pass 1 of media 5");
  EXPECT_EQ(label("subtrans", ""), "Subtrans");
  // Once this lookup is set, labels use the name it returns. An empty answer stands for a media
  // without a name, which is the case for ids other than 5.
  server::jobs::seams(*app).mediaName = [](server::App&, int64_t id) -> std::optional<std::string> {
    return id == 5 ? std::optional<std::string>("Alien (1979)") : std::nullopt;
  };
  EXPECT_EQ(label("probe", ""), "Probe of Alien (1979)");
  EXPECT_NE(server::mediaTag(*app, 5).find("Alien (1979)"), std::string::npos);
}

TEST_F(Jobs, ResumingLineCountsPendingJobsLargestFirst) {
  // With nothing pending no line is logged at all, not a line about 0 jobs.
  server::logQueue(*app);
  EXPECT_TRUE(linesWith("Resuming").empty());
  add("normalize", 1, "0");
  add("normalize", 2, "0");
  int64_t r = add("normalize", 3, "0");
  // A running job still counts as pending work. So the line has 3 normalize jobs and 1 probe, 4 in
  // all, while the done backup is left out.
  exec(fmt::format("UPDATE jobs SET state = 'running' WHERE id = {}", r));
  add("probe", 1);
  int64_t done = add("backup", 0);
  exec(fmt::format("UPDATE jobs SET state = 'done' WHERE id = {}", done));
  server::logQueue(*app);
  auto got = linesWith("Resuming");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(console::plain(got[0].msg), "Resuming 4 pending jobs (3 normalization, 1 probe)");
}

// ---- Lanes and claims ----------------------------------------------------------------------

TEST_F(Jobs, LanesAndTheNormalizeSlots) {
  // The order of the lanes matters below, where normalize is reached as the last one. The total of
  // 34 slots is for default settings, before encode_slots is written.
  auto ls = server::lanes(*app->jobs);
  ASSERT_EQ(ls.size(), 13u);
  std::vector<std::string> names;
  int slots = 0;
  for (auto& l : ls) {
    names.push_back(l.name);
    slots += l.slots;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"probe", "prepare", "extras", "levels", "identify", "search", "images",
                                             "autoframes", "misc", "qa", "stores", "ai", "normalize"}));
  EXPECT_EQ(slots, 34);
  // The setting is read again on each call to lanes. Values below 1 become 1, so neither 0 nor -3
  // can leave the encode lane without a slot; 2 is taken as it is.
  for (auto [value, want] : std::vector<std::pair<int, int>>{{0, 1}, {-3, 1}, {2, 2}}) {
    ASSERT_TRUE(db::setSetting(D(), "encode_slots", value));
    EXPECT_EQ(server::lanes(*app->jobs).back().slots, want) << value;
  }
}

TEST_F(Jobs, AILaneLimitFollowsTheModelSettings) {
  int concurrency = 3;
  bool stopped = false;
  // The seam reads the local variable at each call, so a change to concurrency shows at once in
  // the seam. Any delay seen below is therefore the limit's own kept value.
  server::jobs::seams(*app).aiConcurrency = [&](server::App&) { return concurrency; };
  server::jobs::seams(*app).aiStopped = [&](server::App&) { return stopped; };
  EXPECT_EQ(server::aiLaneLimit(*app), 3);
  concurrency = 40;
  EXPECT_EQ(server::aiLaneLimit(*app), 3) << "kept until a committed write";
  // Stands for a committed settings write and drops the kept limit. The next reading asks again:
  // 40 is cut to 16, and further down 0 is taken as unset and gives 2.
  app->db->settingsChanged();
  EXPECT_EQ(server::aiLaneLimit(*app), 16);
  concurrency = 0;
  app->db->settingsChanged();
  EXPECT_EQ(server::aiLaneLimit(*app), 2);
  stopped = true;
  // Drops the kept limit without a settings write, as a stop of the models has to count at once.
  // While stopped the limit is 0, whatever the concurrency says.
  server::resetAILimit(*app);
  EXPECT_EQ(server::aiLaneLimit(*app), 0);
}

TEST_F(Jobs, ClaimOrderAndGuards) {
  // Priorities 20, 10 and 10, in order of id. The claims must come as second, third, first: the
  // priority decides before the age, and the id settles the tie.
  int64_t older = add("identify", 1, "", 20);
  int64_t younger = add("identify", 2, "", 10);
  int64_t same = add("episodes", 3, "", 10);
  auto c = server::claimJob(*app, {"identify", "episodes"}, "local");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, younger) << "lower priority first, even when younger";
  EXPECT_EQ(c->attempts, 1);
  EXPECT_EQ(c->worker, "local");
  // A claim writes the start time and a lease of 60 seconds. The sweep goes by that lease to find
  // rows that nothing runs any more, so a claim that is not renewed can be given back after it.
  EXPECT_EQ(c->startedAt, now());
  auto r = row(younger);
  EXPECT_EQ(r.state, "running");
  EXPECT_EQ(r.lease, now() + 60);
  c = server::claimJob(*app, {"identify", "episodes"}, "local");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, same) << "equal priorities: the lower id";
  c = server::claimJob(*app, {"identify", "episodes"}, "local");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, older);
  c = server::claimJob(*app, {"identify"}, "local");
  ASSERT_FALSE(c);
  // An empty queue is reported as the database's "no rows" error. Callers have to tell it apart
  // from a real failure.
  EXPECT_TRUE(db::isNoRows(c.error()));

  // A queued subs job waits for its running twin.
  int64_t s1 = add("subs", 8);
  ASSERT_TRUE(server::claimJob(*app, {"subs"}, "local"));
  int64_t s2 = add("subs", 8);
  EXPECT_NE(s1, s2);
  EXPECT_FALSE(server::claimJob(*app, {"subs"}, "local"));

  // One media is never encoded twice at once.
  add("normalize", 5, "0");
  ASSERT_TRUE(server::claimJob(*app, {"normalize"}, "local"));
  add("normalize", 5, "1");
  EXPECT_FALSE(server::claimJob(*app, {"normalize"}, "local"));
  int64_t other = add("normalize", 6, "1");
  // The older queued row, media 5 pass "1", is blocked by the running pass "0". The claim has to
  // step over it to media 6 and not stop at the first row it may not take.
  c = server::claimJob(*app, {"normalize", "offline"}, "local");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, other);
  // An offline job of the same media is no encode.
  int64_t off = add("offline", 5, "q");
  c = server::claimJob(*app, {"normalize", "offline"}, "local");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, off);

  // Not before its time, and not offered by the dispatcher before then either.
  int64_t later = add("backup", 0);
  exec(fmt::format("UPDATE jobs SET not_before = {} WHERE id = {}", now() + 10, later));
  EXPECT_FALSE(server::claimJob(*app, {"backup"}, "local"));
  // The offered kinds go by state and time alone. Whether a queued row is blocked by a running one
  // is decided only in claimJob, so a kind listed here can still yield no job.
  auto due = server::dueKinds(*app);
  EXPECT_EQ(due, (std::vector<std::string>{"normalize", "subs"})) << "queued behind running twins, still offered";
  // Moves the clock to exactly not_before. The job is due at that second, not one later.
  clock.advance(10s);
  EXPECT_EQ(server::dueKinds(*app), (std::vector<std::string>{"backup", "normalize", "subs"}));
  c = server::claimJob(*app, {"backup"}, "local");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, later);
}

TEST_F(Jobs, HeldKindsDuringAConversion) {
  std::atomic<bool> converting{true};
  // A live conversion has the machine to itself as far as heavy work goes. The seam reads the flag
  // at each call, so turning it off later changes what the lanes take without further calls.
  server::jobs::seams(*app).liveConverting = [&] { return converting.load(); };
  auto ls = server::lanes(*app->jobs);
  auto find = [&](std::string_view n) {
    for (auto& l : ls)
      if (l.name == n) return l;
    return server::Lane{};
  };
  // taken leaves a lane only the kinds it may claim right now. The normalize lane keeps offline,
  // qa has nothing left, and the other two keep just part of their kinds.
  EXPECT_EQ(server::taken(*app, find("normalize")), (std::vector<std::string>{"offline"}));
  EXPECT_TRUE(server::taken(*app, find("qa")).empty());
  EXPECT_EQ(server::taken(*app, find("extras")), (std::vector<std::string>{"directextras", "sttprep", "colorstats"}));
  EXPECT_EQ(server::taken(*app, find("autoframes")), (std::vector<std::string>{"autostill"}));

  // With the runner: the offline job runs, the normalize job stays queued.
  std::atomic<int> ran{0};
  auto h = [&](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    ++ran;
    return {};
  };
  server::jobs::handle(*app, "offline", h);
  server::jobs::handle(*app, "normalize", h);
  // Queued before the offline job on purpose: it has the lower id at equal priority, so without
  // the hold the lane would take it first.
  int64_t n = add("normalize", 1, "0");
  int64_t o = add("offline", 2, "x");
  startRunner();
  app->jobs->poke();
  EXPECT_TRUE(eventually([&] { return stateIs(o, "done"); }));
  EXPECT_EQ(row(n).state, "queued");
  // The lane's next pass, which would take the older normalize job first were it not held.
  int64_t again = add("offline", 3, "y");
  app->jobs->poke();
  EXPECT_TRUE(eventually([&] { return stateIs(again, "done"); }));
  EXPECT_EQ(row(n).state, "queued");
  // No poke follows: the runner has to notice by itself that the hold is over, hence the longer
  // wait.
  converting = false;
  EXPECT_TRUE(eventually([&] { return stateIs(n, "done"); }, 10000ms));
}

TEST_F(Jobs, TwoEncodeSlotsRunTwoMediaAtOnce) {
  // Set before the runner starts, so the encode lane has its two slots from the first claim on.
  ASSERT_TRUE(db::setSetting(D(), "encode_slots", 2));
  std::mutex mu;
  // A multiset, so that a second run of the same media would be counted beside the first, and the
  // erase by iterator takes out just one entry.
  std::multiset<int64_t> inside;  // the media being encoded now
  bool sameTwice = false;
  std::atomic<bool> both{false};
  server::jobs::handle(*app, "normalize", [&](server::App&, const base::Context&, server::Job& j) -> base::Result<void> {
    {
      // The lock covers only the bookkeeping. Held over the wait that follows, it would keep the
      // second media out, and both could never become true.
      std::lock_guard lk(mu);
      if (inside.count(j.ref)) sameTwice = true;
      inside.insert(j.ref);
      if (inside.size() == 2) both = true;
    }
    // The first passes of the two media wait for each other: they finish only once both ran
    // at the same time (or the wait gives up, and the test fails below).
    if (j.arg == "0") eventually([&] { return both.load(); }, 20000ms);
    std::lock_guard lk(mu);
    inside.erase(inside.find(j.ref));
    return {};
  });
  // The third job is the next pass of media 1. When media 2 finishes first, a slot is free while
  // media 1 is still being encoded, and c must then stay queued until a is over.
  int64_t a = add("normalize", 1, "0"), b = add("normalize", 2, "0"), c = add("normalize", 1, "1");
  startRunner();
  app->jobs->poke();
  EXPECT_TRUE(eventually([&] { return stateIs(a, "done") && stateIs(b, "done") && stateIs(c, "done"); }, 30000ms));
  EXPECT_TRUE(both.load()) << "two media were never encoded at once";
  std::lock_guard lk(mu);
  EXPECT_FALSE(sameTwice) << "one media was encoded twice at once";
}

// ---- Runs and their ends -----------------------------------------------------------------

TEST_F(Jobs, BackOffSequenceThenDone) {
  std::atomic<int> calls{0};
  server::jobs::handle(*app, "identify", [&](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    // Runs 1 and 2 fail with a plain error, which may be tried again, and run 3 succeeds. That is
    // the last of the 3 attempts a job has by default.
    if (++calls <= 2) return base::fail("no match yet");
    return {};
  });
  int64_t id = add("identify", 7);
  int64_t t0 = now();
  startRunner();
  app->jobs->poke();
  // The state alone would not do: the row is queued before its first run too. Only the error shows
  // that a run has ended and been written.
  ASSERT_TRUE(eventually([&] { return row(id).error.has_value() && row(id).state == "queued"; }));
  EXPECT_EQ(row(id).notBefore, t0 + 60);
  EXPECT_EQ(row(id).attempts, 1);
  EXPECT_FALSE(row(id).worker);
  // The fake clock stands still until moved, so the retry cannot start early. The first failure at
  // t0 sets t0 + 60; the second, run at t0 + 60, waits 120 and sets t0 + 180.
  clock.advance(60s);
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return calls.load() == 2 && row(id).state == "queued"; }));
  EXPECT_EQ(row(id).notBefore, t0 + 60 + 120);
  clock.advance(120s);
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return stateIs(id, "done"); }));
  auto r = row(id);
  EXPECT_EQ(r.attempts, 3);
  // Success clears the error left by the earlier failures and sets the progress to 1, although
  // this handler never reported any.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.progress, 1);
  auto warned = linesWith("retrying in");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].system, "catalog");
  EXPECT_EQ(warned[0].level, "warn");
  EXPECT_EQ(console::plain(warned[0].msg),
            "Identification of media 7 failed (attempt 1/3), retrying in " + console::duration(60s) + ": no match yet");
  EXPECT_EQ(console::plain(warned[1].msg),
            "Identification of media 7 failed (attempt 2/3), retrying in " + console::duration(120s) + ": no match yet");
}

TEST_F(Jobs, FinalFailuresAndUnknownKinds) {
  std::atomic<int> stops{0};
  std::string stopError;
  server::jobs::handle(*app, "hash", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    // A final error ends the job at its first attempt. The line break in it matters further down:
    // the log shows only the first line, while the row keeps the whole text.
    return base::fail(server::jobs::final("the file is damaged\nat byte 12"));
  });
  server::jobs::handle(*app, "probe", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    return base::fail("ffprobe said no");
  });
  // The hook runs when a job ends for good, with the record already in state "failed". It is
  // registered for probe alone, so the failing hash job does not add to the count.
  server::jobs::onStop(*app, "probe", [&](server::App&, const server::Job& j, const base::Error& e) {
    stopError = e.message();
    EXPECT_EQ(j.state, "failed");
    ++stops;
  });
  int64_t h = add("hash", 1);
  int64_t p = add("probe", 2);
  // "rescan" shares the one slot of hash's lane and would be claimed first.
  int64_t u = add("rescan", 0);
  // The claim adds one, so this run is attempt 3 of 3 and its plain error has no retry left. The
  // log then says "after 3 attempts".
  exec(fmt::format("UPDATE jobs SET attempts = 2 WHERE id = {}", p));
  startRunner();
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return stateIs(h, "failed") && stateIs(p, "failed"); }));
  auto hl = linesWith("Full fingerprint of");
  ASSERT_EQ(hl.size(), 1u);
  EXPECT_EQ(hl[0].level, "error");
  EXPECT_EQ(hl[0].system, "sources");
  EXPECT_EQ(console::plain(hl[0].msg), "Full fingerprint of media 1 failed after 1 attempts: the file is damaged");
  EXPECT_EQ(row(h).error, "the file is damaged\nat byte 12");
  EXPECT_EQ(console::plain(linesWith("Probe of")[0].msg), "Probe of media 2 failed after 3 attempts: ffprobe said no");
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(stopError, "ffprobe said no");

  // A kind without a handler is never claimed: it neither fails nor holds its lane, whose
  // slot ran hash after it.
  clock.advance(300s);
  app->jobs->poke();
  EXPECT_EQ(row(u).state, "queued");
  EXPECT_EQ(row(u).attempts, 0);
  EXPECT_FALSE(row(u).error);
  // Keeps the kinds that have a handler, in the order asked for. This filter is what stops a lane
  // from claiming a rescan that nothing could run.
  EXPECT_EQ(server::handled(*app->jobs, {"rescan", "hash", "probe"}), (std::vector<std::string>{"hash", "probe"}));
  // Once the kind has a handler it runs.
  std::atomic<int> rescans{0};
  server::jobs::handle(*app, "rescan", [&](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    ++rescans;
    return {};
  });
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return stateIs(u, "done"); }));
  EXPECT_EQ(rescans.load(), 1);
}

TEST_F(Jobs, APanicFailsTheRunAndTheSlotGoesOn) {
  std::atomic<int> after{0};
  std::atomic<bool> first{true};
  server::jobs::handle(*app, "backup", [&](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    // Only the very first run throws. The failed job is put off by its back-off and the clock does
    // not move, so the one count in after belongs to the second job.
    if (first.exchange(false)) throw std::runtime_error("boom");
    ++after;
    return {};
  });
  // The process's first stack builds the table of names from the debug information, which
  // takes seconds on a busy machine; built here, the panic's own stack is quick.
  ASSERT_FALSE(base::stackLines(1).empty());
  int64_t a = add("backup", 1);
  startRunner();
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return row(a).state == "queued" && row(a).error; }));
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the panic line. The stack comes after it.
  EXPECT_EQ(row(a).error->rfind("panic: boom\n", 0), 0u) << *row(a).error;
  EXPECT_GT(row(a).error->size(), std::string("panic: boom\n").size()) << "the stack follows";
  int64_t b = add("backup", 2);
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return stateIs(b, "done"); }));
  EXPECT_EQ(after.load(), 1);
  // Something thrown that is not a std::exception has no message to read, yet it must still come
  // back as an error and not leave the slot's thread.
  auto s = server::safely([]() -> base::Result<void> { throw 42; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("panic: ", 0), 0u);
}

TEST_F(Jobs, LaterKeepsTheAttemptAndWaitsWholeSeconds) {
  server::jobs::handle(*app, "upsearch", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    // A delay is not a failure: the attempt that the claim counted is taken back to 0. The 90.7
    // seconds are cut to 90, since not_before holds whole seconds.
    return base::fail(server::retryLater(90700ms, "indexer resting"));
  });
  int64_t id = add("upsearch", 1);
  startRunner();
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return row(id).error.has_value(); }));
  auto r = row(id);
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.notBefore, now() + 90);
  EXPECT_EQ(r.error, "indexer resting");
  EXPECT_TRUE(linesWith("indexer resting").empty()) << "a deferral logs nothing";
}

TEST_F(Jobs, ModelJobsAreNeverTriedAgain) {
  server::jobs::handle(*app, "subtrans", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    return base::fail("provider timeout");
  });
  // Gives the lane of the model jobs its slots. Without a limit above 0 the job would not be
  // claimed.
  server::jobs::seams(*app).aiConcurrency = [](server::App&) { return 2; };
  int64_t id = add("subtrans", 1, "fr");
  startRunner();
  app->jobs->poke();
  // A plain error, which would send a probe back to the queue, ends a model job at its first
  // attempt.
  ASSERT_TRUE(eventually([&] { return stateIs(id, "failed"); }));
  EXPECT_EQ(row(id).attempts, 1);
  auto l = linesWith("not tried again");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(console::plain(l[0].msg), "Subtrans failed (not tried again): provider timeout");
  EXPECT_EQ(l[0].system, "subtitles");
}

TEST_F(Jobs, AStopRequeuesOrFailsAndSendsNoEvent) {
  std::atomic<int> inside{0};
  auto wait = [&](server::App&, const base::Context& ctx, server::Job&) -> base::Result<void> {
    ++inside;
    // Blocks until the run's context ends, which is how a handler learns of a stop. It then
    // returns the context's own error, so the end is seen as an interruption and not as a fault of
    // the job.
    ctx.wait();
    return base::fail(*ctx.err());
  };
  server::jobs::handle(*app, "probe", wait);
  server::jobs::handle(*app, "subtrans", wait);
  int64_t p = add("probe", 1), s = add("subtrans", 2);
  startRunner();
  app->jobs->poke();
  // Both handlers have to be inside before the close. A job still queued then would not show what
  // a stop does to a running one.
  ASSERT_TRUE(eventually([&] { return inside.load() == 2; }));
  jobEvents();
  // Closed: read the file again.
  temp.close();
  temp.open();
  ASSERT_TRUE(app);
  // The runner is not started again here, so these rows show what the stop itself wrote. The probe
  // is queued with its attempt given back; the model job fails, because it is not run a second
  // time.
  auto rp = row(p), rs = row(s);
  EXPECT_EQ(rp.state, "queued");
  EXPECT_EQ(rp.attempts, 0);
  EXPECT_FALSE(rp.worker);
  EXPECT_EQ(rs.state, "failed");
  EXPECT_EQ(rs.error, "interrupted by a stop of the server");
}

TEST_F(Jobs, RestartRepairsWhatWasLeftRunning) {
  int64_t p = add("probe", 1), t = add("transcribe", 2), z = add("qa", 3);
  exec(fmt::format("UPDATE jobs SET state = 'running', attempts = 1, worker = 'local', lease_until = 5 WHERE id IN ({}, {})",
                   p, t));
  // This row is running with 0 attempts. Giving an attempt back must stop at 0 and not write -1.
  exec(fmt::format("UPDATE jobs SET state = 'running', attempts = 0, worker = 'local' WHERE id = {}", z));
  // Not due yet, so that the lanes leave the repaired rows alone while they are looked at.
  exec(fmt::format("UPDATE jobs SET not_before = {}", now() + 1000));
  // The repair is over when this returns, so the rows can be read without waiting. A probe goes
  // back to the queue with its attempt taken off, while a transcribe job, being model work, is
  // failed.
  startRunner();
  auto rp = row(p), rt = row(t), rz = row(z);
  EXPECT_EQ(rp.state, "queued");
  EXPECT_EQ(rp.attempts, 0);
  EXPECT_FALSE(rp.worker);
  EXPECT_FALSE(rp.lease);
  EXPECT_EQ(rt.state, "failed");
  EXPECT_EQ(rt.error, "interrupted by a stop of the server");
  EXPECT_FALSE(rt.worker);
  EXPECT_TRUE(rt.finished);
  EXPECT_EQ(rz.state, "queued");
  EXPECT_EQ(rz.attempts, 0) << "never below 0";
}

TEST_F(Jobs, AHangingHandlerKeepsItsLeaseAndLeavesTheLaneWorking) {
  std::atomic<bool> hangStarted{false};
  std::atomic<int> others{0};
  server::jobs::handle(*app, "probe", [&](server::App&, const base::Context& ctx, server::Job& j) -> base::Result<void> {
    if (j.ref == 1) {
      hangStarted = true;
      // Holds one slot of the lane until the runner stops and ends the context. Other jobs of the
      // same kind have to go through the remaining slot meanwhile.
      ctx.wait();
      return base::fail(*ctx.err());
    }
    ++others;
    return {};
  });
  // Priority 1 puts it ahead of the later probes at 10, and it is seen running before those are
  // queued.
  int64_t hang = add("probe", 1, "", 1);
  startRunner();
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return hangStarted.load(); }));
  for (int i = 2; i <= 6; ++i) ASSERT_TRUE(server::enqueue(*app, "probe", i, "", 10));
  EXPECT_TRUE(eventually([&] { return others.load() == 5; })) << "the lane's other slot goes on";
  clock.advance(5min);  // far past the claim's lease: the sweep renews it, the row stays this run's
  // The five minutes are past the 60 second lease but well short of the two hours that count as a
  // stall. So the sweep has to renew the lease, as the run is alive in this process, and must not
  // stop it or hand it out again.
  server::sweepJobs(*app);
  EXPECT_EQ(row(hang).state, "running");
  EXPECT_EQ(row(hang).lease, now() + 60);
  EXPECT_TRUE(linesWith("marked running").empty());
}

TEST_F(Jobs, ChunksOfAnEncodeFollowItsEnd) {
  int64_t a = add("normalize", 1, "0"), b = add("normalize", 2, "0"), c = add("probe", 3);
  // Each job gets one done, one queued and one running chunk. The doubled braces are how the
  // format string writes a plain {}.
  for (int64_t job : {a, b, c})
    exec(fmt::format("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", state, signature, spec, dir, "
                     "created_at) VALUES ({0}, 1, 0, 0, 0, 120, 'done', '{{}}', '{{}}', 'd0', 0), "
                     "({0}, 1, 0, 1, 120, 240, 'queued', '{{}}', '{{}}', 'd1', 0), "
                     "({0}, 1, 0, 2, 240, 370, 'running', '{{}}', '{{}}', 'd2', 0)",
                     job));
  auto count = [&](int64_t job) {
    int64_t n = -1;
    (void)D().queryRow("SELECT COUNT(*) FROM chunks WHERE job_id = ?", job).scan(n);
    return n;
  };
  // What was finished can be used if the encode is queued again, so only the queued and running
  // chunks go: 3 becomes 1. After a successful end, as for b below, nothing is needed and all
  // three go.
  server::jobs::cancel(*app->jobs, a);
  EXPECT_EQ(count(a), 1) << "a cancelled encode keeps its done chunks";
  server::releaseChunks(*app, b, "normalize", "done");
  EXPECT_EQ(count(b), 0);
  server::releaseChunks(*app, c, "probe", "done");
  EXPECT_EQ(count(c), 3) << "only encodes have chunks to release";
  exec(fmt::format("DELETE FROM jobs WHERE id = {}", c));
  // The chunks outlive their job's row when it is deleted directly. The purge is what clears up
  // such leftovers, whatever their kind was.
  server::purgeJobs(*app, now());
  EXPECT_EQ(count(c), 0) << "chunks of a job that is gone";
}

TEST_F(Jobs, ACrashingStopHookLeavesTheRunCleanedUp) {
  server::jobs::handle(*app, "evacuate", [](server::App&, const base::Context&, server::Job& j) -> base::Result<void> {
    // A final error brings the run straight to its end, so the hook below is called after this one
    // attempt.
    if (j.ref == 1) return base::fail(server::jobs::final("store unreachable"));
    return {};
  });
  server::jobs::onStop(*app, "evacuate", [](server::App&, const server::Job&, const base::Error&) {
    throw std::runtime_error("hook fell over");
  });
  int64_t a = add("evacuate", 1);
  startRunner();
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return stateIs(a, "failed"); }));
  // The row says failed before the run has been taken off the books, so the clean-up is waited for
  // on its own. Were a throwing hook to skip it, the count would stay at 1 and the next job would
  // never get the slot.
  ASSERT_TRUE(eventually([&] {
    return app->jobs->runningCount() == 0;
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(app->busyMu);
    return app->busy.empty();
  }));
  int64_t b = add("evacuate", 2);
  app->jobs->poke();
  EXPECT_TRUE(eventually([&] { return stateIs(b, "done"); })) << "the lane's only slot goes on";
}

TEST_F(Jobs, TheModelGuardRefusesBeforeAnythingIsWritten) {
  // The seam is asked for each enqueue and refuses the kinds that aiJobKind names as model work. A
  // refusal has to come before the insert, so no row may be left, while other kinds pass the same
  // check.
  server::jobs::seams(*app).checkAIQueue = [](server::App&, std::string_view kind, std::string_view) -> base::Result<void> {
    if (server::aiJobKind(kind)) return base::fail(base::ErrorKind::Denied, "the language models are stopped");
    return {};
  };
  auto refused = server::enqueue(*app, "subtrans", 1, "de", 40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the language models are stopped");
  EXPECT_EQ(server::activeJobs(*app, "subtrans"), 0);
  EXPECT_TRUE(server::enqueue(*app, "probe", 1, "", 10));
}

// ---- Cancellation ----------------------------------------------------------------------------

TEST_F(Jobs, CancelQueuedAndRunningJobs) {
  std::vector<std::string> stops;
  std::mutex mu;
  // Called on the cancelling thread for the queued job and by the runner for the running one,
  // hence the lock around stops.
  server::jobs::onStop(*app, "images", [&](server::App&, const server::Job& j, const base::Error& e) {
    std::lock_guard lk(mu);
    stops.push_back(fmt::format("{}:{}:{}", j.id, j.kind, e.message()));
  });
  std::atomic<bool> started{false};
  server::jobs::handle(*app, "images", [&](server::App&, const base::Context& ctx, server::Job&) -> base::Result<void> {
    started = true;
    ctx.wait();
    // Although the handler returns a plain error, the run ends cancelled and is not tried again:
    // the cancel decides the state, not what the handler says afterwards.
    return base::fail("stopped by its context");
  });
  // Queued: moved at once, the hook told "cancelled".
  int64_t q = add("images", 1);
  server::jobs::cancel(*app->jobs, q);
  EXPECT_EQ(row(q).state, "cancelled");
  EXPECT_TRUE(row(q).finished);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], fmt::format("{}:images:cancelled", q));

  // Running here: its context ends and the run ends cancelled.
  int64_t r = add("images", 2);
  startRunner();
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // Comes back only when the named runs are over, so the checks that follow need no polling. A
  // plain cancel gives no such promise for a running job.
  server::cancelWait(*app->jobs, {r});
  EXPECT_TRUE(server::liveJobs(*app->jobs).empty());
  EXPECT_EQ(row(r).state, "cancelled");
  EXPECT_EQ(row(r).attempts, 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(stops.size(), 2u);
}

TEST_F(Jobs, CancelOfAFreshClaimElsewhereGivesUp) {
  int64_t id = add("frames", 1);
  // A row marked running that this process does not run, started 2 seconds ago: it may be a claim
  // whose run is not registered yet, so cancel looks again a few times and then leaves it alone.
  exec(fmt::format("UPDATE jobs SET state = 'running', started_at = {} WHERE id = {}", now() - 2, id));
  // Measured on the real clock, because the pauses between the tries are real ones. The fake clock
  // does not move during this test.
  auto t0 = std::chrono::steady_clock::now();
  server::jobs::cancel(*app->jobs, id);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(row(id).state, "running");
  EXPECT_GE(took, 100ms) << "three tries 50 ms apart";
  // Started long enough ago: nobody runs it, so it is cancelled.
  exec(fmt::format("UPDATE jobs SET started_at = {} WHERE id = {}", now() - 6, id));
  server::jobs::cancel(*app->jobs, id);
  EXPECT_EQ(row(id).state, "cancelled");
  // Ended jobs stay as they are.
  int64_t d = add("frames", 2);
  exec(fmt::format("UPDATE jobs SET state = 'done' WHERE id = {}", d));
  server::jobs::cancel(*app->jobs, d);
  EXPECT_EQ(row(d).state, "done");
}

// ---- Progress and usage ---------------------------------------------------------------------

TEST_F(Jobs, ProgressWritesAtMostEveryThreeSeconds) {
  int64_t id = add("levels", 1);
  auto c = server::claimJob(*app, {"levels"}, "local");
  ASSERT_TRUE(c);
  auto jp = std::make_shared<server::Job>(*c);
  // Registers the hand-made claim as a live run, with no runner started. The record is shared, so
  // a report made through j also shows in liveJobs. All reports then come from this thread, at
  // times the test sets.
  app->jobs->began(jp, base::CancelFunc(), clock.now());
  server::Job& j = *jp;
  jobEvents();
  // Ten reports over 0.9 seconds of fake time. Only the first, 0.1, is due for a write; the record
  // in memory follows each of them up to 1.0.
  for (int i = 1; i <= 10; ++i) {
    server::jobs::progress(*app->jobs, j, "measuring", i / 10.0);
    clock.advance(90ms);
  }
  EXPECT_EQ(j.progress, 1.0);
  // The run's clock starts at the first report: its time goes into runAt and its progress into
  // runFrom. An estimate based on them leaves out whatever came before work was first measured.
  EXPECT_EQ(j.runAt, server::jobNow(*app) - 0);  // first report, the clock moved under a second
  EXPECT_DOUBLE_EQ(j.runFrom, 0.1);
  // Whether a report is written is decided when it is made: once the one write is over,
  // nothing else can reach the row.
  ASSERT_TRUE(eventually([&] { return row(id).progress > 0 && !app->jobs->writingReport(id); }));
  EXPECT_DOUBLE_EQ(row(id).progress, 0.1);
  EXPECT_EQ(row(id).stage, "measuring");
  auto evs = jobEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["progress"], 0.1);
  EXPECT_EQ(server::liveJobs(*app->jobs).at(0).progress, 1.0);

  // A write whose statement has not finished keeps the next due report from writing.
  clock.advance(3s);
  auto tx = D().begin();  // holds the writer
  ASSERT_TRUE(tx);
  server::jobs::progress(*app->jobs, j, "slow", 0.5);  // due: its write waits for the writer
  clock.advance(3500ms);
  // Due by time, 3.5 seconds after the last one, but the earlier write still waits for the
  // transaction. It is dropped and not queued up, so it cannot reach the row after the rollback
  // lets "slow" through.
  server::jobs::progress(*app->jobs, j, "skipped", 0.6);
  EXPECT_TRUE(app->jobs->writingReport(id));
  ASSERT_TRUE(tx->rollback());
  ASSERT_TRUE(eventually([&] { return row(id).stage == "slow"; }));
  ASSERT_TRUE(eventually([&] {
    return !app->jobs->writingReport(id);
  }));
  EXPECT_EQ(row(id).stage, "slow");
  clock.advance(3100ms);
  server::jobs::progress(*app->jobs, j, "after", 0.7);
  ASSERT_TRUE(eventually([&] { return row(id).stage == "after"; }));

  // Speeds: only positive ones stay; a restarted clock starts from the next report.
  server::progressSpeed(*app->jobs, j, "enc", 0.7, 2.5);
  server::progressSpeed(*app->jobs, j, "enc", 0.75, 0);
  server::progressSpeed(*app->jobs, j, "enc", 0.8, -1);
  EXPECT_EQ(j.speed, 2.5);
  // Forgets the start of the measured stretch. The next report sets it anew, so the run counts
  // from 0.85 at the present second and no longer from 0.1 at the start.
  server::restartClock(*app->jobs, j);
  clock.advance(7s);
  server::jobs::progress(*app->jobs, j, "enc", 0.85);
  EXPECT_EQ(j.runAt, now());
  EXPECT_DOUBLE_EQ(j.runFrom, 0.85);

  // Usage: every call writes the row and sends the event, whatever the state.
  ASSERT_TRUE(eventually([&] {
    return !app->jobs->writingReport(id);
  }));
  // The write task publishes right after; its event is drained before the usage calls.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : jobEvents())
      if (e["stage"] == "enc" && e["progress"] == 0.85) return true;
    return false;
  }));
  // Takes totals, not amounts to add: after 100 and then 200 the row holds 200. The 3 second limit
  // of progress does not apply, so the two calls give two events.
  server::jobs::usage(*app->jobs, j, 100, 10, 50, 0, 0);
  server::jobs::usage(*app->jobs, j, 200, 10, 70, 5, 1.5);
  std::string u;
  ASSERT_TRUE(D().queryRow("SELECT usage FROM jobs WHERE id = ?", id).scan(u));
  EXPECT_EQ(u, R"({"in":200,"cached":10,"out":70,"reasoning":5,"audio":1.5})");
  EXPECT_EQ(jobEvents().size(), 2u);
  // Totals that come late (a batch that counted before another and reported after it) are
  // older than the row's: neither the row nor the run's record goes back to them.
  server::jobs::usage(*app->jobs, j, 150, 10, 60, 5, 1.5);
  ASSERT_TRUE(D().queryRow("SELECT usage FROM jobs WHERE id = ?", id).scan(u));
  EXPECT_EQ(u, R"({"in":200,"cached":10,"out":70,"reasoning":5,"audio":1.5})");
  EXPECT_EQ(j.usage->in, 200);
  EXPECT_TRUE(jobEvents().empty()) << "no event for totals dropped";
}

// Batches of one run that end together report their totals from several threads: the row
// holds the highest totals at the end, whatever order the writes came in.
TEST_F(Jobs, UsageFromBatchesAtOnceEndsAtTheHighestTotals) {
  int64_t id = add("levels", 1);
  server::Job j;
  j.id = id;
  std::mutex mu;
  server::JobUsage totals;
  std::vector<std::thread> batches;
  for (int b = 0; b < 8; ++b)
    batches.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // A copy of the totals at one moment, taken under the lock. Inside this block the name
        // hides the fixture's now().
        server::JobUsage now;
        {
          std::lock_guard lk(mu);
          totals.add(10, 1, 5, 0);
          now = totals;
        }
        // Called outside the lock on purpose, so a thread holding older totals may get here after
        // one with newer ones. That is the order the row has to withstand.
        server::jobs::usage(*app->jobs, j, now.in, now.cached, now.out, now.reasoning, now.audio);
      }
    });
  for (auto& t : batches) t.join();
  std::string u;
  ASSERT_TRUE(D().queryRow("SELECT usage FROM jobs WHERE id = ?", id).scan(u));
  // 8 threads of 25 calls make 200 additions of 10, 1 and 5, which gives 2000, 200 and 1000.
  // Reasoning and audio stay at zero and are left out.
  EXPECT_EQ(u, R"({"in":2000,"cached":200,"out":1000})");
}

TEST_F(Jobs, ProgressOfARealRunReachesTheRowAndEvents) {
  std::atomic<bool> go{false};
  server::jobs::handle(*app, "levels", [&](server::App& a, const base::Context&, server::Job& j) -> base::Result<void> {
    // The fake clock does not move, so only the first report, with progress 0, is written. The
    // later ones up to 0.9 are seen in liveJobs alone, which the test compares with the row below.
    for (int i = 0; i < 10; ++i) server::jobs::progress(*a.jobs, j, "measuring", i / 10.0);
    // Keeps the run open until the test has looked at it. Otherwise the end could overwrite stage
    // and progress first.
    brindel::testsupport::eventually([&] { return go.load(); });
    return {};
  });
  int64_t id = add("levels", 1);
  startRunner();
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return row(id).stage == "measuring"; }));
  ASSERT_TRUE(eventually([&] {
    auto l = server::liveJobs(*app->jobs);
    return l.size() == 1 && l[0].progress == 0.9;
  }));
  EXPECT_DOUBLE_EQ(row(id).progress, 0);
  go = true;
  ASSERT_TRUE(eventually([&] { return stateIs(id, "done"); }));
  // The start, one progress write, the end (published once the end's steps are over).
  std::vector<base::Json> evs;
  ASSERT_TRUE(eventually([&] {
    // Gathers over several polls, since each call to jobEvents uses up what it returns and the
    // three events need not arrive together.
    for (auto& e : jobEvents()) evs.push_back(e);
    return evs.size() >= 3;
  }));
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]["state"], "running");
  EXPECT_EQ(evs[1]["stage"], "measuring");
  EXPECT_EQ(evs[2]["state"], "done");
  EXPECT_EQ(evs[2]["progress"], 1);
}

// ---- Sweeps ----------------------------------------------------------------------------------

TEST_F(Jobs, SweepGivesBackRowsWhoseLeaseRanOut) {
  // Two probes and a model job with leases that ended a second ago, and one job with 30 seconds
  // left. Nothing in this process runs them, so only the lease decides.
  int64_t p = add("probe", 1), q = add("probe", 2), t = add("sublang", 3), fresh = add("hash", 4);
  exec(fmt::format("UPDATE jobs SET state = 'running', attempts = 2, worker = 'local', lease_until = {} WHERE id IN ({}, {}, {})",
                   now() - 1, p, q, t));
  exec(fmt::format("UPDATE jobs SET state = 'running', attempts = 1, worker = 'local', lease_until = {} WHERE id = {}",
                   now() + 30, fresh));
  server::sweepJobs(*app);
  EXPECT_EQ(row(p).state, "queued");
  // The interrupted attempt is given back, 2 to 1, as the job did nothing wrong. The model job is
  // failed instead and is not counted in the log line, which speaks of 2 jobs.
  EXPECT_EQ(row(p).attempts, 1);
  EXPECT_FALSE(row(p).worker);
  EXPECT_FALSE(row(p).lease);
  EXPECT_EQ(row(t).state, "failed");
  EXPECT_EQ(row(t).error, "interrupted");
  EXPECT_EQ(row(fresh).state, "running");
  auto w = linesWith("marked running with nothing running them");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(console::plain(w[0].msg), "2 jobs marked running with nothing running them: back in the queue");
  server::sweepJobs(*app);
  EXPECT_EQ(linesWith("marked running").size(), 1u) << "nothing more to give back";
}

TEST_F(Jobs, LateEndOfATakenBackRunMovesNothing) {
  add("probe", 1);
  auto first = server::claimJob(*app, {"probe"}, "local");
  ASSERT_TRUE(first);
  // One second past the 60 second lease. The claim was made by hand and not registered as a live
  // run, so the sweep does not renew it and puts the row back.
  clock.advance(61s);
  server::sweepJobs(*app);
  EXPECT_EQ(row(first->id).state, "queued");
  auto second = server::claimJob(*app, {"probe"}, "local");
  ASSERT_TRUE(second);
  // Both claims have the same id, worker and attempt count, so the start time is what tells the
  // two runs apart. The clock has to have moved between them for that to work.
  ASSERT_NE(second->startedAt, first->startedAt);
  server::Job late = *first;
  // An empty error means success. The row's start time is no longer that of this record, so the
  // write must match nothing, and the stale record is not marked done either.
  server::finishJob(*app, late, std::nullopt);
  EXPECT_EQ(row(first->id).state, "running") << "the old run's end leaves the new run alone";
  EXPECT_EQ(late.state, "running");
  server::Job now2 = *second;
  server::finishJob(*app, now2, std::nullopt);
  EXPECT_EQ(row(first->id).state, "done");
}

TEST_F(Jobs, AnUnrecordedEndIsWrittenByTheSweep) {
  // A trigger stands in for a disk that refuses the end's write while the flag is set.
  exec("CREATE TABLE test_flags (name TEXT PRIMARY KEY)");
  exec("INSERT INTO test_flags VALUES ('refuse')");
  exec("CREATE TRIGGER test_refuse BEFORE UPDATE OF state ON jobs WHEN NEW.state = 'done' AND "
       "EXISTS (SELECT 1 FROM test_flags WHERE name = 'refuse') BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  server::jobs::handle(*app, "trash", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    return {};
  });
  int64_t id = add("trash", 1);
  startRunner();
  app->jobs->poke();
  // Both conditions are needed: the handler is over and off the list of live runs, but its end is
  // still only in memory.
  ASSERT_TRUE(eventually([&] {
    return app->jobs->unwritten(id) && !app->jobs->runningHere(id);
  }));
  EXPECT_EQ(linesWith("its end not recorded, written again shortly").size(), 1u);
  EXPECT_EQ(row(id).state, "running");
  clock.advance(100s);  // far past the claim's lease
  // The sweep tries the write again and is refused again. It then has to renew the lease, or the
  // row would be given back to the queue and work that is already finished would run twice.
  server::sweepJobs(*app);
  EXPECT_EQ(row(id).state, "running");
  EXPECT_EQ(row(id).lease, now() + 60) << "renewed while unwritten";
  server::jobs::cancel(*app->jobs, id);
  EXPECT_EQ(row(id).state, "running") << "an unwritten end cannot be cancelled";
  exec("DELETE FROM test_flags");
  // With the flag gone the kept end goes through. The row becomes done without another run, and
  // the entry in memory is dropped.
  server::sweepJobs(*app);
  EXPECT_EQ(row(id).state, "done");
  EXPECT_FALSE(app->jobs->unwritten(id));
}

TEST_F(Jobs, AStalledJobIsStoppedAndTriedAgain) {
  std::atomic<int> runs{0};
  server::jobs::handle(*app, "colorstats", [&](server::App&, const base::Context& ctx, server::Job&) -> base::Result<void> {
    ++runs;
    ctx.wait();
    return base::fail("interrupted");
  });
  int64_t id = add("colorstats", 1);
  startRunner();
  app->jobs->poke();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  // 7199 seconds after the start, just under two hours, and the run is left alone. The next 2
  // seconds bring it to 7201 and the sweep ends its context.
  clock.advance(2h - 1s);
  server::sweepJobs(*app);
  EXPECT_EQ(row(id).state, "running");
  clock.advance(2s);
  server::sweepJobs(*app);
  ASSERT_TRUE(eventually([&] { return stateIs(id, "queued"); }));
  // The row carries the stall as its reason, not the "interrupted" that the handler returned once
  // its context had ended. The attempt stays counted, unlike that of a run whose lease ran out.
  EXPECT_EQ(row(id).error, "no progress for 2h0m0s: stopped, tried again");
  EXPECT_EQ(row(id).attempts, 1);
  EXPECT_EQ(linesWith("Colorstats: no progress for 2h0m0s").size(), 1u);
}

TEST_F(Jobs, SweepOfTheTmpFolder) {
  fs::path tmp = temp.dir / "tmp";
  // Names with the known working prefixes go and unknown ones stay. An stt file stays while a
  // transcribe job with that ref and arg may still need it: 3 and 1 for the failed job. "stt-3-x"
  // names no such job, and "stt-03-1" is not how ref 3 is written.
  for (auto n : {"frames-1", "frame-2.jpg", "colors-x", "autoframes-3", "autostill-4", "listen-5", "stt-3-1.ogg",
                 "stt-4-1.ogg", "stt-3-x.ogg", "stt-03-1.ogg", "keep-me", "sound"})
    fs::create_directories(tmp / n);
  // A folder with something in it, so the sweep has to remove whole trees and not just empty
  // folders.
  std::ofstream(tmp / "frames-1" / "a.jpg") << "x";
  int64_t t3 = add("transcribe", 3, "1");
  int64_t t4 = add("transcribe", 4, "1");
  exec(fmt::format("UPDATE jobs SET state = 'running' WHERE id = {}", t4));
  exec(fmt::format("UPDATE jobs SET state = 'done' WHERE id = {}", t4));
  exec(fmt::format("UPDATE jobs SET state = 'failed' WHERE id = {}", t3));
  server::sweepTmp(*app);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(tmp)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"stt-3-1.ogg", "keep-me", "sound"}));
  // The state goes back through queued, a move the table allows from failed. Once the job is done
  // nothing needs the audio file, and the second sweep removes it.
  exec(fmt::format("UPDATE jobs SET state = 'queued' WHERE id = {}", t3));
  exec(fmt::format("UPDATE jobs SET state = 'done' WHERE id = {}", t3));
  server::sweepTmp(*app);
  EXPECT_FALSE(fs::exists(tmp / "stt-3-1.ogg"));
}

TEST_F(Jobs, PurgeDropsOldEndedJobs) {
  int64_t t = now();
  // The ages are seconds since the end. 2592000 is 30 days, the limit for done and cancelled;
  // 7776000 is 90 days, the limit for failed. Without a finish time a row is kept, and so is a
  // queued one however old that time is.
  struct Case {
    const char* state;
    std::optional<int64_t> age;
    bool kept;
  } cases[] = {
      {"done", 2592001, false},  {"done", 2591000, true},   {"cancelled", 2592001, false},
      {"failed", 2592001, true}, {"failed", 7776001, false}, {"done", std::nullopt, true},
      {"queued", 9999999, true},
  };
  std::vector<int64_t> ids;
  int n = 0;
  for (const auto& c : cases) {
    // A new ref for each case, so that no row is the twin of another. A later add would otherwise
    // replace the failed row of an earlier case.
    int64_t id = add("backup", ++n);
    if (std::string_view(c.state) != "queued") exec(fmt::format("UPDATE jobs SET state = '{}' WHERE id = {}", c.state, id));
    if (c.age) exec(fmt::format("UPDATE jobs SET finished_at = {} WHERE id = {}", t - *c.age, id));
    ids.push_back(id);
  }
  // Enough old rows to take several statements of 2000.
  exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
                   "INSERT INTO jobs (kind, ref, state, created_at, finished_at) SELECT 'hash', i, 'done', 0, {} FROM n",
                   t - 3000000));
  // One call has to clear the whole backlog: the 4500 extra rows ended 3000000 seconds ago, past
  // the 30 days, and all of them must be gone afterwards.
  server::purgeJobs(*app, t);
  for (size_t i = 0; i < ids.size(); ++i) {
    int64_t one = 0;
    // Reading one row fails when there is none, and that failure is used here as the answer
    // "deleted".
    bool exists = static_cast<bool>(D().queryRow("SELECT 1 FROM jobs WHERE id = ?", ids[i]).scan(one));
    EXPECT_EQ(exists, cases[i].kept) << cases[i].state;
  }
  EXPECT_EQ(server::activeJobs(*app, "hash"), 0);
  int64_t left = -1;
  ASSERT_TRUE(D().queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'hash'").scan(left));
  EXPECT_EQ(left, 0);
}

// ---- At most k at once -----------------------------------------------------------------------

TEST_F(Jobs, EachAtOnceBoundsAndStopsAtTheFirstError) {
  // Every item waits until the test lets it go: the first four run together, item 2 fails
  // while the others still hold their tokens.
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> startedSet, letGo;
  int inside = 0, most = 0;
  // Item 2's task records its error and gives its token back after its function returned,
  // so its end is the moment the others may go: a thread_local of its thread notes it as the
  // thread exits.
  struct AtThreadExit {
    std::function<void()> note;
    ~AtThreadExit() { note(); }
  };
  bool item2Ended = false;
  // eachAtOnce returns only when its items are over, so it runs on another thread while this one
  // decides which item may finish.
  auto result = std::async(std::launch::async, [&] {
    return server::eachAtOnce(base::background(), 10, 4, [&](const base::Context&, int i) -> base::Result<void> {
      if (i == 2) {
        // Made only on the thread that runs item 2, when control first gets here. Its destructor
        // at the exit of that thread comes after the task has recorded the error and given back
        // its token.
        thread_local AtThreadExit ended{[&] {
          std::lock_guard lk(mu);
          item2Ended = true;
          cv.notify_all();
        }};
      }
      std::unique_lock lk(mu);
      startedSet.insert(i);
      most = std::max(most, ++inside);
      cv.notify_all();
      // Waiting releases the lock, which lets the other items in. The count inside therefore
      // covers all items that have started and not yet finished, and most keeps its peak.
      cv.wait(lk, [&] { return letGo.count(i) > 0; });
      --inside;
      if (i == 2) return base::fail("item 2 failed");
      return {};
    });
  });
  auto let = [&](std::set<int> items) {
    std::lock_guard lk(mu);
    letGo.insert(items.begin(), items.end());
    cv.notify_all();
  };
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return startedSet.size() == 4; }));
  }
  // Item 2 gives its token back only after its error is recorded: neither that token nor
  // those the others free later start anything more. (Its function's return alone is too
  // early a sign: an item let go then could free its token before the error is recorded.)
  let({2});
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return item2Ended; }));
    EXPECT_EQ(inside, 3);
  }
  // Items 4 to 9 are let go too, although they must not start. If one did, it would finish and
  // show up in startedSet, and the test would fail instead of hanging.
  let({0, 1, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "item 2 failed");
  std::lock_guard lk(mu);
  EXPECT_EQ(most, 4);
  EXPECT_EQ(inside, 0) << "every started item finished first";
  EXPECT_EQ(startedSet, (std::set<int>{0, 1, 2, 3}));

  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  std::atomic<int> calls{0};
  // The context is over before the call, so not even the first item may start, and the result is
  // the context's error and not an empty success.
  auto c = server::eachAtOnce(ctx, 10, 4, [&](const base::Context&, int) -> base::Result<void> {
    ++calls;
    return {};
  });
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(base::ErrorKind::Canceled));
  EXPECT_EQ(calls.load(), 0);

  // With one token the items go one by one: item 0 succeeds and item 1 throws. The exception must
  // become this call's error, in the same form as a panic in a job's handler, and not end the
  // process.
  auto panics = server::eachAtOnce(base::background(), 3, 1, [](const base::Context&, int i) -> base::Result<void> {
    if (i == 1) throw std::runtime_error("bad item");
    return {};
  });
  ASSERT_FALSE(panics);
  EXPECT_EQ(panics.error().message().rfind("panic: bad item\n", 0), 0u);
}

}  // namespace jobs_test
