// The status log: the fold through the tiers on synthetic points, then recording, reloading,
// the history and the one-time fix on a real database with the App's fake clock, and a
// server killed with SIGKILL while it samples, whose successor resumes from the table.
#include "server/assembly/assembly.h"
#include "server/admin/status_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "server/child.h"
#include "server/core/app.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

StatusPoint at(int64_t t, double cpu = 0, int64_t res = 2) {
  StatusPoint p;
  p.t = t;
  p.cpu = cpu;
  p.res = res;
  return p;
}

// (res, t) of each point the samples completed above tier 0, in the order completed.
using Made = std::vector<std::pair<int64_t, int64_t>>;

TEST(StatusFold, BucketEnds) {
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {
      {1008, 12, 1008}, {1009, 12, 1020}, {997, 12, 1008}, {1, 7200, 7200}, {0, 60, 0}, {7201, 7200, 14400}};
  for (auto [t, res, end] : cases) EXPECT_EQ(bucketEnd(t, res), end) << t << " / " << res;
}

TEST(StatusFold, SamplesThroughTheTiers) {
  struct Case {
    const char* name;
    std::vector<int64_t> samples;  // each with cpu = its T
    Made made;
    double cpu1008;  // cpu of the tier-1 point at 1008
  };
  auto from = [](int64_t a, int64_t b) {
    std::vector<int64_t> v;
    for (int64_t t = a; t <= b; t += 2) v.push_back(t);
    return v;
  };
  std::vector<int64_t> gap = from(1000, 1010);
  gap.push_back(1610);
  const Case cases[] = {
      // 997…1007 fall in (996, 1008]; the point is stored when 1009 arrives.
      {"odd seconds", from(997, 1009), {{12, 1008}}, 1002},
      // 1008 closes its own bucket and is part of it.
      {"even seconds", from(998, 1008), {{12, 1008}}, 1003},
      // After ten minutes each pending bucket closes at its own end; the empty ones get nothing.
      {"a ten-minute gap", gap, {{12, 1008}, {12, 1020}, {60, 1020}}, 1004},
  };
  for (const auto& c : cases) {
    StatusLog log;
    Made made;
    double cpu1008 = -1;
    for (int64_t t : c.samples) {
      std::vector<StatusPoint> out{at(t, double(t))};
      into(log, 1, out, out[0]);
      for (size_t i = 1; i < out.size(); ++i) {
        made.emplace_back(out[i].res, out[i].t);
        if (out[i].res == 12 && out[i].t == 1008) cpu1008 = out[i].cpu;
      }
    }
    EXPECT_EQ(made, c.made) << c.name;
    EXPECT_DOUBLE_EQ(cpu1008, c.cpu1008) << c.name;
  }
}

