// The watch rules and matches on a real database: the judging of titles by rules, the rules
// read and saved, the people's ids and facts against the fake TMDB, and the guarded moves of
// the matches between their states.
#include "server/acquire/watch.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "http/api.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::WatchRule;

meta::Cast credit(int64_t id, const std::string& name, const std::string& job = "") {
  meta::Cast c;
  c.id = id;
  c.name = name;
  c.job = job;
  return c;
}

meta::Facts title(std::vector<int64_t> genreIDs, std::string date = "2019-04-12", std::string lang = "en",
                  double average = 7.5, int64_t votes = 300) {
  meta::Facts f;
  f.genre_ids = std::move(genreIDs);
  f.release_date = std::move(date);
  f.original_language = std::move(lang);
  f.vote_average = average;
  f.vote_count = votes;
  return f;
}

// Each criterion in its order, the genre counterparts of the two kinds and the people's
// credits: the first criterion that fails is the verdict.
TEST(WatchJudge, TheFirstFailingCriterionIsTheVerdict) {
  meta::Facts detailGenres = title({});
  detailGenres.genres = {{10759, "Action & Adventure"}};
  meta::Facts directed = title({18});
  directed.credits.cast = {credit(9, "Lena Ostrova")};
  directed.credits.crew = {credit(31, "Zoë Ångström", "Director"), credit(32, "Pol Marn", "Producer")};
  meta::Facts created = title({18});
  created.credits.crew = {credit(33, "Ira Quill", "Creator")};
  const meta::Named byName{0, "ZOE angstrom"};
  struct Case {
    const char* what;
    WatchRule rule;
    std::string kind;
    meta::Facts facts;
    std::string verdict;
  };
  const Case cases[] = {
      {"nothing set takes everything", {}, "movie", title({}, "", "", 0, 0), ""},
      {"both: a series of 10759 for 28", {.kind = "both", .genres = {28}}, "series", title({10759}), ""},
      {"both: a film of 28", {.kind = "both", .genres = {28}}, "movie", title({28}), ""},
      {"series genre sent by hand takes a film of 12", {.kind = "movie", .genres = {10759}}, "movie", title({12}), ""},
      {"a film genre's series counterpart", {.genres = {878}}, "series", title({10765}), ""},
      {"no counterpart the other way", {.genres = {10765}}, "series", title({878}), "genre"},
      {"the detail form of genres", {.genres = {12}}, "series", detailGenres, ""},
      {"no common genre", {.genres = {35}}, "movie", title({18, 28}), "genre"},
      {"no date, year_from", {.yearFrom = 1990}, "movie", title({}, ""), "year"},
      {"no date, year_to", {.yearTo = 2030}, "movie", title({}, ""), "year"},
      {"no date, no years", {}, "movie", title({}, ""), ""},
      {"before year_from", {.yearFrom = 2020}, "movie", title({}, "2019-01-01"), "year"},
      {"after year_to", {.yearTo = 2018}, "movie", title({}, "2019-01-01"), "year"},
      {"within the years", {.yearFrom = 2019, .yearTo = 2019}, "movie", title({}, "2019-12-31"), ""},
      {"language compares exactly", {.langs = {"EN"}}, "movie", title({}), "language"},
      {"one of the languages", {.langs = {"fr", "en"}}, "movie", title({}), ""},
      {"0 votes wait", {.minRating = 7, .minVotes = 0}, "movie", title({}, "2019", "en", 9, 0), "votes"},
      {"1 vote at 6.9", {.minRating = 7, .minVotes = 0}, "movie", title({}, "2019", "en", 6.9, 1), "rating"},
      {"short of min_votes though rated low", {.minRating = 7, .minVotes = 50}, "movie", title({}, "2019", "en", 3, 49),
       "votes"},
      {"enough votes and rating", {.minRating = 7, .minVotes = 50}, "movie", title({}, "2019", "en", 7, 50), ""},
      {"min_votes alone counts for nothing", {.minVotes = 500}, "movie", title({}, "2019", "en", 1, 0), ""},
      {"genre before people", {.genres = {35}, .people = {byName}}, "movie", directed, "genre"},
      {"people before year", {.people = {{77, "Nobody"}}, .yearFrom = 2030}, "movie", directed, "people"},
      {"year before language", {.yearFrom = 2030, .langs = {"xx"}}, "movie", title({}), "year"},
      {"language before votes", {.minRating = 5, .langs = {"xx"}}, "movie", title({}, "2019", "en", 0, 0),
       "language"},
      {"a director by name, any case or accents", {.people = {byName}}, "movie", directed, ""},
      {"a producer is not taken", {.people = {{0, "pol marn"}}}, "movie", directed, "people"},
      {"a producer by id neither", {.people = {{32, "Pol Marn"}}}, "movie", directed, "people"},
      {"any cast part", {.people = {{9, "someone else"}}}, "movie", directed, ""},
      {"a series' creator", {.people = {{0, "Ira Quill"}}}, "series", created, ""},
      {"an id wins over the name", {.people = {{40, "Zoe Angstrom"}}}, "movie", directed, "people"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rule.judge(c.kind, c.facts), c.verdict) << c.what;
}

TEST(WatchJudge, KindsAndGenresForAKind) {
  const WatchRule both{.kind = "both"}, one{.kind = "series"};
  EXPECT_EQ(both.kinds(), (std::vector<std::string>{"movie", "series"}));
  EXPECT_EQ(one.kinds(), (std::vector<std::string>{"series"}));
  const WatchRule r{.genres = {10765, 28, 12, 35}};
  EXPECT_EQ(r.genresFor("series"), (std::vector<int64_t>{12, 28, 35, 10759, 10765}));
  EXPECT_EQ(r.genresFor("movie"), (std::vector<int64_t>{12, 14, 28, 35, 878, 10765}));
  const WatchRule series{.genres = {10759, 10768}};
  EXPECT_EQ(series.genresFor("movie"), (std::vector<int64_t>{12, 28, 10752, 10759, 10768}));
}

class WatchRules : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"watchrules"};
  server::App& app = *t.app;

  WatchRule stored(int64_t id) {
    for (auto& r : server::watchRules(app, false))
      if (r.id == id) return r;
    ADD_FAILURE() << "no rule " << id;
    return {};
  }
  std::string column(int64_t id, const char* col) {
    std::string v;
    EXPECT_TRUE(app.db->queryRow(std::string("SELECT CAST(") + col + " AS TEXT) FROM watch_rules WHERE id = ?", id)
                    .scan(v));
    return v;
  }
};

