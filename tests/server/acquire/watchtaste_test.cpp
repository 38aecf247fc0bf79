// The watch rules by taste: the weighted draw over seeded generators, the exchange with a fake
// media-database service (its request, its refusals, the entries of an answer that are passed
// over), and the daily run on an App with real profiles, watching, embeddings and a fake TMDB.
#include "server/acquire/detail/watchtaste.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "server/acquire/seams.h"
#include "server/core/app.h"
#include "server/ident/mediadbsync.h"
#include "support/catalog_seed.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using base::Json;
using testsupport::Answer;
using testsupport::EnvVar;
using testsupport::FakeMediaDB;
using testsupport::FakeTMDB;

// ---- the draw ------------------------------------------------------------------------------

TEST(Drawn, SharesFollowTheWeightsOverManySeededRuns) {
  const std::map<int64_t, double> weights = {{10, 1}, {20, 1}, {30, 2}};
  std::map<int64_t, int> first;
  const int runs = 20000;
  for (int i = 0; i < runs; ++i) {
    base::Pcg random(static_cast<uint64_t>(i), 0x9e3779b97f4a7c15ULL);
    auto d = server::drawn(weights, 1, random);
    ASSERT_EQ(d.size(), 1u);
    ++first[d[0]];
  }
  EXPECT_NEAR(first[10] / double(runs), 0.25, 0.015);
  EXPECT_NEAR(first[20] / double(runs), 0.25, 0.015);
  EXPECT_NEAR(first[30] / double(runs), 0.5, 0.015);
}

TEST(Drawn, TheSecondDrawIsAmongTheKeysLeft) {
  // With 30 drawn first, 10 and 20 share the second draw evenly; with 10 first, 30 takes two
  // thirds of it.
  const std::map<int64_t, double> weights = {{10, 1}, {20, 1}, {30, 2}};
  std::map<std::pair<int64_t, int64_t>, int> pairs;
  const int runs = 30000;
  for (int i = 0; i < runs; ++i) {
    base::Pcg random(7, static_cast<uint64_t>(i));
    auto d = server::drawn(weights, 2, random);
    ASSERT_EQ(d.size(), 2u);
    ASSERT_NE(d[0], d[1]);
    ++pairs[{d[0], d[1]}];
  }
  const auto share = [&](int64_t a, int64_t b) { return pairs[{a, b}] / double(runs); };
  EXPECT_NEAR(share(30, 10), 0.25, 0.015);
  EXPECT_NEAR(share(30, 20), 0.25, 0.015);
  EXPECT_NEAR(share(10, 30), 0.25 * 2 / 3, 0.015);
  EXPECT_NEAR(share(10, 20), 0.25 / 3, 0.015);
}

TEST(Drawn, EdgesOfTheTable) {
  struct Case {
    const char* what;
    std::map<int64_t, double> weights;
    size_t n;
    std::set<int64_t> want;  // the keys drawn, whatever their order
  } cases[] = {
      {"n above the key count returns every key once", {{1, 1}, {2, 5}, {3, 0.5}}, 10, {1, 2, 3}},
      {"an empty table", {}, 3, {}},
      {"n of 0", {{1, 1}}, 0, {}},
      {"weights of 0 leave the last key, never skipped", {{4, 0}, {9, 0}}, 1, {9}},
      {"a key of weight 0 is passed over while others weigh", {{1, 0}, {2, 3}, {3, 0}}, 1, {2}},
  };
  for (const auto& c : cases) {
    for (uint64_t s = 0; s < 50; ++s) {
      base::Pcg random(s, 1);
      auto d = server::drawn(c.weights, c.n, random);
      EXPECT_EQ(std::set<int64_t>(d.begin(), d.end()), c.want) << c.what;
      EXPECT_EQ(d.size(), c.want.size()) << c.what << ": each key once";
    }
  }
}

