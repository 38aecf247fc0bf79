// The watch on the past against the fake TMDB: the discovery filters a rule sends for each
// kind, people resolved and series by people, the pages walked, the titles passed over, the
// journal's one "past" entry, and what an error or a rule by taste does.
#include "server/acquire/detail/watchpast.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/acquire/watch.h"
#include "server/core/app.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using base::Json;
using testsupport::Answer;
using testsupport::Seen;

// A result of discovery as TMDB lists it.
Json film(int64_t id, const std::string& date, std::vector<int64_t> genres = {28}, double rating = 7.5,
          int64_t votes = 500) {
  return Json{{"id", id}, {"title", "Film " + std::to_string(id)}, {"release_date", date}, {"genre_ids", genres},
              {"vote_average", rating}, {"vote_count", votes}, {"original_language", "en"},
              {"poster_path", "/p" + std::to_string(id) + ".jpg"}};
}
Json series(int64_t id, const std::string& date, std::vector<int64_t> genres = {10759}) {
  return Json{{"id", id}, {"name", "Series " + std::to_string(id)}, {"first_air_date", date}, {"genre_ids", genres},
              {"vote_average", 8.0}, {"vote_count", 900}, {"original_language", "en"}};
}

class WatchPast : public ::testing::Test {
 protected:
  testsupport::FakeTMDB tmdb;
  testsupport::EnvVar tmdbBase{"BRINDEL_TMDB_BASE", tmdb.base()};
  brindel::testing::TempApp temp{"watchpast", {.clockAt = base::fromUnixSeconds(1800000000)}};
  server::App& app = *temp.app;
  // Discovery's pages by kind ("movie", "tv"), and the total TMDB reports.
  std::map<std::string, std::vector<std::vector<Json>>> pages;
  std::map<std::string, int64_t> totals;

  void SetUp() override {
    ASSERT_TRUE(db::setSetting(*app.db, "meta", Json{{"tmdb_key", tmdb.key}, {"langs", {"en-US"}}}));
    for (std::string kind : {"movie", "tv"}) {
      tmdb.svc.on("GET /3/discover/" + kind, [this, kind](const Seen& s) {
        const int page = std::stoi(s.param("page").value_or("1"));
        const auto& list = pages[kind];
        Json results = page <= static_cast<int>(list.size()) ? Json(list[page - 1]) : Json::array();
        const int64_t total = totals.count(kind) ? totals[kind] : static_cast<int64_t>(list.size());
        return Answer::json(Json{{"page", page}, {"results", results}, {"total_pages", total}});
      });
    }
  }

  int64_t rule(const std::string& kind, const std::string& extra = "", const std::string& values = "") {
    auto r = app.db->exec("INSERT INTO watch_rules(name, kind, created_at" + extra + ") VALUES ('Past', ?, 0" + values + ")",
                          kind);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  server::WatchRule load(int64_t id) {
    for (auto& r : server::watchRules(app, false))
      if (r.id == id) return r;
    ADD_FAILURE() << "no rule " << id;
    return {};
  }
  base::Result<int64_t> search(int64_t id) { return server::watchPast(base::background(), app, "Root", load(id)); }
  // The query parameters of the discovery requests of a kind, in order.
  std::vector<std::map<std::string, std::string>> asked(const std::string& kind) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& s : tmdb.svc.requests("/3/discover/" + kind)) {
      std::map<std::string, std::string> p;
      for (const auto& [k, v] : s.params()) p[k] = v;
      out.push_back(std::move(p));
    }
    return out;
  }
  int64_t count(const std::string& where = "1") {
    int64_t n = -1;
    (void)app.db->queryRow("SELECT COUNT(*) FROM watch_matches WHERE " + where).scan(n);
    return n;
  }
  std::string today() { return base::localDay(temp.clock.now()); }
};

