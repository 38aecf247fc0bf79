// The watch rules and matches on a real database: the judging of titles by rules, the rules
// read and saved, the people's ids and facts against the fake TMDB, and the guarded moves of
// the matches between their states.
#include "server/acquire/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <set>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "server/acquire/journal.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::WatchRule;

// Used for the cast and the crew alike, as both lists hold the same type. A cast entry leaves job
// empty, while a crew entry needs it, because the judge tells a director or creator from a
// producer by that word.
meta::Cast credit(int64_t id, const std::string& name, const std::string& job = "") {
  meta::Cast c;
  c.id = id;
  c.name = name;
  c.job = job;
  return c;
}

// The defaults are a title of 2019 in English, rated 7.5 by 300 votes, so a case spells out just
// the value it is about. The ids go into genre_ids, the form of TMDB's lists; the named genres of
// a detail answer stay empty here.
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
  // The same genre in the detail form: genre_ids is empty and genres carries id and name. A rule
  // for 12 must still take it as a series, since 12 widens to 10759 for that kind, which shows
  // that the judge reads both forms.
  meta::Facts detailGenres = title({});
  detailGenres.genres = {{10759, "Action & Adventure"}};
  meta::Facts directed = title({18});
  directed.credits.cast = {credit(9, "Lena Ostrova")};
  directed.credits.crew = {credit(31, "Zoë Ångström", "Director"), credit(32, "Pol Marn", "Producer")};
  meta::Facts created = title({18});
  created.credits.crew = {credit(33, "Ira Quill", "Creator")};
  // An id of 0 means that the person is known by name alone. The spelling differs from the credit
  // in case and in its accents, so a match proves that both are folded before the names are
  // compared.
  const meta::Named byName{0, "ZOE angstrom"};
  // One title held against one rule. An empty verdict means that the rule takes the title;
  // otherwise it is the word of the criterion that refused it.
  struct Case {
    const char* what;
    WatchRule rule;
    std::string kind;
    meta::Facts facts;
    std::string verdict;
  };
  // The order proven by the cases with two failing criteria is genre, people, year, language,
  // votes, rating. A minimum rating also asks for at least one vote: with minRating 7 and minVotes
  // 0, a title rated 9 by nobody gives "votes", while one vote at 6.9 gives "rating". With
  // minVotes 50, a title rated 3 by 49 people still gives "votes", which matters because watchTake
  // keeps such a title waiting instead of refusing it.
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
  // The judge works from its arguments alone, so no app or database is set up here. The kind
  // passed in is that of the title, and it decides which way the rule's genres are widened.
  for (const Case& c : cases) EXPECT_EQ(c.rule.judge(c.kind, c.facts), c.verdict) << c.what;
}

// The genres are widened towards the kind asked for, and the rule's own ids are kept beside their
// counterparts. The result is ascending and free of duplicates, whatever the order in the rule.
TEST(WatchJudge, KindsAndGenresForAKind) {
  const WatchRule both{.kind = "both"}, one{.kind = "series"};
  EXPECT_EQ(both.kinds(), (std::vector<std::string>{"movie", "series"}));
  EXPECT_EQ(one.kinds(), (std::vector<std::string>{"series"}));
  const WatchRule r{.genres = {10765, 28, 12, 35}};
  // Both 28 and 12 lead to 10759, which appears once; 10765 is a series genre already and 35 has
  // no counterpart to add.
  EXPECT_EQ(r.genresFor("series"), (std::vector<int64_t>{12, 28, 35, 10759, 10765}));
  // The other way, 10765 stands for both 14 and 878, while 28, 12 and 35 add nothing because they
  // are film genres as they are.
  EXPECT_EQ(r.genresFor("movie"), (std::vector<int64_t>{12, 14, 28, 35, 878, 10765}));
  const WatchRule series{.genres = {10759, 10768}};
  EXPECT_EQ(series.genresFor("movie"), (std::vector<int64_t>{12, 28, 10752, 10759, 10768}));
}

// GoogleTest builds a new fixture for each test, so the rules saved by one test are not there in
// the next, and counts over a whole table can be exact.
class WatchRules : public ::testing::Test {
 protected:
  // The app reference below points into this object, so t has to be declared first: members are
  // initialised in the order of their declaration.
  brindel::testing::TempApp t{"watchrules"};
  server::App& app = *t.app;

  // Reads the rule back through the server's own reader. It passes false to get the disabled rules
  // too, since a rule sent without enabled is stored as disabled. An unknown id fails the test but
  // still returns an empty rule, so the caller goes on to its own checks.
  WatchRule stored(int64_t id) {
    for (auto& r : server::watchRules(app, false))
      if (r.id == id) return r;
    ADD_FAILURE() << "no rule " << id;
    return {};
  }
  // Reads the raw column, past the decoding done by watchRules. The cast lets a number such as
  // created_at come back as text like the JSON lists. A column name cannot be a bound parameter,
  // so it is joined into the statement, and the callers pass literals.
  std::string column(int64_t id, const char* col) {
    std::string v;
    EXPECT_TRUE(app.db->queryRow(std::string("SELECT CAST(") + col + " AS TEXT) FROM watch_rules WHERE id = ?", id)
                    .scan(v));
    return v;
  }
};