// What a save corrects, and what it stores as sent.
TEST_F(WatchRules, ASaveCorrectsTheRuleAndStoresTheRestAsSent) {
  struct Case {
    const char* what;
    WatchRule sent;
    std::function<void(const WatchRule&)> check;
  };
  const Case cases[] = {
      {"cap 0", {.name = "a", .cap = 0}, [](const WatchRule& r) { EXPECT_EQ(r.cap, 1); }},
      {"cap 500", {.name = "a", .cap = 500}, [](const WatchRule& r) { EXPECT_EQ(r.cap, 100); }},
      {"rating 12, votes -3", {.name = "a", .minRating = 12, .minVotes = -3},
       [](const WatchRule& r) {
         EXPECT_EQ(r.minRating, 10);
         EXPECT_EQ(r.minVotes, 0);
       }},
      {"rating -1", {.name = "a", .minRating = -1}, [](const WatchRule& r) { EXPECT_EQ(r.minRating, 0); }},
      {"profiles without any", {.name = "a", .taste = "profiles"},
       [](const WatchRule& r) {
         EXPECT_EQ(r.taste, "");
         EXPECT_TRUE(r.profiles.empty());
       }},
      {"profiles with some", {.name = "a", .taste = "profiles", .profiles = {4, 2}},
       [](const WatchRule& r) {
         EXPECT_EQ(r.taste, "profiles");
         EXPECT_EQ(r.profiles, (std::vector<int64_t>{4, 2}));
       }},
      {"all drops the list", {.name = "a", .taste = "all", .profiles = {4}},
       [](const WatchRule& r) {
         EXPECT_EQ(r.taste, "all");
         EXPECT_TRUE(r.profiles.empty());
       }},
      {"another taste", {.name = "a", .taste = "ALL", .profiles = {4}},
       [](const WatchRule& r) {
         EXPECT_EQ(r.taste, "");
         EXPECT_TRUE(r.profiles.empty());
       }},
      {"AUTO", {.name = "a", .mode = "AUTO"}, [](const WatchRule& r) { EXPECT_EQ(r.mode, "propose"); }},
      {"auto", {.name = "a", .mode = "auto"}, [](const WatchRule& r) { EXPECT_EQ(r.mode, "auto"); }},
      {"kind tv", {.name = "a", .kind = "tv"}, [](const WatchRule& r) { EXPECT_EQ(r.kind, "movie"); }},
      {"kind both", {.name = "a", .kind = "both"}, [](const WatchRule& r) { EXPECT_EQ(r.kind, "both"); }},
      {"the name trimmed, the rest as sent",
       {.name = "  Sea stories \t",
        .genres = {10759, 18},
        .people = {{0, "Ada Lorne"}, {502, "Tom Vesk"}},
        .yearFrom = 2030,
        .yearTo = 1990,
        .langs = {"EN", "fr"},
        .enabled = true},
       [](const WatchRule& r) {
         EXPECT_EQ(r.name, "Sea stories");
         EXPECT_EQ(r.genres, (std::vector<int64_t>{10759, 18}));
         ASSERT_EQ(r.people.size(), 2u);
         EXPECT_EQ(r.people[0].name, "Ada Lorne");
         EXPECT_EQ(r.people[1].id, 502);
         EXPECT_EQ(r.yearFrom, 2030);
         EXPECT_EQ(r.yearTo, 1990);
         EXPECT_EQ(r.langs, (std::vector<std::string>{"EN", "fr"}));
         EXPECT_TRUE(r.enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = server::saveWatchRule(app, c.sent, 0);
    ASSERT_TRUE(id) << id.error().message();
    c.check(stored(*id));
  }
  // Missing lists are stored as "[]".
  auto id = server::saveWatchRule(app, WatchRule{.name = "bare"}, 0);
  ASSERT_TRUE(id);
  for (const char* col : {"genres", "people", "langs", "profiles"}) EXPECT_EQ(column(*id, col), "[]") << col;
  EXPECT_EQ(column(*id, "enabled"), "0") << "a body without enabled stores a disabled rule";
}

TEST_F(WatchRules, AnUpdateKeepsItsIdAndAnUnknownIdChangesNothing) {
  auto id = server::saveWatchRule(app, WatchRule{.name = "first", .enabled = true}, 0);
  ASSERT_TRUE(id);
  ASSERT_TRUE(app.db->exec("UPDATE watch_rules SET created_at = 77 WHERE id = ?", *id));
  ASSERT_TRUE(app.db->exec("INSERT INTO watch_judged(kind, tmdb_id, at) VALUES ('movie', 1, 0), ('series', 2, 0)"));

  auto again = server::saveWatchRule(app, WatchRule{.name = "renamed", .kind = "series", .cap = 3}, *id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  WatchRule r = stored(*id);
  EXPECT_EQ(r.name, "renamed");
  EXPECT_EQ(r.kind, "series");
  EXPECT_EQ(r.cap, 3);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(column(*id, "created_at"), "77");
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_judged"), 0) << "a save empties the judged titles";

  auto unknown = server::saveWatchRule(app, WatchRule{.name = "ghost"}, 999);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, 999);
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_rules"), 1);
  EXPECT_EQ(stored(*id).name, "renamed");

  auto nameless = server::saveWatchRule(app, WatchRule{.name = " \n "}, 0);
  ASSERT_FALSE(nameless);
  auto refusal = http::asApiError(nameless.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400);
  EXPECT_EQ(refusal->msg, "a rule has a name");
}

// The wire form: the keys read in any letter case, a member of the wrong type refused, and
// the list's members left out when empty.
TEST_F(WatchRules, TheJSONFormAndARowThatDoesNotRead) {
  auto body = base::parseJSON(
      R"({"Name":"x","KIND":"both","people":[{"id":5,"name":"A"},{"name":"B"}],"min_rating":6.5,"enabled":true,"cap":2})");
  ASSERT_TRUE(body);
  WatchRule r = body->get<WatchRule>();
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.kind, "both");
  ASSERT_EQ(r.people.size(), 2u);
  EXPECT_EQ(r.people[1].name, "B");
  EXPECT_EQ(r.minRating, 6.5);
  EXPECT_THROW((void)base::parseJSON(R"({"name":"x","cap":"five"})")->get<WatchRule>(), std::exception);
  EXPECT_THROW((void)base::parseJSON(R"({"name":"x","people":[3]})")->get<WatchRule>(), std::exception);

  base::Json j = r;
  EXPECT_EQ(base::dumpJSON(j),
            R"({"id":0,"name":"x","kind":"both","taste":"","profiles":[],"genres":[],"people":[{"id":5,"name":"A"},)"
            R"({"id":0,"name":"B"}],"min_rating":6.5,"min_votes":0,"year_from":0,"year_to":0,"langs":[],"mode":"",)"
            R"("cap":2,"enabled":true})");
  r.counts = {{"proposed", 2}};
  r.used = 4;
  r.until = 99;
  j = r;
  EXPECT_EQ(j["counts"]["proposed"], 2);
  EXPECT_EQ(j["used"], 4);
  EXPECT_EQ(j["until"], 99);

  // A JSON column that does not decode keeps the rule; enabled only reads the enabled ones.
  ASSERT_TRUE(app.db->exec(
      "INSERT INTO watch_rules(id, name, genres, langs, enabled, created_at) VALUES (3, 'broken', 'not json', "
      "'[\"en\", 5]', 1, 0), (1, 'off', '[18]', '[]', 0, 0)"));
  auto all = server::watchRules(app, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[0].genres, (std::vector<int64_t>{18}));
  EXPECT_TRUE(all[1].genres.empty());
  EXPECT_EQ(all[1].langs, (std::vector<std::string>{"en"}));
  auto on = server::watchRules(app, true);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].name, "broken");
}

