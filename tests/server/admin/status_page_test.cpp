// The Status page on a real database and the App's fake clock: the history's range, bucket
// and finished-job buckets for the queries a page (or a hostile caller) sends, upload per
// viewer, the jobs finished per bucket in the client's zone, and the live answer with its
// playbacks served live, encoded or direct while sessions and places change beside it.
#include "server/admin/detail/status_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "norm/caps.h"
#include "server/admin/profiling.h"
#include "server/admin/status_log.h"
#include "server/core/app.h"
#include "server/live/places.h"
#include "server/playback/plays.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

constexpr int64_t kStatusNow = 1'800'000'000 / 7200 * 7200;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.app);
    t_.app->capsDetector = [](App&, const std::string&, const norm::Capabilities*) { return norm::Capabilities{}; };
    std::atomic_store(&t_.app->status, newStatusLog(*t_.app));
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
  // Every tier's points over its whole span, as a server running for 64 days leaves them.
  void fullHistory() {
    for (const auto& tier : kStatusTiers)
      exec("INSERT INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, jobs) "
           "WITH RECURSIVE s(t) AS (SELECT ? UNION ALL SELECT t + ? FROM s WHERE t + ? <= ?) "
           "SELECT ?, t, 12.25, 1.5, -1, 800, 4000, 1000, 2, 1, 3 FROM s",
           kStatusNow - tier.span + tier.res, tier.res, tier.res, kStatusNow, tier.res);
  }
  base::Json history(HistoryAsk ask) {
    auto h = statusHistory(app(), ask, kStatusNow);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? *h : base::Json();
  }
  testing::TempApp t_{"status-page", {.clockAt = base::fromUnixSeconds(kStatusNow)}};
  std::unique_ptr<cattest::Seed> seed_;
};