// What a save corrects, and what it stores as sent.
TEST_F(WatchRules, ASaveCorrectsTheRuleAndStoresTheRestAsSent) {
  // The check gets the rule as it was read back after the save and looks at the fields its case is
  // about, so a case need not list the values of the others.
  struct Case {
    const char* what;
    WatchRule sent;
    std::function<void(const WatchRule&)> check;
  };
  // Numbers are brought to the nearest end of their range: cap to 1 to 100, minRating to 0 to 10,
  // minVotes to 0 or more. Words are compared exactly, and an unknown one falls back: mode to
  // "propose", kind to "movie", taste to the empty string.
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
         // A taste of "profiles" needs somebody to go by, so without a list it is stored as no
         // taste.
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
         // The list belongs to the "profiles" taste. It is emptied for "all", and also for the
         // unknown "ALL" in the next case, so a stored list implies that taste.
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
         // A range that runs backwards is kept and not swapped. Such a rule refuses every title by
         // "year", since no date is both from 2030 on and no later than 1990.
         EXPECT_EQ(r.yearFrom, 2030);
         EXPECT_EQ(r.yearTo, 1990);
         EXPECT_EQ(r.langs, (std::vector<std::string>{"EN", "fr"}));
         EXPECT_TRUE(r.enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Id 0 asks for a new rule. The cases share one database and almost all use the name "a", so
    // this also shows that names need not be unique.
    auto id = server::saveWatchRule(app, c.sent, 0);
    ASSERT_TRUE(id) << id.error().message();
    c.check(stored(*id));
  }
  // Missing lists are stored as "[]".
  auto id = server::saveWatchRule(app, WatchRule{.name = "bare"}, 0);
  // A failed ASSERT leaves the test here, before the id is dereferenced below.
  ASSERT_TRUE(id);
  for (const char* col : {"genres", "people", "langs", "profiles"}) EXPECT_EQ(column(*id, col), "[]") << col;
  EXPECT_EQ(column(*id, "enabled"), "0") << "a body without enabled stores a disabled rule";
}

TEST_F(WatchRules, AnUpdateKeepsItsIdAndAnUnknownIdChangesNothing) {
  auto id = server::saveWatchRule(app, WatchRule{.name = "first", .enabled = true}, 0);
  ASSERT_TRUE(id);
  // A marked creation time, so that a kept value can be told from one written anew by the update.
  ASSERT_TRUE(app.db->exec("UPDATE watch_rules SET created_at = 77 WHERE id = ?", *id));
  ASSERT_TRUE(app.db->exec("INSERT INTO watch_judged(kind, tmdb_id, at) VALUES ('movie', 1, 0), ('series', 2, 0)"));

  // An update replaces the whole rule and does not merge: enabled was true, is not sent here, and
  // so is false afterwards.
  auto again = server::saveWatchRule(app, WatchRule{.name = "renamed", .kind = "series", .cap = 3}, *id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  WatchRule r = stored(*id);
  EXPECT_EQ(r.name, "renamed");
  EXPECT_EQ(r.kind, "series");
  EXPECT_EQ(r.cap, 3);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(column(*id, "created_at"), "77");
  // The rows of both kinds go, although the rule now covers series alone.
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_judged"), 0) << "a save empties the judged titles";

  // An unknown id is answered as a success with the same id, so a caller cannot learn from the
  // result whether a row was changed. The count below shows that no rule was created under it
  // either.
  auto unknown = server::saveWatchRule(app, WatchRule{.name = "ghost"}, 999);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, 999);
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_rules"), 1);
  EXPECT_EQ(stored(*id).name, "renamed");

  // The name is trimmed before it is tested, so a name of blanks and a line break counts as
  // missing. The error carries an API status, which is what lets the HTTP side answer 400 with
  // this text.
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
  // The second person has no id and the conversion gives it 0, the mark of someone known by name.
  // The dump further down shows that 0 written out.
  WatchRule r = body->get<WatchRule>();
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.kind, "both");
  ASSERT_EQ(r.people.size(), 2u);
  EXPECT_EQ(r.people[1].name, "B");
  EXPECT_EQ(r.minRating, 6.5);
  // The text is valid JSON, so parsing succeeds and it is the conversion to a rule that throws.
  // Code that reads a request body has to be ready for the exception as well as for a failed
  // parse.
  EXPECT_THROW((void)base::parseJSON(R"({"name":"x","cap":"five"})")->get<WatchRule>(), std::exception);
  EXPECT_THROW((void)base::parseJSON(R"({"name":"x","people":[3]})")->get<WatchRule>(), std::exception);

  base::Json j = r;
  // Compared as one text, so the order of the keys and the presence of the empty lists are part of
  // what is checked. A new field in the wire form has to be added here.
  EXPECT_EQ(base::dumpJSON(j),
            R"({"id":0,"name":"x","kind":"both","taste":"","profiles":[],"genres":[],"people":[{"id":5,"name":"A"},)"
            R"({"id":0,"name":"B"}],"min_rating":6.5,"min_votes":0,"year_from":0,"year_to":0,"langs":[],"mode":"",)"
            R"("cap":2,"enabled":true})");
  // These three are figures for the listing and not part of what a client sends. They were empty
  // above and missing from the text; once set they appear under their own keys.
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
  // The rows were inserted as 3 and then 1 but come back by id, which is what the indexes below
  // rely on.
  auto all = server::watchRules(app, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[0].genres, (std::vector<int64_t>{18}));
  // Text that is no JSON leaves the list empty, while an array with one wrong element loses just
  // that element: '["en", 5]' is read as "en".
  EXPECT_TRUE(all[1].genres.empty());
  EXPECT_EQ(all[1].langs, (std::vector<std::string>{"en"}));
  auto on = server::watchRules(app, true);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].name, "broken");
}