// The library test, the facts of both kinds and the people's ids against the fake TMDB.
TEST_F(WatchRules, TheLibraryTestFactsAndPeopleIDs) {
  ASSERT_TRUE(app.db->exec(
      "INSERT INTO works(id, kind, tmdb_id, original_title, created_at, updated_at, wanted, followed) VALUES "
      "(1, 'movie', 1001, 'a', 0, 0, 1, 0), (2, 'series', 2001, 'b', 0, 0, 0, 1), (3, 'movie', 1002, 'c', 0, 0, 0, 0)"));
  EXPECT_TRUE(server::inLibrary(app, "movie", 1001));
  EXPECT_TRUE(server::inLibrary(app, "series", 2001));
  EXPECT_FALSE(server::inLibrary(app, "movie", 2001)) << "another kind";
  EXPECT_FALSE(server::inLibrary(app, "movie", 1002)) << "known, not asked for";
  EXPECT_FALSE(server::inLibrary(app, "movie", 5));

  testsupport::FakeTMDB fake;
  meta::TMDB tmdb;
  tmdb.base = fake.base();
  tmdb.key = fake.key;
  auto film = server::facts(base::background(), tmdb, "movie", 1001, "en");
  ASSERT_TRUE(film) << film.error().message();
  EXPECT_EQ(film->title, "Glass Harbour");
  auto series = server::facts(base::background(), tmdb, "series", 2001, "en");
  ASSERT_TRUE(series) << series.error().message();
  EXPECT_EQ(fake.svc.count("/3/tv/2001"), 1u);
  EXPECT_FALSE(server::facts(base::background(), tmdb, "movie", 424242, "en"));

  fake.svc.on("GET /3/search/person", [](const testsupport::Seen& s) {
    if (s.param("query") == "Tom Vesk")
      return testsupport::Answer::json(
          {{"results", {{{"id", 90}, {"name", "Tom Veskov"}}, {{"id", 502}, {"name", "TOM VESK"}}}}});
    if (s.param("query") == "Broken") return testsupport::Answer::json({}, 404);
    return testsupport::Answer::json({{"results", base::Json::array()}});
  });
  const std::vector<meta::Named> people = {{7, "Ada"}, {0, "Tom Vesk"}, {0, "Nobody"}, {0, "Broken"}, {8, ""}};
  EXPECT_EQ(server::personIDs(base::background(), tmdb, people, "en"), (std::vector<int64_t>{7, 502, 8}));
}

