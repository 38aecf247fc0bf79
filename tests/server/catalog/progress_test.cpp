// Watch progress: the time watched between reports, the watched marks, what the flush keeps
// when the database is busy and drops when a row is refused, viewers kept apart, reports
// refused at the door, and reports landing from many threads while flushes run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/db.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/progress.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/logcapture.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using namespace std::chrono_literals;

// Drives the reports, the flushes and the readers against a seeded database, with a clock the
// tests move by hand. An accepted report waits in memory, where progressesOf and unwrittenWatch
// see it, until flushProgress or flushProgressOf writes it. The helpers stored, watched and day
// read the tables directly, so a test can tell a waiting value from a written one. A test that
// takes the write lock must call quickBusy first, because that opens the second connection.
class Progress : public cattest::CatalogTest {
 protected:
  // The App's database reopened with a short busy timeout, so that a write lock held by
  // another connection is reported at once; held keeps the first handle open.
  void quickBusy() {
    held_ = app.db;
    auto quick = db::open(app.db->path(), db::OpenOptions{.busyTimeoutMs = 30});
    ASSERT_TRUE(quick) << quick.error().message();
    app.db = *quick;
    // The second connection gets the short timeout too, so its own begin gives up after about 30
    // ms instead of stalling while the App writes.
    auto other = db::open(app.db->path(), db::OpenOptions{.busyTimeoutMs = 30});
    ASSERT_TRUE(other) << other.error().message();
    other_ = *other;
  }
  // BEGIN IMMEDIATE on the other connection: every write of the App is busy until release.
  void holdWriteLock() {
    auto tx = other_->begin();
    ASSERT_TRUE(tx) << tx.error().message();
    // The transaction moves into the fixture so that the lock outlives this call; an empty lock_
    // means that nothing is held.
    lock_ = std::make_unique<db::Tx>(std::move(*tx));
  }
  void release() {
    // Nothing was written in the transaction, so the rollback only gives up the lock. A call
    // without a held lock does nothing.
    if (lock_) (void)lock_->rollback();
    lock_.reset();
  }
  std::optional<double> stored(int64_t user, int64_t episode) {
    double p = 0;
    // Reads only the table, so a position that still waits in memory gives nullopt here while
    // progressesOf already shows it.
    if (!app.db->queryRow("SELECT position FROM progress WHERE user_id = ? AND episode_id = ?", user, episode).scan(p))
      return std::nullopt;
    return p;
  }
  bool watched(int64_t user, int64_t work) {
    int64_t n = 0;
    // COUNT gives a row even when nothing matches, so a failed scan means a broken query and not
    // an unmarked work.
    EXPECT_TRUE(app.db->queryRow("SELECT COUNT(*) FROM watched WHERE user_id = ? AND work_id = ?", user, work).scan(n));
    return n == 1;
  }
  double day(int64_t user, const std::string& d) {
    // A day without a row leaves this at 0, so callers cannot tell a missing day from one with no
    // seconds.
    double s = 0;
    (void)app.db->queryRow("SELECT seconds FROM watch_days WHERE user_id = ? AND day = ?", user, d).scan(s);
    return s;
  }
  // Uses the empty zone, as most reports here do, so that the key matches the day under which
  // their seconds are counted.
  std::string today() { return server::localDay(t.clock.now(), ""); }

  std::shared_ptr<db::DB> held_, other_;
  std::unique_ptr<db::Tx> lock_;
};