// The library test, the facts of both kinds and the people's ids against the fake TMDB.
TEST_F(WatchRules, TheLibraryTestFactsAndPeopleIDs) {
  // A row in works does not by itself put a title in the library. The first is wanted, the second
  // followed, and the third is known but neither, so it must not count.
  ASSERT_TRUE(app.db->exec(
      "INSERT INTO works(id, kind, tmdb_id, original_title, created_at, updated_at, wanted, followed) VALUES "
      "(1, 'movie', 1001, 'a', 0, 0, 1, 0), (2, 'series', 2001, 'b', 0, 0, 0, 1), (3, 'movie', 1002, 'c', 0, 0, 0, 0)"));
  EXPECT_TRUE(server::inLibrary(app, "movie", 1001));
  EXPECT_TRUE(server::inLibrary(app, "series", 2001));
  EXPECT_FALSE(server::inLibrary(app, "movie", 2001)) << "another kind";
  EXPECT_FALSE(server::inLibrary(app, "movie", 1002)) << "known, not asked for";
  EXPECT_FALSE(server::inLibrary(app, "movie", 5));

  // This client is pointed at the fake by hand, because facts and personIDs take the client as an
  // argument and do not need the app's settings.
  testsupport::FakeTMDB fake;
  meta::TMDB tmdb;
  tmdb.base = fake.base();
  tmdb.key = fake.key;
  auto film = server::facts(base::background(), tmdb, "movie", 1001, "en");
  ASSERT_TRUE(film) << film.error().message();
  EXPECT_EQ(film->title, "Glass Harbour");
  auto series = server::facts(base::background(), tmdb, "series", 2001, "en");
  ASSERT_TRUE(series) << series.error().message();
  // The app's kind "series" is called tv in TMDB's paths, so the count on this path proves the
  // translation and not just that some answer came.
  EXPECT_EQ(fake.svc.count("/3/tv/2001"), 1u);
  EXPECT_FALSE(server::facts(base::background(), tmdb, "movie", 424242, "en"));

  // The first hit for "Tom Vesk" is a longer name that merely begins the same, and the right one
  // comes second in capitals. Taking the first hit would give 90; comparing the names without
  // regard to case gives 502.
  fake.svc.on("GET /3/search/person", [](const testsupport::Seen& s) {
    if (s.param("query") == "Tom Vesk")
      return testsupport::Answer::json(
          {{"results", {{{"id", 90}, {"name", "Tom Veskov"}}, {{"id", 502}, {"name", "TOM VESK"}}}}});
    if (s.param("query") == "Broken") return testsupport::Answer::json({}, 404);
    return testsupport::Answer::json({{"results", base::Json::array()}});
  });
  const std::vector<meta::Named> people = {{7, "Ada"}, {0, "Tom Vesk"}, {0, "Nobody"}, {0, "Broken"}, {8, ""}};
  // The result keeps the order of the people. Those with an id are passed through, even the one
  // with an empty name; a name that finds nobody and a search that fails are left out without
  // spoiling the rest.
  EXPECT_EQ(server::personIDs(base::background(), tmdb, people, "en"), (std::vector<int64_t>{7, 502, 8}));
}

// The moves are tested on rows put straight into the table, so a match can start in a state, and
// with marks, that the usual way through watchTake would not give it.
class WatchMatches : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"watch"};
  server::App& app = *t.app;
  // Reads the test's clock and not the system's, so a stored wanted_at can be compared for
  // equality.
  int64_t now() { return base::unixSeconds(t.clock.now()); }

  void SetUp() override {
    // The rules have to be there first, because the database refuses a match whose rule does not
    // exist.
    ASSERT_TRUE(app.db->exec("INSERT INTO watch_rules(id, name, created_at) VALUES (1, 'Sea', 0), (2, 'Sky', 0)"));
  }
  // An absent wantedAt is stored as NULL, and at is 0 throughout, as the moves tested here do not
  // depend on the age of a match.
  void match(int64_t rule, int64_t tmdb, const std::string& state, std::optional<int64_t> wantedAt = std::nullopt,
             int byRule = 0, const std::string& kind = "movie") {
    auto r = app.db->exec(
        "INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at, wanted_at, by_rule) "
        "VALUES (?, ?, ?, 'T', ?, 0, ?, ?)",
        rule, kind, tmdb, state, wantedAt, byRule);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A byRule of -1 is no stored value, so a row that was not read cannot pass for one wanted by
  // hand (0) or by its rule (1).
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
  // An initializer_list does not own its elements. The lists written in the braces of cases live
  // as long as that array does; a list assigned later from a temporary would be left pointing at
  // nothing.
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
  // The order gives the ids in both loops below: "proposed" is title 100, "waiting" 101, "wanted"
  // 102 and "ignored" 103.
  const std::string states[] = {"proposed", "waiting", "wanted", "ignored"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.byRule ? " by rule" : " by hand"));
    // Each case starts from an empty table, since it uses the same four ids again with fresh
    // marks.
    ASSERT_TRUE(app.db->exec("DELETE FROM watch_matches"));
    // Every match starts with wanted_at 50 and by_rule 1, even those in states that would not
    // carry them, so that a mark left alone can be told from one that was written.
    for (int i = 0; i < 4; ++i) match(1, 100 + i, states[i], int64_t{50}, 1);
    // The empty condition means that the listed states alone choose the rows.
    auto moved = server::matchesTo(app, c.target, c.byRule, c.from, "");
    ASSERT_TRUE(moved) << moved.error().message();
    // There is one match per state, so the number moved equals the number of states listed.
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
      // A move to another state leaves the time as it was but clears by_rule. The clearing is what
      // counts for the cap, which goes by wants marked as the rule's own.
      EXPECT_EQ(s.wantedAt, c.target == "wanted" ? now() : 50);
      EXPECT_EQ(s.byRule, c.target == "wanted" && c.byRule ? 1 : 0);
    }
  }
}

