// The preview of an import over a real library inside a running server: films and an episode
// made by ffmpeg in the source folder, imported with their real sizes and identified through
// the fake TMDB by the identify job; the fake media server names the same files under its own
// root, some in another case, one with backslashes, one only by name and size, others only by
// a TMDB or an IMDb id, an episode by its series' ids alone, an episode of a series it knows by
// TVDB id alone, a file TMDB does not know and one that is nowhere. The preview route guesses the root's rule from the files both sides hold,
// counts each way of finding, and changes no row.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/jsonvalue.h"
#include "meta/parse.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "support/eventually.h"
#include "support/fakemediaserver.h"
#include "support/library_e2e.h"

namespace {

using namespace brindel;
using base::Json;
using testsupport::Answer;
using testsupport::eventually;
using testsupport::Seen;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ImportPreviewLibrary : public brindel::testing::LibraryE2E {
 protected:
  // The probe's hand-off: a probed media goes to identification.
  void beforeStart() override {
    server::jobs::handle(*app_, "probe", [](server::App& a, const base::Context&, server::Job& j) -> base::Result<void> {
      if (auto q = server::enqueue(a, "identify", j.ref, "", 20); !q) return base::fail(q.error());
      return {};
    });
  }
  void SetUp() override {
    LibraryE2E::SetUp();
    auto s = server::newSource(*app_, source.string(), "watch");
    ASSERT_TRUE(s) << s.error().message();
    sourceID = *s;
    // Films by title: the fixture's three; TMDB knows nothing else.
    tmdb.svc.on("GET /3/search/movie", [this](const Seen& s) {
      if (!tmdb.keyed(s)) return Answer::json({{"status_code", 7}}, 401);
      const std::string q = meta::normalize(s.param("query").value_or(""));
      Json results = Json::array();
      for (auto [name, id, title, date] : {std::tuple{"glassharbour", 1001, "Glass Harbour", "2019-04-12"},
                                           std::tuple{"lanterns", 1002, "Lanterns", "2019-04-12"},
                                           std::tuple{"glassharbourreturns", 1004, "Glass Harbour Returns", "2014-06-01"}})
        if (q == name)
          results.push_back({{"id", id}, {"title", title}, {"original_title", title}, {"release_date", date}});
      return Answer::json({{"page", 1}, {"total_pages", 1}, {"results", results}});
    });
    // Series by name: the fixture's Breaking Bad alone.
    tmdb.svc.on("GET /3/search/tv", [this](const Seen& s) {
      if (!tmdb.keyed(s)) return Answer::json({{"status_code", 7}}, 401);
      Json results = Json::array();
      if (meta::normalize(s.param("query").value_or("")) == "breakingbad")
        results.push_back({{"id", 3001}, {"name", "Breaking Bad"}, {"original_name", "Breaking Bad"},
                           {"first_air_date", "2008-01-20"}});
      return Answer::json({{"page", 1}, {"total_pages", 1}, {"results", results}});
    });
    auto r = admin("PUT", "/api/admin/meta", Json{{"tmdb_key", tmdb.key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A film made in the source folder and imported as the scanner does, with its real size;
  // its media id and size.
  std::pair<int64_t, int64_t> film(const std::string& rel) {
    const std::string path = makeFilm(rel);
    const int64_t size = int64_t(fs::file_size(path));
    server::ImportSource src{sourceID, source.string(), "watch"};
    server::FolderFiles folders;
    server::KnownSidecars known;
    auto r = server::importFileIn(*app_, path, size, 1, folders, known, {}, src);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    int64_t id = 0;
    EXPECT_TRUE(app_->db->queryRow("SELECT id FROM media WHERE rel_path = ?", rel).scan(id)) << rel;
    return {id, size};
  }
  std::string identState(int64_t media) {
    std::string s;
    (void)app_->db->queryRow("SELECT ident_state FROM media WHERE id = ?", media).scan(s);
    return s;
  }
  // What a preview must leave as it was: the rows of the tables the import and
  // identification write.
  std::string rows() {
    std::string s;
    for (const char* table : {"media", "works", "cuts", "versions", "slots", "placements", "users", "jellyfin_links",
                              "jellyfin_hints", "progress", "favorites"}) {
      std::string one;
      if (app_->db->queryRow(std::string("SELECT COUNT(*) || ':' || COALESCE(SUM(rowid), 0) FROM ") + table).scan(one))
        s += std::string(table) + "=" + one + " ";
    }
    std::string idents;
    (void)app_->db->queryRow("SELECT group_concat(id || ident_state, ',') FROM media").scan(idents);
    return s + idents;
  }
  Json preview(const std::string& body) {
    auto r = admin("POST", "/api/admin/jellyfin/preview", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body).value_or(Json());
  }

  testsupport::FakeMediaServer jf;
  int64_t sourceID = 0;
};

// A movie item of the other server: its path, size and ids.
Json movie(const std::string& id, const std::string& name, const std::string& path, int64_t size, Json ids = Json::object()) {
  Json j{{"Id", id}, {"Name", name}, {"Type", "Movie"}, {"Path", path},
         {"MediaSources", Json::array({Json{{"Path", path}, {"Size", size}}})}};
  if (!ids.empty()) j["ProviderIds"] = ids;
  return j;
}

TEST_F(ImportPreviewLibrary, ThePreviewFindsTheLibrarysFilesByPathNameAndIds) {
  const auto harbour = film("films/Glass Harbour (2019)/Glass Harbour (2019).mkv");
  const auto lanterns = film("films/Lanterns (2019)/Lanterns (2019).mkv");
  const auto returns = film("films/Glass Harbour Returns (2014)/Glass Harbour Returns (2014).mkv");
  const auto quiet = film("films/Quiet Hours/Quiet Hours.mkv");
  const auto pilot = film("tv/Breaking Bad/Season 1/Breaking Bad S01E01.mkv");
  for (int64_t m : {harbour.first, lanterns.first, returns.first, quiet.first, pilot.first})
    ASSERT_TRUE(eventually([&] { return identState(m) == "matched" || identState(m) == "failed"; }, 300s)) << m;
  EXPECT_EQ(identState(harbour.first), "matched");
  EXPECT_EQ(identState(lanterns.first), "matched");
  EXPECT_EQ(identState(returns.first), "matched");
  EXPECT_EQ(identState(quiet.first), "failed") << "TMDB does not know it";
  EXPECT_EQ(identState(pilot.first), "matched");

  // The other server's library: its own root, the same files.
  jf.items = {
      movie("j1", "Glass Harbour", "/media/films/Glass Harbour (2019)/Glass Harbour (2019).mkv", harbour.second),
      movie("j2", "Lanterns", "/media/FILMS/lanterns (2019)/LANTERNS (2019).mkv", lanterns.second),
      movie("j3", "Glass Harbour Returns",
            "\\media\\films\\Glass Harbour Returns (2014)\\Glass Harbour Returns (2014).mkv", returns.second),
      movie("j4", "Quiet Hours", "/media/films/Quiet Hours/Quiet Hours.mkv", quiet.second),
      movie("j5", "Glass Harbour", "/old disk/Glass Harbour (2019).mkv", harbour.second),
      movie("j6", "Lanterns", "/gone/Lanterns.mkv", 0, Json{{"Tmdb", "1002"}}),
      movie("j7", "Glass Harbour Returns", "/gone/Returns.mkv", 0, Json{{"Imdb", "tt0001004"}}),
      Json{{"Id", "js"}, {"Name", "Far Show"}, {"Type", "Series"}, {"Path", "/media/tv/Far Show"},
           {"ProviderIds", {{"Tvdb", "7001"}}}},
      Json{{"Id", "je"}, {"Name", "Arrival"}, {"Type", "Episode"}, {"SeriesId", "js"}, {"SeriesName", "Far Show"},
           {"ParentIndexNumber", 1}, {"IndexNumber", 1}, {"Path", "/media/tv/Far Show/S01E01.mkv"},
           {"MediaSources", Json::array({Json{{"Path", "/media/tv/Far Show/S01E01.mkv"}, {"Size", 5000}}})}},
      movie("j9", "Gone", "/media/films/Gone (1990)/Gone (1990).mkv", 4000),
      // The series by its TMDB id, its first episode by path, its second (no file here) by the
      // series' ids with season and number.
      Json{{"Id", "bb"}, {"Name", "Breaking Bad"}, {"Type", "Series"}, {"Path", "/media/tv/Breaking Bad"},
           {"ProviderIds", {{"Tmdb", "3001"}}}},
      Json{{"Id", "bb1"}, {"Name", "Pilot"}, {"Type", "Episode"}, {"SeriesId", "bb"}, {"ParentIndexNumber", 1},
           {"IndexNumber", 1}, {"Path", "/media/tv/Breaking Bad/Season 1/Breaking Bad S01E01.mkv"},
           {"MediaSources", Json::array({Json{{"Path", "/media/tv/Breaking Bad/Season 1/Breaking Bad S01E01.mkv"},
                                               {"Size", pilot.second}}})}},
      Json{{"Id", "bb2"}, {"Name", "Episode 2"}, {"Type", "Episode"}, {"SeriesId", "bb"}, {"ParentIndexNumber", 1},
           {"IndexNumber", 2}, {"Path", "/gone/S01E02.mkv"}},
  };
  jf.members.clear();
  jf.userData.clear();
  for (const char* id : {"j1", "j2", "j3", "j4", "j5", "j6", "j7", "je", "j9", "bb1", "bb2"})
    jf.userData["u-admin"][id] = Json{{"Played", true}, {"PlaybackPositionTicks", 0}, {"IsFavorite", false}};
  auto r = admin("PUT", "/api/admin/jellyfin", Json{{"url", jf.base()}, {"key", jf.key}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;

  // The scanner may import the files again, identification run once more and the series'
  // episode listing after it: they settle first.
  ASSERT_TRUE(eventually(
      [&] {
        int64_t n = -1;
        (void)app_->db
            ->queryRow("SELECT COUNT(*) FROM jobs WHERE kind IN ('probe', 'identify', 'episodes') AND "
                       "(state = 'running' OR (state = 'queued' AND not_before <= unixepoch()))")
            .scan(n);
        return n == 0;
      },
      300s))
      << [&] {
           std::string jobs;
           (void)app_->db
               ->queryRow("SELECT group_concat(kind || ' ' || state || ' ' || (not_before - unixepoch()) || ' ' || "
                          "COALESCE(error, ''), '; ') FROM jobs WHERE state IN ('queued', 'running')")
               .scan(jobs);
           return jobs;
         }();
  const std::string before = rows();
  const Json guessed = preview("{}");
  EXPECT_EQ(guessed["guessed"], true);
  // The files of the other server's root that end as ours do, each a vote whatever the case and
  // the separators: the exact one, the one in another case, the one with backslashes, the
  // unidentified one and the episode; the file in another folder makes a pair of one vote,
  // left out.
  EXPECT_EQ(guessed["rules"], Json::array({{{"from", "/media"}, {"to", source.string()}, {"count", 5}}})) << guessed["rules"];
  EXPECT_EQ(guessed["items"], 11);
  EXPECT_EQ(guessed["by_path"], 5) << "exact, another case, backslashes, unidentified, the episode";
  EXPECT_EQ(guessed["by_name"], 1);
  EXPECT_EQ(guessed["by_ids"], 3) << "a TMDB id, an IMDb id, an episode by its series' ids";
  EXPECT_EQ(guessed["not_found"], 2) << "the episode of a series known by TVDB id, the file nowhere";
  EXPECT_EQ(guessed["waiting"], 1) << "the file TMDB does not know";
  std::map<std::string, std::string> reasons;
  for (const Json& m : guessed["missing"]) reasons[m["path"].get<std::string>()] = m["reason"].get<std::string>();
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"/media/films/Gone (1990)/Gone (1990).mkv", "missing"},
                                                         {"/media/films/Quiet Hours/Quiet Hours.mkv", "unidentified"},
                                                         {"/media/tv/Far Show/S01E01.mkv", "tvdb"}}))
      << guessed["missing"];

  // No rules: no path is ours as it stands, and the files are found by name and size (the
  // five of the root and the one elsewhere).
  const Json none = preview(R"({"rules":[],"fresh":true})");
  EXPECT_EQ(none["guessed"], false);
  EXPECT_EQ(none["rules"], Json::array());
  EXPECT_EQ(none["by_path"], 0);
  EXPECT_EQ(none["by_name"], 6);
  EXPECT_EQ(none["by_ids"], 3);
  EXPECT_EQ(rows(), before) << "a preview writes nothing";
}

}  // namespace
