// The acquisition lists through a running server: the wanted films and their paging, the
// films missing from collections, the series with their tabs and counts, the counts of an
// empty library, the memo keys of the series list, and a series' episodes.
#include "server/acquire/lists.h"

#include <gtest/gtest.h>

#include "lists_kit.h"
#include "server/accounts/users.h"
#include "server/jobs/queue.h"

namespace acquire_lists {

using namespace brindel;
using base::Json;

class Lists : public testsupport::TrackingE2E {
 protected:
  void beforeStart() override {}
};

TEST_F(Lists, WantedFilmsPageByTitle) {
  acquisitionsOn();
  const int64_t gamma = film("Gamma", 3), alpha = film("alpha", 1), beta = film("Beta", 2);
  film("Delta", 4, false);
  struct {
    const char* query;
    std::vector<std::string> titles;
  } cases[] = {
      {"", {"alpha", "Beta", "Gamma"}},
      {"&limit=0", {"alpha"}},
      {"&offset=5", {}},
      {"&offset=-3&limit=-5", {"alpha"}},
      {"&offset=1&limit=1", {"Beta"}},
      {"&all=1&limit=1", {"alpha", "Beta", "Gamma"}},
      {"&all=&limit=1", {"alpha"}},
      {"&q=%20bet%20", {"Beta"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(titles(get(std::string("/api/admin/tracking/films?tab=wanted") + c.query)), c.titles) << c.query;
  // Any non-empty ids gives every id of the tab and search, paging ignored.
  EXPECT_EQ(get("/api/admin/tracking/films?ids=1&offset=2&limit=1"), (Json{alpha, beta, gamma}));
  EXPECT_EQ(get("/api/admin/tracking/films?ids=x&q=gam"), (Json{gamma}));
}

TEST_F(Lists, AWantedFilmRowShowsItsNewestGrabAndSearches) {
  acquisitionsOn();
  const int64_t id = film("Glass Harbour", 77);
  const int64_t profile = integer("SELECT MIN(id) FROM quality_profiles");
  ASSERT_GT(profile, 0);
  exec("UPDATE works SET quality_locked = 1, quality_profile = ? WHERE id = ?", profile, id);
  grab(id, std::nullopt, "[]", "downloading");
  grab(id, std::nullopt, "[]", "failed");
  exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES (?, -1, -1, 1, 100, 900)",
       id);
  exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES (?, 0, 0, 1, 200, 800)",
       id);
  const Json rows = get("/api/admin/tracking/films");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Json{{"id", id},
                           {"tmdb_id", 77},
                           {"title", "Glass Harbour"},
                           {"year", 2001},
                           {"locked", true},
                           {"profile", profile},
                           {"grab", "failed"},
                           {"last_search", 200},
                           {"next_search", 800},
                           {"wanted", true}}))
      << "the newer grab's state, whatever it is; no poster or releases: left out";
}

TEST_F(Lists, CollectionsTabListsMissingFilms) {
  // The tab stays open while acquisitions are off.
  const int64_t group = exec("INSERT INTO groups(name, tmdb_collection, created_at) VALUES ('Star Voyages', 10, 0)");
  filmCopy(film("The First Voyage", 501, false));
  for (auto [tmdbID, title, date] : std::vector<std::tuple<int, std::string, std::string>>{
           {501, "The First Voyage", "1980-05-01"}, {502, "Return Home", "1983-05-01"}, {503, "Night Sky", "1986-01-02"},
           {504, "To Come", "2999-01-01"}})
    exec("INSERT INTO tmdb_collection_parts(group_id, tmdb_id, title, release_date) VALUES (?, ?, ?, ?)", group, tmdbID,
         title, date);
  // One is queued by a "want" job already.
  ASSERT_TRUE(server::enqueue(*app_, "want", 503, R"({"kind":"movie","title":"Night Sky"})", 1));
  const Json rows = get("/api/admin/tracking/films?tab=collections");
  EXPECT_EQ(rows, (Json{{{"id", 502}, {"tmdb_id", 502}, {"title", "Return Home"}, {"year", 1983},
                         {"collection", "Star Voyages"}},
                        {{"id", 503}, {"tmdb_id", 503}, {"title", "Night Sky"}, {"year", 1986},
                         {"collection", "Star Voyages"}, {"wanted", true}}}));
  // The search looks in the title and the collection's name.
  EXPECT_EQ(titles(get("/api/admin/tracking/films?tab=collections&q=STAR")),
            (std::vector<std::string>{"Return Home", "Night Sky"}));
  EXPECT_EQ(titles(get("/api/admin/tracking/films?tab=collections&q=night")), (std::vector<std::string>{"Night Sky"}));
  EXPECT_EQ(get("/api/admin/tracking/films?tab=collections&ids=1"), (Json{502, 503}));
}