// The caller's condition picks the matches, its parameters numbered from ?5; a state the
// database does not know is refused with its error, and no match changes.
TEST_F(WatchMatches, TheConditionPicksTheMatchesAndAnUnknownStateIsRefused) {
  // Three of the four differ from the one to be moved in a single column each: the rule, the title
  // and the kind. Leaving one term out of the condition below would therefore move a second match.
  match(1, 7, "proposed");
  match(2, 7, "proposed");
  match(1, 8, "proposed");
  match(1, 7, "proposed", std::nullopt, 0, "series");
  // A condition starting at ?1 would read the values that matchesTo binds for itself, so the
  // caller's first value, the rule's id, is ?5.
  auto moved = server::matchesTo(app, "wanted", true, {"proposed"}, "rule_id = ?5 AND kind = ?6 AND tmdb_id = ?7",
                                 int64_t{1}, "movie", int64_t{7});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(row(1, 7).state, "wanted");
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_matches WHERE state = 'proposed'"), 3);

  // Every rule's match of one title, as the administrator's want moves them.
  moved = server::matchesTo(app, "wanted", false, {"proposed", "waiting", "ignored"}, "kind = ?5 AND tmdb_id = ?6",
                            "movie", int64_t{7});
  // Two film matches have this title, but rule 1's is already wanted and that state is not listed,
  // so one moves.
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(row(2, 7).byRule, 0);
  EXPECT_EQ(row(1, 7).byRule, 1);  // already wanted: not listed, kept

  // The name differs from a known state by its capital letter alone, so the states are compared
  // exactly. The two matches still proposed afterwards are the film 8 and the series 7.
  auto bad = server::matchesTo(app, "Wanted", true, {"proposed"}, "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("watch_matches: no such state"), std::string::npos) << bad.error().message();
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_matches WHERE state = 'proposed'"), 2);
}

// ---- taking titles, caps and the daily upkeep, against the fake TMDB ----

constexpr int64_t kDay = 86400;

// Runs the whole way of a title, from the facts through the judging and the record to the want and
// its journal entry, with the app itself talking to the fake.
class WatchTakes : public ::testing::Test {
 protected:
  // The order of these members matters at the end too. They are destroyed in reverse, so the app
  // goes first, while the variable and the fake it talks to are still there.
  testsupport::FakeTMDB fake;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", fake.base()};  // before New
  brindel::testing::TempApp t{"watchtakes"};
  server::App& app = *t.app;

  void SetUp() override { keyed(true); }
  // An empty key stands for no TMDB. The setting is written through the database, so a test can
  // take the key away from a running app and see the next upkeep behave accordingly.
  void keyed(bool on) {
    ASSERT_TRUE(db::setSetting(*app.db, "meta",
                               base::Json{{"tmdb_key", on ? fake.key : ""}, {"langs", base::Json::array({"en"})}}));
  }
  int64_t now() { return base::unixSeconds(t.clock.now()); }
  // Moves the test's clock alone; a test that wants the upkeep to have run in between calls
  // watchRecheck itself.
  void days(int n) { t.clock.advance(std::chrono::seconds(n * kDay)); }

  // Saves the rule and gives back what was stored, not what was sent, so that the result has its
  // id and the corrected values. It is enabled regardless of what the caller set; a test that
  // needs a disabled rule changes the row later.
  WatchRule rule(WatchRule r) {
    if (r.name.empty()) r.name = "Sea";
    r.enabled = true;
    auto id = server::saveWatchRule(app, r, 0);
    EXPECT_TRUE(id) << id.error().message();
    for (auto& s : server::watchRules(app, false))
      if (s.id == *id) return s;
    return {};
  }
  // Gets the facts with a client of its own, apart from the app. A failure is reported and
  // answered with empty facts, since reading the value of a failed result would be an error in
  // itself.
  meta::Facts factsOf(const std::string& kind, int64_t id) {
    meta::TMDB tmdb;
    tmdb.base = fake.base();
    tmdb.key = fake.key;
    auto f = server::facts(base::background(), tmdb, kind, id, "en");
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : meta::Facts{};
  }
  // The answer is one word of three sorts: the state of the recorded match, the criterion that
  // refused the title, or "error" when the record failed.
  std::string take(const WatchRule& r, const meta::Facts& f, const std::string& via = "feed",
                   const std::string& kind = "movie", const std::string& release = "Salt.Meridian.2021.1080p") {
    return server::watchTake(base::background(), app, kind, f, r, {.via = via, .release = release});
  }
  // The failed read of a missing row is ignored on purpose, as absence is an answer the tests ask
  // for, and "(none)" then stays as it was set.
  std::string state(int64_t rule, int64_t tmdb) {
    std::string s = "(none)";
    (void)app.db->queryRow("SELECT state FROM watch_matches WHERE rule_id = ? AND tmdb_id = ?", rule, tmdb).scan(s);
    return s;
  }
  // Writes a want past the cap check, which lets a test fill a rule at chosen times. The same time
  // goes into at and wanted_at. With byRule 0 the row is the administrator's want and weighs
  // nothing.
  void wanted(int64_t rule, const std::string& kind, int64_t tmdb, int64_t at, int byRule = 1) {
    ASSERT_TRUE(app.db->exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at, wanted_at, by_rule) "
                             "VALUES (?, ?, ?, 'T', 'wanted', ?, ?, ?)",
                             rule, kind, tmdb, at, at, byRule));
  }
  // The "found" entries: their state and work id.
  std::vector<std::pair<std::string, int64_t>> found() {
    // The oldest entry comes first, so back() is the newest. An entry without a work is given as
    // id 0.
    std::vector<std::pair<std::string, int64_t>> out;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT json_extract(data, '$.state'), COALESCE(work_id, 0) FROM acq_log "
                                           "WHERE kind = 'found' ORDER BY id")) {
      std::string s;
      int64_t w = 0;
      if (r.scan(s, w)) out.emplace_back(s, w);
    }
    return out;
  }
};