TEST_F(Progress, TimeWatchedBetweenTwoReports) {
  cattest::Film f = seed.film();
  struct Step {
    base::Duration after;  // since the previous report
    double position;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    double added;
  };
  // The time added is the advance in position, capped at 1.1 times the clock gap: 30 s of picture
  // in 10 s gives 11, while 5 s stays 5. In the last row the jump to 500 adds nothing but becomes
  // the reference, so 508 adds 8.
  const std::vector<Row> rows = {
      {"30 s of picture in 10 s: at most 1.1 times the gap", {{0s, 100}, {10s, 130}}, 11},
      {"5 s of picture in 10 s", {{0s, 100}, {10s, 105}}, 5},
      {"a first report adds nothing", {{0s, 100}}, 0},
      {"a gap of 120 s adds nothing", {{0s, 100}, {120s, 200}}, 0},
      {"a report behind the previous one adds nothing", {{0s, 100}, {10s, 90}}, 0},
      {"a report at the same position adds nothing", {{0s, 100}, {10s, 100}}, 0},
      {"the report after a long gap is the next one's reference", {{0s, 100}, {300s, 500}, {10s, 508}}, 8},
  };
  int n = 0;
  for (const Row& r : rows) {
    // Each row gets a new viewer, because a report is measured against the same viewer's previous
    // one and the clock is not set back between rows.
    server::User u = user("viewer" + std::to_string(++n));
    for (const Step& s : r.steps) {
      t.clock.advance(s.after);
      ASSERT_TRUE(server::recordWatch(app, u.id, f.episode, f.media, "", s.position, 600));
    }
    EXPECT_DOUBLE_EQ(server::unwrittenWatch(app, u.id, today()), r.added) << r.what;
    // The flush must move the seconds, not copy them: the unwritten count falls to 0 while the
    // day's row and the file's row both gain the same amount.
    server::flushProgress(app);
    EXPECT_DOUBLE_EQ(server::unwrittenWatch(app, u.id, today()), 0) << r.what;
    EXPECT_DOUBLE_EQ(day(u.id, today()), r.added) << r.what;
    double perFile = 0;
    (void)app.db->queryRow("SELECT seconds FROM watch_media WHERE user_id = ? AND media_id = ?", u.id, f.media)
        .scan(perFile);
    EXPECT_DOUBLE_EQ(perFile, r.added) << r.what;
  }
}

TEST_F(Progress, MidnightInTheViewersZoneStartsANewDay) {
  cattest::Film f = seed.film();
  server::User u = user("tokyo");
  // 23:59:50 in Tokyo (UTC+9) on 2024-03-01.
  t.clock.set(base::fromUnixSeconds(1709305190));
  ASSERT_EQ(server::localDay(t.clock.now(), "Asia/Tokyo"), "2024-03-01");
  ASSERT_TRUE(server::recordWatch(app, u.id, f.episode, f.media, "Asia/Tokyo", 100, 600));
  t.clock.advance(15s);
  ASSERT_TRUE(server::recordWatch(app, u.id, f.episode, f.media, "Asia/Tokyo", 115, 600));
  server::flushProgress(app);
  // The gap runs from 23:59:50 to 00:00:05, yet it is not split into 10 and 5 seconds: all 15 go
  // to the day of the later report.
  EXPECT_DOUBLE_EQ(day(u.id, "2024-03-02"), 15);
  EXPECT_DOUBLE_EQ(day(u.id, "2024-03-01"), 0);
  // A zone name that is not known gives the same day as the empty zone instead of failing.
  EXPECT_EQ(server::localDay(t.clock.now(), "No/Such_Zone"), server::localDay(t.clock.now(), ""));
}