TEST_F(Lists, SeriesTabsAndCounts) {
  acquisitionsOn();
  // Ended, every aired episode held.
  const int64_t done = series("Ended Complete", 11, {aired(3)});
  exec("UPDATE works SET ended = 1 WHERE id = ?", done);
  for (int e = 1; e <= 3; ++e) copy(eps[{done, 1, e}]);
  // Followed, 10 aired and none held; one to come.
  std::vector<std::string> ten = aired(10);
  ten.push_back("2999-03-04");
  const int64_t none = series("Ten Missing", 12, {ten});
  grab(none, 1, "[1,2]", "downloading");
  grab(none, 1, "[3]", "done");
  // Not followed but playable: two held, the two others ignored (one by itself, one by season).
  const int64_t ignored = series("All Set Aside", 13, {aired(3), aired(1)}, false);
  copy(eps[{ignored, 1, 1}]);
  copy(eps[{ignored, 1, 2}]);
  exec("INSERT INTO wanted_ignored(work_id) VALUES (?), (?)", eps[{ignored, 1, 3}], seasonRows[{ignored, 2}]);
  // What the triggers keep: a copy that plays makes its series playable (written here at last).
  exec("UPDATE works SET playable = 1 WHERE id = ?", ignored);
  // Neither followed nor playable: not listed.
  const int64_t gone = series("Not Here", 14, {aired(2)}, false);
  exec("UPDATE works SET playable = 0 WHERE id = ?", gone);

  const Json all = get("/api/admin/tracking/series");
  EXPECT_EQ(titles(all), (std::vector<std::string>{"All Set Aside", "Ended Complete", "Ten Missing"}));
  EXPECT_EQ(all[1], (Json{{"id", done}, {"title", "Ended Complete"}, {"followed", true}, {"ended", true},
                          {"aired", 3}, {"have", 3}, {"count", 0}}));
  EXPECT_EQ(all[2], (Json{{"id", none}, {"title", "Ten Missing"}, {"followed", true}, {"aired", 10}, {"have", 0},
                          {"count", 10}, {"next", "2999-03-04"}, {"grabs", 2}}))
      << "the grab under way stands for two episodes; the done one for none";
  EXPECT_EQ(all[0], (Json{{"id", ignored}, {"title", "All Set Aside"}, {"followed", false}, {"aired", 4},
                          {"have", 4}, {"count", 0}}));

  struct {
    const char* tab;
    std::vector<std::string> titles;
  } tabs[] = {{"missing", {"Ten Missing"}},
              {"followed", {"Ten Missing"}},
              {"wanted", {"Ten Missing"}},
              {"ended", {"Ended Complete"}},
              {"nonsense", {"All Set Aside", "Ended Complete", "Ten Missing"}}};
  for (const auto& t : tabs)
    EXPECT_EQ(titles(get(std::string("/api/admin/tracking/series?tab=") + t.tab)), t.titles) << t.tab;
  EXPECT_EQ(titles(get("/api/admin/tracking/series?q=ten")), (std::vector<std::string>{"Ten Missing"}));
  EXPECT_EQ(get("/api/admin/tracking/series?ids=1&limit=1"), (Json{ignored, done, none}));
  // A page is a piece of the kept list's text: its bytes are those of its rows' values.
  struct {
    const char* query;
    std::vector<size_t> rows;
  } pages[] = {{"?offset=1&limit=1", {1}}, {"?offset=1", {1, 2}}, {"?limit=2", {0, 1}},
               {"?offset=2&limit=9", {2}}, {"?offset=3", {}},     {"?offset=-1&limit=0", {0}}};
  for (const auto& p : pages) {
    Json want = Json::array();
    for (size_t i : p.rows) want.push_back(all[i]);
    EXPECT_EQ(admin("GET", std::string("/api/admin/tracking/series") + p.query).body, base::dumpJSON(want) + "\n")
        << p.query;
  }

  EXPECT_EQ(get("/api/admin/tracking/counts"), (Json{{"films:wanted", 0},
                                                     {"series:all", 3},
                                                     {"series:ended", 1},
                                                     {"series:followed", 1},
                                                     {"series:missing", 1},
                                                     {"series:wanted", 1},
                                                     {"watch:proposed", 0}}));
}

