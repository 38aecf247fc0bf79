// The watch administration API on a real server on port 0 with acquisitions on and the fake
// TMDB: the rules with their counts and cap use, saving and deleting, the past, the matches'
// list (state, rule, pages, order, the profile and seed of a taste match), the batch, the
// genres and the people.
#include "server/acquire/watchapi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "server/accounts/users.h"
#include "server/acquire/switch.h"
#include "server/e2e.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "db/settings.h"

namespace {

using namespace brindel;
using base::Json;
using brindel::testing::mk;
using testsupport::Answer;
using testsupport::Seen;

// Runs requests against the server's watch administration routes and compares answers, stored rows
// and log entries with fixed expectations. SetUp starts the server, turns acquisitions on and
// stores the fake TMDB's key; after that a test writes rules and matches straight into the
// database, calls the routes through ask or json, and reads the effects back with SQL or a second
// request. Time stands still at 1800000000, so rows dated relative to it keep their age through a
// test.
class WatchAPI : public brindel::testing::ServerE2E {
 protected:
  // Must stay above tmdbBase: members are initialized in declaration order, and the variable's
  // value is the address of this already built fake.
  testsupport::FakeTMDB tmdb;
  testsupport::EnvVar tmdbBase{"BRINDEL_TMDB_BASE", tmdb.base()};
  base::FakeClock clock{base::fromUnixSeconds(1800000000)};

  // The clock has to be in place before the server starts, so that nothing reads the real time
  // first.
  void beforeStart() override { app_->clock = &clock; }
  void SetUp() override {
    ServerE2E::SetUp();
    server::User admin;
    admin.id = 1;
    admin.username = "root";
    // ASSERT stops the set-up here, since the tests that follow would otherwise fail for reasons
    // far from the cause.
    ASSERT_TRUE(server::setAcq(*app_, admin, true, true));
    ASSERT_TRUE(db::setSetting(*app_->db, "meta", Json{{"tmdb_key", tmdb.key}, {"langs", {"en-US"}}}));
  }

  // Sends one request with the test admin's headers. The JSON content type goes along only when
  // there is a body, so a GET or DELETE carries none.
  http::testkit::Reply ask(const std::string& method, const std::string& path,
                           std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> h = {"X-Test-User: admin", "X-Brindel: 1"};
    if (body) h.push_back("Content-Type: application/json");
    return call(mk(method, path, h, body));
  }
  // Checks the status as well as parsing, so a bare call whose result is dropped still asserts a
  // 200. A body that does not parse becomes a null Json, which differs from an empty array and so
  // fails comparisons with one.
  Json json(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
            int status = 200) {
    auto r = ask(method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return base::parseJSON(r.body).value_or(Json());
  }
  // Returns the new row's id, for use as a foreign key in later inserts; a failed statement fails
  // the test and gives 0. After an UPDATE the result has no use.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Writes the row directly, past the route's own checks; columns not named here take the table's
  // defaults.
  int64_t rule(const std::string& name, const std::string& mode = "propose", int cap = 5) {
    return exec("INSERT INTO watch_rules(name, mode, cap, created_at) VALUES (?, ?, ?, 0)", name, mode, cap);
  }
  // The parameter tmdb hides the fixture's fake of the same name inside this method. Nothing is
  // logged by this insert, so entries counts only what the server itself wrote.
  void match(int64_t rule, const std::string& kind, int64_t tmdb, const std::string& title, const std::string& state,
             int64_t at) {
    exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) VALUES (?, ?, ?, ?, ?, ?)", rule, kind,
         tmdb, title, state, at);
  }
  // Keeps the order of the list, so a comparison checks sorting as well as content.
  static std::vector<int64_t> ids(const Json& list) {
    std::vector<int64_t> out;
    for (const auto& m : list) out.push_back(m["tmdb_id"].get<int64_t>());
    return out;
  }
  // Starts at -1 so that a query that fails is not mistaken for a count of zero.
  int64_t entries(const std::string& kind) {
    int64_t n = -1;
    (void)app_->db->queryRow("SELECT COUNT(*) FROM acq_log WHERE kind = ?", kind).scan(n);
    return n;
  }
};

