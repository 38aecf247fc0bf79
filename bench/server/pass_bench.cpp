// One acquisition pass over 20 feeds on loopback, against the slowest feed's own answer time
// in the same run. A small driver.
//
// 20 FakeTorznab feeds answer 100 items each after 150 ms; the library holds 1 000 wanted
// films and 200 followed series with two aired seasons of 9 episodes missing (about 5 000
// targets), none of them due for a search. Takes are disabled (no torrent side: every take
// fails at once). Each run reads every feed alone in parallel (the slowest feed's answer time),
// waits out the indexers' pacing, then runs one pass (aim: pass <= 1.3 x the slowest feed).
// Prints both times, their ratio, and how many items the name index let through to judging.
// Median of 5 runs. Then the same with a torrent side that refuses every take (as one without
// a destination folder does): each acceptable candidate goes the whole way of a take. Last, a
// pass with 10 films due for a search beside one more indexer that never answers (the answer
// time set to 2 s), against the same pass without it (aim: it costs the answer time once, for
// its feed, not once more for each search).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/pass.h"
#include "server/acquire/seams.h"
#include "server/acquire/switch.h"
#include "server/acquire/detail/targets.h"
#include "server/core/app.h"
#include "server/indexers/indexers.h"
#include "server/indexers/releases.h"
#include "server/library/titles.h"
#include "support/faketorznab.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using Clock = std::chrono::steady_clock;

constexpr int kFeeds = 20, kItemsEach = 100, kFilms = 1000, kSeries = 200, kSeasons = 2, kEpisodes = 9;
constexpr auto kAnswer = std::chrono::milliseconds(150);

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what.c_str());
  std::exit(1);
}

template <class R>
void mustOK(const R& r, const std::string& what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what.c_str(), r.error().message().c_str());
    std::exit(1);
  }
}

std::string hash40(int n) { return fmt::format("{:040x}", n + 1); }

testsupport::TorznabEntry magnetItem(const std::string& title, int n) {
  return {.title = title,
          .guid = "g" + std::to_string(n),
          .magnet = "magnet:?xt=urn:btih:" + hash40(n),
          .infohash = hash40(n),
          .size = "4000000000",
          .seeders = "30"};
}

void seedLibrary(server::App& app) {
  auto seeded = db::inTx(*app.db, [](db::Tx& t) -> base::Result<void> {
    for (int i = 0; i < kFilms; ++i) {
      auto id = t.exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, wanted, "
                       "created_at, updated_at) VALUES ('movie', ?, ?, 'en', 2001, 110, 1, 0, 0)",
                       10000 + i, fmt::format("Bench Film {}", i));
      if (!id) return base::fail(id.error());
      if (auto c = server::newCut(t, id->lastInsertId, "tmdb", true, ""); !c) return base::fail(c.error());
    }
    for (int s = 0; s < kSeries; ++s) {
      auto id = t.exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, followed, "
                       "created_at, updated_at) VALUES ('series', ?, ?, 'en', 2011, 45, 1, 0, 0)",
                       50000 + s, fmt::format("Bench Series {}", s));
      if (!id) return base::fail(id.error());
      auto c = server::newCut(t, id->lastInsertId, "tmdb", true, "");
      if (!c) return base::fail(c.error());
      for (int season = 1; season <= kSeasons; ++season) {
        auto sid = t.exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES "
                          "('season', ?, ?, ?, 0, 0)",
                          id->lastInsertId, c->cut, season);
        if (!sid) return base::fail(sid.error());
        for (int e = 1; e <= kEpisodes; ++e)
          if (auto r = t.exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, "
                              "created_at, updated_at) VALUES ('episode', ?, ?, ?, ?, ?, '2012-01-01', 0, 0)",
                              sid->lastInsertId, c->cut, season, e, 1000000 + s * 100 + season * 10 + e);
              !r)
            return base::fail(r.error());
      }
    }
    return {};
  });
  mustOK(seeded, "the library");
}

