// The watch rules of the feeds against the fake TMDB on a real database: the kind of a feed
// item, the ways to its TMDB id and the caches that keep the quarter-hourly passes from asking
// again, which rules judge what, and one real pass over a FakeTorznab whose feed brings a film
// an automatic rule wants.
#include "server/acquire/detail/watchfeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "release/parse.h"
#include "server/acquire/pass.h"
#include "server/acquire/watch.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "support/tempapp.h"
#include "take_kit.h"

namespace {

using namespace brindel;
using namespace std::chrono_literals;
using server::TorznabItem;
using server::WatchRule;
using testsupport::Answer;
using testsupport::Seen;

constexpr int64_t kFeedDay = 86400;

base::Json searchResult(int64_t id, const std::string& title, const std::string& date, bool tv = false,
                        const std::string& original = "") {
  return {{"id", id},
          {tv ? "name" : "title", title},
          {tv ? "original_name" : "original_title", original},
          {tv ? "first_air_date" : "release_date", date}};
}

TEST(WatchFeedKind, TheKindOfAnItemAndTheIMDbIDsAsked) {
  struct Case {
    std::string name;
    std::vector<int> cats;
    std::string kind;
  };
  const Case cases[] = {
      {"Harbour.Watch.S01E01.1080p.WEB.h264-GRP", {2000}, "series"},
      {"Harbour.Watch.S02.1080p.WEB.h264-GRP", {}, "series"},
      {"Harbour Watch 2020 1080p WEB h264-GRP", {5040}, "series"},
      {"Harbour Watch 2020 1080p WEB h264-GRP", {2000}, "movie"},
      {"Harbour Watch 2020 1080p WEB h264-GRP", {2000, 5999}, "series"},
      {"Harbour Watch 2020 1080p WEB h264-GRP", {6000, 4999}, "movie"},
      {"Evening.News.2024.03.05.720p.HDTV.x264-GRP", {}, "series"},
  };
  for (const Case& c : cases) {
    TorznabItem it{.title = c.name, .cats = c.cats};
    EXPECT_EQ(server::feedKind(it, release::parse(c.name)), c.kind) << c.name;
  }
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{"tt1234567", true},
                                                                  {"tt12345678", true},
                                                                  {"tt123456", false},
                                                                  {"TT1234567", false},
                                                                  {"tt12345x7", false},
                                                                  {"tt", false},
                                                                  {"", false},
                                                                  {"1234567tt", false}})
    EXPECT_EQ(server::validIMDb(id), ok) << id;
}

class WatchFeed : public ::testing::Test {
 protected:
  testsupport::FakeTMDB fake;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", fake.base()};  // before New
  brindel::testing::TempApp t{"watchfeed"};
  server::App& app = *t.app;

  void SetUp() override {
    keyed(true);
    fake.svc.on("GET /3/search/movie", [](const Seen& s) {
      if (s.param("query") == "Low Tide Ledger")
        return Answer::json({{"results",
                              {searchResult(9, "Low Tide Ledger", "2019-01-01"), searchResult(8, "Low Tide", "2022-01-01"),
                               searchResult(7103, "Lavvann", "2022-02-11", false, "Low Tide Ledger")}}});
      return Answer::json({{"results", base::Json::array()}});
    });
    fake.svc.on("GET /3/find/{id}", [](const Seen& s) {
      base::Json j = {{"movie_results", base::Json::array()}, {"tv_results", base::Json::array()}};
      if (s.var("id") == "tt7710103") j["movie_results"].push_back({{"id", 7103}});
      if (s.var("id") == "tt7720100") j["tv_results"].push_back({{"id", 7201}});
      return Answer::json(j);
    });
  }
  void keyed(bool on) {
    ASSERT_TRUE(db::setSetting(*app.db, "meta",
                               base::Json{{"tmdb_key", on ? fake.key : ""}, {"langs", base::Json::array({"en"})}}));
  }
  int64_t now() { return base::unixSeconds(t.clock.now()); }
  void days(int n) { t.clock.advance(std::chrono::seconds(n * kFeedDay)); }
  WatchRule rule(WatchRule r) {
    if (r.name.empty()) r.name = "Sea";
    r.enabled = true;
    auto id = server::saveWatchRule(app, r, 0);
    EXPECT_TRUE(id);
    r.id = id ? *id : 0;
    return r;
  }
  void feed(const std::vector<TorznabItem>& items) { server::watchFeed(base::background(), app, items); }
  // TMDB's requests since the last look, by path.
  std::map<std::string, int> asked() {
    std::map<std::string, int> out;
    for (const Seen& s : fake.svc.log()) ++out[s.path];
    fake.svc.clearLog();
    return out;
  }
  int64_t matches(const std::string& where = "1") {
    return t.count(("SELECT count(*) FROM watch_matches WHERE " + where).c_str());
  }
};

