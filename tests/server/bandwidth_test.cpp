// The upload budget: water-filling, the sharing among local players, streams and downloads,
// admission, the histories and who the status view shows, on an App with a fake clock whose
// sessions send their bytes through wrap.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/recorder.h"
#include "server/core/app.h"
#include "server/playback/bandwidth.h"
#include "server/playback/detail/bucket.h"
#include "server/playback/plays.h"
#include "support/tempapp.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace bandwidth_test {
namespace {

// A bucket allowed `rate` B/s that measured `used` B/s over its last second.
std::shared_ptr<server::TokenBucket> measured(base::FakeClock& clock, double rate, double used) {
  auto b = server::newTokenBucket(clock);
  (void)b->tryTake(int64_t(used));
  clock.advance(1s);
  (void)b->tryTake(0);
  b->setRate(rate);
  return b;
}

TEST(BandwidthShare, WaterFillsTheSmallDemandsFirst) {
  struct C {
    const char* name;
    double pool;
    std::vector<std::pair<double, double>> buckets;  // rate, used
    std::vector<double> want;
  } cases[] = {
      {"two greedy streams share equally", 1'187'500, {{0, 0}, {593'750, 593'750}}, {593'750, 593'750}},
      // floor = max(1,187,500 / 3 / 4, 75,000) = 98,958.33; the slow one asks 1.5 × 100,000.
      {"a stream that used 100,000 of 600,000 gets 150,000",
       1'187'500,
       {{600'000, 100'000}, {0, 0}, {600'000, 600'000}},
       {150'000, 518'750, 518'750}},
      {"an idle stream falls to the floor", 1'187'500, {{600'000, 0}, {0, 0}, {0, 0}}, {98'958.333, 544'270.833, 544'270.833}},
      {"the floor is at least 75,000", 200'000, {{50'000, 0}, {0, 0}}, {75'000, 125'000}},
      {"0.7 of its rate keeps a stream greedy", 1'000'000, {{500'000, 350'000}, {0, 0}}, {500'000, 500'000}},
      {"no stream", 1'000'000, {}, {}},
  };
  for (const C& c : cases) {
    base::FakeClock clock;
    std::vector<std::shared_ptr<server::TokenBucket>> held;
    std::vector<server::TokenBucket*> bs;
    for (auto [rate, used] : c.buckets) {
      held.push_back(measured(clock, rate, used));
      bs.push_back(held.back().get());
    }
    auto got = server::Bandwidth::share(bs, c.pool);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 0.01) << c.name << " #" << i;
  }
}

// An App whose sessions send their bytes through wrap.
struct TempApp : brindel::testing::TempApp {
  explicit TempApp(const std::string& name) : brindel::testing::TempApp("bw-" + name) {}
  server::Bandwidth& bw() { return *app->bw; }
  void budget(int64_t kbps) {
    ASSERT_TRUE(db::setSetting(*app->db, "bandwidth", base::Json{{"upload_kbps", kbps}}));
    bw().reload();
  }
  std::shared_ptr<server::PlaySession> session(std::string kind, bool local = false, int64_t user = 1) {
    return server::newSession(*app, user, 9, std::move(kind), {server::withLocal(local)});
  }
  // Sends n bytes for the session through wrap, then a byte a second later so that its
  // bucket's window closes on n B/s.
  void send(const std::shared_ptr<server::PlaySession>& s, int64_t n) {
    auto r = http::Request::make("GET", "/s/x/1");
    http::Recorder rec;
    auto w = bw().wrap(rec, r, s);
    ASSERT_TRUE(w->write(std::string(size_t(n), 'x')));
    clock.advance(1s);
    ASSERT_TRUE(w->write("x"));
  }
  // The status record of each session by id.
  std::map<int64_t, base::Json> shown() {
    std::map<int64_t, base::Json> out;
    auto page = bw().status();
    for (auto& j : page["sessions"]) out[j["id"].get<int64_t>()] = j;
    return out;
  }
  double limit(const std::shared_ptr<server::PlaySession>& s) {
    auto all = shown();
    return all.contains(s->id) ? all[s->id]["limit_kbps"].get<double>() : -1;
  }
};

TEST(BandwidthSharing, RebalanceSplitsLocalStreamsAndDownloads) {
  struct C {
    const char* name;
    int64_t budget;
    int streams, locals, downloads;
    bool greedy;  // the streams sent 600,000 B/s in their last second
    double stream, download;  // kb/s each
  } cases[] = {
      {"no budget: nothing limited", 0, 2, 1, 1, true, 0, 0},
      {"two greedy streams: 0.95 × 1,250,000 / 2", 10000, 2, 0, 0, true, 4750, 0},
      {"a local player is never limited", 10000, 2, 1, 0, true, 4750, 0},
      {"a download alone takes the whole pool", 10000, 0, 0, 1, false, 0, 10000},
      // 0.85 × 1,250,000 / 6 = 177,083.33 B/s; the rest 187,500 B/s since the streams use it all.
      {"a download beside six greedy streams gets the rest", 10000, 6, 0, 1, true, 1416.667, 1500},
      // Streams that use nothing leave 0.9 × 1,250,000 to the download.
      {"a download beside idle streams gets what they leave", 10000, 6, 0, 1, false, 1416.667, 9000},
      {"each download gets at least 32,768 B/s", 10000, 0, 0, 50, false, 0, 262.144},
  };
  for (const C& c : cases) {
    TempApp t(std::to_string(&c - cases));
    t.budget(c.budget);
    std::vector<std::shared_ptr<server::PlaySession>> streams, locals, downloads;
    for (int i = 0; i < c.streams; ++i) streams.push_back(t.session("stream"));
    for (int i = 0; i < c.locals; ++i) locals.push_back(t.session("stream", true));
    for (int i = 0; i < c.downloads; ++i) downloads.push_back(t.session("download"));
    // Sent while nothing had a rate yet; no rate makes a stream ask for all it can get.
    if (c.greedy)
      for (auto& s : streams) t.send(s, 600'000);
    for (auto& s : locals) t.send(s, 600'000);
    t.bw().rebalance();
    for (auto& s : streams) EXPECT_NEAR(t.limit(s), c.stream, 0.001) << c.name;
    for (auto& s : locals) EXPECT_EQ(t.limit(s), 0) << c.name;
    for (auto& s : downloads) EXPECT_NEAR(t.limit(s), c.download, 0.001) << c.name;
  }
}

TEST(BandwidthSharing, HistoriesAndBucketsFollowTheActiveSessions) {
  TempApp t("history");
  t.budget(10000);
  auto s = t.session("stream");
  auto fresh = t.session("stream");
  t.send(s, 250'000);  // 2000 kb/s
  for (int i = 0; i < 65; ++i) t.bw().rebalance();
  auto all = t.shown();
  auto h = all[s->id]["history"];
  ASSERT_EQ(h.size(), 60u) << "the last 60 samples";
  EXPECT_EQ(h[0].get<int>(), 2000);
  EXPECT_DOUBLE_EQ(all[s->id]["kbps"].get<double>(), 2000);

  // Quiet for 31 s: out of the sharing and of the page; bucket and history forgotten.
  t.clock.advance(31s);
  t.bw().rebalance();
  EXPECT_FALSE(t.shown().contains(s->id));
  s->touch();  // a new request
  t.bw().rebalance();
  all = t.shown();
  ASSERT_TRUE(all.contains(s->id));
  EXPECT_EQ(all[s->id]["history"], base::Json::array({0})) << "a history starts again";
  EXPECT_EQ(all[s->id]["limit_kbps"].get<double>(), 9500) << "a fresh bucket asks for all, alone";

  // Reported 20 s ago, fetched 40 s ago: shown, not shared.
  auto told = t.session("stream");
  t.clock.advance(20s);
  told->setHead(false, false, 12, 4);
  t.clock.advance(20s);
  s->touch();
  t.bw().rebalance();
  all = t.shown();
  ASSERT_TRUE(all.contains(told->id));
  EXPECT_EQ(all[told->id]["limit_kbps"].get<double>(), 0) << "a session that sent nothing has no bucket";
  EXPECT_EQ(all[told->id]["history"], base::Json::array()) << "nor history: it is not in the sharing";
  // Alone in the sharing (the reporting one is not in it) and idle: the floor, a quarter of
  // the pool.
  EXPECT_EQ(all[s->id]["limit_kbps"].get<double>(), 2375);
  EXPECT_FALSE(all.contains(fresh->id)) << "silent for 40 s";
}

TEST(BandwidthAdmission, CapsAndQueuedDownloads) {
  struct C {
    const char* name;
    int64_t budget;
    int remote, local, downloads;  // active sessions besides the one admitted
    std::string kind;
    bool isLocal;
    int cap;  // -1: queued
  } cases[] = {
      {"no budget: no cap", 0, 8, 0, 0, "stream", false, 0},
      {"no budget: a download is never queued", 0, 8, 0, 0, "download", false, 0},
      {"a small budget still gives 600", 300, 0, 0, 0, "stream", false, 600},
      {"a playback gets the budget", 10000, 8, 0, 0, "stream", false, 10000},
      {"a local playback no cap", 10000, 0, 0, 0, "stream", true, 0},
      {"eight remote playbacks queue a download", 10000, 8, 0, 0, "download", false, -1},
      {"seven leave room", 10000, 7, 0, 0, "download", false, 0},
      {"local playbacks and downloads do not count", 10000, 7, 3, 2, "download", false, 0},
      {"a local download always starts", 10000, 8, 0, 0, "download", true, 0},
  };
  for (const C& c : cases) {
    TempApp t(std::string("admit") + std::to_string(&c - cases));
    t.budget(c.budget);
    for (int i = 0; i < c.remote; ++i) t.session("stream");
    for (int i = 0; i < c.local; ++i) t.session("stream", true);
    for (int i = 0; i < c.downloads; ++i) t.session("download");
    auto cap = t.bw().admit(c.kind, c.isLocal);
    if (c.cap < 0) {
      ASSERT_FALSE(cap) << c.name;
      http::Recorder rec;
      http::writeErr(rec, cap.error());
      EXPECT_EQ(rec.status, 429);
      EXPECT_EQ(rec.get("Retry-After"), "30");
      EXPECT_EQ(rec.body, "{\"error\":\"bandwidth saturated: download queued\",\"queued\":true,\"retry_after\":30}\n");
    } else {
      ASSERT_TRUE(cap) << c.name;
      EXPECT_EQ(*cap, c.cap) << c.name;
    }
  }
}

TEST(BandwidthSharing, SettingsMissingOrUnreadableMeanNoBudget) {
  TempApp t("settings");
  EXPECT_EQ(server::bandwidthSettings(*t.app), server::BandwidthSettings{});
  ASSERT_TRUE(db::setSetting(*t.app->db, "bandwidth", base::Json("lots")));
  t.bw().reload();
  EXPECT_EQ(t.bw().budgetKbps(), 0);
  auto s = t.session("stream");
  t.send(s, 1000);
  t.bw().rebalance();
  EXPECT_EQ(t.limit(s), 0);
}

}  // namespace
}  // namespace bandwidth_test