TEST_F(WatchAPI, TheMatchesListByStateRuleAndPage) {
  const int64_t a = rule("A"), b = rule("B");
  // The time grows with the id, from 1001 to 1120, so newest first means the highest tmdb_id
  // first.
  for (int i = 1; i <= 120; ++i) match(a, "movie", i, "T" + std::to_string(1000 + i), "proposed", 1000 + i);
  // Proposed titles in the library (or asked for) are not listed; other states are.
  exec("INSERT INTO works(kind, tmdb_id, original_title, wanted, created_at, updated_at) VALUES ('movie', 120, 'x', 1, 0, 0)");
  // This work is neither wanted, followed nor playable, so its proposal stays in the list and
  // gains a work_id.
  exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) VALUES ('movie', 119, 'y', 0, 0)");
  // Ids 501 to 630, with 630 the newest. 130 rows are more than the page of 100, which is what
  // tells all=1 from a plain request.
  for (int i = 1; i <= 130; ++i) match(b, "movie", 500 + i, "W", "wanted", i);

  Json first = json("GET", "/api/admin/watch/matches");
  // Of 120 proposals one is hidden, leaving 119; the first page holds 100 of them, ids 119 down to
  // 20.
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first[0]["tmdb_id"], 119) << "newest first, without 120";
  EXPECT_EQ(first[0]["work_id"].is_number(), true) << "the library's work, whatever its state";
  EXPECT_EQ(first[99]["tmdb_id"], 20);
  EXPECT_EQ(first[0]["rule_name"], "A");
  // A title without a work has no work_id key at all, rather than a null one.
  EXPECT_EQ(first[1].count("work_id"), 0u);

  // Without a state the list holds proposals, which is why rule B, having only wanted matches,
  // gives nothing. With all=1 both limit and offset are ignored: 130 rows, still starting at 630.
  struct Case {
    std::string query;
    size_t size;
    int64_t first;
  } cases[] = {
      {"?state=wanted&all=1", 130, 630}, {"?state=wanted&all=1&limit=5&offset=7", 130, 630},
      {"?state=wanted", 100, 630},        {"?limit=0", 1, 119},
      {"?offset=-4&limit=2", 2, 119},     {"?offset=100", 19, 19},
      {"?rule=" + std::to_string(b), 0, 0}, {"?state=wanted&rule=" + std::to_string(a), 0, 0},
      {"?state=", 100, 119},              {"?state=x%27%20OR%201%3D1%20--", 0, 0},
  };
  // Out of range paging is pulled into range: limit=0 gives one row and offset=-4 starts at the
  // top. Offset 100 leaves 119 - 100 = 19 rows, beginning with id 19. The last query's state
  // decodes to text with a quote in it and is compared as a plain value, matching no row.
  for (const auto& c : cases) {
    Json got = json("GET", "/api/admin/watch/matches" + c.query);
    EXPECT_EQ(got.size(), c.size) << c.query;
    // An empty answer has no first element to look at, so first is a mere filler in those cases.
    if (c.size) {
      EXPECT_EQ(got[0]["tmdb_id"], c.first) << c.query;
    }
  }
}