TEST(StatusFold, FoldedFigures) {
  auto p = [](double cpu, double gpu, double up, std::map<std::string, double> by, uint64_t mem, int64_t viewers,
              int64_t res = 2) {
    StatusPoint s = at(0, cpu, res);
    s.gpu = gpu;
    s.up = up;
    s.upBy = std::move(by);
    s.mem = mem;
    s.viewers = viewers;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<StatusPoint> points;
    double cpu, gpu, up;
    std::map<std::string, double> upBy;
    uint64_t mem;
    int64_t viewers;
  };
  const Case cases[] = {
      {"unmeasured chips do not pull the mean down",
       {p(10, -1, 0, {}, 5, 1), p(20, 40, 0, {}, 9, 3), p(30, -1, 0, {}, 7, 2)}, 20, 40, 0, {}, 9, 3},
      {"no chip measured at all", {p(1, -1, 0, {}, 0, 0), p(3, -1, 0, {}, 0, 0)}, 2, -1, 0, {}, 0, 0},
      {"a viewer sending 1000 kb/s half the bucket",
       {p(0, 0, 1000, {{"ann", 1000}}, 0, 1), p(0, 0, 1000, {{"ann", 1000}}, 0, 1), p(0, 0, 1000, {{"ann", 1000}}, 0, 1),
        p(0, 0, 0, {}, 0, 0), p(0, 0, 0, {}, 0, 0), p(0, 0, 0, {}, 0, 0)},
       0, 0, 500, {{"ann", 500}}, 0, 1},
      {"points weigh their resolution", {p(10, 10, 0, {}, 0, 0, 60), p(70, 70, 0, {}, 0, 0, 12)}, 20, 20, 0, {}, 0, 0},
      {"a resolution below 1 weighs 1", {p(10, -1, 0, {}, 0, 0, 0), p(30, -1, 0, {}, 0, 0, 1)}, 20, -1, 0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto f = foldPoints(c.points, 1200, 300);
    EXPECT_EQ(f.t, 1200) << c.name;
    EXPECT_EQ(f.res, 300) << c.name;
    EXPECT_NEAR(f.cpu, c.cpu, 1e-9) << c.name;
    EXPECT_NEAR(f.gpu, c.gpu, 1e-9) << c.name;
    EXPECT_NEAR(f.up, c.up, 1e-9) << c.name;
    EXPECT_EQ(f.upBy, c.upBy) << c.name;
    EXPECT_EQ(f.mem, c.mem) << c.name;
    EXPECT_EQ(f.viewers, c.viewers) << c.name;
  }
}

TEST(StatusFold, PointJSON) {
  StatusPoint p = at(1000, 12.5);
  p.upBy = {{"ann", 3}};
  p.mem = 7;
  p.jobs = 2;
  EXPECT_EQ(base::dumpJSON(base::Json(p)),
            R"({"t":1000,"cpu":12.5,"cpu_self":0,"gpu":-1,"up":0,"mem":7,"mem_self":0,"viewers":0,"live":0,"jobs":2})");
}

// ---- On a real database ----

class StatusDB : public ::testing::Test {
 protected:
  explicit StatusDB(int64_t start = 1'800'000'000) : t_("status", {.clockAt = base::fromUnixSeconds(start)}) {}
  void SetUp() override {
    ASSERT_TRUE(t_.app);
    t_.app->status = newStatusLog(*t_.app);
  }
  App& app() { return *t_.app; }
  int64_t now() { return base::unixSeconds(t_.clock.now()); }
  void setNow(int64_t t) { t_.clock.set(base::fromUnixSeconds(t)); }
  int64_t count(const std::string& sql) { return t_.count(sql.c_str()); }
  // Records samples from a to b every step seconds, the clock following; each sample's jobs
  // as given.
  void samples(int64_t a, int64_t b, int64_t step = 2, int64_t jobs = 0, double cpu = 0) {
    for (int64_t t = a; t <= b; t += step) {
      setNow(t);
      StatusPoint p = at(t, cpu);
      p.jobs = jobs;
      record(app(), p);
    }
  }
  void restart() {
    app().status = newStatusLog(app());
    resume(app());
  }
  testing::TempApp t_;
};

TEST_F(StatusDB, RecordStoresReplacesAndExpires) {
  int64_t t0 = 1'800'000'000 / 7200 * 7200;  // a whole 2-hour bucket
  // A row of each tier far too old, and one young enough to stay.
  for (const auto& tier : kStatusTiers) {
    ASSERT_TRUE(app().db->exec("INSERT INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, "
                               "jobs) VALUES (?, ?, 0, 0, -1, 0, 0, 0, 0, 0, 0)",
                               tier.res, t0 - tier.span - tier.res));
    ASSERT_TRUE(app().db->exec("INSERT INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, "
                               "jobs) VALUES (?, ?, 0, 0, -1, 0, 0, 0, 0, 0, 0)",
                               tier.res, t0 - tier.span + 600));
  }
  setNow(t0 + 2);
  record(app(), at(t0 + 2, 1));
  StatusPoint again = at(t0 + 2, 5);
  again.upBy = {{"ann", 250}};
  record(app(), again);  // the same second replaces the row
  EXPECT_EQ(count("SELECT COUNT(*) FROM status_points WHERE res = 2 AND t = " + std::to_string(t0 + 2)), 1);
  EXPECT_EQ(count("SELECT cpu FROM status_points WHERE res = 2 AND t = " + std::to_string(t0 + 2)), 5);
  auto back = level(app(), 0, t0, t0 + 2);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].upBy, (std::map<std::string, double>{{"ann", 250}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM status_points"), 13) << "nothing expires before a minute point";
  samples(t0 + 4, t0 + 60);
  // The minute point went to the lifetime counters, then the expired rows went.
  EXPECT_EQ(count("SELECT COUNT(*) FROM lifetime WHERE key LIKE 'peak_%'"), 4);
  for (const auto& tier : kStatusTiers) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM status_points WHERE res = " + std::to_string(tier.res) +
                    " AND t <= " + std::to_string(t0 - tier.span)),
              0)
        << tier.res;
    EXPECT_EQ(count("SELECT COUNT(*) FROM status_points WHERE res = " + std::to_string(tier.res) +
                    " AND t = " + std::to_string(t0 - tier.span + 600)),
              1)
        << tier.res;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM status_points WHERE res = 12"), 5 + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM status_points WHERE res = 60 AND t = " + std::to_string(t0 + 60)), 1);
  std::lock_guard lk(app().status->mu);
  EXPECT_EQ(app().status->raw.size(), 31u);  // the replaced sample is kept twice in memory
  EXPECT_EQ(app().status->raw.back().t, t0 + 60);
}