TEST(Drawn, ALargeTableDrawsAcrossItsBlocks) {
  // 1000 keys of weight 1 and one heavy key far into the table: every key can be drawn, the
  // heavy one about half the time first, and a draw of all gives each key once.
  std::map<int64_t, double> weights;
  for (int64_t k = 0; k < 1000; ++k) weights[k * 3] = 1;
  weights[2998] = 1000;  // between the last two keys of weight 1
  int heavy = 0;
  const int runs = 4000;
  std::set<int64_t> seen;
  for (int i = 0; i < runs; ++i) {
    base::Pcg random(static_cast<uint64_t>(i), 3);
    auto d = server::drawn(weights, 1, random);
    if (d[0] == 2998) ++heavy;
    seen.insert(d[0]);
  }
  EXPECT_NEAR(heavy / double(runs), 0.5, 0.03);
  EXPECT_GT(seen.size(), 800u) << "keys of every block come out";
  base::Pcg random(1, 2);
  auto all = server::drawn(weights, 2000, random);
  EXPECT_EQ(all.size(), weights.size());
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), weights.size());
}

TEST(Drawn, TheSameSeedDrawsTheSameKeys) {
  std::map<int64_t, double> weights;
  for (int64_t k = 1; k <= 300; ++k) weights[k] = 1.0 / static_cast<double>(k);
  base::Pcg a(42, 42), b(42, 42);
  EXPECT_EQ(server::drawn(weights, 8, a), server::drawn(weights, 8, b));
}

// ---- the exchange with the service ------------------------------------------------------------

TEST(TypesOfKind, TheKindsInTheServicesWords) {
  auto words = [](std::string_view kind) {
    auto t = server::typesOfKind(kind);
    return std::vector<std::string>(t.begin(), t.end());
  };
  EXPECT_EQ(words("movie"), (std::vector<std::string>{"film", "tv_film", "documentary"}));
  EXPECT_EQ(words("series"), (std::vector<std::string>{"series", "miniseries", "documentary"}));
  EXPECT_TRUE(words("both").empty());
  EXPECT_TRUE(words("Movie").empty());
}

class AskNear : public ::testing::Test {
 protected:
  FakeMediaDB fake;
  const std::vector<server::NearRef> seeds = {{"movie", 11}, {"series", 22}};
  const std::vector<std::string> types = {"film", "series"};

  base::Result<std::vector<server::NearTitle>> ask() { return server::askNearAt(base::background(), fake.base(), seeds, types); }
};

TEST_F(AskNear, SendsTheSeedsAndTypesAndReadsTheTitles) {
  fake.svc.on("POST /v1/near", Answer::json(Json{{"titles",
                                                  {{{"kind", "movie"}, {"tmdb", 5}, {"type", "film"}, {"year", 1999},
                                                    {"alike", {{{"seed", 0}, {"like", 0.91}}, {{"seed", 1}, {"like", 0.5}}}}},
                                                   {{"kind", "series"}, {"tmdb", 6}, {"type", "miniseries"}}}}}));
  auto got = ask();
  ASSERT_TRUE(got) << got.error().message();
  auto seen = fake.svc.last("POST /v1/near");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_TRUE(seen->header("Authorization").empty());
  EXPECT_EQ(seen->body, R"({"seeds":[{"kind":"movie","tmdb":11},{"kind":"series","tmdb":22}],"types":["film","series"]})");
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].tmdb, 5);
  EXPECT_EQ((*got)[0].year, 1999);
  ASSERT_EQ((*got)[0].alike.size(), 2u);
  EXPECT_EQ((*got)[0].alike[0].seed, 0);
  EXPECT_DOUBLE_EQ((*got)[0].alike[0].like, 0.91);
  EXPECT_EQ((*got)[1].kind, "series");
  EXPECT_EQ((*got)[1].year, 0) << "an unknown year";
  EXPECT_TRUE((*got)[1].alike.empty());
}

TEST_F(AskNear, EntriesOfTheAnswerThatCannotServeArePassedOver) {
  // Two seeds were sent: positions 0 and 1 only.
  fake.svc.on("POST /v1/near",
              Answer::json(Json{{"titles",
                                 {{{"kind", "movie"}, {"tmdb", 1}, {"type", "film"},
                                   {"alike",
                                    {{{"seed", 2}, {"like", 0.99}},
                                     {{"seed", -1}, {"like", 0.99}},
                                     {{"seed", 1000000000000LL}, {"like", 0.99}},
                                     {{"seed", 0}, {"like", "very"}},
                                     {{"seed", "0"}, {"like", 0.9}},
                                     {{"seed", 1}, {"like", 0.85}},
                                     "odd"}}},
                                  {{"kind", "person"}, {"tmdb", 2}, {"type", "film"}},
                                  {{"kind", "movie"}, {"tmdb", "3"}, {"type", "film"}},
                                  {{"tmdb", 4}},
                                  7,
                                  {{"kind", "series"}, {"tmdb", 5}, {"type", "series"}, {"alike", "none"}}}}}));
  auto got = ask();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].tmdb, 1);
  ASSERT_EQ((*got)[0].alike.size(), 1u) << "only the entry naming a seed sent, with a number";
  EXPECT_EQ((*got)[0].alike[0].seed, 1);
  EXPECT_EQ((*got)[1].tmdb, 5);
  EXPECT_TRUE((*got)[1].alike.empty());
}