TEST_F(WatchPast, TheFiltersOfEachKind) {
  struct Case {
    const char* what;
    std::string kind, columns, values;
    std::map<std::string, std::string> film, tv;  // expected parameters (a value "" must be absent)
  } cases[] = {
      {"both with genre 28: films 28 alone, series 28 and 10759", "both", ", genres", ", '[28]'",
       {{"with_genres", "28"}, {"primary_release_date.lte", "TODAY"}, {"primary_release_date.gte", ""}},
       {{"with_genres", "28|10759"}, {"first_air_date.lte", "TODAY"}}},
      {"year_to 1999 is the upper date", "movie", ", year_from, year_to", ", 1990, 1999",
       {{"primary_release_date.gte", "1990-01-01"}, {"primary_release_date.lte", "1999-12-31"}}, {}},
      {"a future year_to gives today", "movie", ", year_to", ", 2999", {{"primary_release_date.lte", "TODAY"}}, {}},
      {"6.5 with 0 votes", "movie", ", min_rating, min_votes", ", 6.5, 0",
       {{"vote_average.gte", "6.5"}, {"vote_count.gte", "1"}}, {}},
      {"7 is sent as 7", "movie", ", min_rating, min_votes", ", 7, 250", {{"vote_average.gte", "7"}, {"vote_count.gte", "250"}}, {}},
      {"no rating sends neither", "movie", "", "", {{"vote_average.gte", ""}, {"vote_count.gte", ""}, {"with_genres", ""}}, {}},
      {"languages joined", "series", ", langs", ", '[\"en\",\"fr\"]'", {}, {{"with_original_language", "en|fr"}}},
      {"films by people", "movie", ", people", ", '[{\"id\":31,\"name\":\"Tom Hanks\"},{\"id\":5,\"name\":\"X\"}]'",
       {{"with_people", "31|5"}}, {}},
  };
  for (const auto& c : cases) {
    tmdb.svc.clearLog();
    const int64_t id = rule(c.kind, c.columns, c.values);
    auto found = search(id);
    ASSERT_TRUE(found) << c.what << ": " << found.error().message();
    for (const auto& [kind, want] : {std::pair{std::string("movie"), c.film}, std::pair{std::string("tv"), c.tv}}) {
      if (want.empty()) continue;
      auto got = asked(kind);
      ASSERT_EQ(got.size(), 1u) << c.what << ": one page of " << kind;
      for (auto [k, v] : want) {
        if (v == "TODAY") v = today();
        if (v.empty()) {
          EXPECT_EQ(got[0].count(k), 0u) << c.what << ": " << k;
        } else {
          EXPECT_EQ(got[0][k], v) << c.what << ": " << k;
        }
      }
    }
    if (c.kind == "movie") {
      EXPECT_TRUE(asked("tv").empty()) << c.what;
    }
  }
}

TEST_F(WatchPast, TakesWhatFitsOnceAndSumsItUpInOneEntry) {
  // An automatic rule: the past is proposed all the same.
  const int64_t id = rule("movie", ", mode, min_rating, min_votes", ", 'auto', 7, 100");
  const std::string future = "2999-01-01";
  pages["movie"] = {{film(1, "2001-05-01"), film(2, "1999-01-01", {28}, 6.0), film(3, future), film(4, ""),
                     film(5, "2005-01-01", {28}, 8.0, 20)},
                    {film(6, "2010-01-01"), film(7, "2011-01-01")}};
  // In the library already: passed over.
  ASSERT_TRUE(app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, wanted, created_at, updated_at) VALUES "
                           "('movie', 7, 'Seven', 1, 0, 0)"));
  auto found = search(id);
  ASSERT_TRUE(found) << found.error().message();
  // 1 and 6 fit; 2 is rated too low, 3 is not out yet, 4 has no date (not passed over by
  // date, and fits), 5 is short of votes (passed over, not kept waiting), 7 is in the library.
  EXPECT_EQ(*found, 3);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(count("state = 'proposed' AND via = 'past' AND tmdb_id IN (1, 4, 6)"), 3);
  EXPECT_EQ(asked("movie").size(), 2u) << "the pages TMDB reports";
  int64_t entries = -1, found_ = -1;
  (void)app.db->queryRow("SELECT COUNT(*) FROM acq_log WHERE kind = 'found'").scan(found_);
  EXPECT_EQ(found_, 0) << "no \"found\" entry for the past";
  std::string data;
  (void)app.db->queryRow("SELECT COUNT(*), MAX(data) FROM acq_log WHERE kind = 'past'").scan(entries, data);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(base::parseJSON(data).value_or(Json()), (Json{{"rule", "Past"}, {"found", 3}, {"by", "Root"}}));

  // A second search adds nothing: every title is matched already.
  auto again = search(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(count(), 3);
}

