// A grab's hints for identification against a real database: which grabs brought a file (the
// newest, through the first of its paths that has one), what a grab fills into a parsed name,
// a whole-season pack's episode by a file's place among the pack's videos, and the episode
// number of a file's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "server/acquire/detail/hints.h"
#include "server/ident/identify.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

constexpr int64_t kHintGiB = int64_t{1} << 30;

// A series whose TMDB season 1 has episodes 1 to 10, a film, and one watched source at "/".
class Hints : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"hints"};
  server::App& app = *t.app;
  int64_t series = 0, film = 0;

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }

  void SetUp() override {
    series = exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                  "VALUES ('series', 77, 'Harbour Lights', 0, 0)");
    film = exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                "VALUES ('movie', 88, 'Tidewater', 0, 0)");
    auto cut = server::newCut(*app.db, series, "tmdb", true, "");
    ASSERT_TRUE(cut.has_value());
    const int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                                "VALUES ('season', ?, ?, 1, 0, 0)",
                                series, cut->cut);
    for (int e = 1; e <= 10; ++e)
      exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, created_at, updated_at) "
           "VALUES ('episode', ?, ?, 1, ?, ?, 0, 0)",
           season, cut->cut, e, 100 + e);
    exec("INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/', 'watch', 0)");
  }
  // A grab whose torrent lies placed at the folder.
  int64_t grab(int64_t work, int season, const std::string& episodes, const std::string& folder,
               const std::string& numbering = "") {
    const std::string torrent = "t" + std::to_string(++n);
    const size_t cut = folder.rfind('/');
    exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES (?, ?, ?, 'seeding', 0)", torrent,
         folder.substr(cut + 1), folder.substr(0, cut));
    return exec("INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, state, numbering, added_at) "
                "VALUES (?, ?, ?, ?, 'missing', 'Release', 'checking', ?, 0)",
                torrent, work, season, episodes, numbering);
  }
  void file(const std::string& path, const std::string& fp, int64_t size = kHintGiB) {
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, ?, ?, 0, 0)", path, fp,
         size);
  }
  int n = 0;
};

