// The dashboard's counts on a real database seeded row by row: the media on their way from
// found to encoded, the queues by kind and pass, the encoding speed over an hour and a day,
// the failed jobs without the pictures another one replaces, and the answer of an empty
// library with the server's own machine first.
#include "server/admin/detail/dashboard.h"

#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "norm/caps.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

constexpr int64_t kNow = 1'800'000'000;

void noDetection(App& a) {
  a.capsDetector = [](App&, const std::string&, const norm::Capabilities*) { return norm::Capabilities{}; };
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.app);
    noDetection(app());
  }
  App& app() { return *t_.app; }
  // One seed for the whole test: it numbers the files it makes.
  cattest::Seed& seed() {
    if (!seed_) seed_ = std::make_unique<cattest::Seed>(*app().db);
    return *seed_;
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    return seed().exec(sql, args...);
  }
  // An unplaced file found by the scanner, with its identify job.
  int64_t found(const std::string& jobState = "queued") {
    int64_t m = seed().media();
    exec("UPDATE media SET passes_done = 0, passes_total = 0, ident_state = 'pending' WHERE id = ?", m);
    exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('identify', ?, ?, 0)", m, jobState);
    return m;
  }
  // A placed file of a new film with its passes.
  int64_t placed(int64_t done, int64_t total) {
    auto& s = seed();
    int64_t m = s.media();
    s.filmOf(m);
    exec("UPDATE media SET passes_done = ?, passes_total = ? WHERE id = ?", done, total, m);
    return m;
  }
  void job(const std::string& kind, const std::string& arg, const std::string& state, int64_t ref = 0) {
    exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES (?, ?, ?, ?, 0)", kind, ref, arg, state);
  }
  void forget() { forgetKept(app(), adminKept); }

  testing::TempApp t_{"dashboard", {.clockAt = base::fromUnixSeconds(kNow)}};
  std::unique_ptr<cattest::Seed> seed_;
};

TEST_F(Dashboard, AnEmptyLibrary) {
  EXPECT_EQ(catalogCounts(app()), CatalogCounts{});
  EXPECT_TRUE(queueCounts(app()).empty());
  base::Json d = dashboardOf(app());
  EXPECT_EQ(d["catalog"]["total"], 0);
  EXPECT_EQ(d["queues"], base::Json::array());
  EXPECT_EQ(d["throughput"], (base::Json{{"hour", 0.0}, {"day", 0.0}}));
  ASSERT_FALSE(d["workers"].empty());
  EXPECT_EQ(d["workers"][0]["name"], "built-in");
  EXPECT_EQ(d["workers"][0]["state"], "idle");
  EXPECT_EQ(d["stores"], base::Json::array());
  EXPECT_EQ(d["damaged"], 0);
  EXPECT_EQ(d["now"], kNow);
  // The activity feed's members beside the dashboard's own.
  for (const char* k : {"active", "next", "queued", "recent"}) EXPECT_TRUE(d.contains(k)) << k;
}

TEST_F(Dashboard, AFileFoundThenNotIdentified) {
  int64_t m = found();
  CatalogCounts want;
  want.total = 1;
  want.pendingIdent = 1;
  EXPECT_EQ(countCatalog(app()), want);

  // The series is known, the episode is not: the job failed with the error.
  int64_t series = seed().title("series");
  exec("UPDATE jobs SET state = 'failed' WHERE ref = ?", m);
  exec("UPDATE media SET ident_state = 'failed', ident_error = 'no_episode:1:5', series_hint = ? WHERE id = ?", series, m);
  want.pendingIdent = 0;
  want.noEpisode = 1;
  want.failed = 1;
  EXPECT_EQ(countCatalog(app()), want);

  // Without the series it counts as not identified at all; an error keeps it out of
  // pending_ident even while a new job waits.
  exec("UPDATE media SET series_hint = NULL WHERE id = ?", m);
  exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('probe', ?, 'running', 0)", m);
  want.noEpisode = 0;
  want.identFailed = 1;
  EXPECT_EQ(countCatalog(app()), want);
}

TEST_F(Dashboard, PlacedFilesByTheirPasses) {
  placed(1, 1);  // done, playable
  placed(1, 3);  // partial, playable
  placed(0, 2);  // waits for its first pass
  int64_t damaged = placed(0, 2);
  exec("UPDATE media SET source_damage = '{\"video\":1}' WHERE id = ?", damaged);
  int64_t failed = placed(0, 2);
  exec("UPDATE media SET norm_error = 'ffmpeg: exit 1' WHERE id = ?", failed);
  // An encode error after a pass: failed, but still partial (its state is not "failed").
  int64_t later = placed(1, 2);
  exec("UPDATE media SET norm_error = 'ffmpeg: exit 1' WHERE id = ?", later);
  // Not placed and failed to encode: in no identification count.
  int64_t lone = found("done");
  exec("UPDATE media SET norm_error = 'probe failed' WHERE id = ?", lone);

  CatalogCounts c = countCatalog(app());
  EXPECT_EQ(c.total, 7);
  EXPECT_EQ(c.visible, 3);
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.partial, 2);
  EXPECT_EQ(c.pendingPass1, 1);
  EXPECT_EQ(c.damaged, 1);
  EXPECT_EQ(c.encodeFailed, 1);
  EXPECT_EQ(c.failed, 3);
  EXPECT_EQ(c.pendingIdent + c.identFailed + c.noEpisode, 0);

  // The damaged count of the dashboard needs the file still seen at a path.
  int64_t src = seed().source("/films");
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) "
       "SELECT ?, 'x.mkv', fp, 1, 0, 0 FROM media WHERE id = ?",
       src, damaged);
  EXPECT_EQ(dashboardOf(app())["damaged"], 1);
}