// The ways to a film's id, each asked once: the indexer's TMDB id, its IMDb id, the name and
// year; a film without year or ids asks nothing; the next pass asks nothing at all.
TEST_F(WatchFeed, AFilmsIDComesFromItsItemElseItsNameAndIsAskedOnce) {
  const WatchRule r = rule({});
  const std::vector<TorznabItem> items = {
      {.title = "Salt.Meridian.1080p.BluRay.x264-GRP", .cats = {2000}},  // no year, no ids
      {.title = "Whatever.2021.1080p-GRP", .tmdb = 7101, .cats = {2000}},
      {.title = "Salt.Meridian.2021.2160p-OTHER", .tmdb = 7101, .cats = {2000}},  // the same title again
      {.title = "Some.Ledger.2022.1080p-GRP", .imdb = "tt7710103", .cats = {2000}},
      {.title = "Low.Tide.Ledger.2022.720p-GRP", .tmdb = -4, .imdb = "tt12", .cats = {2000}},
  };
  feed(items);
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/movie/7101", 1},
                                                 {"/3/find/tt7710103", 1},
                                                 {"/3/movie/7103", 1},
                                                 {"/3/search/movie", 1}}));
  EXPECT_EQ(matches(), 2);
  std::string release;
  ASSERT_TRUE(app.db->queryRow("SELECT release FROM watch_matches WHERE tmdb_id = 7101").scan(release));
  EXPECT_EQ(release, "Whatever.2021.1080p-GRP");
  EXPECT_EQ(t.count("SELECT tmdb_id FROM watch_names WHERE key = 'lowtideledger 2022'"), 7103)
      << "the first result of the year with an equal name, the original one here";
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_judged"), 2);

  days(6);
  feed(items);
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/find/tt7710103", 1}}))
      << "names and judged titles are cached; an IMDb id is asked on each pass";

  // A rule saved: every title judged again, by the rules that have no match for it.
  const WatchRule second = rule({.name = "Second"});
  feed(items);
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/movie/7101", 1}, {"/3/find/tt7710103", 1}, {"/3/movie/7103", 1}}));
  EXPECT_EQ(matches("rule_id = " + std::to_string(second.id)), 2);
  ASSERT_TRUE(app.db->exec("DELETE FROM watch_judged"));
  feed(items);
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/find/tt7710103", 1}}))
      << "every rule has its match: no facts asked";
}