TEST_F(AskNear, RefusalsAndBrokenAnswers) {
  // A refusal names the service's host and its status line.
  fake.svc.on("POST /v1/near", Answer::text(503, "busy"));
  auto refused = ask();
  ASSERT_FALSE(refused);
  auto api = http::asApiError(refused.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 502);
  EXPECT_EQ(api->msg, "mediadb.brindel.app answered 503 Service Unavailable");

  // An answer past the cap is an error, not a list cut short.
  fake.svc.on("POST /v1/near", Answer::json(Json{{"titles", Json::array()}}));
  fake.svc.script("POST /v1/near", {testsupport::Step::oversize(server::kNearBodyCap + 1024)});
  EXPECT_FALSE(ask());

  for (std::string body : {"not json", "[1,2]", R"({"titles":{"a":1}})", R"({"other":[]})"}) {
    fake.svc.on("POST /v1/near", Answer::text(200, body));
    EXPECT_FALSE(ask()) << body;
  }
  fake.svc.on("POST /v1/near", Answer::text(200, R"({"titles":null})"));
  auto none = ask();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(AskNear, ABaseThatFormsNoRequestSendsNothing) {
  for (std::string bad : {"mediadb.local", "http://[::1", "ftp://host", "http://", " http://x"}) {
    fake.svc.clearLog();
    auto got = server::askNearAt(base::background(), bad, seeds, types);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), base::ErrorKind::Invalid) << bad;
  }
  EXPECT_EQ(fake.svc.log().size(), 0u);
}

TEST_F(AskNear, TheBaseComesFromTheEnvironmentAndThePathIsAppended) {
  {
    EnvVar unset("BRINDEL_MEDIADB_URL", "");
    EXPECT_EQ(server::mediadbBase(), "https://mediadb.brindel.app");
  }
  fake.svc.on("POST /svc/v1/near", Answer::json(Json{{"titles", Json::array()}}));
  EnvVar set("BRINDEL_MEDIADB_URL", fake.base() + "/svc");
  auto got = server::askNear(base::background(), seeds, types);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fake.svc.count("POST /svc/v1/near"), 1u);
}

// ---- the daily run ---------------------------------------------------------------------------

// An App with profiles who watched films of the library (each with a sheet and an embedding,
// or without one), the fake service at BRINDEL_MEDIADB_URL and the fake TMDB for the facts.
class TasteRun : public ::testing::Test {
 protected:
  FakeMediaDB near;
  FakeTMDB tmdb;
  EnvVar nearBase{"BRINDEL_MEDIADB_URL", near.base()};
  EnvVar tmdbBase{"BRINDEL_TMDB_BASE", tmdb.base()};
  brindel::testing::TempApp temp{"watchtaste", {.clockAt = base::fromUnixSeconds(1800000000)}};
  server::App& app = *temp.app;
  cattest::Seed seed{*app.db};
  const int64_t now = 1800000000;
  std::mutex linesMu;
  std::vector<console::Record> lines;
  std::set<int64_t> failingFacts;  // TMDB ids whose facts TMDB refuses