TEST_F(StatusPage, RangesAndBuckets) {
  fullHistory();
  const int64_t T = kStatusNow - 600;
  struct Case {
    const char* what;
    HistoryAsk ask;
    int64_t from, to;       // the range used
    int64_t bucket;         // 0: not checked
    int64_t doneBucket;     // 0: not checked
  };
  const Case cases[] = {
      {"the last ten minutes", {.from = -600}, kStatusNow - 600, kStatusNow, 0, 60},
      {"30 s before to without a bucket: the last hour", {.to = T, .from = T - 30}, T - 3600, T, 0, 60},
      {"with bucket 2: those 30 s", {.to = T, .from = T - 30, .bucket = 2}, T - 30, T, 2, 60},
      {"no range at all: the last hour", {}, kStatusNow - 3600, kStatusNow, 0, 60},
      {"to in the future: now", {.to = kStatusNow + 999, .from = -60}, kStatusNow - 60, kStatusNow, 0, 60},
      {"from after to: the last hour", {.to = T, .from = T + 5}, T - 3600, T, 0, 60},
      {"older than 64 days: raised", {.from = kStatusNow - 9'000'000}, kStatusNow - 5529600, kStatusNow, 0, 86400},
      {"exactly 2 h: 60 s finished buckets", {.to = T, .from = T - 7200}, T - 7200, T, 0, 60},
      {"7259 s: still 60 s", {.to = T, .from = T - 7259}, T - 7259, T, 0, 60},
      {"7260 s: 120 s", {.to = T, .from = T - 7260}, T - 7260, T, 0, 120},
      {"64 days asked finely: the buckets grow", {.from = -5529600, .bucket = 1, .doneBucket = 1}, kStatusNow - 5529600,
       kStatusNow, 3687, 3687},
      {"the largest bucket: 64 days", {.from = -5529600, .bucket = kMax, .doneBucket = kMax}, kStatusNow - 5529600, kStatusNow,
       5529600, 5529600},
      {"negative buckets count as none", {.to = T, .from = T - 7260, .bucket = -5, .doneBucket = -5}, T - 7260, T, 0,
       120},
      {"the smallest from", {.from = kMin, .tz = kMax}, kStatusNow - 3600, kStatusNow, 0, 60},
      {"the largest to and shown", {.to = kMax, .from = -600, .shown = kMax, .tz = kMin}, kStatusNow - 600, kStatusNow, 0, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Json h = history(c.ask);
    EXPECT_EQ(h["from"], c.from);
    EXPECT_EQ(h["to"], c.to);
    if (c.bucket) {
      EXPECT_EQ(h["bucket"], c.bucket);
    }
    if (c.doneBucket) {
      EXPECT_EQ(h["done_bucket"], c.doneBucket);
    }
    // A sound answer: few points and buckets, every series as long as t, buckets covering
    // the range from a start at or before from.
    EXPECT_LE(h["t"].size(), 1501u);
    EXPECT_LE(h["done"].size(), 1501u);
    EXPECT_GE(h["done"].size(), 1u);
    EXPECT_LE(h["done_from"].get<int64_t>(), h["from"].get<int64_t>());
    for (const char* k : {"span", "cpu", "cpu_self", "gpu", "up", "mem", "mem_self", "viewers", "live", "jobs"})
      EXPECT_EQ(h[k].size(), h["t"].size()) << k;
  }
}

TEST_F(StatusPage, TheValuesOfThePoints) {
  fullHistory();
  base::Json h = history({.from = -600});
  ASSERT_FALSE(h["t"].empty());
  EXPECT_EQ(h["cpu"][0], 12.3);  // 12.25 rounded half away from zero
  EXPECT_EQ(h["gpu"][0], -1.0);  // not measured
  EXPECT_EQ(h["mem"][0], 4000);
  EXPECT_EQ(h["viewers"][0], 2);
  EXPECT_EQ(h["span"][0], 2);
}

TEST_F(StatusPage, AnEmptyHistory) {
  base::Json h = history({.from = -600});
  EXPECT_EQ(h["t"], base::Json::array());
  EXPECT_EQ(h["span"], base::Json::array());
  EXPECT_EQ(h["up_by"], base::Json::array());
  for (const char* k : {"cpu", "cpu_self", "gpu", "up", "mem", "mem_self", "viewers", "live", "jobs"})
    EXPECT_TRUE(h[k].is_null()) << k;
  EXPECT_EQ(h["done"].size(), 10u);  // ten empty minutes of finished jobs
}

TEST(StatusRounding, HalvesAwayFromZero) {
  const std::pair<double, double> cases[] = {{0.25, 0.3}, {-0.25, -0.3}, {1.04, 1.0}, {2.05, 2.1}, {-1, -1}, {0, 0}};
  for (auto [x, want] : cases) EXPECT_DOUBLE_EQ(round1(x), want) << x;
}

TEST(StatusUpload, EightViewersMakeSevenSeries) {
  // Viewer i sends i × 10 kb/s in the first point, "h" also in the second; the points cover
  // 60 s, the second 0 s (weighted as 1).
  StatusPoint a, b;
  a.res = 60;
  b.res = 0;
  const char* who[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int i = 0; i < 8; ++i) a.upBy[who[i]] = (i + 1) * 10;
  b.upBy["h"] = 0.25;
  b.upBy["a"] = 1;
  auto s = upByViewer({a, b});
  ASSERT_EQ(s.size(), 7u);
  const char* order[] = {"h", "g", "f", "e", "d", "c", ""};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(s[i].who, order[i]) << i;
  EXPECT_EQ(s[0].values, (std::vector<double>{80, 0.3}));
  EXPECT_EQ(s[6].values, (std::vector<double>{30, 1}));  // "b" and "a" together
  // Equal totals: by label.
  StatusPoint c;
  c.res = 2;
  c.upBy = {{"zed", 5}, {"amy", 5}};
  auto t = upByViewer({c});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].who, "amy");
  EXPECT_TRUE(upByViewer({}).empty());
}