class WatchMatches : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"watch"};
  server::App& app = *t.app;
  int64_t now() { return base::unixSeconds(t.clock.now()); }

  void SetUp() override {
    ASSERT_TRUE(app.db->exec("INSERT INTO watch_rules(id, name, created_at) VALUES (1, 'Sea', 0), (2, 'Sky', 0)"));
  }
  void match(int64_t rule, int64_t tmdb, const std::string& state, std::optional<int64_t> wantedAt = std::nullopt,
             int byRule = 0, const std::string& kind = "movie") {
    auto r = app.db->exec(
        "INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at, wanted_at, by_rule) "
        "VALUES (?, ?, ?, 'T', ?, 0, ?, ?)",
        rule, kind, tmdb, state, wantedAt, byRule);
    ASSERT_TRUE(r) << r.error().message();
  }
  struct Stored {
    std::string state;
    std::optional<int64_t> wantedAt;
    int64_t byRule = -1;
  };
  Stored row(int64_t rule, int64_t tmdb) {
    Stored s;
    EXPECT_TRUE(app.db
                    ->queryRow("SELECT state, wanted_at, by_rule FROM watch_matches WHERE rule_id = ? AND tmdb_id = ?",
                               rule, tmdb)
                    .scan(s.state, s.wantedAt, s.byRule));
    return s;
  }
};