// Every target's search lies a week ahead: the pass reads, routes and judges, and searches
// nothing.
size_t notDue(server::App& app) {
  const auto targets = server::trackingTargets(app);
  auto written = db::inTx(*app.db, [&](db::Tx& t) -> base::Result<void> {
    for (const auto& tg : targets) {
      auto [season, episode] = server::targetOf(tg.w);
      if (auto r = t.exec("INSERT OR REPLACE INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) "
                          "VALUES (?, ?, ?, 1, 0, ?)",
                          tg.w.work, season, episode, base::nowUnix() + 7 * 86400);
          !r)
        return base::fail(r.error());
    }
    return {};
  });
  mustOK(written, "the searches' rows");
  return targets.size();
}

// The items of feed f: one in ten names a film, one in twenty an episode, the rest nothing
// wanted.
std::vector<testsupport::TorznabEntry> feedItems(int f) {
  std::vector<testsupport::TorznabEntry> out;
  for (int i = 0; i < kItemsEach; ++i) {
    const int n = f * kItemsEach + i;
    std::string title;
    if (i % 10 == 0) title = fmt::format("Bench.Film.{}.2001.1080p.WEB-DL.x264-GRP", n % kFilms);
    else if (i % 20 == 5) title = fmt::format("Bench.Series.{}.S01E0{}.1080p.WEB-DL.x264-GRP", n % kSeries, 1 + n % 9);
    else title = fmt::format("Unwanted.Show.{}.S02E{:02}.720p.HDTV.x264-OTHER", n, 1 + n % 20);
    out.push_back(magnetItem(title, n));
  }
  return out;
}

// Every feed read alone, all at once, as the pass reads them: the slowest one's time.
double slowestFeed(server::App& app) {
  const auto indexers = server::loadIndexers(app, true);
  std::vector<double> took(indexers.size());
  std::vector<std::thread> reads;
  for (size_t i = 0; i < indexers.size(); ++i)
    reads.emplace_back([&, i] {
      const auto t0 = Clock::now();
      auto got = server::latestOf(app, app.ctx, indexers[i]);
      took[i] = millis(Clock::now() - t0);
      if (!got || got->size() != size_t(kItemsEach)) {
        std::fprintf(stderr, "feed %zu read badly\n", i);
        std::exit(1);
      }
    });
  for (auto& r : reads) r.join();
  return *std::max_element(took.begin(), took.end());
}

// Makes the first n films due for a search.
void dueFilms(server::App& app, int n) {
  mustOK(app.db->exec("DELETE FROM tracking_searches WHERE work_id IN (SELECT id FROM works WHERE kind = 'movie' "
                      "ORDER BY id LIMIT ?)",
                      n),
         "the due films");
}

// One pass with 10 due searches beside an indexer whose every answer comes after an hour, then
// the same pass with that indexer disabled: both times.
std::pair<double, double> withAHangingIndexer(server::App& app) {
  server::acquireOf(app).answerLimit = std::chrono::seconds(2);
  testsupport::FakeTorznab hang;
  hang.svc.delay("GET /api", std::chrono::hours(1));
  auto added = app.db->exec("INSERT INTO indexers(kind, name, url, api_key, subs, caps, created_at) VALUES ('torznab', "
                            "'Hanging', ?, '', '[]', (SELECT caps FROM indexers ORDER BY id LIMIT 1), 1)",
                            hang.api());
  mustOK(added, "the hanging indexer");
  auto timed = [&] {
    dueFilms(app, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the indexers' pacing
    const auto t0 = Clock::now();
    const server::PassSummary s = server::trackingRun(app);
    const double took = millis(Clock::now() - t0);
    must(s.ran && s.searches == 10, "the pass with due searches");
    return took;
  };
  const double hanging = timed();
  mustOK(app.db->exec("UPDATE indexers SET enabled = 0 WHERE id = ?", added->lastInsertId), "the indexer disabled");
  const double without = timed();
  hang.svc.stop();
  return {hanging, without};
}

}  // namespace