TEST_F(WatchAPI, TiesAndTheFieldsOfATasteMatch) {
  const int64_t a = rule("A"), b = rule("B");
  match(b, "series", 5, "Same", "proposed", 50);
  match(a, "series", 5, "Same", "proposed", 50);
  match(a, "movie", 9, "Same", "proposed", 50);
  match(a, "movie", 4, "Same", "proposed", 50);
  match(a, "movie", 3, "Earlier title", "proposed", 50);
  // All five share the time 50, so other fields decide. The earlier title leads, then movies 4 and
  // 9 come before the series 5, which ordering by tmdb_id alone would not give.
  EXPECT_EQ(ids(json("GET", "/api/admin/watch/matches")), (std::vector<int64_t>{3, 4, 9, 5, 5}));

  // The match's "for" shows the username kim here; the next test's user has a name set, and there
  // the name is shown.
  const int64_t user = exec("INSERT INTO users(username, name, role, created_at) VALUES ('kim', '', 'user', 0)");
  const int64_t seed = exec("INSERT INTO works(kind, tmdb_id, original_title, playable, created_at, updated_at) VALUES "
                            "('movie', 77, 'The Seed', 0, 0, 0)");
  exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, year, poster, rating, votes, state, via, at, "
       "user_id, seed_id, likeness) VALUES (?, 'movie', 8, 'Alike', 2001, '/a.jpg', 7.25, 40, 'proposed', 'taste', 60, "
       "?, ?, 0.91)",
       a, user, seed);
  // At time 60 this match is newer than the five at 50, so a page of one holds exactly it.
  Json top = json("GET", "/api/admin/watch/matches?limit=1")[0];
  // Comparing dumped text fixes the order of the fields too. The stored user and seed ids appear
  // only as their labels, and likeness does not appear.
  EXPECT_EQ(base::dumpJSON(top),
            R"({"rule":)" + std::to_string(a) +
                R"(,"rule_name":"A","kind":"movie","tmdb_id":8,"title":"Alike","year":2001,"poster":"/a.jpg","rating":7.25,"votes":40,"state":"proposed","via":"taste","at":60,"for":"kim","like":"The Seed"})");
}

// The list is written as text straight from the rows, each seed's label put in afterwards:
// the answer's bytes, with escapes, a release, a float, a match without a seed between two
// with one and a seed shared by two matches.
TEST_F(WatchAPI, TheListsTextWithTheLabelsOfItsSeeds) {
  const int64_t a = rule("<Noir> & \"Co\"");
  const int64_t user = exec("INSERT INTO users(username, name, role, created_at) VALUES ('kim', 'Kim \\ K', 'user', 0)");
  // The works have no tmdb_id; the label expected for each is its original_title.
  auto seed = [&](const char* title) {
    return exec("INSERT INTO works(kind, tmdb_id, original_title, playable, created_at, updated_at) VALUES "
                "('movie', NULL, ?, 0, 0, 0)",
                std::string(title));
  };
  const int64_t one = seed("Seed <1>"), two = seed("Seed 2");
  // Falling times from 90 to 60 make the list come out in the order of insertion. A missing seed
  // is stored as NULL: that match keeps its "for" but has no "like". The rating 6.125 is exact in
  // binary, so its text has no rounding in it.
  auto taste = [&](int64_t tmdb, const std::string& title, int64_t at, std::optional<int64_t> from) {
    exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, rating, release, state, via, at, user_id, seed_id) "
         "VALUES (?, 'movie', ?, ?, 6.125, 'Rel.2001', 'proposed', 'taste', ?, ?, ?)",
         a, tmdb, title, at, user, from);
  };
  taste(1, "First \"one\"", 90, one);
  taste(2, "Nothing alike\n", 80, std::nullopt);
  taste(3, "Third", 70, two);
  taste(4, "Fourth", 60, one);
  // Uses ask, since parsing would undo the escapes and lose the closing newline that are checked
  // here.
  const auto r = ask("GET", "/api/admin/watch/matches");
  ASSERT_EQ(r.status, 200);
  const std::string rule = R"({"rule":)" + std::to_string(a) + R"(,"rule_name":"\u003cNoir\u003e \u0026 \"Co\"",)";
  // The run of fields between title and at, equal for all four matches; year, poster and votes
  // were not set and are absent from the text.
  const std::string rest = R"("rating":6.125,"state":"proposed","via":"taste","release":"Rel.2001",)";
  EXPECT_EQ(r.body, "[" + rule + R"("kind":"movie","tmdb_id":1,"title":"First \"one\"",)" + rest +
                        R"("at":90,"for":"Kim \\ K","like":"Seed \u003c1\u003e"},)" + rule +
                        R"("kind":"movie","tmdb_id":2,"title":"Nothing alike\n",)" + rest + R"("at":80,"for":"Kim \\ K"},)" +
                        rule + R"("kind":"movie","tmdb_id":3,"title":"Third",)" + rest +
                        R"("at":70,"for":"Kim \\ K","like":"Seed 2"},)" + rule +
                        R"("kind":"movie","tmdb_id":4,"title":"Fourth",)" + rest +
                        R"("at":60,"for":"Kim \\ K","like":"Seed \u003c1\u003e"}])" + "\n");
  // No rows must still give a JSON array, not null.
  EXPECT_EQ(json("GET", "/api/admin/watch/matches?state=wanted"), Json::array());
}