TEST_F(Lists, CountsOfAnEmptyLibraryAndProposedMatches) {
  acquisitionsOn();
  EXPECT_EQ(get("/api/admin/tracking/counts"), (Json{{"films:wanted", 0}, {"series:all", 0}, {"watch:proposed", 0}}));
  // Proposed matches count once per kind and TMDB id, without those the library has tracked.
  exec("INSERT INTO watch_rules(id, name, created_at) VALUES (1, 'a', 0), (2, 'b', 0)");
  film("Wanted Already", 900);
  for (auto [rule, kind, tmdbID, state] : std::vector<std::tuple<int, std::string, int, std::string>>{
           {1, "movie", 800, "proposed"}, {2, "movie", 800, "proposed"}, {1, "series", 800, "proposed"},
           {1, "movie", 801, "ignored"}, {1, "movie", 900, "proposed"}})
    exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) VALUES (?, ?, ?, 't', ?, 0)", rule,
         kind, tmdbID, state);
  EXPECT_EQ(get("/api/admin/tracking/counts")["watch:proposed"], 2);
}

// The memo key of the series list keeps the user, the tab and the search text apart: joined
// without a separator, "1" + "2all" and "12" + "all" would share one entry, as would
// "allx" + "" and "all" + "x".
TEST_F(Lists, SeriesListKeysDoNotRunTogether) {
  server::User one, twelve;
  one.id = 1;
  twelve.id = 12;
  EXPECT_TRUE(server::seriesList(*app_, one, "2all", "")->empty());
  series("Xanadu Nights", 21, {aired(2)});
  series("Other", 22, {aired(2)});
  EXPECT_EQ(server::seriesList(*app_, twelve, "all", "")->size(), 2u) << "user 12 has an entry of its own";
  EXPECT_EQ(server::seriesList(*app_, one, "allx", "")->size(), 2u);
  const auto found = server::seriesList(*app_, one, "all", "x");
  ASSERT_EQ(found->size(), 1u) << "the search text is a part of its own";
  EXPECT_EQ(found->front().title, "Xanadu Nights");
}

TEST_F(Lists, ASeriesEpisodes) {
  acquisitionsOn();
  const int64_t id = series("Two Seasons", 31, {aired(2), {"2001-01-01", "2999-01-01"}});
  copy(eps[{id, 1, 1}]);
  const Json list = get("/api/admin/tracking/titles/" + std::to_string(id) + "/episodes");
  std::vector<std::string> states;
  for (const auto& e : list) states.push_back(e["state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"have", "missing", "missing", "upcoming"}));
}

}  // namespace acquire_lists