// A first take records the match whole and journals it; a second only refreshes its rating
// and votes; a refusal records nothing.
TEST_F(WatchTakes, ATakeRecordsOnceAndRefreshesOnlyRatingAndVotes) {
  const WatchRule r = rule({.genres = {28}});
  meta::Facts f = factsOf("movie", 7101);
  EXPECT_EQ(take(r, f), "proposed");
  // Kept so that the second take, two days later, can be shown to leave the time of the first.
  const int64_t first = now();
  struct Row {
    std::string title, poster, via, release;
    int64_t year = 0, votes = 0, at = 0;
    double rating = 0;
    std::optional<int64_t> user;
  } row;
  // Fills the same row before and after the second take, so each call overwrites what the earlier
  // one read.
  auto read = [&] {
    EXPECT_TRUE(app.db
                    ->queryRow("SELECT title, poster, via, release, year, votes, at, rating, user_id FROM watch_matches "
                               "WHERE rule_id = ? AND tmdb_id = 7101",
                               r.id)
                    .scan(row.title, row.poster, row.via, row.release, row.year, row.votes, row.at, row.rating, row.user));
  };
  read();
  EXPECT_EQ(row.title, "Salt Meridian");
  EXPECT_EQ(row.poster, "/salt.jpg");
  EXPECT_EQ(row.year, 2021);
  EXPECT_EQ(row.votes, 420);
  EXPECT_EQ(row.rating, 7.8);
  EXPECT_EQ(row.release, "Salt.Meridian.2021.1080p");
  EXPECT_FALSE(row.user) << "no profile: NULL";
  std::string data;
  ASSERT_TRUE(app.db->queryRow("SELECT data FROM acq_log WHERE kind = 'found'").scan(data));
  // The entry is compared as text, so the order of its keys counts. A take from a feed has no
  // profile, seed or likeness, and those keys are left out, not written empty.
  EXPECT_EQ(data, R"({"title":"Salt Meridian","year":2021,"rule":"Sea","via":"feed","release":"Salt.Meridian.2021.1080p",)"
                  R"("state":"proposed"})");

  days(2);
  // The rating, the votes and the title all change, but just the first two may reach the stored
  // match. A second release name tests the same for the release.
  f.vote_average = 8.1;
  f.vote_count = 500;
  f.title = "Renamed";
  EXPECT_EQ(take(r, f, "feed", "movie", "Other.Release"), "proposed");
  read();
  EXPECT_EQ(row.title, "Salt Meridian");
  EXPECT_EQ(row.release, "Salt.Meridian.2021.1080p");
  EXPECT_EQ(row.at, first);
  EXPECT_EQ(row.votes, 500);
  EXPECT_EQ(row.rating, 8.1);
  EXPECT_EQ(found().size(), 1u) << "no change of state, no entry";

  meta::Facts other = factsOf("movie", 7101);
  // A title not yet recorded, whose genre 35 shares nothing with the rule's 28. The take judges
  // before it writes, so no row may exist for id 9 afterwards.
  other.id = 9;
  other.genres = {{35, "Comedy"}};
  EXPECT_EQ(take(r, other), "genre");
  EXPECT_EQ(state(r.id, 9), "(none)");
}

// A take by taste journals whose taste and alike to what; a failed record answers "error".
TEST_F(WatchTakes, ATasteTakeNamesItsProfileAndSeedAndAFailedRecordIsAnError) {
  const WatchRule r = rule({.name = "Liked"});
  // The display name is empty, so the journal below has to fall back on the username "ann".
  ASSERT_TRUE(app.db->exec("INSERT INTO users(id, username, name, role, created_at) VALUES (5, 'ann', '', 'user', 0)"));
  ASSERT_TRUE(app.db->exec("INSERT INTO works(id, kind, tmdb_id, original_title, created_at, updated_at) "
                           "VALUES (11, 'movie', 1001, 'Glass Harbour', 0, 0)"));
  // The seed is the id of a row in works (11), not a TMDB id (1001). The match stores both ids as
  // they are, while the journal gets the names, so an entry can be read without looking them up.
  EXPECT_EQ(server::watchTake(base::background(), app, "movie", factsOf("movie", 7101), r,
                              {.via = "taste", .user = 5, .seed = 11, .likeness = 0.75}),
            "proposed");
  std::string data;
  ASSERT_TRUE(app.db->queryRow("SELECT data FROM acq_log WHERE kind = 'found'").scan(data));
  EXPECT_EQ(data, R"({"title":"Salt Meridian","year":2021,"rule":"Liked","via":"taste","state":"proposed",)"
                  R"("profile":"ann","seed":"Glass Harbour","like":0.75})");
  int64_t user = 0, seed = 0;
  ASSERT_TRUE(app.db->queryRow("SELECT user_id, seed_id FROM watch_matches").scan(user, seed));
  EXPECT_EQ(user, 5);
  EXPECT_EQ(seed, 11);

  WatchRule gone = r;
  gone.id = 999;  // no such rule: the insert is refused
  EXPECT_EQ(take(gone, factsOf("movie", 7103)), "error");
  // The count is still that of the first take: a match that could not be recorded leaves no
  // journal entry behind.
  EXPECT_EQ(found().size(), 1u);
}

