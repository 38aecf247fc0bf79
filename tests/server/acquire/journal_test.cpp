// The acquisitions journal on a real server on port 0 with acquisitions on: the Activity
// page's paging and filters, the titles journalled by the batch actions with the watch rule
// that wanted them, the prune on the App's fake clock, the addresses and keys kept out of
// stored errors, and the watch tables' state triggers.
#include "server/acquire/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "server/acquire/switch.h"
#include "server/accounts/users.h"
#include "server/e2e.h"
#include "server/indexers/indexers.h"

namespace {

using namespace brindel;
using brindel::testing::mk;
using base::Json;

class Journal : public brindel::testing::ServerE2E {
 protected:
  base::FakeClock clock{base::fromUnixSeconds(1800000000)};

  void beforeStart() override { app_->clock = &clock; }
  void SetUp() override {
    ServerE2E::SetUp();
    server::User admin;
    admin.id = 1;
    admin.username = "root";
    admin.name = "Root";
    ASSERT_TRUE(server::setAcq(*app_, admin, true, true));
  }

  // The page as the administrator asks it, with the query after "?".
  Json page(const std::string& query = "") {
    auto r = call(mk("GET", "/api/admin/acquisitions/activity" + (query.empty() ? "" : "?" + query),
                     {"X-Test-User: admin"}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }
  // The kinds of a page's entries, newest first.
  static std::vector<std::string> kinds(const Json& p) {
    std::vector<std::string> out;
    for (const auto& e : p["entries"]) out.push_back(e["kind"].get<std::string>());
    return out;
  }
  int64_t work(const std::string& kind, const std::string& title, int64_t parent = 0, int64_t tmdb = 0) {
    std::optional<int64_t> p, t;
    if (parent) p = parent;
    if (tmdb) t = tmdb;
    auto r = app_->db->exec(
        "INSERT INTO works(kind, parent_id, tmdb_id, original_title, season, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 0, 0)",
        kind, p, t, title, kind == "season" ? std::optional<int64_t>(1) : std::nullopt);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  Json dataOf(int64_t id) {
    std::string data;
    EXPECT_TRUE(app_->db->queryRow("SELECT data FROM acq_log WHERE id = ?", id).scan(data));
    return base::parseJSON(data).value_or(Json());
  }
};

TEST_F(Journal, APageHoldsSixtyEntriesAndBeforeAsksTheNext) {
  EXPECT_EQ(base::dumpJSON(page()), R"({"entries":[],"more":false})");
  std::vector<int64_t> ids;
  for (int i = 0; i < 61; ++i) ids.push_back(server::acqLog(*app_, "torrent", 0, false, Json{{"name", "t" + std::to_string(i)}}));
  auto first = page();
  ASSERT_EQ(first["entries"].size(), 60u);
  EXPECT_TRUE(first["more"].get<bool>());
  EXPECT_EQ(first["entries"][0]["id"], ids.back());
  const int64_t last = first["entries"][59]["id"].get<int64_t>();
  EXPECT_EQ(last, ids[1]);
  auto second = page("before=" + std::to_string(last));
  ASSERT_EQ(second["entries"].size(), 1u);
  EXPECT_FALSE(second["more"].get<bool>());
  EXPECT_EQ(second["entries"][0]["id"], ids[0]);
  EXPECT_EQ(second["entries"][0]["data"], (Json{{"name", "t0"}}));
  // A bound that is no number or below 1 is no bound.
  for (const char* q : {"before=x", "before=0", "before=-5", "before="}) EXPECT_EQ(page(q)["entries"].size(), 60u) << q;
}

TEST_F(Journal, TheFiltersKeepTheirGroupAndWhoDidIt) {
  server::acqBy(*app_, "Root", "wanted", 0, Json{{"title", "Asked by hand"}});
  server::acqBy(*app_, "Root", "wanted", 0, Json{{"title", "Through a rule"}, {"rule", "Noir"}});
  server::acqLog(*app_, "found", 0, true, Json{{"title", "Found"}, {"rule", "Noir"}});
  server::acqLog(*app_, "search", 0, true, Json{{"title", "Searched"}});
  server::acqLog(*app_, "indexer", 0, true, Json{{"indexer", "One"}});
  server::acqLog(*app_, "grab", 0, true, Json{{"title", "Taken"}});
  server::acqLog(*app_, "grab_end", 0, false, Json{{"title", "Ended"}});
  server::acqBy(*app_, "Root", "torrent", 0, Json{{"name", "By hand"}});
  server::acqBy(*app_, "Root", "unwanted", 0, Json{{"title", "Dropped"}});
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"group=titles", {"unwanted", "found", "wanted", "wanted"}},
      {"group=searches", {"indexer", "search"}},
      {"group=downloads", {"torrent", "grab_end", "grab"}},
      {"group=watch", {"found", "wanted"}},
      {"by=admin", {"unwanted", "torrent", "grab_end", "wanted", "wanted"}},
      {"by=auto", {"grab", "indexer", "search", "found"}},
      {"group=downloads&by=admin", {"torrent", "grab_end"}},
      // Values outside the lists change nothing.
      {"group=Titles&by=someone", {"unwanted", "torrent", "grab_end", "grab", "indexer", "search", "found", "wanted", "wanted"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(page(c.query)), c.want) << c.query;
  // The wanted entry of the watch group is the one that names its rule.
  EXPECT_EQ(page("group=watch")["entries"][1]["data"]["rule"], "Noir");
  const Json byHand = page("group=titles&by=admin")["entries"];
  EXPECT_EQ(byHand[0]["data"], (Json{{"title", "Dropped"}, {"by", "Root"}}));
  EXPECT_FALSE(byHand[0]["auto"].get<bool>());
}

TEST_F(Journal, TheSearchTextIsLiteralAndReachesTheTitlesNames) {
  const int64_t series = work("series", "The Long Night");
  const int64_t season = work("season", "", series);
  const int64_t episode = work("episode", "", season);
  const int64_t film = work("movie", "Kaze");
  ASSERT_TRUE(app_->db->exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', 'Le Vent')", film));
  server::acqLog(*app_, "search", 0, true, Json{{"title", "Fifty"}, {"release", "Film.50%.Off"}});
  server::acqLog(*app_, "search", 0, true, Json{{"title", "Five hundred"}, {"release", "Film.500.Off"}});
  server::acqLog(*app_, "grab", episode, true, Json{{"title", "a label of then"}});
  server::acqLog(*app_, "grab", film, true, Json{{"title", "another label"}});
  server::acqLog(*app_, "torrent", 0, false, Json{{"name", "A_B & <b>C</b> \"q\" back\\slash"}});
  struct Case {
    std::string q;
    std::vector<std::string> titles;  // data.title or data.name, newest first
  } cases[] = {
      {"50%25", {"Fifty"}},                       // "50%": not "500"
      {"%25", {"Fifty"}},
      {"A_B", {"A_B & <b>C</b> \"q\" back\\slash"}},  // "_" is no wildcard
      {"AxB", {}},
      {"%26%20%3Cb%3E", {"A_B & <b>C</b> \"q\" back\\slash"}},  // "& <b>" as stored in JSON
      {"%22q%22%20back%5Cslash", {"A_B & <b>C</b> \"q\" back\\slash"}},
      {"long%20night", {"a label of then"}},  // the series' name finds its episode
      {"Vent", {"another label"}},            // a localized title
      {"%20%20fifty%20", {"Fifty"}},           // trimmed, any case
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    const Json p = page("q=" + c.q);
    for (const auto& e : p["entries"])
      got.push_back(e["data"].contains("title") ? e["data"]["title"].get<std::string>() : e["data"]["name"].get<std::string>());
    EXPECT_EQ(got, c.titles) << c.q;
  }
}

TEST_F(Journal, ADeletedTitleKeepsItsEntryNamedByItsData) {
  const int64_t kept = work("movie", "Kept");
  const int64_t gone = work("movie", "Gone");
  server::acqLog(*app_, "grab", gone, true, Json{{"title", "Gone"}, {"release", "Gone.2001.1080p"}});
  server::acqLog(*app_, "grab", kept, true, Json{{"title", "Kept then"}});
  ASSERT_TRUE(app_->db->exec("DELETE FROM works WHERE id = ?", gone));
  const Json entries = page()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["work_id"], kept);
  EXPECT_EQ(entries[0]["name"], "Kept");
  EXPECT_FALSE(entries[1].contains("work_id"));
  EXPECT_FALSE(entries[1].contains("name"));
  EXPECT_EQ(entries[1]["data"]["title"], "Gone");
  EXPECT_EQ(entries[1]["kind"], "grab");
  EXPECT_TRUE(entries[1]["auto"].get<bool>());
}

TEST_F(Journal, AFailedReadAnswersAnEmptyPage) {
  server::acqLog(*app_, "torrent", 0, false, Json{{"name", "x"}});
  ASSERT_TRUE(app_->db->exec("ALTER TABLE acq_log RENAME TO acq_log_away"));
  EXPECT_EQ(base::dumpJSON(page("q=x&group=downloads")), R"({"entries":[],"more":false})");
}

TEST_F(Journal, TitlesAreJournalledOnceWithTheRuleThatWantedThem) {
  const int64_t a = work("movie", "Alpha", 0, 11);
  const int64_t b = work("movie", "Beta", 0, 12);
  const int64_t seed = work("movie", "Seedling", 0, 13);
  const int64_t plain = work("series", "Plain", 0, 14);
  ASSERT_TRUE(app_->db->exec("INSERT INTO users(id, username, name, role, created_at) VALUES (7, 'kim', '', 'user', 0)"));
  ASSERT_TRUE(app_->db->exec("INSERT INTO watch_rules(id, name, created_at, taste) VALUES (1, 'Noir', 0, ''), "
                             "(2, 'Like Kim', 0, 'all')"));
  ASSERT_TRUE(app_->db->exec(
      "INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, via, release, at, wanted_at) VALUES "
      "(1, 'movie', 11, 'Alpha', 'wanted', 'feed', 'Alpha.1950.720p', 0, 100)"));
  // Two rules wanted Beta: the latest names it; a match merely proposed does not count.
  ASSERT_TRUE(app_->db->exec(
      "INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, via, at, wanted_at, user_id, seed_id, likeness) "
      "VALUES (1, 'movie', 12, 'Beta', 'wanted', 'past', 0, 100, NULL, NULL, 0), "
      "(2, 'movie', 12, 'Beta', 'wanted', 'taste', 0, 200, 7, ?, 0.75), "
      "(1, 'series', 14, 'Plain', 'proposed', 'feed', 0, NULL, NULL, NULL, 0)",
      seed));
  server::acqTitles(*app_, "Root", "wanted", {b, a, b, plain, a});
  server::acqTitles(*app_, "", "unwanted", {a});
  std::vector<std::pair<int64_t, Json>> got;
  const Json p = page();
  for (const auto& e : p["entries"]) got.emplace_back(e["work_id"].get<int64_t>(), e["data"]);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (std::pair<int64_t, Json>{a, Json{{"title", "Alpha"}}}));  // no name: no `by`
  EXPECT_EQ(got[1], (std::pair<int64_t, Json>{plain, Json{{"title", "Plain"}, {"by", "Root"}}}));
  EXPECT_EQ(got[2], (std::pair<int64_t, Json>{a, Json{{"title", "Alpha"}, {"rule", "Noir"}, {"via", "feed"},
                                                      {"release", "Alpha.1950.720p"}, {"by", "Root"}}}));
  EXPECT_EQ(got[3], (std::pair<int64_t, Json>{b, Json{{"title", "Beta"}, {"rule", "Like Kim"}, {"via", "taste"},
                                                      {"profile", "kim"}, {"seed", "Seedling"}, {"like", 0.75},
                                                      {"by", "Root"}}}));
  EXPECT_EQ(server::profileName(*app_, 7), "kim");
  ASSERT_TRUE(app_->db->exec("UPDATE users SET name = 'Kim L.' WHERE id = 7"));
  EXPECT_EQ(server::profileName(*app_, 7), "Kim L.");
  EXPECT_EQ(server::profileName(*app_, 99), "");
}

TEST_F(Journal, ThePruneDropsWhatIsOlderThanNinetyDays) {
  constexpr int64_t kDay = 86400;
  const int64_t now = base::unixSeconds(clock.now());
  for (int64_t days : {91, 90, 89})
    ASSERT_TRUE(app_->db->exec("INSERT INTO acq_log(at, kind, data) VALUES (?, 'torrent', ?)", now - days * kDay - 1,
                               base::dumpJSON(Json{{"name", std::to_string(days)}})));
  server::acqPrune(*app_);
  std::vector<std::string> left;
  const Json p = page();
  for (const auto& e : p["entries"]) left.push_back(e["data"]["name"].get<std::string>());
  EXPECT_EQ(left, (std::vector<std::string>{"89"}));
  // The same entry goes a day later.
  clock.advance(std::chrono::hours(24));
  server::acqPrune(*app_);
  EXPECT_TRUE(page()["entries"].empty());
}

TEST(ShownText, AddressesKeepOnlyTheirHostAndSecretsAreMasked) {
  const std::string m = "\u2022\u2022\u2022\u2022";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Get https://ix.test/api?apikey=S3CRET&t=caps: timeout", "Get https://ix.test/" + m + ": timeout"},
      {"announce http://tracker.test:6969/S3CRET/announce failed", "announce http://tracker.test:6969/" + m + " failed"},
      {"https://a.test/x?passkey=S1 then (http://b.test/y/S2).", "https://a.test/" + m + " then (http://b.test/" + m + ")."},
      {"login https://user:S3CRET@ix.test/ refused", "login https://ix.test/ refused"},
      {"https://ix.test/", "https://ix.test/"},
      {"the indexer said: bad request t=search&apikey=S3CRET&q=x", "the indexer said: bad request t=search&apikey=" + m + "&q=x"},
      {"Token=S3CRET monkey=fine", "Token=" + m + " monkey=fine"},
      {"no address here: HTTP 500", "no address here: HTTP 500"},
      {"odd ://S3CRET", "odd ://S3CRET"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::shownText(c.in), c.want) << c.in;
  // An indexer's error keeps the path of its address (the indexers' list shows it so): only the
  // user and the secret parameters' values go.
  const Case indexer[] = {
      {"Get https://ix.test/api/v2.0/indexers/all/results/torznab?apikey=S3CRET&t=caps: timeout",
       "Get https://ix.test/api/v2.0/indexers/all/results/torznab?apikey=" + m + "&t=caps: timeout"},
      {"login https://user:S3CRET@ix.test/feed/rss refused", "login https://ix.test/feed/rss refused"},
      {"Get \"http://127.0.0.1:9117/hang/api\": deadline", "Get \"http://127.0.0.1:9117/hang/api\": deadline"},
  };
  for (const auto& c : indexer) EXPECT_EQ(server::shownIndexerText(c.in), c.want) << c.in;
  // The name said once, on every line.
  EXPECT_EQ(server::withoutName("One", "One: HTTP 500\nOne: timeout\nOnes: x"), "HTTP 500\ntimeout\nOnes: x");
}

TEST_F(Journal, StoredErrorsHoldNoKey) {
  const std::string error = "Get https://ix.test/api?apikey=S3CRET&t=caps: timeout";
  server::Indexer ix;
  ix.name = "One";
  server::indexerAnswered(*app_, ix, base::Error(base::ErrorKind::IO, error));
  EXPECT_EQ(ix.error, "Get https://ix.test/api?apikey=\u2022\u2022\u2022\u2022&t=caps: timeout");
  server::AcqSearch s{.title = {"Alpha", "S01"}, .reason = "new", .via = "search", .results = 5, .fits = 2,
                      .unsure = 1, .errors = {{"One", error}}};
  server::acqLog(*app_, "search", 0, true, Json(s));
  const Json entries = page()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(base::dumpJSON(entries[0]["data"]),
            R"({"title":"Alpha","se":"S01","reason":"new","via":"search","results":5,"fits":2,"unsure":1,)"
            "\"errors\":{\"One\":\"Get https://ix.test/api?apikey=\u2022\u2022\u2022\u2022\\u0026t=caps: timeout\"}}");
  EXPECT_EQ(entries[1]["data"]["error"], ix.error);
  for (const auto& e : entries) EXPECT_EQ(base::dumpJSON(e).find("S3CRET"), std::string::npos);
}

TEST_F(Journal, TheRecordsLeaveOutTheirEmptyMembers) {
  struct Case {
    Json got;
    std::string want;
  } cases[] = {
      {Json(server::AcqAdded{.title = "T"}), R"({"title":"T"})"},
      {Json(server::AcqFound{.title = "T", .rule = "R", .via = "past", .state = "proposed"}),
       R"({"title":"T","rule":"R","via":"past","state":"proposed"})"},
      {Json(server::AcqFound{.title = "T", .year = 1999, .rule = "R", .via = "taste", .release = "",
                             .state = "wanted", .profile = "P", .seed = "S", .like = 0.5}),
       R"({"title":"T","year":1999,"rule":"R","via":"taste","state":"wanted","profile":"P","seed":"S","like":0.5})"},
      {Json(server::AcqSearch{.title = {"T", ""}, .reason = "missing", .via = "feed", .results = 3}),
       R"({"title":"T","reason":"missing","via":"feed","results":3,"fits":0})"},
      {Json(server::AcqGrab{.title = {"T", "S01E02"}, .release = "T.S01E02", .reason = "new"}),
       R"({"title":"T","se":"S01E02","release":"T.S01E02","reason":"new"})"},
      {Json(server::AcqGrab{.title = {"T", ""}, .release = "T", .reason = "upgrade", .size = 7, .indexer = "One"}),
       R"({"title":"T","release":"T","reason":"upgrade","size":7,"indexer":"One"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dumpJSON(c.got), c.want);
}

TEST_F(Journal, TheWatchMatchesRefuseAnUnknownState) {
  ASSERT_TRUE(app_->db->exec("INSERT INTO watch_rules(id, name, created_at) VALUES (1, 'Noir', 0)"));
  auto bad = app_->db->exec("INSERT INTO watch_matches(rule_id, tmdb_id, title, state, at) VALUES (1, 5, 'x', 'bogus', 0)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("watch_matches: no such state"), std::string::npos) << bad.error().message();
  for (const char* state : {"proposed", "wanted", "ignored", "waiting"})
    EXPECT_TRUE(app_->db->exec("INSERT OR REPLACE INTO watch_matches(rule_id, tmdb_id, title, state, at) "
                               "VALUES (1, 5, 'x', ?, 0)",
                               state))
        << state;
  auto moved = app_->db->exec("UPDATE watch_matches SET state = 'Wanted'");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("watch_matches: no such state"), std::string::npos);
  // Deleting the rule deletes its matches.
  ASSERT_TRUE(app_->db->exec("DELETE FROM watch_rules WHERE id = 1"));
  int64_t left = -1;
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM watch_matches").scan(left));
  EXPECT_EQ(left, 0);
}

}  // namespace