int main() {
  brindel::testing::TempApp t("pass-bench", {.clock = &base::realClock()});
  server::App& app = *t.app;
  mustOK(db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}), "the switch");
  server::acqStart(app);
  server::acqSeams(app).addTorrent = {};  // takes disabled: each fails at once

  std::vector<std::unique_ptr<testsupport::FakeTorznab>> feeds;
  for (int f = 0; f < kFeeds; ++f) {
    auto fake = std::make_unique<testsupport::FakeTorznab>();
    fake->setItems(feedItems(f));
    fake->svc.delay("GET /api", kAnswer);
    mustOK(app.db->exec("INSERT INTO indexers(kind, name, url, api_key, subs, caps, created_at) VALUES ('torznab', ?, ?, "
                        "'', '[]', ?, 1)",
                        fmt::format("Feed {}", f), fake->api(),
                        R"({"search":true,"movie":["q"],"movie_cats":[2000],"tv":["q","season","ep"],"tv_cats":[5000]})"),
           "an indexer");
    feeds.push_back(std::move(fake));
  }
  seedLibrary(app);
  const size_t targets = notDue(app);

  // The targets read alone, for the share of the pass they take.
  const auto t0 = Clock::now();
  (void)server::trackingTargets(app);
  const double targetsAlone = millis(Clock::now() - t0);
  constexpr int kRuns = 5;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  server::PassSummary last;
  // kRuns passes, each after the slowest feed read alone: the medians of the feed, the pass
  // and their ratio.
  auto measure = [&] {
    std::vector<double> feedTimes, passTimes, ratios;
    for (int run = 0; run < kRuns; ++run) {
      const double feed = slowestFeed(app);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the indexers' pacing
      const auto t0 = Clock::now();
      last = server::trackingRun(app);
      const double pass = millis(Clock::now() - t0);
      must(last.ran && last.fed && last.searches == 0 && last.taken == 0, "the pass");
      feedTimes.push_back(feed);
      passTimes.push_back(pass);
      ratios.push_back(pass / feed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    return std::array<double, 3>{median(feedTimes), median(passTimes), median(ratios)};
  };
  const auto disabled = measure();
  const server::PassSummary first = last;
  server::acqSeams(app).addTorrent = [](server::App&, const std::optional<std::string>&, std::string_view,
                                        const std::function<base::Result<void>(std::string_view)>&)
      -> base::Result<std::string> { return base::fail("choose a destination folder first"); };
  const auto refused = measure();
  std::printf("targets: %zu (%d films, %d series); feeds: %d x %d items, answers after %lld ms\n", targets, kFilms,
              kSeries, kFeeds, kItemsEach, static_cast<long long>(kAnswer.count()));
  std::printf("slowest feed alone: %.1f ms; one pass: %.1f ms; ratio %.2f (aim <= 1.3), median of %d\n", disabled[0],
              disabled[1], disabled[2], kRuns);
  std::printf("takes refused by the torrent side: slowest feed alone: %.1f ms; one pass: %.1f ms; ratio %.2f\n",
              refused[0], refused[1], refused[2]);
  const auto [hanging, without] = withAHangingIndexer(app);
  std::printf("10 due searches beside an indexer that never answers (answer time 2 s): one pass %.1f ms; the same "
              "without that indexer %.1f ms; it cost %.1f ms (aim: about 2000 once, not once per search)\n",
              hanging, without, hanging - without);
  last = first;
  std::printf("of the pass, the targets read alone: %.1f ms\n", targetsAlone);
  std::printf("items after one each: %zu; let through to judging by the name index: %zu to wanted titles, %zu to "
              "upgrades\n",
              last.items, last.toTitles, last.toUpgrades);
  return 0;
}