TEST_F(WatchPast, TenPagesAtMost) {
  const int64_t id = rule("movie");
  for (int p = 0; p < 12; ++p) pages["movie"].push_back({film(100 + p, "2000-01-01")});
  totals["movie"] = 500;
  auto found = search(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 10);
  auto got = asked("movie");
  ASSERT_EQ(got.size(), 10u);
  for (int p = 0; p < 10; ++p) EXPECT_EQ(got[p]["page"], std::to_string(p + 1));
}

TEST_F(WatchPast, PeopleResolvedOrNot) {
  tmdb.svc.on("GET /3/search/person", [](const Seen& s) {
    Json results = Json::array();
    if (s.param("query") == "vince gilligan") results.push_back(Json{{"id", 66633}, {"name", "Vince Gilligan"}});
    return Answer::json(Json{{"results", results}});
  });
  tmdb.svc.on("GET /3/person/{id}/tv_credits", [](const Seen& s) {
    if (s.var("id") != "66633") return Answer::text(404, "{}");
    return Answer::json(Json{{"cast", Json::array()},
                             {"crew", {series(1396, "2008-01-20"), series(1396, "2008-01-20"), series(60059, "2015-02-08"),
                                       series(99, "2999-01-01")}}});
  });
  // A series rule naming someone TMDB does not know finds nothing, and asks no discovery.
  const int64_t unknown = rule("series", ", people", ", '[{\"id\":0,\"name\":\"Nobody Known\"}]'");
  auto none = search(unknown);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(asked("tv").empty());
  EXPECT_EQ(tmdb.svc.count("GET /3/person/{id}/tv_credits"), 0u);

  // A series rule by a person found by name: the person's series, each once, without discovery.
  const int64_t known = rule("series", ", people, genres", ", '[{\"id\":0,\"name\":\"vince gilligan\"}]', '[10759]'");
  auto found = search(known);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, 2);
  EXPECT_EQ(count("rule_id = " + std::to_string(known) + " AND kind = 'series' AND tmdb_id IN (1396, 60059)"), 2);
  EXPECT_TRUE(asked("tv").empty());
}

TEST_F(WatchPast, ErrorsAndRefusals) {
  // A TMDB failure on the second page: the first page's matches stay, nothing is journalled.
  const int64_t id = rule("movie");
  pages["movie"] = {{film(1, "2000-01-01")}, {film(2, "2000-01-01")}};
  tmdb.svc.script("GET /3/discover/movie", {200, 404});
  auto failed = search(id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(count(), 1);
  int64_t entries = -1;
  (void)app.db->queryRow("SELECT COUNT(*) FROM acq_log WHERE kind = 'past'").scan(entries);
  EXPECT_EQ(entries, 0);

  // A rule by taste finds its titles by itself; without a TMDB key nothing can be searched.
  const int64_t taste = rule("movie", ", taste", ", 'all'");
  auto refused = search(taste);
  ASSERT_FALSE(refused);
  auto api = http::asApiError(refused.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 400);
  EXPECT_EQ(api->msg, "a rule by taste finds its titles by itself, every day");
  ASSERT_TRUE(db::setSetting(*app.db, "meta", Json{{"tmdb_key", ""}, {"langs", {"en-US"}}}));
  auto keyless = search(id);
  ASSERT_FALSE(keyless);
  api = http::asApiError(keyless.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 409);
  EXPECT_EQ(api->msg, "the TMDB key is missing");
}

}  // namespace