// An automatic rule wants a fitting title while it has room: the match is wanted by its
// rule, the title wanted, the journal names the work; the past is never wanted nor
// journalled.
TEST_F(WatchTakes, AnAutomaticRuleWantsUnderItsCapButNeverFromThePast) {
  // A film weighs 1, so the first take uses 1 of 5 and plenty of room is left. What holds back the
  // take from the past further down is therefore its origin and not the cap.
  const WatchRule r = rule({.mode = "auto", .cap = 5});
  EXPECT_EQ(take(r, factsOf("movie", 7101)), "wanted");
  int64_t byRule = -1, work = 0, isWanted = 0;
  std::optional<int64_t> wantedAt;
  ASSERT_TRUE(app.db->queryRow("SELECT by_rule, wanted_at FROM watch_matches WHERE tmdb_id = 7101").scan(byRule, wantedAt));
  EXPECT_EQ(byRule, 1);
  EXPECT_EQ(wantedAt, now());
  // There was no such work before: wanting the title also imported it, and the id read here is the
  // one the journal entry has to name.
  ASSERT_TRUE(app.db->queryRow("SELECT id, wanted FROM works WHERE tmdb_id = 7101 AND kind = 'movie'").scan(work, isWanted));
  EXPECT_EQ(isWanted, 1);
  EXPECT_EQ(found(), (std::vector<std::pair<std::string, int64_t>>{{"wanted", work}}));

  EXPECT_EQ(take(r, factsOf("movie", 7103), "past"), "proposed");
  EXPECT_EQ(t.count("SELECT count(*) FROM works WHERE tmdb_id = 7103 AND wanted = 1"), 0);
  EXPECT_EQ(found().size(), 1u) << "the past writes no entry";

  // A propose rule never wants.
  const WatchRule p = rule({.name = "Ask", .cap = 100});
  // The rule was saved without a mode, which is stored as "propose", so its wide cap of 100 plays
  // no part. The match that the first rule has for this title does not matter, as matches are kept
  // per rule.
  EXPECT_EQ(take(p, factsOf("movie", 7103)), "proposed");
}

// The cap's weight within the rolling 30 days: a film weighs 1, a series 4, the
// administrator's wants and older ones do not count, and `until` is when a film fits again.
TEST_F(WatchTakes, TheCapCountsTheRulesOwnWantsOfTheLastThirtyDays) {
  const WatchRule r = rule({.mode = "auto", .cap = 5});
  const int64_t t0 = now();
  wanted(r.id, "movie", 1, t0);
  wanted(r.id, "series", 2, t0 + 100);
  wanted(r.id, "movie", 3, t0 + 200, 0);       // by the administrator
  wanted(r.id, "movie", 4, t0 - 31 * kDay);    // too old
  days(1);
  // Titles 1 and 2 weigh 1 + 4 = 5 and fill the cap. Title 3 is left out because by_rule is 0, and
  // title 4 because it is past the 30 days.
  server::CapUse use = server::capUse(app, r);
  EXPECT_EQ(use.used, 5);
  // The film of t0 is the oldest that counts. Once it leaves, 4 are used and another film makes 5,
  // which fits, so the series need not leave as well.
  EXPECT_EQ(use.until, t0 + 30 * kDay);
  EXPECT_FALSE(server::watchUnderCap(app, "movie", r));
  // A full cap does not refuse a fitting title; it records it as proposed, so that someone can
  // still want it by hand. Nothing is imported in that case, as the next line checks.
  EXPECT_EQ(take(r, factsOf("movie", 7101)), "proposed") << "no room";
  EXPECT_EQ(t.count("SELECT count(*) FROM works WHERE tmdb_id = 7101"), 0);

  // Another rule's use is its own; a film fits, a series needs 4.
  const WatchRule small = rule({.name = "Small", .mode = "auto", .cap = 3});
  EXPECT_EQ(server::capUse(app, small).used, 0);
  // An until of 0 means that a film fits now. Callers must not take it for a time.
  EXPECT_EQ(server::capUse(app, small).until, 0);
  EXPECT_TRUE(server::watchUnderCap(app, "movie", small));
  EXPECT_FALSE(server::watchUnderCap(app, "series", small)) << "a cap below 4 never wants a series";
  EXPECT_EQ(take(small, factsOf("series", 7201), "feed", "series"), "proposed");

  // A full cap of several films: until walks them from the oldest.
  const WatchRule two = rule({.name = "Two", .mode = "auto", .cap = 2});
  const int64_t t1 = now();
  // With a cap of 2, the first of these leaving makes room, so until follows the one at t1 - 10
  // and not the later one.
  wanted(two.id, "movie", 11, t1 - 10);
  wanted(two.id, "movie", 12, t1 - 5);
  use = server::capUse(app, two);
  EXPECT_EQ(use.used, 2);
  EXPECT_EQ(use.until, t1 - 10 + 30 * kDay);
  // At this point the first want is 30 days and 3 seconds old and no longer counts, while the
  // second is 2 seconds short of 30 days and still does.
  t.clock.advance(std::chrono::seconds(30 * kDay - 7));
  use = server::capUse(app, two);
  EXPECT_EQ(use.used, 1) << "the first one left the window";
  EXPECT_EQ(use.until, 0);

  // A match moved away from wanted loses its mark.
  ASSERT_TRUE(server::matchesTo(app, "ignored", false, {"wanted"}, "rule_id = ?5", two.id));
  // Back in wanted by hand, the matches have a new wanted_at well within the window, but by_rule
  // is now 0. The use drops to 0 for that reason and not because of their age.
  ASSERT_TRUE(server::matchesTo(app, "wanted", false, {"ignored"}, "rule_id = ?5", two.id));
  EXPECT_EQ(server::capUse(app, two).used, 0);
}