// Each of the four states moved to each target, from a list that names only some states: only
// the listed ones move, and a move writes wanted_at and by_rule as its target says.
TEST_F(WatchMatches, MovesOnlyFromTheListedStatesAndWritesTheWantedMarks) {
  struct Case {
    std::string target;
    bool byRule;
    std::initializer_list<server::MatchState> from;
  };
  const Case cases[] = {
      {"wanted", true, {"proposed"}},
      {"wanted", false, {"proposed", "waiting", "ignored"}},
      {"ignored", false, {"wanted"}},
      {"ignored", true, {"proposed", "waiting"}},
      {"proposed", false, {"ignored"}},
  };
  const std::string states[] = {"proposed", "waiting", "wanted", "ignored"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.byRule ? " by rule" : " by hand"));
    ASSERT_TRUE(app.db->exec("DELETE FROM watch_matches"));
    for (int i = 0; i < 4; ++i) match(1, 100 + i, states[i], int64_t{50}, 1);
    auto moved = server::matchesTo(app, c.target, c.byRule, c.from, "");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, int64_t(c.from.size()));
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(states[i]);
      Stored s = row(1, 100 + i);
      const bool listed = std::find(c.from.begin(), c.from.end(), states[i]) != c.from.end();
      if (!listed) {
        EXPECT_EQ(s.state, states[i]);
        EXPECT_EQ(s.wantedAt, 50);
        EXPECT_EQ(s.byRule, 1);
        continue;
      }
      EXPECT_EQ(s.state, c.target);
      EXPECT_EQ(s.wantedAt, c.target == "wanted" ? now() : 50);
      EXPECT_EQ(s.byRule, c.target == "wanted" && c.byRule ? 1 : 0);
    }
  }
}

// The caller's condition picks the matches, its parameters numbered from ?5; a state the
// database does not know is refused with its error, and no match changes.
TEST_F(WatchMatches, TheConditionPicksTheMatchesAndAnUnknownStateIsRefused) {
  match(1, 7, "proposed");
  match(2, 7, "proposed");
  match(1, 8, "proposed");
  match(1, 7, "proposed", std::nullopt, 0, "series");
  auto moved = server::matchesTo(app, "wanted", true, {"proposed"}, "rule_id = ?5 AND kind = ?6 AND tmdb_id = ?7",
                                 int64_t{1}, "movie", int64_t{7});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(row(1, 7).state, "wanted");
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_matches WHERE state = 'proposed'"), 3);

  // Every rule's match of one title, as the administrator's want moves them.
  moved = server::matchesTo(app, "wanted", false, {"proposed", "waiting", "ignored"}, "kind = ?5 AND tmdb_id = ?6",
                            "movie", int64_t{7});
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(row(2, 7).byRule, 0);
  EXPECT_EQ(row(1, 7).byRule, 1);  // already wanted: not listed, kept

  auto bad = server::matchesTo(app, "Wanted", true, {"proposed"}, "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("watch_matches: no such state"), std::string::npos) << bad.error().message();
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_matches WHERE state = 'proposed'"), 2);
}

}  // namespace