  void SetUp() override {
    ASSERT_TRUE(db::setSetting(*app.db, "meta", Json{{"tmdb_key", tmdb.key}, {"langs", {"en-US"}}}));
    for (std::string kind : {"movie", "tv"}) {
      tmdb.svc.on("GET /3/" + kind + "/{id}", [this, kind](const testsupport::Seen& s) {
        const int64_t id = std::stoll(s.var("id"));
        if (failingFacts.count(id)) return Answer::text(404, "{}");
        Json f = {{"id", id}, {"vote_average", 7.0}, {"vote_count", 300}, {"original_language", "en"}};
        f[kind == "movie" ? "title" : "name"] = "Title " + std::to_string(id);
        f[kind == "movie" ? "release_date" : "first_air_date"] = "1997-05-01";
        return Answer::json(f);
      });
    }
    near.svc.on("POST /v1/near", Answer::json(Json{{"titles", Json::array()}}));
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(linesMu);
      lines.push_back(r);
    });
  }
  void TearDown() override { console::setSink(nullptr); }

  int64_t profile(const std::string& name, bool kids = false) {
    return seed.exec("INSERT INTO users(username, name, role, kids, created_at) VALUES (?, ?, 'user', ?, 0)", name, name,
                     kids ? 1 : 0);
  }
  // A playable film of the library with its TMDB id, measured with an embedding unless told.
  cattest::Film film(int64_t tmdbID, bool embedded = true) {
    auto f = seed.film();
    seed.exec("UPDATE works SET tmdb_id = ? WHERE id = ?", tmdbID, f.title);
    seed.measure(f.title, std::string("\x01\x01\x02", 3), embedded ? std::vector<int8_t>{100, 0, 0} : std::vector<int8_t>{});
    return f;
  }
  void watched(int64_t user, const cattest::Film& f, double seconds) {
    seed.watchedFor(user, f.media, seconds);
    seed.progress(user, f.episode, f.media, seconds, 6000, now - 3600);
  }
  int64_t rule(const std::string& columns, const std::string& values) {
    return seed.exec("INSERT INTO watch_rules(name, created_at, " + columns + ") VALUES ('Taste', 0, " + values + ")");
  }
  void answer(Json titles) { near.svc.on("POST /v1/near", Answer::json(Json{{"titles", std::move(titles)}})); }
  static Json title(const std::string& kind, int64_t id, const std::string& type, int year, Json alike) {
    return Json{{"kind", kind}, {"tmdb", id}, {"type", type}, {"year", year}, {"alike", std::move(alike)}};
  }
  void run(uint64_t s = 1) {
    base::Pcg random(s, 2);
    server::watchTaste(base::background(), app, random);
  }
  // The rule's matches: (tmdb id, user, seed, likeness, state).
  struct Match {
    int64_t tmdb = 0, user = 0, seed = 0;
    double like = 0;
    std::string state, via;
    bool operator==(const Match&) const = default;
  };
  std::vector<Match> matches(int64_t ruleID) {
    std::vector<Match> out;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT tmdb_id, COALESCE(user_id, 0), COALESCE(seed_id, 0), likeness, state, via "
                                  "FROM watch_matches WHERE rule_id = ? ORDER BY tmdb_id",
                                  ruleID)) {
      Match m;
      r.get(0, m.tmdb);
      r.get(1, m.user);
      r.get(2, m.seed);
      r.get(3, m.like);
      r.get(4, m.state);
      r.get(5, m.via);
      out.push_back(m);
    }
    return out;
  }
  std::vector<console::Record> warnings() {
    std::lock_guard lk(linesMu);
    std::vector<console::Record> out;
    for (const auto& r : lines)
      if (r.level == "warn" && r.system == "tracking") out.push_back(r);
    return out;
  }
};

TEST_F(TasteRun, TheSeedsAreWhatEachProfileWatchedAGoodDeal) {
  const int64_t pat = profile("pat"), quinn = profile("quinn"), kid = profile("kid", true);
  auto long_ = film(11), short_ = film(12), plain = film(13, false), fav = film(14), kids = film(15);
  watched(pat, long_, 2400);   // 40 minutes: weight two thirds
  watched(pat, short_, 300);   // 5 minutes: no seed
  watched(pat, plain, 7200);   // no embedding in the library
  seed.favorite(quinn, fav.title, now - 120 * 86400);  // 3600 × 0.25 = 900 seconds
  watched(kid, kids, 7200);    // a Kids profile is no profile of the taste "all"
  const int64_t r = rule("kind, taste", "'movie', 'all'");
  run();
  auto asked = near.svc.last("POST /v1/near");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->json(), (Json{{"seeds", {{{"kind", "movie"}, {"tmdb", 11}}, {{"kind", "movie"}, {"tmdb", 14}}}},
                                 {"types", {"documentary", "film", "tv_film"}}}));
  EXPECT_TRUE(matches(r).empty());
}