// Two tasks taking titles for one automatic rule at once never both fill its last room.
TEST_F(WatchTakes, TheCapCheckAndTheWantAreOneStepPerRule) {
  // With a cap of 1, one film fills the rule. If both threads read the use before either had
  // written its want, both would see 0 and both would want, which is what the test would catch.
  const WatchRule r = rule({.mode = "auto", .cap = 1});
  // Fetched before the threads start, so that the takes alone run side by side.
  const meta::Facts a = factsOf("movie", 7101), b = factsOf("movie", 7103);
  std::string sa, sb;
  std::thread ta([&] { sa = take(r, a); });
  std::thread tb([&] { sb = take(r, b); });
  ta.join();
  tb.join();
  // Either thread may win, so the two answers are compared without their order.
  std::multiset<std::string> got = {sa, sb};
  EXPECT_EQ(got, (std::multiset<std::string>{"proposed", "wanted"}));
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_matches WHERE state = 'wanted' AND by_rule = 1"), 1);
  // The works are checked as well as the matches: the loser must not have wanted its film before
  // it found the cap full.
  EXPECT_EQ(t.count("SELECT count(*) FROM works WHERE wanted = 1"), 1);
}

// Takes of one title for one rule at once (a feed and the taste listing): one match, one
// "found" entry, whichever comes first.
TEST_F(WatchTakes, TakesOfOneTitleAtOnceJournalItOnce) {
  for (const std::string mode : {"propose", "auto"}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own rule and its own film, so the match left by the first round cannot
    // turn the takes of the second into mere refreshes.
    const WatchRule r = rule({.name = "At once " + mode, .mode = mode, .cap = 5});
    const meta::Facts f = factsOf("movie", mode == "propose" ? 7101 : 7103);
    // The journal carries over from the first round to the second, so the new entry is counted
    // from here.
    const size_t before = found().size();
    // Holds the threads at a common start. Each one reports itself and waits until eight have done
    // so; without it the first could finish before the last had begun, and there would be no race
    // to test.
    std::atomic<int> ready{0};
    std::vector<std::thread> takers;
    // Sized before the threads start, so that each writes to an element of its own and the vector
    // does not move beneath them.
    std::vector<std::string> got(8);
    for (size_t i = 0; i < got.size(); ++i)
      takers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < int(got.size())) std::this_thread::yield();
        got[i] = take(r, f);
      });
    for (auto& th : takers) th.join();
    auto entries = found();
    ASSERT_EQ(entries.size(), before + 1) << "a race journalled the title twice";
    // In the automatic round the single entry says "wanted": the title is journalled once with the
    // state it ended in, not first as proposed and then again.
    EXPECT_EQ(entries.back().first, mode == "propose" ? "proposed" : "wanted");
    EXPECT_EQ(t.count(("SELECT count(*) FROM watch_matches WHERE rule_id = " + std::to_string(r.id)).c_str()), 1);
  }
}

// The daily upkeep: a waiting title that reaches its votes on day 20 is proposed (and wanted
// with room) with its entry; one still short after 30 days goes, whatever its rule; a TMDB
// failure keeps it; a title in the library or refused goes; a disabled rule's stays.
TEST_F(WatchTakes, TheUpkeepJudgesWaitingMatchesAgain) {
  base::Json ledger = testsupport::fixtureJSON("tmdb/movie_7103.json");
  // The fixture has 37 votes. Lowered to 2, the film falls short of the rule's 10 until the fake
  // is given the true answer on day 20.
  base::Json shortOfVotes = ledger;
  shortOfVotes["vote_count"] = 2;
  fake.svc.on("GET /3/movie/7103", testsupport::Answer::json(shortOfVotes));

  const WatchRule r = rule({.minRating = 6, .minVotes = 10, .mode = "auto", .cap = 5});
  const WatchRule off = rule({.name = "Off", .minRating = 6, .minVotes = 10});
  const WatchRule comedy = rule({.name = "Comedy", .genres = {35}, .minRating = 6});
  // The verdict "votes" does not refuse a title for good. The take records it as waiting, for
  // watchRecheck to judge again.
  EXPECT_EQ(take(r, factsOf("movie", 7102)), "waiting");
  EXPECT_EQ(take(off, factsOf("movie", 7102)), "waiting");
  EXPECT_EQ(take(r, factsOf("movie", 7103)), "waiting");
  // Disabled after its take, so that a rule already switched off has a match left waiting.
  ASSERT_TRUE(app.db->exec("UPDATE watch_rules SET enabled = 0 WHERE id = ?", off.id));
  // Puts in waiting matches that a take would not produce, dated like the real ones so that they
  // share the limit of 30 days.
  auto waiting = [&](int64_t rule, int64_t tmdb) {
    ASSERT_TRUE(app.db->exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) "
                             "VALUES (?, 'movie', ?, 'T', 'waiting', ?)",
                             rule, tmdb, now()));
  };
  waiting(r.id, 7104);       // TMDB does not know it: its facts fail
  waiting(comedy.id, 7101);  // a drama: refused once judged
  waiting(r.id, 7105);       // wanted meanwhile
  ASSERT_TRUE(app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at, wanted) "
                           "VALUES ('movie', 7105, 'x', 0, 0, 1)"));
  const size_t entries = found().size();

  days(19);
  // Day 19 shows three ends at once. The two films still short of votes stay, and so does 7104,
  // whose facts cannot be had; the refused drama goes, and so does 7105, which is in the library
  // by now.
  server::watchRecheck(app);
  EXPECT_EQ(state(r.id, 7102), "waiting");
  EXPECT_EQ(state(r.id, 7103), "waiting");
  EXPECT_EQ(state(r.id, 7104), "waiting");
  EXPECT_EQ(state(comedy.id, 7101), "(none)");
  EXPECT_EQ(state(r.id, 7105), "(none)");
  // Neither staying nor being dropped is journalled; an entry is due when a waiting match moves
  // on.
  EXPECT_EQ(found().size(), entries) << "nothing moved";

  days(1);
  // Now 37 votes meet the 10 asked for. The rule is automatic and has used none of its cap of 5,
  // so the film goes straight to wanted with one entry.
  fake.svc.on("GET /3/movie/7103", testsupport::Answer::json(ledger));
  server::watchRecheck(app);
  EXPECT_EQ(state(r.id, 7103), "wanted");
  EXPECT_EQ(t.count("SELECT count(*) FROM works WHERE tmdb_id = 7103 AND wanted = 1"), 1);
  ASSERT_EQ(found().size(), entries + 1);
  EXPECT_EQ(found().back().first, "wanted");
  int64_t votes = 0;
  ASSERT_TRUE(app.db->queryRow("SELECT votes FROM watch_matches WHERE tmdb_id = 7103").scan(votes));
  // The match took over the votes it was judged by, in place of the 2 stored when it began to
  // wait.
  EXPECT_EQ(votes, 37);
  EXPECT_EQ(state(off.id, 7102), "waiting") << "a disabled rule's match is left";

  // This makes 31 days in all. Age is settled apart from the judging, so it also removes the match
  // of the disabled rule and the one whose facts keep failing. The wanted match is of the same age
  // and stays.
  days(11);
  server::watchRecheck(app);
  EXPECT_EQ(state(r.id, 7102), "(none)") << "over 30 days";
  EXPECT_EQ(state(off.id, 7102), "(none)");
  EXPECT_EQ(state(r.id, 7104), "(none)");
  EXPECT_EQ(state(r.id, 7103), "wanted");
}