TEST_F(StatusDB, TheSamplesInMemoryStopAtSixty) {
  samples(1'800'000'000, 1'800'000'000 + 2 * 70);
  std::lock_guard lk(app().status->mu);
  ASSERT_EQ(app().status->raw.size(), 60u);
  EXPECT_EQ(app().status->raw.front().t, 1'800'000'000 + 2 * 11);
}

// A restart within a bucket folds the stored points of that bucket; one after it leaves the
// bucket without a point (its finer points stay).
TEST_F(StatusDB, RestartsInsideAndOutsideABucket) {
  int64_t b = 1'800'000'000 / 12 * 12 + 12 * 10;  // a tier-1 bucket end
  samples(b - 11, b - 7, 2, 0, 10);               // b−11, b−9, b−7
  setNow(b - 5);
  restart();
  {
    std::lock_guard lk(app().status->mu);
    EXPECT_EQ(app().status->spans[1].size(), 3u);
    EXPECT_EQ(app().status->raw.size(), 3u);
  }
  samples(b - 5, b + 1, 2, 0, 40);  // b−5, b−3, b−1, b+1
  auto p = level(app(), 1, b - 1, b);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_NEAR(p[0].cpu, (3 * 10 + 3 * 40) / 6.0, 1e-9);

  // Stopped inside the next bucket (b, b+12], back after it.
  setNow(b + 30);
  restart();
  samples(b + 30, b + 36);
  EXPECT_TRUE(level(app(), 1, b, b + 12).empty());
  EXPECT_EQ(level(app(), 0, b, b + 12).size(), 1u);  // b+1 stays
  EXPECT_EQ(level(app(), 1, b + 24, b + 36).size(), 1u);
}

// A restart in the middle of a 2-hour bucket: the first tier-5 point after it also covers the
// tier-4 points stored before.
TEST_F(StatusDB, ARestartInsideTwoHours) {
  int64_t b = 1'800'000'000 / 7200 * 7200 + 7200;
  samples(b - 7200 + 60, b - 3600, 60, 7);  // one sample a minute, 7 jobs each
  setNow(b - 3000);
  restart();
  samples(b - 3000, b, 60, 1);
  auto p = level(app(), 5, b - 1, b);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].jobs, 7);
  EXPECT_EQ(level(app(), 4, b - 7200, b).size(), 4u);
}

TEST_F(StatusDB, HistoryChoosesATierAndRegroups) {
  int64_t to = 1'800'000'006;  // not a multiple of 12
  int64_t last12 = to / 12 * 12;
  auto put = [&](int64_t res, int64_t t, double cpu) {
    ASSERT_TRUE(app().db->exec("INSERT INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, "
                               "jobs) VALUES (?, ?, ?, 0, -1, 0, 0, 0, 0, 0, 0)",
                               res, t, cpu));
  };
  for (int64_t t = last12; t > to - 3600; t -= 12) put(12, t, 1);
  for (int64_t t = last12 + 2; t <= to; t += 2) put(2, t, 4);
  put(7200, to - 3600 + 1, 9);  // tier 5, then tier 2, before tier 1's first point (to − 3594)
  put(60, to - 3600 + 2, 9);
  auto [pts, m] = history(app(), to - 3600, to, to - 3600, to, 0);
  EXPECT_EQ(m, 12);
  ASSERT_FALSE(pts.empty());
  EXPECT_EQ(pts.back().t, to);
  EXPECT_EQ(pts.back().res, 12);
  EXPECT_NEAR(pts.back().cpu, 4, 1e-9);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_LT(pts[i - 1].t, pts[i].t);
  EXPECT_EQ(pts.front().res, 7200);  // the first group holds the coarser points
  EXPECT_GT(pts.front().cpu, 8.9);
  struct Case {
    int64_t span, bucket, m;
  };
  const Case cases[] = {
      {86400, 0, 300},             // a day: tier 3
      {5529600, 0, 7200},          // 64 days: tier 5
      {1200, 0, 2},                // 20 minutes: tier 0, as stored
      {3600, 60, 60},              // a bucket asked for
      {200 * 86400, 0, 7200 * 2},  // beyond every span: tier 5, at most 1500 buckets
  };
  for (const auto& c : cases) EXPECT_EQ(history(app(), to - c.span, to, to - c.span, to, c.bucket).second, c.m) << c.span;
}