TEST_F(TasteRun, AFavouriteOfFourMonthsWeighsAQuarterOfAnHourWatched) {
  // Both are seeds; the request lists them in the order drawn, so the favourite (0.25) comes
  // first in about a fifth of the runs against two hours watched (an hour or more weighs 1).
  const int64_t pat = profile("pat");
  auto hours = film(21), fav = film(22);
  watched(pat, hours, 7200);
  seed.favorite(pat, fav.title, now - 120 * 86400);
  rule("kind, taste", "'movie', 'all'");
  const int runs = 300;
  int favFirst = 0;
  for (int i = 0; i < runs; ++i) {
    run(static_cast<uint64_t>(i) + 100);
    auto asked = near.svc.last("POST /v1/near");
    ASSERT_TRUE(asked);
    const Json seeds = asked->json()["seeds"];
    ASSERT_EQ(seeds.size(), 2u);
    if (seeds[0]["tmdb"] == 22) ++favFirst;
  }
  EXPECT_NEAR(favFirst / double(runs), 0.2, 0.07);
}

TEST_F(TasteRun, WhatEachProfileMayTake) {
  const int64_t pat = profile("pat"), quinn = profile("quinn");
  auto a = film(11), b = film(12);
  watched(pat, a, 3600);
  watched(quinn, b, 3600);
  const int64_t patRule = rule("kind, taste, profiles, year_to", "'movie', 'profiles', '[" + std::to_string(pat) + "]', 1999");
  const int64_t quinnRule = rule("kind, taste, profiles", "'both', 'profiles', '[" + std::to_string(quinn) + "]'");
  // Known to the rule of pat: one in the library, one it matched (and set aside) before.
  auto owned = film(108);
  seed.exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) VALUES (?, 'movie', 109, 'x', 'ignored', 1)",
            patRule);
  (void)owned;
  auto like = [](int seedAt, double l) { return Json{{"seed", seedAt}, {"like", l}}; };
  answer({title("movie", 101, "film", 1995, {like(1, 0.95)}),             // alike to quinn's seed only
          title("movie", 102, "film", 1996, {like(0, 0.79)}),             // not alike enough
          title("series", 103, "series", 1990, {like(0, 0.99)}),          // a series for a film rule
          title("movie", 104, "miniseries", 1990, {like(0, 0.99)}),       // no type of films
          title("movie", 105, "film", 0, {like(0, 0.99)}),                // an unknown year, year_to set
          title("movie", 106, "film", 2005, {like(0, 0.99)}),             // after year_to
          title("movie", 107, "film", 1997, {like(0, 0.5), like(0, 0.8), like(1, 0.99)}),  // an option at 0.8
          title("movie", 108, "film", 1990, {like(0, 0.99)}),             // in the library
          title("movie", 109, "film", 1990, {like(0, 0.99)})});           // matched before
  run();
  auto asked = near.svc.last("POST /v1/near");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->json()["types"], (Json{"documentary", "film", "miniseries", "series", "tv_film"}));
  EXPECT_EQ(matches(patRule), (std::vector<Match>{{107, pat, a.title, 0.8, "proposed", "taste"},
                                                  {109, 0, 0, 0, "ignored", "feed"}}));
  // quinn's rule takes one title of the options alike to quinn's seed (101 or 107).
  auto q = matches(quinnRule);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].tmdb == 101 || q[0].tmdb == 107) << q[0].tmdb;
  EXPECT_EQ(q[0].user, quinn);
  EXPECT_EQ(q[0].seed, b.title);
  EXPECT_EQ(tmdb.svc.count("GET /3/movie/{id}"), 2u) << "TMDB is asked only for the options taken";
}

TEST_F(TasteRun, OneTitleForTwoProfilesGoesToTheOneServedLongestAgo) {
  const int64_t pat = profile("pat"), quinn = profile("quinn");
  auto a = film(11), b = film(12);
  watched(pat, a, 3600);
  watched(quinn, b, 3600);
  const int64_t r = rule("kind, taste", "'movie', 'all'");
  // pat was served lately by this rule.
  seed.exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at, wanted_at, user_id) VALUES (?, 'movie', "
            "900, 'x', 'wanted', 1, ?, ?)",
            r, now - 100, pat);
  answer({title("movie", 201, "film", 2001, {{{"seed", 0}, {"like", 0.9}}, {{"seed", 1}, {"like", 0.85}}})});
  run();
  auto got = matches(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Match{201, quinn, b.title, 0.85, "proposed", "taste"}));
}