// Without a TMDB key the upkeep only prunes the feeds' caches.
TEST_F(WatchTakes, WithoutTMDBTheUpkeepOnlyPrunesTheCaches) {
  const WatchRule r = rule({.minRating = 6});
  const int64_t t0 = now();
  // The two names lie either side of 90 days, one of which goes and one stays.
  ASSERT_TRUE(app.db->exec("INSERT INTO watch_names(key, tmdb_id, at) VALUES ('old 2001', 5, ?), ('kept 2001', 6, ?)",
                           t0 - 91 * kDay, t0 - 89 * kDay));
  // The judged titles are kept for a shorter time: at 8 days a row goes, at 6 it stays.
  ASSERT_TRUE(app.db->exec("INSERT INTO watch_judged(kind, tmdb_id, at) VALUES ('movie', 1, ?), ('movie', 2, ?)",
                           t0 - 8 * kDay, t0 - 6 * kDay));
  // At 40 days this match is past its limit, so it would go in an upkeep with a key. That it stays
  // shows that the waiting matches are not touched at all without one.
  ASSERT_TRUE(app.db->exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) "
                           "VALUES (?, 'movie', 7102, 'T', 'waiting', ?)",
                           r.id, t0 - 40 * kDay));
  keyed(false);
  server::watchRecheck(app);
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_names WHERE key = 'kept 2001'"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_names"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_judged WHERE tmdb_id = 2"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_judged"), 1);
  EXPECT_EQ(state(r.id, 7102), "waiting");
  // The fake saw no request, so the missing key is noticed before TMDB is asked and not by a
  // failed call.
  EXPECT_EQ(fake.svc.log().size(), 0u);
}

// A rule's matches go with it, whatever their state; the torrents' listing learns who wanted
// a title by taste and alike to what.
TEST_F(WatchTakes, DeletingARuleDeletesItsMatchesAndTheSeedsOfWantedTitles) {
  const WatchRule r = rule({});
  const WatchRule keep = rule({.name = "Keep"});
  // The inner count gives the matches the ids 1 to 4 in turn, so that one rule can have a match in
  // each of the four states.
  for (const char* st : {"proposed", "waiting", "wanted", "ignored"})
    ASSERT_TRUE(app.db->exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) VALUES (?, 'movie', "
                             "(SELECT COUNT(*) FROM watch_matches) + 1, 'T', ?, 0)",
                             r.id, st));
  // Deleted with plain SQL, so it is the database that removes the matches along with their rule;
  // code that deletes a rule has no second statement to remember.
  ASSERT_TRUE(app.db->exec("DELETE FROM watch_rules WHERE id = ?", r.id));
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_matches"), 0);

  ASSERT_TRUE(app.db->exec("INSERT INTO users(id, username, name, role, created_at) VALUES (5, 'ann', 'Ann', 'user', 0)"));
  ASSERT_TRUE(app.db->exec("INSERT INTO works(id, kind, tmdb_id, original_title, created_at, updated_at) VALUES "
                           "(10, 'movie', 7101, 'Salt', 0, 0), (11, 'movie', 555, 'Seed', 0, 0), "
                           "(12, 'movie', 7103, 'Ledger', 0, 0)"));
  // The number ?1 stands in both rows, so the one bound id serves them both. The rows differ in
  // their state: the first is wanted, the second proposed, with the same user and seed.
  ASSERT_TRUE(app.db->exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, via, at, wanted_at, user_id, "
                           "seed_id) VALUES (?1, 'movie', 7101, 'Salt', 'wanted', 'taste', 0, 5, 5, 11), "
                           "(?1, 'movie', 7103, 'Ledger', 'proposed', 'taste', 0, NULL, 5, 11)",
                           keep.id));
  // Asked by the ids of works, not of TMDB. Work 10 has the wanted match; 12 has one that is
  // merely proposed and 99 does not exist, and both are left out of the answer instead of being
  // given empty.
  auto seeds = server::watchSeeds(app, {10, 12, 99});
  ASSERT_EQ(seeds.size(), 1u);
  // The size is checked beforehand because the index operator of a map would add a missing entry.
  // The user is given by display name here, as this one has a name set, and the seed remains the
  // id of a work.
  EXPECT_EQ(seeds[10].user, "Ann");
  EXPECT_EQ(seeds[10].seed, 11);
}

}  // namespace