TEST_F(StatusDB, TheOneTimeFixOfTheOlderTiers) {
  int64_t b = 1'800'000'000 / 7200 * 7200;
  auto put = [&](int64_t res, int64_t t, int64_t viewers) {
    ASSERT_TRUE(app().db->exec("INSERT INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, "
                               "jobs) VALUES (?, ?, 0, 0, -1, 0, 0, 0, ?, 0, 0)",
                               res, t, viewers));
  };
  // The bucket (b, b+300]: minute points (viewers 1) beside a 10-minute one (viewers 9).
  put(60, b + 60, 1);
  put(60, b + 120, 1);
  put(600, b + 600, 9);
  // (b+600, b+1800]: 10-minute points only; (b+1800, b+3600]: a 30-minute point there already.
  put(600, b + 1200, 5);
  put(600, b + 1800, 3);
  put(600, b + 2400, 2);
  put(600, b + 4200, 6);
  put(1800, b + 3600, 42);
  ASSERT_TRUE(statusTiersOnce(app()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM status_points WHERE res = 600"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM status_points WHERE res = 60"), 2);
  auto viewersAt = [&](int64_t res, int64_t t) {
    return count("SELECT viewers FROM status_points WHERE res = " + std::to_string(res) + " AND t = " + std::to_string(t));
  };
  EXPECT_EQ(viewersAt(300, b + 300), 1);  // from the minute points
  EXPECT_EQ(count("SELECT COUNT(*) FROM status_points WHERE res = 300"), 1);  // a 600 is no finer than 300
  EXPECT_EQ(viewersAt(1800, b + 1800), 1);   // the bucket holds minute points: those only
  EXPECT_EQ(viewersAt(1800, b + 3600), 42);  // the row there already is kept
  EXPECT_EQ(viewersAt(1800, b + 5400), 6);   // 10-minute points only: those
  EXPECT_EQ(viewersAt(7200, b + 7200), 1);
}

// ---- A server killed while it samples ----

constexpr const char* kChildDir = "BRINDEL_STATUS_CHILD_DIR";
constexpr int64_t kChildStart = 1'800'000'000 / 7200 * 7200 + 60;

// The child: an App on the folder recording a sample every 2 s of its fake clock, without end,
// over and over the same 2-hour bucket.
TEST(StatusKilled, Child) {
  const char* dir = std::getenv(kChildDir);
  if (!dir) GTEST_SKIP() << "run by StatusKilled.ResumesFromTheTable";
  Config cfg;
  cfg.dataDir = dir;
  auto a = makeNew(cfg);
  ASSERT_TRUE(a) << a.error().message();
  base::FakeClock clock(base::fromUnixSeconds(kChildStart));
  (*a)->clock = &clock;
  (*a)->status = newStatusLog(**a);
  std::ofstream(std::filesystem::path(dir) / "child-ready") << "1";  // the parent may open the database now
  for (;;) {
    for (int64_t t = kChildStart; t < bucketEnd(kChildStart, 7200); t += 2) {
      clock.set(base::fromUnixSeconds(t));
      StatusPoint p = at(t, 10);
      p.viewers = 3;
      record(**a, p);
    }
  }
}

TEST(StatusKilled, ResumesFromTheTable) {
  testing::TempApp first("status-killed", {.clockAt = base::fromUnixSeconds(kChildStart)});
  ASSERT_TRUE(first.app);
  first.close();  // the migrations have run; the child opens the folder next
  pid_t child = testing::startSelf("StatusKilled.Child", kChildDir, first.dir.string());
  ASSERT_GT(child, 0);
  auto stored = [&] {
    if (!std::filesystem::exists(first.dir / "child-ready")) return int64_t(0);
    auto db = db::open((first.dir / "brindel.db").string());
    if (!db) return int64_t(0);
    int64_t n = 0;
    (void)(*db)->queryRow("SELECT COUNT(*) FROM status_points WHERE res = 300").scan(n);
    (void)(*db)->close();
    return n;
  };
  // Past a few 5-minute points, then killed in the middle of whatever it was writing.
  EXPECT_TRUE(testsupport::eventually([&] { return stored() >= 2; }));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  first.open();
  ASSERT_TRUE(first.app);
  App& app = *first.app;
  int64_t last = first.count("SELECT MAX(t) FROM status_points WHERE res = 2");
  ASSERT_GT(last, kChildStart);
  first.clock.set(base::fromUnixSeconds(last + 2));
  app.status = newStatusLog(app);
  resume(app);
  {
    std::lock_guard lk(app.status->mu);
    EXPECT_FALSE(app.status->raw.empty());
    EXPECT_EQ(app.status->raw.back().t, last);
  }
  // Sampling goes on from where the table stands, up to the next 2-hour end.
  int64_t end = bucketEnd(last + 2, 7200);
  for (int64_t t = last + 2; t <= end; t += 2) {
    first.clock.set(base::fromUnixSeconds(t));
    record(app, at(t, 10));
  }
  auto p = level(app, 5, end - 1, end);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].viewers, 3);  // it covers what the killed server stored
  EXPECT_NEAR(p[0].cpu, 10, 1e-9);
}

}  // namespace
}  // namespace brindel::server