TEST_F(Hints, TheNewestGrabOfTheFirstPathWithOne) {
  const int64_t outer = grab(series, 1, "[]", "/d/Harbour.Lights.S01");
  const int64_t inner = grab(series, 1, "[2]", "/d/Harbour.Lights.S01/E02");
  grab(series, 1, "[3]", "/d/Harbour.Lights.S01_");  // a neighbour whose name only begins alike
  file("/d/Harbour.Lights.S01/E02/x.mkv", "fp1");
  auto rows = server::grabsOf(app, "fp1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, inner);
  EXPECT_EQ(rows[1].id, outer);
  EXPECT_EQ(rows[0].kind, "series");
  EXPECT_EQ(rows[0].tmdb, 77);
  EXPECT_EQ(rows[0].episodes, std::vector<int64_t>{2});
  EXPECT_EQ(rows[0].root, "/d/Harbour.Lights.S01/E02");

  // A path outside every grab's folder comes first: the next path's grabs answer.
  file("/a/elsewhere.mkv", "fp2");
  file("/d/Harbour.Lights.S01_/y.mkv", "fp2");
  rows = server::grabsOf(app, "fp2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].episodes, std::vector<int64_t>{3});
  EXPECT_TRUE(server::grabsOf(app, "nothing").empty());

  // Identification reads the newest through its seam.
  auto& grabOf = server::identifyOf(app).seams.grabOf;
  ASSERT_TRUE(grabOf);
  auto g = grabOf(app, "fp1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, inner);
  EXPECT_EQ(g->episode, 2);
}

TEST_F(Hints, WhatAGrabFillsIn) {
  auto parsed = [](std::string kind, int64_t season, int64_t episode, int64_t absolute = 0, bool special = false) {
    meta::Parsed p;
    p.kind = kind;
    p.season = season;
    p.episode = episode;
    p.absolute = absolute;
    p.special = special;
    return p;
  };
  auto row = [](std::string kind, int64_t tmdb, int season, std::vector<int64_t> eps, std::string numbering = "") {
    server::GrabRow g;
    g.kind = kind;
    g.tmdb = tmdb;
    g.season = season;
    g.episodes = std::move(eps);
    g.numbering = numbering;
    return g;
  };
  struct Case {
    std::string what;
    server::GrabRow grab;
    meta::Parsed in, out;
  };
  const std::vector<Case> cases = {
      {"a film's name read as an episode", row("movie", 88, 0, {}), parsed("episode", 2, 3),
       [&] { auto p = parsed("movie", 0, 0); p.tmdb = 88; return p; }()},
      {"an episode without numbers", row("series", 77, 2, {5}), parsed("episode", 0, 0),
       [&] { auto p = parsed("episode", 2, 5); p.tmdb = 77; return p; }()},
      {"the name's own numbers stay", row("series", 77, 2, {5}), parsed("episode", 3, 4),
       [&] { auto p = parsed("episode", 3, 4); p.tmdb = 77; return p; }()},
      {"a whole season gives no episode", row("series", 77, 2, {}), parsed("movie", 0, 0),
       [&] { auto p = parsed("episode", 2, 0); p.tmdb = 77; return p; }()},
      {"absolute numbering: kind and id only", row("series", 77, 2, {5}, "absolute"), parsed("episode", 0, 0),
       [&] { auto p = parsed("episode", 0, 0); p.tmdb = 77; return p; }()},
      {"a grab of season 0 gives no season", row("series", 77, 0, {5}), parsed("episode", 0, 0),
       [&] { auto p = parsed("episode", 0, 5); p.tmdb = 77; return p; }()},
      {"an absolute number in the name", row("series", 77, 2, {5}), parsed("episode", 0, 0, 17),
       [&] { auto p = parsed("episode", 2, 0, 17); p.tmdb = 77; return p; }()},
      {"a special stays in season 0", row("series", 77, 2, {5}), parsed("episode", 0, 1, 0, true),
       [&] { auto p = parsed("episode", 0, 1, 0, true); p.tmdb = 77; return p; }()},
      {"an extra", row("series", 77, 2, {5}), parsed("extra", 0, 0), parsed("extra", 0, 0)},
      {"a title without TMDB id", row("series", 0, 2, {5}), parsed("episode", 0, 0), parsed("episode", 0, 0)},
  };
  for (const auto& c : cases) {
    meta::Parsed p = c.in;
    server::hint(c.grab, p);
    EXPECT_EQ(p, c.out) << c.what;
  }
}

TEST_F(Hints, APacksEpisodeByItsPlace) {
  struct Case {
    std::string what;
    std::vector<std::string> names;  // the pack's videos; the first is the file asked
    int episode;                     // 0: not found
  };
  const std::vector<Case> cases = {
      {"101 to 110", {"HL Ep 101.mkv", "HL Ep 102.mkv", "HL Ep 103.mkv", "HL Ep 104.mkv", "HL Ep 105.mkv", "HL Ep 106.mkv",
                      "HL Ep 107.mkv", "HL Ep 108.mkv", "HL Ep 109.mkv", "HL Ep 110.mkv"}, 1},
      {"the fourth of a run from 7", {"Ep 10.mkv", "Ep 07.mkv", "Ep 08.mkv", "Ep 09.mkv", "Ep 11.mkv", "Ep 12.mkv",
                                      "Ep 13.mkv", "Ep 14.mkv", "Ep 15.mkv", "Ep 16.mkv"}, 4},
      {"a gap", {"Ep 01.mkv", "Ep 02.mkv", "Ep 04.mkv", "Ep 05.mkv", "Ep 06.mkv", "Ep 07.mkv", "Ep 08.mkv",
                 "Ep 09.mkv", "Ep 10.mkv", "Ep 11.mkv"}, 0},
      {"a repeat", {"Ep 01.mkv", "Ep 02.mkv", "ep.2.mkv", "Ep 04.mkv", "Ep 05.mkv", "Ep 06.mkv", "Ep 07.mkv",
                    "Ep 08.mkv", "Ep 09.mkv", "Ep 10.mkv"}, 0},
      {"11 videos", {"Ep 01.mkv", "Ep 02.mkv", "Ep 03.mkv", "Ep 04.mkv", "Ep 05.mkv", "Ep 06.mkv", "Ep 07.mkv",
                     "Ep 08.mkv", "Ep 09.mkv", "Ep 10.mkv", "Ep 11.mkv"}, 0},
      {"one without a number", {"Ep 01.mkv", "Ep 02.mkv", "Ep 03.mkv", "Ep 04.mkv", "Ep 05.mkv", "Ep 06.mkv",
                                "Ep 07.mkv", "Ep 08.mkv", "Ep 09.mkv", "Finale.mkv"}, 0},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "/p/pack" + std::to_string(++k);
    const int64_t id = grab(series, 1, "[]", folder);
    for (size_t i = 0; i < c.names.size(); ++i)
      file(folder + "/" + c.names[i], "fp" + std::to_string(k) + "_" + std::to_string(i));
    // Neither a sample, a small file, a subtitle nor the folder itself counts.
    file(folder + "/Sample.mkv", "s" + std::to_string(k));
    file(folder + "/Ep 99.mkv", "small" + std::to_string(k), 1000);
    file(folder + "/Ep 98.srt", "sub" + std::to_string(k));
    auto g = server::grabRowOf(app, id);
    ASSERT_TRUE(g);
    const auto at = server::inPack(app, *g, "fp" + std::to_string(k) + "_0");
    EXPECT_EQ(at.found, c.episode > 0);
    if (c.episode > 0) { EXPECT_EQ(at.season * 100 + at.episode, 100 + c.episode); }
  }
  // Not a whole-season pack, not a series, or a file outside the folder: nothing.
  auto g = server::grabRowOf(app, grab(series, 1, "[]", "/p/pack1"));
  ASSERT_TRUE(g);
  EXPECT_FALSE(server::inPack(app, *g, "elsewhere").found);
  g->episodes = {1};
  EXPECT_FALSE(server::inPack(app, *g, "fp1_0").found);
  g->episodes = {};
  g->kind = "movie";
  EXPECT_FALSE(server::inPack(app, *g, "fp1_0").found);
}

TEST(FileNumber, ReadsTheEpisodeOfAName) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Show Ep 07.mkv", 7}, {"Show.ep.7.mkv", 7}, {"Show EP07.mkv", 7}, {"Show.S01E05.mkv", 5},
      {"Show - 12.mkv", 12}, {"Show Ep 101.mkv", 101}, {"Step7.mkv", 0},     {"Prep 7.mkv", 0},    {"Finale.mkv", 0}};
  for (const auto& [name, number] : cases) EXPECT_EQ(server::fileNumber(name), number) << name;
}

}  // namespace