TEST_F(StatusPage, FinishedJobsInTheClientsDays) {
  // A client one hour east of UTC (tz −60): its days begin at 23:00 UTC.
  const int64_t midnight = kStatusNow / 86400 * 86400;
  const int64_t start = midnight - 3600;
  auto job = [&](const char* state, int64_t at) {
    exec("INSERT INTO jobs(kind, state, finished_at, created_at) VALUES ('probe', ?, ?, 0)", state, at);
  };
  job("done", start);               // the first second of bucket 0
  job("failed", start + 86399);     // its last
  job("done", start + 86400);       // bucket 1
  job("cancelled", start + 10);     // not counted
  job("done", start - 1);           // before the first bucket
  job("done", midnight + 3 * 86400);  // at to: excluded
  job("done", start + 2 * 86400 - 1);   // either side of the middle bucket's start
  job("failed", start + 2 * 86400);
  auto f = statusFinished(app(), midnight + 5 * 3600, midnight + 3 * 86400, -3600, 86400);
  EXPECT_EQ(f.bucket, 86400);
  EXPECT_EQ(f.start, start);
  ASSERT_EQ(f.done.size(), 4u);
  EXPECT_EQ(f.done[0], (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(f.done[1], (std::pair<int64_t, int64_t>{2, 0}));
  EXPECT_EQ(f.done[2], (std::pair<int64_t, int64_t>{0, 1}));
  EXPECT_EQ(f.done[3], (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(StatusStarting, BothAnswersWaitForTheLog) {
  testing::TempApp t{"status-starting"};
  auto now = statusNow(*t.app);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().message(), "starting");
  auto h = statusHistory(*t.app, {}, 1'800'000'000);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "starting");
}

class StatusLive : public StatusPage {
 protected:
  int64_t media(bool direct) {
    int64_t m = seed().media();
    if (direct) exec("UPDATE media SET delivery = 'direct' WHERE id = ?", m);
    return m;
  }
  std::shared_ptr<PlaySession> play(int64_t m, const std::string& kind = "stream") {
    auto s = newSession(app(), 1, m, kind, {});
    s->touch();
    return s;
  }
  base::Json now() {
    auto j = statusNow(app());
    EXPECT_TRUE(j) << (j ? "" : j.error().message());
    return j ? *j : base::Json();
  }
};

TEST_F(StatusLive, HowEachPlaybackIsServed) {
  int64_t encoded = media(false), direct = media(true);
  auto onTheFly = play(encoded);
  auto quiet = play(encoded);
  auto plain = play(encoded);
  auto asIs = play(direct);
  auto download = play(encoded, "download");
  ASSERT_TRUE(liveTake(app(), quiet->id, true));
  // The quiet one's place was last used 50 s ago; the other one's now.
  t_.clock.advance(std::chrono::seconds(50));
  ASSERT_TRUE(liveTake(app(), onTheFly->id, true));
  for (auto& s : {onTheFly, quiet, plain, asIs, download}) s->touch();
  asIs->setHead(true, false, 61.25, 0);

  base::Json j = now();
  base::Json want = {{std::to_string(onTheFly->id), "live"},
                     {std::to_string(quiet->id), "encoded"},
                     {std::to_string(plain->id), "encoded"},
                     {std::to_string(asIs->id), "direct"}};
  EXPECT_EQ(j["served"], want);
  // The direct file has no description to read: no source for it.
  EXPECT_EQ(j["sources"], base::Json::object());
  EXPECT_EQ(j["playheads"], (base::Json{{std::to_string(asIs->id), 61.3}}));
  EXPECT_EQ(j["live"]["running"], 1);
  EXPECT_EQ(j["live"]["max"], 2);
  EXPECT_EQ(j["live"]["sound"], 0);
  EXPECT_EQ(j["live"]["runs"], base::Json::array());
  EXPECT_TRUE(j["requests"].is_null());
  EXPECT_TRUE(j["update"].is_null());
  EXPECT_EQ(j["every"], 2);
  EXPECT_EQ(j["host"]["os"], "linux");
  EXPECT_FALSE(j["host"]["arch"].get<std::string>().empty());
  EXPECT_EQ(j["data"]["dir"], t_.dir.string());
  EXPECT_EQ(j["jobs"], base::Json::array());
  EXPECT_EQ(j["queues"], base::Json::array());
  EXPECT_EQ(j["incidents"], 0);
  EXPECT_EQ(j["recent"], base::Json::array());
}

TEST_F(StatusLive, RequestsOnlyWhileProfiling) {
  auto s = play(media(false));
  EXPECT_TRUE(now()["requests"].is_null());
  ASSERT_TRUE(db::setSetting(*app().db, "profiling", base::Json{{"on", true}}));
  applyProfiling(app());
  // On: an object by playback, with no key for a playback whose requests were not seen.
  EXPECT_EQ(now()["requests"], base::Json::object());
}

TEST_F(StatusLive, TheNewestSixtySamples) {
  for (int64_t i = 1; i <= 70; ++i) {
    StatusPoint p;
    p.t = kStatusNow + 2 * i;
    p.mem = uint64_t(i);
    record(app(), p);
  }
  base::Json j = now();
  ASSERT_EQ(j["recent"].size(), 60u);
  EXPECT_EQ(j["recent"][0]["t"], kStatusNow + 22);
  EXPECT_EQ(j["recent"][59]["t"], kStatusNow + 140);
}

// Playbacks start, take places and end while the answers are made (run under ThreadSanitizer
// by make tsan).
TEST_F(StatusLive, AnswersWhilePlaybacksChange) {
  int64_t m = media(false);
  std::atomic<bool> stop{false};
  std::thread players([&] {
    while (!stop.load()) {
      auto s = play(m);
      (void)liveTake(app(), s->id, true);
      s->setHead(false, false, 3, 0);
      endPlayback(app(), s->id);
    }
  });
  for (int i = 0; i < 200; ++i) {
    base::Json j = now();
    ASSERT_TRUE(j["served"].is_object());
  }
  stop = true;
  players.join();
}

}  // namespace
}  // namespace brindel::server