TEST_F(TasteRun, AnAutomaticRulesCap) {
  const int64_t pat = profile("pat");
  auto a = film(11);
  watched(pat, a, 3600);
  // Cap 1, used up by a film its rule wanted a day ago: the rule stops before its first profile.
  const int64_t full = rule("kind, taste, mode, cap", "'movie', 'all', 'auto', 1");
  seed.exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at, wanted_at, by_rule) VALUES (?, 'movie', "
            "900, 'x', 'wanted', 1, ?, 1)",
            full, now - 86400);
  // Cap 4 with one film in use: room for a film, not for a series; it still takes a series,
  // which stays proposed.
  const int64_t room = rule("kind, taste, mode, cap", "'both', 'all', 'auto', 4");
  seed.exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at, wanted_at, by_rule) VALUES (?, 'movie', "
            "901, 'x', 'wanted', 1, ?, 1)",
            room, now - 86400);
  answer({title("series", 301, "series", 2001, {{{"seed", 0}, {"like", 0.9}}})});
  run();
  EXPECT_EQ(matches(full).size(), 1u) << "nothing new";
  auto got = matches(room);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Match{301, pat, a.title, 0.9, "proposed", "taste"}));
}

TEST_F(TasteRun, ATMDBFailurePassesToTheNextOption) {
  const int64_t pat = profile("pat");
  auto a = film(11);
  watched(pat, a, 3600);
  const int64_t r = rule("kind, taste", "'movie', 'all'");
  failingFacts = {401};
  answer({title("movie", 401, "film", 2001, {{{"seed", 0}, {"like", 0.9}}}),
          title("movie", 402, "film", 2001, {{{"seed", 0}, {"like", 0.9}}})});
  for (uint64_t s = 1; s <= 3; ++s) {
    seed.exec("DELETE FROM watch_matches");
    run(s);
    auto got = matches(r);
    ASSERT_EQ(got.size(), 1u) << "seed " << s;
    EXPECT_EQ(got[0].tmdb, 402) << "seed " << s;
  }
}

TEST_F(TasteRun, AFailedExchangeTakesNothingAndIsLoggedOnce) {
  const int64_t pat = profile("pat");
  auto a = film(11);
  watched(pat, a, 3600);
  const int64_t r = rule("kind, taste", "'movie', 'all'");
  rule("kind, taste", "'series', 'all'");
  near.svc.on("POST /v1/near", Answer::text(503, "busy"));
  run();
  EXPECT_TRUE(matches(r).empty());
  EXPECT_EQ(tmdb.svc.count("GET /3/movie/{id}"), 0u);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].msg.find("mediadb.brindel.app answered 503 Service Unavailable"), std::string::npos) << w[0].msg;
  EXPECT_EQ(w[0].msg.find("A write failed"), std::string::npos) << w[0].msg;

  // A base that forms no request address: nothing is sent, one line again.
  {
    EnvVar bad("BRINDEL_MEDIADB_URL", "mediadb without a scheme");
    near.svc.clearLog();
    run();
  }
  EXPECT_EQ(near.svc.log().size(), 0u);
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_TRUE(matches(r).empty());
}

TEST_F(TasteRun, NothingIsAskedWithoutATasteRuleATMDBKeyOrASeed) {
  const int64_t pat = profile("pat");
  auto a = film(11);
  // No seed yet (nothing watched): no request.
  const int64_t r = rule("kind, taste", "'movie', 'all'");
  run();
  EXPECT_EQ(near.svc.count("POST /v1/near"), 0u);
  watched(pat, a, 3600);
  // A rule of the feeds only, or a disabled rule by taste: none.
  seed.exec("UPDATE watch_rules SET enabled = 0 WHERE id = ?", r);
  rule("kind", "'movie'");
  run();
  EXPECT_EQ(near.svc.count("POST /v1/near"), 0u);
  seed.exec("UPDATE watch_rules SET enabled = 1 WHERE id = ?", r);
  ASSERT_TRUE(db::setSetting(*app.db, "meta", Json{{"tmdb_key", ""}, {"langs", {"en-US"}}}));
  run();
  EXPECT_EQ(near.svc.count("POST /v1/near"), 0u);
  ASSERT_TRUE(db::setSetting(*app.db, "meta", Json{{"tmdb_key", tmdb.key}, {"langs", {"en-US"}}}));
  run();
  EXPECT_EQ(near.svc.count("POST /v1/near"), 1u);
}

}  // namespace