TEST_F(Dashboard, QueuesByKindAndPass) {
  job("normalize", "1", "queued");
  job("normalize", "1+", "queued");
  job("normalize", "0", "running");
  job("normalize", "0+", "failed");
  job("normalize", "2", "done");  // not counted
  job("probe", "", "failed");
  job("identify", "x", "cancelled");  // not counted
  std::vector<QueueCount> want = {
      {"normalize", 1, 0, 1, 1},
      {"normalize", 2, 2, 0, 0},
      {"probe", 0, 0, 0, 1},
  };
  EXPECT_EQ(queueCounts(app()), want);
  base::Json j = queueCounts(app()).back();
  EXPECT_FALSE(j.contains("pass"));

  // The counts are kept between reads only until a job changes.
  job("probe", "", "queued");
  exec("UPDATE jobs SET state = 'done' WHERE kind = 'normalize' AND state = 'running'");
  want = {{"normalize", 1, 0, 0, 1}, {"normalize", 2, 2, 0, 0}, {"probe", 0, 1, 0, 1}};
  EXPECT_EQ(queueCounts(app()), want);
}

TEST_F(Dashboard, ThroughputOfTheHourAndTheDay) {
  // Two hours of content encoded half an hour ago; one more an hour and a half ago; another
  // two days ago and a failed one count for nothing.
  exec("INSERT INTO jobs(kind, state, finished_at, duration, created_at) VALUES ('normalize', 'done', ?, 7200, 0)",
       kNow - 1800);
  exec("INSERT INTO jobs(kind, state, finished_at, duration, created_at) VALUES ('normalize', 'done', ?, 3600, 0)",
       kNow - 5400);
  exec("INSERT INTO jobs(kind, state, finished_at, duration, created_at) VALUES ('normalize', 'done', ?, 3600, 0)",
       kNow - 2 * 86400);
  exec("INSERT INTO jobs(kind, state, finished_at, duration, created_at) VALUES ('normalize', 'failed', ?, 3600, 0)",
       kNow - 60);
  exec("INSERT INTO jobs(kind, state, finished_at, duration, created_at) VALUES ('qa', 'done', ?, 3600, 0)", kNow - 60);
  EXPECT_DOUBLE_EQ(throughput(app(), std::chrono::hours(1)), 2.0);
  EXPECT_NEAR(throughput(app(), std::chrono::hours(24)), 3.0 / 24, 1e-9);
}

TEST_F(Dashboard, FailedJobsLeaveOutPicturesReplaced) {
  auto& s = seed();
  int64_t work = s.title("movie");
  int64_t ready = s.art("work", work, "poster");
  int64_t broken = s.art("work", work, "poster");
  int64_t pinned = s.art("work", work, "poster");
  int64_t alone = s.art("work", work, "logo");
  exec("UPDATE artwork SET state = 'failed' WHERE id IN (?, ?, ?)", broken, pinned, alone);
  exec("UPDATE artwork SET pin_lang = 'fr' WHERE id = ?", pinned);
  struct Case {
    const char* what;
    std::string kind;
    int64_t ref;
    const char* other;  // the state of the other poster
    int64_t want;       // the count after this job
  };
  const Case cases[] = {
      {"a failed encode counts", "normalize", 0, "ready", 1},
      {"a poster whose title has another ready one does not", "images", broken, "ready", 1},
      {"nor with the other one stale", "images", broken, "stale", 1},
      {"a pinned language counts", "images", pinned, "ready", 2},
      {"a picture with no other of its kind counts", "images", alone, "ready", 3},
  };
  for (const auto& c : cases) {
    exec("UPDATE artwork SET state = ? WHERE id = ?", c.other, ready);
    job(c.kind, "", "failed", c.ref);
    forget();
    EXPECT_EQ(failedJobs(app()), c.want) << c.what;
  }
  // Kept for 10 s: a new failure shows only once the value is forgotten or old.
  job("normalize", "", "failed");
  EXPECT_EQ(failedJobs(app()), 3);
  t_.clock.advance(std::chrono::seconds(11));
  EXPECT_EQ(failedJobs(app()), 4);
}

TEST(DashboardLocal, DisabledWhenTheMachineEncodesNothing) {
  testing::TempApp t{"dashboard-local", {.configure = [](Config& c) { c.noWorker = true; }}};
  noDetection(*t.app);
  base::Json d = dashboardOf(*t.app);
  ASSERT_FALSE(d["workers"].empty());
  EXPECT_EQ(d["workers"][0]["state"], "disabled");
  EXPECT_EQ(d["workers"][0]["kind"], "local");
  EXPECT_EQ(d["workers"][0]["jobs"], base::Json::array());
}

}  // namespace
}  // namespace brindel::server