// A series name that two TMDB series share is stored as nothing and passed over for 7 days;
// the IMDb id of a series finds its series.
TEST_F(WatchFeed, AnAmbiguousSeriesNameIsPassedOverForAWeek) {
  rule({.kind = "series"});
  fake.svc.on("GET /3/search/tv", Answer::json({{"results",
                                                  {searchResult(7201, "Harbour Watch", "2020-09-01", true),
                                                   searchResult(7202, "Harbour-Watch!", "2011-01-01", true)}}}));
  const std::vector<TorznabItem> items = {{.title = "Harbour.Watch.S01E02.1080p.WEB-GRP", .cats = {5040}}};
  feed(items);
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/search/tv", 1}}));
  EXPECT_EQ(t.count("SELECT tmdb_id FROM watch_names WHERE key = 'tv harbourwatch 0'"), 0);
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_names"), 1);
  days(6);
  feed(items);
  EXPECT_TRUE(asked().empty());
  days(2);
  fake.svc.on("GET /3/search/tv",
              Answer::json({{"results", {searchResult(7201, "Harbour Watch", "2020-09-01", true)}}}));
  feed(items);
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/search/tv", 1}, {"/3/tv/7201", 1}}));
  EXPECT_EQ(matches("kind = 'series' AND tmdb_id = 7201"), 1);

  ASSERT_TRUE(app.db->exec("DELETE FROM watch_matches"));
  ASSERT_TRUE(app.db->exec("DELETE FROM watch_judged"));
  feed({{.title = "Havnevakt.S01.1080p-GRP", .imdb = "tt7720100"}});
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/find/tt7720100", 1}, {"/3/tv/7201", 1}}));
  EXPECT_EQ(matches("kind = 'series' AND tmdb_id = 7201"), 1);
}

// Which rules judge a title: a "both" and a "movie" rule with one facts request, in the order
// of their ids; no rule of the kind, a rule by taste, a title in the library, or no TMDB key:
// nothing asked.
TEST_F(WatchFeed, WhichRulesJudgeATitle) {
  const WatchRule both = rule({.name = "Both", .kind = "both"});
  const WatchRule film = rule({.name = "Film", .genres = {35}});
  const WatchRule taste = rule({.name = "Taste", .taste = "all"});
  rule({.name = "Sea"});
  ASSERT_TRUE(app.db->exec("UPDATE watch_rules SET enabled = 0 WHERE name = 'Sea'"));
  feed({{.title = "Salt.Meridian.2021.1080p-GRP", .tmdb = 7101}});
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/movie/7101", 1}}));
  EXPECT_EQ(matches("rule_id = " + std::to_string(both.id)), 1);
  EXPECT_EQ(matches("rule_id = " + std::to_string(film.id)), 0) << "its verdict: genre";
  EXPECT_EQ(matches(), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_judged WHERE kind = 'movie' AND tmdb_id = 7101"), 1);

  // In the library or asked for: not judged, no row.
  ASSERT_TRUE(app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at, followed) "
                           "VALUES ('series', 7201, 'Harbour Watch', 0, 0, 1)"));
  feed({{.title = "Harbour.Watch.S01E01.1080p-GRP", .tmdb = 7201}});
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_judged WHERE kind = 'series'"), 0);

  // A failed facts request judges nothing and records nothing: the next pass asks again.
  feed({{.title = "Gone.2020.1080p-GRP", .tmdb = 7999}});
  feed({{.title = "Gone.2020.1080p-GRP", .tmdb = 7999}});
  EXPECT_EQ(asked(), (std::map<std::string, int>{{"/3/movie/7999", 2}}));
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_judged WHERE tmdb_id = 7999"), 0);

  // Only rules by taste, or no TMDB key: nothing at all.
  ASSERT_TRUE(app.db->exec("UPDATE watch_rules SET enabled = 0 WHERE id != ?", taste.id));
  EXPECT_FALSE(server::watchFeedRules(app));
  feed({{.title = "Low.Tide.Ledger.2022.1080p-GRP", .tmdb = 7103}});
  ASSERT_TRUE(app.db->exec("UPDATE watch_rules SET enabled = 1"));
  EXPECT_TRUE(server::watchFeedRules(app));
  keyed(false);
  feed({{.title = "Low.Tide.Ledger.2022.1080p-GRP", .tmdb = 7103}});
  EXPECT_TRUE(asked().empty());

  // A done context stops before the next item.
  keyed(true);
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  server::watchFeed(ctx, app, {{.title = "Low.Tide.Ledger.2022.1080p-GRP", .tmdb = 7103}});
  EXPECT_TRUE(asked().empty());
}