TEST_F(Progress, NinetyTwoPercentMarksTheEpisodeAndAFilm) {
  cattest::Film film = seed.film();
  cattest::Series series = seed.series(1, 1);
  struct Row {
    const char* what;
    int64_t episode, parent;
    double position, duration;
    bool episodeMarked, parentMarked;
  };
  // The limit is inclusive: 920 of 1000 is 0.92 and marks, 919.9 is just under it and does not.
  // With a duration of 0 no share can be worked out, so nothing is marked.
  const std::vector<Row> rows = {
      {"exactly 92 %", film.episode, film.title, 920, 1000, true, true},
      {"just below", film.episode, film.title, 919.9, 1000, false, false},
      {"no duration", film.episode, film.title, 50, 0, false, false},
      {"a series' episode marks only the episode", series.episodes[0], series.title, 1000, 1000, true, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    server::User u = user("marks" + std::to_string(++n));
    ASSERT_TRUE(server::recordWatch(app, u.id, r.episode, 0, "", r.position, r.duration));
    server::flushProgress(app);
    EXPECT_EQ(watched(u.id, r.episode), r.episodeMarked) << r.what;
    EXPECT_EQ(watched(u.id, r.parent), r.parentMarked) << r.what;
    std::optional<int64_t> media;
    // Selecting by the user alone is enough, since each row's viewer is new and has reported a
    // single episode.
    ASSERT_TRUE(app.db->queryRow("SELECT media_id FROM progress WHERE user_id = ?", u.id).scan(media)) << r.what;
    EXPECT_FALSE(media) << "media 0 is stored as NULL";
  }
  // The first mark stays.
  server::User u = user("again");
  ASSERT_TRUE(server::recordWatch(app, u.id, film.episode, 0, "", 990, 1000));
  server::flushProgress(app);
  int64_t first = 0, later = 0;
  ASSERT_TRUE(app.db->queryRow("SELECT at FROM watched WHERE user_id = ? AND work_id = ?", u.id, film.episode).scan(first));
  // Without this hour both marks would carry the same time, and a rewritten mark would go
  // unnoticed.
  t.clock.advance(1h);
  ASSERT_TRUE(server::recordWatch(app, u.id, film.episode, 0, "", 995, 1000));
  server::flushProgress(app);
  ASSERT_TRUE(app.db->queryRow("SELECT at FROM watched WHERE user_id = ? AND work_id = ?", u.id, film.episode).scan(later));
  EXPECT_EQ(first, later);
}

TEST_F(Progress, ABusyDatabaseLosesNoPosition) {
  quickBusy();
  cattest::Film f = seed.film();
  server::User u = user("busy");
  ASSERT_TRUE(server::recordWatch(app, u.id, f.episode, f.media, "", 100, 600));
  // Puts 100 in the table before the lock is taken, so that the later reads can tell the stored
  // position from the waiting one.
  server::flushProgress(app);
  ASSERT_EQ(stored(u.id, f.episode), 100);

  holdWriteLock();
  t.clock.advance(5s);
  ASSERT_TRUE(server::recordWatch(app, u.id, f.episode, f.media, "", 105, 600));
  // Both kinds of flush run into the lock, and each must put back what it took: the position and
  // the watch time.
  server::flushProgress(app);
  server::flushProgressOf(app, u.id);
  auto seen = server::progressesOf(app, u.id, {f.episode});
  ASSERT_TRUE(seen.contains(f.episode));
  EXPECT_EQ(seen[f.episode].position, 105) << "the pending position shows over the stored one";
  EXPECT_DOUBLE_EQ(server::unwrittenWatch(app, u.id, today()), 5) << "the watch time is kept too";
  // A newer report while the database is still busy is the one written.
  t.clock.advance(5s);
  ASSERT_TRUE(server::recordWatch(app, u.id, f.episode, f.media, "", 110, 600));
  server::flushProgress(app);
  release();
  // The last flush ran under the lock, and releasing the lock writes nothing by itself, so the
  // table still holds 100.
  EXPECT_EQ(stored(u.id, f.episode), 100);
  server::flushProgress(app);
  EXPECT_EQ(stored(u.id, f.episode), 110);
  // The position is replaced by the newest report but the seconds add up: 5 from 100 to 105 and 5
  // from 105 to 110, kept through the failed flushes.
  EXPECT_DOUBLE_EQ(day(u.id, today()), 10);
  EXPECT_DOUBLE_EQ(server::unwrittenWatch(app, u.id, today()), 0);
}

// A viewer's page flushes the viewer's waiting positions before it reads (flushProgressOf),
// however each came to wait: nothing is left for the next flush of every viewer.
TEST_F(Progress, AViewersOwnFlushWritesEveryPositionThatWaits) {
  quickBusy();
  cattest::Film f = seed.film();
  struct Case {
    const char* how;
    // Leaves one position waiting for the given viewer. A case that takes the lock must release it
    // again, or the flush under test would be busy as well.
    std::function<void(int64_t user, double position)> wait;
  };
  const Case cases[] = {
      {"reported", [&](int64_t u, double p) { ASSERT_TRUE(server::recordWatch(app, u, f.episode, f.media, "", p, 600)); }},
      {"noted",
       [&](int64_t u, double p) {
         // Goes in without recordWatch, so this entry carries its own time and media beside the
         // position and duration.
         ASSERT_TRUE(server::notePosition(app, u, f.episode, {p, 600, app.clock->now(), f.media}));
       }},
      {"put back by a busy flush",
       [&](int64_t u, double p) {
         ASSERT_TRUE(server::recordWatch(app, u, f.episode, f.media, "", p, 600));
         holdWriteLock();
         server::flushProgress(app);
         release();
       }},
      {"put back by the viewer's own busy flush",
       [&](int64_t u, double p) {
         ASSERT_TRUE(server::recordWatch(app, u, f.episode, f.media, "", p, 600));
         holdWriteLock();
         server::flushProgressOf(app, u);
         release();
       }},
  };
  double position = 100;
  for (const Case& c : cases) {
    // A new viewer for each case guarantees that no row exists yet, which lets the next check
    // prove that the position is still waiting.
    server::User u = user(std::string("waits ") + c.how);
    c.wait(u.id, position);
    EXPECT_FALSE(stored(u.id, f.episode)) << c.how;
    server::flushProgressOf(app, u.id);
    EXPECT_EQ(stored(u.id, f.episode), position) << c.how;
    // A different position per case keeps a value from an earlier case from passing for this one.
    position += 10;
  }
}

TEST_F(Progress, ARefusedRowIsDroppedAndTheOthersWritten) {
  cattest::Film f = seed.film();
  server::User u = user("kept");
  // Has to exist before the flush, whose log line is counted below.
  libtest::LogCapture logs;
  // The report itself is accepted: an unknown user shows up only when the row is written.
  ASSERT_TRUE(server::recordWatch(app, 999999, f.episode, f.media, "", 100, 600));  // no such user
  ASSERT_TRUE(server::recordWatch(app, u.id, f.episode, f.media, "", 200, 600));
  server::flushProgress(app);
  EXPECT_EQ(stored(u.id, f.episode), 200);
  EXPECT_FALSE(stored(999999, f.episode));
  EXPECT_EQ(logs.with("A position not written").size(), 1u);
  // A second flush tells dropping from putting back: an entry kept for another try, as after a
  // busy database, would be refused and logged again.
  server::flushProgress(app);
  EXPECT_EQ(logs.with("A position not written").size(), 1u) << "the refused entry was dropped";
  EXPECT_TRUE(server::progressesOf(app, 999999, {f.episode}).empty());
}

TEST_F(Progress, ReportsThatAreNotNumbersAreRefused) {
  cattest::Film f = seed.film();
  server::User u = user("odd");
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Row {
    double position, duration;
  };
  // Covers NaN, infinity and a negative number, each once as the position and once as the
  // duration.
  for (const Row& r : std::vector<Row>{{nan, 600}, {100, nan}, {inf, 600}, {100, inf}, {-1, 600}, {100, -5}})
    EXPECT_FALSE(server::recordWatch(app, u.id, f.episode, f.media, "", r.position, r.duration))
        << r.position << " " << r.duration;
  EXPECT_TRUE(server::progressesOf(app, u.id, {f.episode}).empty());
  // Zero is the lowest value accepted for both, so a playback at its very start or of unknown
  // length can still report.
  EXPECT_TRUE(server::recordWatch(app, u.id, f.episode, f.media, "", 0, 0));
}

TEST_F(Progress, AnAccountAndItsProfileKeepApart) {
  cattest::Film f = seed.film();
  // A second cut of the same title with an episode of its own. Only the profile gets a row
  // choosing it, so viewerCuts must give the two viewers different cuts.
  const int64_t own = seed.cut(f.title, std::nullopt, false);
  seed.slot(seed.mainVersion(own), seed.episode(f.title, own, 1), seed.media());
  server::User acc = user("acc");
  server::User kid = user("kid", acc.id, true);
  ASSERT_TRUE(kid.profile);
  exec("INSERT INTO user_titles(user_id, title_id, cut_id) VALUES (?, ?, ?)", kid.id, f.title, own);
  ASSERT_TRUE(server::recordWatch(app, acc.id, f.episode, f.media, "", 100, 1000));
  ASSERT_TRUE(server::recordWatch(app, kid.id, f.episode, f.media, "", 300, 1000));
  t.clock.advance(10s);
  // The jump from 100 to 950 in 10 s counts as 11 s watched, but the position itself is taken as
  // reported, and 950 of 1000 is past the 92 % that marks the film.
  ASSERT_TRUE(server::recordWatch(app, acc.id, f.episode, f.media, "", 950, 1000));
  ASSERT_TRUE(server::recordWatch(app, kid.id, f.episode, f.media, "", 305, 1000));
  EXPECT_DOUBLE_EQ(server::unwrittenWatch(app, acc.id, today()), 11);
  EXPECT_DOUBLE_EQ(server::unwrittenWatch(app, kid.id, today()), 5);
  // Only the profile's entry may leave memory here; the account's position must still be waiting
  // for the general flush below.
  server::flushProgressOf(app, kid.id);
  EXPECT_EQ(stored(kid.id, f.episode), 305);
  EXPECT_FALSE(stored(acc.id, f.episode)) << "one viewer's flush writes only its positions";
  server::flushProgress(app);
  EXPECT_EQ(server::progressesOf(app, acc.id, {f.episode})[f.episode].position, 950);
  EXPECT_EQ(server::progressesOf(app, kid.id, {f.episode})[f.episode].position, 305);
  EXPECT_TRUE(watched(acc.id, f.title));
  EXPECT_FALSE(watched(kid.id, f.title));
  EXPECT_DOUBLE_EQ(day(acc.id, today()), 11);
  EXPECT_DOUBLE_EQ(day(kid.id, today()), 5);
  EXPECT_EQ(server::viewerCuts(app, &kid, {f.title})[f.title], own);
  EXPECT_EQ(server::viewerCuts(app, &acc, {f.title})[f.title], f.cut);

  // Forgetting the profile's history drops only its unwritten reports.
  t.clock.advance(10s);
  ASSERT_TRUE(server::recordWatch(app, acc.id, f.episode, f.media, "", 960, 1000));
  ASSERT_TRUE(server::recordWatch(app, kid.id, f.episode, f.media, "", 315, 1000));
  // Drops the waiting 315 and its 10 seconds but leaves the table alone, so the profile's position
  // falls back to the stored 305. The account's waiting 960 stays.
  server::forgetProgressOf(app, kid.id);
  EXPECT_DOUBLE_EQ(server::unwrittenWatch(app, kid.id, today()), 0);
  EXPECT_DOUBLE_EQ(server::unwrittenWatch(app, acc.id, today()), 10);
  EXPECT_EQ(server::progressesOf(app, kid.id, {f.episode})[f.episode].position, 305);
  EXPECT_EQ(server::progressesOf(app, acc.id, {f.episode})[f.episode].position, 960);
}

TEST(ProgressApps, TwoAppsShareNoPosition) {
  brindel::testing::TempApp a("progress-a"), b("progress-b");
  // Both databases get the same user id on purpose of the comparison below: only equal keys could
  // collide in state shared between the Apps.
  for (auto* x : {&a, &b}) x->app->db->exec("INSERT INTO users(id, username, role, created_at) VALUES (1, 'u', 'user', 0)");
  cattest::Film fa = cattest::Seed(*a.app->db).film();
  cattest::Film fb = cattest::Seed(*b.app->db).film();
  // The test proves something only if the episode ids are equal too; with different ids, a shared
  // store would also look empty for the second App.
  ASSERT_EQ(fa.episode, fb.episode);
  ASSERT_TRUE(server::recordWatch(*a.app, 1, fa.episode, fa.media, "", 100, 600));
  EXPECT_TRUE(server::progressesOf(*b.app, 1, {fb.episode}).empty());
  EXPECT_EQ(server::progressesOf(*a.app, 1, {fa.episode}).size(), 1u);
}

TEST_F(Progress, ManyReportersWhileFlushesRunAndTheDatabaseIsBusyAtTimes) {
  quickBusy();
  // Each reporter goes round the 5 episodes with its 400 reports and uses the report's number as
  // the position, so a later position is also the newer one.
  constexpr int kThreads = 8, kEpisodes = 5, kReports = 400;
  cattest::Series s = seed.series(1, kEpisodes);
  std::vector<int64_t> users;
  for (int i = 0; i < kThreads; ++i) users.push_back(user("r" + std::to_string(i)).id);
  std::atomic<bool> done{false};
  std::atomic<int> busyTurns{0};
  // Flushes without a pause, so entries are taken out and put back while reporters replace them.
  // An older position put back over a newer one would show in the final check.
  std::thread flusher([&] {
    while (!done) server::flushProgress(app);
  });
  // The other connection holds the database in short turns (3 ms held, 3 ms free), as another
  // writer of the machine would.
  std::thread locker([&] {
    while (!done) {
      // The begin can fail while the App is writing; that turn is skipped and not counted.
      if (auto tx = other_->begin()) {
        ++busyTurns;
        std::this_thread::sleep_for(3ms);
        (void)tx->rollback();
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  // The reports begin once the other connection has held the database a first time: on a
  // loaded machine the reporters could otherwise be done before the locker ever ran.
  EXPECT_TRUE(testsupport::eventually([&] { return busyTurns.load() > 0; }));
  std::vector<std::thread> reporters;
  for (int i = 0; i < kThreads; ++i)
    reporters.emplace_back([&, i] {
      for (int r = 0; r < kReports; ++r) {
        server::recordWatch(app, users[i], s.episodes[r % kEpisodes], s.media[r % kEpisodes], "", r, 1000);
        // Every viewer's own flush also runs, 8 times per reporter, against the general one on the
        // same entries.
        if (r % 50 == 0) server::flushProgressOf(app, users[i]);
      }
    });
  for (auto& th : reporters) th.join();
  // Set only after the reporters are joined, so flushes and lock turns go on through all the
  // reports. The locker must have ended before the last flush, which needs a free database to
  // write what still waits.
  done = true;
  flusher.join();
  locker.join();
  EXPECT_GT(busyTurns.load(), 0);
  server::flushProgress(app);
  for (int i = 0; i < kThreads; ++i)
    for (int e = 0; e < kEpisodes; ++e)
      EXPECT_EQ(stored(users[i], s.episodes[e]), kReports - kEpisodes + e) << "viewer " << i << " episode " << e;
}

}  // namespace