TEST_F(WatchAPI, TheBatchMovesOnlyWhatMayMove) {
  const int64_t a = rule("Noir");
  match(a, "movie", 1, "Proposed one", "proposed", 1);
  match(a, "movie", 2, "Wanted one", "wanted", 1);
  match(a, "series", 3, "Waiting one", "waiting", 1);
  auto item = [&](const char* kind, int tmdb) {
    return R"({"rule":)" + std::to_string(a) + R"(,"kind":")" + kind + R"(","tmdb_id":)" + std::to_string(tmdb) + "}";
  };
  // Looks up by tmdb_id alone, which is enough while each id occurs once in this test; without a
  // row it gives an empty string.
  auto state = [&](int tmdb) {
    std::string s;
    (void)app_->db->queryRow("SELECT state FROM watch_matches WHERE tmdb_id = ?", tmdb).scan(s);
    return s;
  };

  // Four items in different positions: proposed, wanted, waiting, and 99, for which no match
  // exists. The two that cannot move are passed over without an entry in errors.
  Json out = json("POST", "/api/admin/watch/matches/batch",
                  R"({"action":"ignore","items":[)" + item("movie", 1) + "," + item("movie", 2) + "," +
                      item("series", 3) + "," + item("movie", 99) + "]}");
  EXPECT_EQ(out, (Json{{"errors", Json::array()}}));
  EXPECT_EQ(state(1), "ignored");
  EXPECT_EQ(state(2), "wanted") << "a wanted match is not set aside here";
  EXPECT_EQ(state(3), "ignored");
  EXPECT_EQ(entries("ignored"), 2) << "an entry only for a match that moved";
  std::string data;
  (void)app_->db->queryRow("SELECT data FROM acq_log WHERE kind = 'ignored' ORDER BY id LIMIT 1").scan(data);
  // The entry carries the title and the rule's name as text, not their ids.
  EXPECT_EQ(base::parseJSON(data).value_or(Json()), (Json{{"title", "Proposed one"}, {"rule", "Noir"}}));

  // The way back: an ignored match becomes proposed again, and this move is logged under its own
  // kind.
  json("POST", "/api/admin/watch/matches/batch", R"({"action":"propose","items":[)" + item("movie", 1) + "]}");
  EXPECT_EQ(state(1), "proposed");
  EXPECT_EQ(entries("proposed"), 1);

  auto want = ask("POST", "/api/admin/watch/matches/batch", R"({"action":"want","items":[)" + item("movie", 1) + "]}");
  EXPECT_EQ(want.status, 400);
  EXPECT_EQ(want.body, "{\"error\":\"unknown action\"}\n");
  // The refused request left the match as it was.
  EXPECT_EQ(state(1), "proposed");
  // Without items the action is not looked at.
  EXPECT_EQ(json("POST", "/api/admin/watch/matches/batch", R"({"action":"want","items":[]})"),
            (Json{{"errors", Json::array()}}));
}