// A match the administrator set aside and proposed again is not taken again from the feeds,
// so an automatic rule does not want it by itself.
TEST_F(WatchFeed, AMatchProposedAgainIsNotWantedByTheFeeds) {
  const WatchRule r = rule({.mode = "auto", .cap = 10});
  ASSERT_TRUE(app.db->exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) "
                           "VALUES (?, 'movie', 7101, 'Salt Meridian', 'ignored', 0)",
                           r.id));
  ASSERT_TRUE(server::matchesTo(app, "proposed", false, {"ignored"}, "rule_id = ?5", r.id));
  feed({{.title = "Salt.Meridian.2021.1080p-GRP", .tmdb = 7101}});
  EXPECT_TRUE(asked().empty()) << "its one rule has a match: no facts";
  EXPECT_EQ(matches("state = 'proposed'"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM works WHERE tmdb_id = 7101"), 0);
}

// One real pass: the fake feed brings a release of a fixture film that fits an automatic rule
// with room; the film is wanted by the rule and journalled, and the next pass asks TMDB
// nothing about it.
TEST(WatchFeedPass, AFeedReleaseWantedByAnAutomaticRule) {
  testsupport::FakeTMDB fake;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", fake.base()};
  brindel::testing::TempApp t{"watchpass"};
  server::App& app = *t.app;
  testsupport::TakeKit kit{app, std::filesystem::path(t.dir) / "downloads"};
  kit.ready();
  ASSERT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", fake.key}, {"langs", base::Json::array({"en"})}}));
  fake.svc.on("GET /3/search/movie", Answer::json({{"results", {searchResult(7101, "Salt Meridian", "2021-06-04")}}}));
  ASSERT_TRUE(server::saveWatchRule(app, WatchRule{.name = "Action", .genres = {28}, .mode = "auto", .cap = 3,
                                                   .enabled = true},
                                    0));
  kit.fake.setItems({{.title = "Salt.Meridian.2021.1080p.BluRay.x264-GRP", .guid = "salt-1",
                      .link = kit.fake.svc.base() + "/file/salt-1", .size = "4000000000", .seeders = "20"}});
  // The indexer's requests are paced on the App's clock: keep it moving beside the pass.
  auto ticking = [&](auto&& fn) {
    std::atomic<bool> over{false};
    std::thread tick([&] {
      brindel::testsupport::eventually(
          [&] {
            if (over) return true;
            t.clock.advance(1s);
            return false;
          },
          std::chrono::hours(1), 2ms);
    });
    fn();
    over = true;
    tick.join();
  };
  ticking([&] { EXPECT_TRUE(server::trackingRun(app).fed); });
  EXPECT_EQ(kit.text("SELECT state || '|' || by_rule FROM watch_matches"), "wanted|1");
  EXPECT_EQ(kit.integer("SELECT wanted FROM works WHERE tmdb_id = 7101"), 1);
  EXPECT_EQ(kit.integer("SELECT count(*) FROM watch_judged"), 1);
  EXPECT_EQ(kit.text("SELECT json_extract(data, '$.state') FROM acq_log WHERE kind = 'found'"), "wanted");
  EXPECT_EQ(kit.integer("SELECT work_id = (SELECT id FROM works WHERE tmdb_id = 7101) FROM acq_log WHERE kind = 'found'"),
            1);
  // The pass the want started ends first.
  ticking([&] {
    EXPECT_TRUE(testsupport::eventually([&] {
      auto n = app.wg.names();
      return std::count(n.begin(), n.end(), "acquisitions' run") == 0;
    }));
  });
  fake.svc.clearLog();
  ticking([&] { server::trackingRun(app); });
  EXPECT_EQ(fake.svc.count("/3/search/movie") + fake.svc.count("/3/movie/7101"), 0u);
}

}  // namespace