TEST_F(WatchAPI, RulesCountsAndDeleting) {
  // A name made of blanks counts as no name.
  auto bad = ask("POST", "/api/admin/watch/rules", R"({"name":"  "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"a rule has a name\"}\n");
  // Created through the route, so mode, cap and enabled pass through its parsing, unlike the
  // second rule, which is inserted directly.
  const int64_t a = json("POST", "/api/admin/watch/rules", R"({"name":"Auto","mode":"auto","cap":5,"enabled":true})")["id"];
  const int64_t b = rule("Other");
  match(a, "movie", 1, "P", "proposed", 1);
  match(a, "movie", 2, "P in library", "proposed", 1);
  // Being followed is enough to take title 2 out of the proposed count, as wanted was in the list
  // test.
  exec("INSERT INTO works(kind, tmdb_id, original_title, followed, created_at, updated_at) VALUES ('movie', 2, 'x', 1, 0, 0)");
  match(a, "series", 3, "W", "wanted", 1);
  // Marks the series as wanted by the rule itself, 100 seconds before the fake clock's time, so
  // that it weighs on the cap.
  exec("UPDATE watch_matches SET by_rule = 1, wanted_at = ? WHERE tmdb_id = 3", int64_t{1800000000} - 100);
  match(b, "movie", 4, "I", "ignored", 1);

  Json rules = json("GET", "/api/admin/watch")["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["id"], a);
  // Of two proposals one is counted, the other having a followed work. States with no matches are
  // left out instead of being shown as 0.
  EXPECT_EQ(rules[0]["counts"], (Json{{"proposed", 1}, {"wanted", 1}}));
  // The single wanted series takes up 4 of the cap of 5, leaving 5 - 4 = 1.
  EXPECT_EQ(rules[0]["used"], 4);
  EXPECT_EQ(rules[0].count("until"), 0u) << "one more film fits";
  EXPECT_EQ(rules[1]["counts"], (Json{{"ignored", 1}}));
  EXPECT_EQ(rules[1].count("used"), 0u) << "a proposing rule has no cap in use";

  // Deleting a rule takes its matches out of every list and count; an unknown id is no error.
  json("DELETE", "/api/admin/watch/rules/" + std::to_string(a));
  // The check lies in json's default status of 200.
  json("DELETE", "/api/admin/watch/rules/999999");
  rules = json("GET", "/api/admin/watch")["rules"];
  ASSERT_EQ(rules.size(), 1u);
  for (std::string s : {"proposed", "wanted", "waiting"})
    EXPECT_TRUE(json("GET", "/api/admin/watch/matches?all=1&state=" + s).empty()) << s;
  // The other rule's match is untouched by the deletion.
  EXPECT_EQ(json("GET", "/api/admin/watch/matches?state=ignored").size(), 1u);
}

TEST_F(WatchAPI, ThePastRoute) {
  // Any rule with taste set to all is refused by this route with a 400, before a search is made.
  const int64_t taste = exec("INSERT INTO watch_rules(name, taste, created_at) VALUES ('Taste', 'all', 0)");
  auto r = ask("POST", "/api/admin/watch/rules/" + std::to_string(taste) + "/past", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"a rule by taste finds its titles by itself, every day\"}\n");
  r = ask("POST", "/api/admin/watch/rules/999999/past", "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");

  // A disabled rule searches the past too.
  const int64_t off = exec("INSERT INTO watch_rules(name, enabled, created_at) VALUES ('Off', 0, 0)");
  // One page with one title, hence the found of 1 below.
  tmdb.svc.on("GET /3/discover/movie", Answer::json(Json{{"page", 1}, {"total_pages", 1},
                                                         {"results", {{{"id", 42}, {"title", "Found"},
                                                                       {"release_date", "2000-01-01"}}}}}));
  EXPECT_EQ(json("POST", "/api/admin/watch/rules/" + std::to_string(off) + "/past", "{}"), (Json{{"found", 1}}));
  // One entry in all, with the two refused calls above included in the count.
  EXPECT_EQ(entries("past"), 1);
  // The setting changes while the server runs, and the next request already answers by it: the
  // same rule that just worked now gets a 409.
  ASSERT_TRUE(db::setSetting(*app_->db, "meta", Json{{"tmdb_key", ""}, {"langs", {"en-US"}}}));
  r = ask("POST", "/api/admin/watch/rules/" + std::to_string(off) + "/past", "{}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"the TMDB key is missing\"}\n");
}

TEST_F(WatchAPI, GenresAndPeopleFromTMDB) {
  tmdb.svc.on("GET /3/genre/movie/list",
              Answer::json(Json{{"genres", {{{"id", 28}, {"name", "Action"}}, {{"id", 12}, {"name", "Adventure"}},
                                            {{"id", 16}, {"name", "Animation"}}, {{"id", 878}, {"name", "Science Fiction"}}}}}));
  tmdb.svc.on("GET /3/genre/tv/list",
              Answer::json(Json{{"genres", {{{"id", 10759}, {"name", "Action & Adventure"}}, {{"id", 16}, {"name", "Animation"}},
                                            {{"id", 10765}, {"name", "Sci-Fi & Fantasy"}}, {{"id", 10762}, {"name", "Kids"}},
                                            {{"id", 10768}, {"name", "War & Politics"}}}}}));
  // Gives back the ids, in list order, despite what it is called.
  auto names = [](const Json& list) {
    std::vector<int64_t> out;
    for (const auto& g : list) out.push_back(g["id"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(names(json("GET", "/api/admin/watch/genres?kind=movie")), (std::vector<int64_t>{28, 12, 16, 878}));
  EXPECT_EQ(names(json("GET", "/api/admin/watch/genres?kind=series")), (std::vector<int64_t>{10759, 16, 10765, 10762, 10768}));
  // The film genres come first, then what the series list adds. 16 is in both and appears once;
  // 10762 is added; 10759, 10765 and 10768 are dropped. The last goes although this film list has
  // no war genre, so the choice does not depend on finding a counterpart in it.
  EXPECT_EQ(names(json("GET", "/api/admin/watch/genres?kind=both")), (std::vector<int64_t>{28, 12, 16, 878, 10762}));
  EXPECT_EQ(json("GET", "/api/admin/watch/genres?kind=both")[0], (Json{{"id", 28}, {"name", "Action"}}));

  // Offers 30 people, well over the 8 that the route passes on.
  tmdb.svc.on("GET /3/search/person", [](const Seen&) {
    Json results = Json::array();
    for (int i = 1; i <= 30; ++i)
      results.push_back(Json{{"id", i}, {"name", "P" + std::to_string(i)}, {"known_for_department", "Acting"}});
    return Answer::json(Json{{"results", results}});
  });
  EXPECT_EQ(json("GET", "/api/admin/watch/people?q=a"), Json::array());
  EXPECT_EQ(json("GET", "/api/admin/watch/people?q=%20b%20"), Json::array()) << "trimmed first";
  // Has to come before the longer search below: it shows that one-letter texts are answered
  // without asking TMDB.
  EXPECT_EQ(tmdb.svc.count("GET /3/search/person"), 0u);
  // Decodes to ab&c=d. Were it not encoded again on the way out, TMDB would see query=ab and a
  // separate parameter c.
  Json people = json("GET", "/api/admin/watch/people?q=ab%26c%3Dd");
  ASSERT_EQ(people.size(), 8u);
  EXPECT_EQ(people[0], (Json{{"id", 1}, {"name", "P1"}, {"known_for_department", "Acting"}}));
  auto seen = tmdb.svc.last("GET /3/search/person");
  // ASSERT, because the next line dereferences the recorded request.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->param("query"), "ab&c=d") << "the text goes to TMDB as one query parameter";
}

}  // namespace
