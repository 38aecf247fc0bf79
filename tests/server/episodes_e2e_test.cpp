// Episode files through the identify job inside a running server, against the kit's fake
// TMDB (the series "Breaking Bad" of the fixtures: seasons of 24, 9 and 10 episodes, season 2
// without an episode 7, three episode groups of which TMDB no longer has one). The fake's
// request log shows what identification asked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/ident/episodes.h"
#include "server/ident/identify.h"
#include "server/library/titlelabels.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/layouts.h"
#include "server/library/sources.h"
#include "server/library/titles.h"
#include "support/eventually.h"
#include "support/library_e2e.h"

namespace episodes_e2e {

using namespace brindel;
using brindel::testing::LibraryE2E;
using testsupport::Answer;
using testsupport::Seen;

using brindel::testsupport::eventually;

class EpisodesE2E : public LibraryE2E {
 protected:
  // The probe's hand-off, with the durations a test gives to its files.
  void beforeStart() override {
    // The series' episode list (the acquisitions' "episodes" job, queued by its import) has its
    // own suite; here it would ask TMDB beside identification, whose requests are counted.
    server::jobs::handle(*app_, "episodes", [this](server::App&, const base::Context&, server::Job& j) -> base::Result<void> {
      std::lock_guard lk(mu);
      episodeLists.push_back(j.ref);
      return {};
    });
    server::jobs::handle(*app_, "probe", [this](server::App& a, const base::Context&, server::Job& j) -> base::Result<void> {
      std::string rel;
      (void)a.db->queryRow("SELECT rel_path FROM media WHERE id = ?", j.ref).scan(rel);
      {
        std::lock_guard lk(mu);
        if (auto it = durations.find(rel); it != durations.end())
          (void)a.db->exec("UPDATE media SET duration = ? WHERE id = ?", it->second, j.ref);
      }
      if (auto q = server::enqueue(a, "identify", j.ref, "", 20); !q) return base::fail(q.error());
      return {};
    });
  }
  void SetUp() override {
    LibraryE2E::SetUp();
    auto s = server::newSource(*app_, source.string(), "watch");
    ASSERT_TRUE(s) << s.error().message();
    sourceID = *s;
    tmdb.svc.on("GET /3/search/tv", [this](const Seen& s) {
      if (!tmdb.keyed(s)) return Answer::json({{"status_code", 7}}, 401);
      base::Json results = base::Json::array();
      if (meta::normalize(s.param("query").value_or("")) == "breakingbad")
        results.push_back({{"id", 3001}, {"name", "Breaking Bad"}, {"original_name", "Breaking Bad"},
                           {"first_air_date", "2008-01-20"}});
      return Answer::json({{"page", 1}, {"total_pages", 1}, {"results", results}});
    });
    auto r = admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", tmdb.key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A file made in the source folder and imported as the scanner does; its media id.
  int64_t episodeFile(const std::string& rel, double duration = 0) {
    if (duration > 0) {
      std::lock_guard lk(mu);
      durations[rel] = duration;
    }
    makeFilm(rel, 1);
    std::string path = (source / rel).string();
    server::ImportSource src{sourceID, source.string(), "watch"};
    server::FolderFiles folders;
    server::KnownSidecars known;
    auto r = server::importFileIn(*app_, path, 0, 0, folders, known, {}, src);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    int64_t id = 0;
    EXPECT_TRUE(app_->db->queryRow("SELECT id FROM media WHERE rel_path = ?", rel).scan(id)) << rel;
    return id;
  }
  std::string identifyJob(int64_t media) {
    std::string s;
    (void)app_->db->queryRow("SELECT state FROM jobs WHERE kind = 'identify' AND ref = ? ORDER BY id DESC LIMIT 1", media)
        .scan(s);
    return s;
  }
  // The state once the identify job ended, with the reason of a failure.
  std::string identified(int64_t media) {
    EXPECT_TRUE(eventually([&] { return identifyJob(media) == "done"; })) << identifyJob(media);
    std::string s;
    std::optional<std::string> err;
    (void)app_->db->queryRow("SELECT ident_state, ident_error FROM media WHERE id = ?", media).scan(s, err);
    return err ? s + ":" + *err : s;
  }
  // The aired numbers of the episodes the media is placed on, with their spans.
  std::vector<std::string> placedOn(int64_t media) {
    std::vector<std::string> out;
    for (db::Rows& r : db::rowsOf(*app_->db,
                                  "SELECT e.season, e.episode, COALESCE(p.from_s, -1), COALESCE(p.to_s, -1) "
                                  "FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
                                  "WHERE p.media_id = ? ORDER BY e.season, e.episode",
                                  media)) {
      int64_t season = 0, episode = 0;
      double from = 0, to = 0;
      if (!r.scan(season, episode, from, to)) continue;
      std::string s = fmt::format("S{:02}E{:02}", season, episode);
      if (from >= 0) s += fmt::format(" {}-{}", from, to);
      out.push_back(s);
    }
    return out;
  }
  template <class... A>
  int64_t count(const std::string& sql, const A&... args) {
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow(sql, args...).scan(n)) << sql;
    return n;
  }
  int64_t series() { return count("SELECT id FROM works WHERE kind = 'series' AND tmdb_id = 3001"); }
  int64_t seasonRequests(int n) { return static_cast<int64_t>(tmdb.svc.count("/3/tv/3001/season/" + std::to_string(n))); }

  int64_t sourceID = 0;
  std::mutex mu;
  std::map<std::string, double> durations;
  std::vector<int64_t> episodeLists;  // the refs of the "episodes" jobs run
};

TEST_F(EpisodesE2E, AnEpisodeLandsOnItsEpisodeAndASecondFileOfTheSeasonAsksNothing) {
  int64_t m = episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E03.720p.mkv");
  ASSERT_EQ(identified(m), "matched");
  EXPECT_EQ(placedOn(m), std::vector<std::string>{"S02E03"});
  const int64_t bb = series();
  const int64_t cut = server::tmdbCut(*app_->db, bb);
  ASSERT_GT(cut, 0);

  // The whole season came in one request: its row with details, its episodes with TMDB's
  // facts and texts, the season's poster and the stills TMDB has.
  EXPECT_EQ(seasonRequests(2), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'season' AND season = 2 "
                  "AND details_at IS NOT NULL AND parent_id = ?",
                  cut, bb),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'episode' AND season = 2", cut), 9);
  int64_t episode = count("SELECT id FROM works WHERE cut_id = ? AND season = 2 AND episode = 3 AND kind = 'episode'", cut);
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE id = ? AND tmdb_id = 300203 AND runtime = 45 AND year = 2009 "
                  "AND meta_source = 'tmdb'",
                  episode),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM localized WHERE work_id = ? AND lang = 'en' AND title = 'Bit by a Dead Bee'",
                  episode),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE owner = 'work' AND kind = 'still' AND owner_id = ? AND src = ?",
                  episode, tmdb.svc.base() + "/t/p/original/bb-203.jpg"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE owner = 'work' AND kind = 'poster' AND src = ?",
                  tmdb.svc.base() + "/t/p/original/bb-s2.jpg"),
            1);

  // The labels: the job line names the episode in its cut's layout, the views with its title.
  EXPECT_EQ(server::mediaLabel(*app_, m), "Breaking Bad S02E03");
  EXPECT_EQ(server::workTitles(*app_, {episode}, "")[episode], "Breaking Bad \xE2\x80\x94 S02E03 Bit by a Dead Bee");

  // The episode groups: two layouts of origin 'tmdb'; the group TMDB no longer has is skipped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM layouts WHERE cut_id = ? AND origin = 'tmdb'", cut), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM layouts WHERE ext_id = 'bb-gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE id = ? AND layouts_at IS NOT NULL", bb), 1);
  EXPECT_EQ(tmdb.svc.count("/3/tv/episode_group/bb-gone"), 1u);

  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return episodeLists == std::vector<int64_t>{bb};
  })) << "the import queued the series' episode list";

  tmdb.svc.clearLog();
  int64_t next = episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E04.720p.mkv");
  ASSERT_EQ(identified(next), "matched");
  EXPECT_EQ(placedOn(next), std::vector<std::string>{"S02E04"});
  EXPECT_EQ(tmdb.svc.log().size(), 0u) << "the series and its season are known";
}

TEST_F(EpisodesE2E, ATwoEpisodeFileSharesItsDurationByTheEpisodesRuntimes) {
  // Episode 5 runs 45 minutes, episode 6 runs 30.
  int64_t m = episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E05E06.mkv", 4500);
  ASSERT_EQ(identified(m), "matched");
  EXPECT_EQ(placedOn(m), (std::vector<std::string>{"S02E05 0-2700", "S02E06 2700-4500"}));

  // A three-episode file whose third episode TMDB does not list goes on its first alone.
  int64_t three = episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E09-E11.mkv", 8100);
  ASSERT_EQ(identified(three), "matched");
  ASSERT_EQ(count("SELECT json_extract(parsed, '$.episode_end') FROM media WHERE id = ?", three), 11);
  EXPECT_EQ(placedOn(three), std::vector<std::string>{"S02E09"});
}

TEST_F(EpisodesE2E, AMissingEpisodeFailsWithItsReasonAndKeepsTheSeriesAsHint) {
  int64_t first = episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E01.mkv");
  ASSERT_EQ(identified(first), "matched");
  ASSERT_EQ(seasonRequests(2), 1);

  // Season 2 is detailed and lists no episode 7 below its last: refused without a request.
  int64_t m = episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E07.mkv");
  EXPECT_EQ(identified(m), "failed:no_episode:2:7");
  EXPECT_EQ(count("SELECT COALESCE(series_hint, 0) FROM media WHERE id = ?", m), series());
  EXPECT_EQ(seasonRequests(2), 1);

  // Season 3's rows were made without TMDB's details and lack episode 7: TMDB is asked, and
  // has it.
  const int64_t cut = server::tmdbCut(*app_->db, series());
  const int64_t now = db::now();
  auto season = app_->db->exec(
      "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, 3, ?, ?)",
      series(), cut, now, now);
  ASSERT_TRUE(season);
  for (int e : {1, 2, 3, 4, 5, 6, 8, 9, 10})
    ASSERT_TRUE(app_->db->exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                               "VALUES ('episode', ?, ?, 3, ?, ?, ?)",
                               season->lastInsertId, cut, e, now, now));
  int64_t late = episodeFile("TV/Breaking Bad/Season 03/Breaking.Bad.S03E07.mkv");
  EXPECT_EQ(identified(late), "matched");
  EXPECT_EQ(seasonRequests(3), 1);
  EXPECT_EQ(placedOn(late), std::vector<std::string>{"S03E07"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE cut_id = ? AND season = 3 AND kind = 'episode' "
                  "AND tmdb_id IS NOT NULL",
                  cut),
            10)
      << "the rows without TMDB's id got theirs";
}

TEST_F(EpisodesE2E, TwoFilesOfOneSeasonAtOnceMakeOneSeasonAndOneMaster) {
  // The season is answered only once both jobs have asked for it, so that both imports race.
  std::mutex m;
  std::condition_variable cv;
  int asked = 0;
  tmdb.svc.on("GET /3/tv/{id}/season/{n}", [&](const Seen& s) {
    const std::string file = "tmdb/tv_3001_season_" + s.var("n") + ".json";
    if (s.var("n") != "2") return Answer::json(testsupport::fixtureJSON(file));
    std::unique_lock lk(m);
    ++asked;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return asked >= 2; });
    return Answer::json(testsupport::fixtureJSON(file));
  });
  makeFilm("TV/Breaking Bad/Season 02/Breaking.Bad.S02E03.mkv", 1);
  makeFilm("TV/Breaking Bad/Season 02/Breaking.Bad.S02E04.mkv", 1);
  // The series is imported first, so that the two files meet at the season.
  ASSERT_EQ(identified(episodeFile("TV/Breaking Bad/Season 01/Breaking.Bad.S01E01.mkv")), "matched");
  int64_t one = 0, two = 0;
  for (auto [rel, id] : {std::pair<const char*, int64_t*>{"TV/Breaking Bad/Season 02/Breaking.Bad.S02E03.mkv", &one},
                         {"TV/Breaking Bad/Season 02/Breaking.Bad.S02E04.mkv", &two}}) {
    server::ImportSource src{sourceID, source.string(), "watch"};
    server::FolderFiles folders;
    server::KnownSidecars known;
    ASSERT_TRUE(server::importFileIn(*app_, (source / rel).string(), 0, 0, folders, known, {}, src));
    ASSERT_TRUE(app_->db->queryRow("SELECT id FROM media WHERE rel_path = ?", rel).scan(*id));
  }
  EXPECT_EQ(identified(one), "matched");
  EXPECT_EQ(identified(two), "matched");
  {
    std::lock_guard lk(m);
    EXPECT_EQ(asked, 2) << "both asked before either wrote";
  }
  const int64_t cut = server::tmdbCut(*app_->db, series());
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'season' AND season = 2", cut), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'episode' AND season = 2", cut), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM versions WHERE cut_id = ?", cut), 1);
  EXPECT_EQ(placedOn(one), std::vector<std::string>{"S02E03"});
  EXPECT_EQ(placedOn(two), std::vector<std::string>{"S02E04"});
}

TEST_F(EpisodesE2E, IdentifiedByHandAFileGoesIntoTheSeriesOwnCut) {
  ASSERT_EQ(identified(episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E01.mkv")), "matched");
  const int64_t bb = series();
  int64_t cut = 0;
  ASSERT_TRUE(server::inTx(*app_, [&](db::Tx& tx) -> base::Result<void> {
    auto c = server::newCut(tx, bb, "own", false, "Extended");
    if (!c) return base::fail(c.error());
    cut = c->cut;
    auto season = tx.exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                          "VALUES ('season', ?, ?, 2, 1, 1)",
                          bb, cut);
    if (!season) return base::fail(season.error());
    for (int e = 1; e <= 3; ++e)
      if (auto r = tx.exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                           "VALUES ('episode', ?, ?, 2, ?, 1, 1)",
                           season->lastInsertId, cut, e);
          !r)
        return base::fail(r.error());
    if (auto r = tx.exec("UPDATE works SET ident_cut = ? WHERE id = ?", cut, bb); !r) return base::fail(r.error());
    return {};
  }));
  int64_t m = episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E03.mkv");
  ASSERT_EQ(identified(m), "matched") << "identified automatically into the TMDB cut";
  ASSERT_TRUE(server::enqueue(*app_, "identify", m, "tool:name", 20));
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
                 "WHERE p.media_id = ? AND e.cut_id = ?",
                 m, cut) == 1;
  }));
  EXPECT_EQ(identified(m), "manual");
  EXPECT_EQ(placedOn(m), std::vector<std::string>{"S02E03"});

  int64_t missing = episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E07.mkv");
  ASSERT_EQ(identified(missing), "failed:no_episode:2:7");
  ASSERT_TRUE(server::enqueue(*app_, "identify", missing, "tool:name", 20));
  ASSERT_TRUE(eventually([&] { return identified(missing) == "failed:not_in_cut:2:7"; })) << identified(missing);
}

TEST_F(EpisodesE2E, ANameTMDBDoesNotKnowGoesToTheFoldersSeriesUnlessTakenOutOfIt) {
  ASSERT_EQ(identified(episodeFile("TV/Breaking Bad/Season 02/Breaking.Bad.S02E01.mkv")), "matched");
  int64_t odd = episodeFile("TV/Breaking Bad/Season 02/Los Pollos S02E08.mkv");
  ASSERT_EQ(identified(odd), "matched");
  EXPECT_EQ(placedOn(odd), std::vector<std::string>{"S02E08"});
  EXPECT_EQ(count("SELECT COALESCE(series_hint, 0) FROM media WHERE id = ?", odd), series());

  // Taken out of the series by hand: the folder's series is no longer a candidate.
  ASSERT_TRUE(app_->db->exec("UPDATE media SET series_hint = NULL, not_of = ? WHERE id = ?", series(), odd));
  ASSERT_TRUE(server::enqueue(*app_, "identify", odd, "", 20));
  ASSERT_TRUE(eventually([&] { return identified(odd).starts_with("failed"); }));
  EXPECT_EQ(identified(odd), "failed:no_series");
  EXPECT_EQ(placedOn(odd), std::vector<std::string>{});
}

TEST_F(EpisodesE2E, NumbersPastTheFirstSeasonCountOnAndLayoutsNumberTheirOwnWay) {
  for (const char* rel : {"TV/Breaking Bad/Season 01/Breaking.Bad.S01E01.mkv", "TV/Breaking Bad/Season 02/Breaking.Bad.S02E01.mkv",
                          "TV/Breaking Bad/Season 03/Breaking.Bad.S03E01.mkv"})
    ASSERT_EQ(identified(episodeFile(rel)), "matched") << rel;
  // 24 episodes in season 1, then season 2's: its sixth.
  int64_t m = episodeFile("TV/Breaking Bad/Breaking.Bad.S01E30.mkv");
  ASSERT_EQ(identified(m), "matched");
  EXPECT_EQ(placedOn(m), std::vector<std::string>{"S02E06"});

  // The stored groups after three season imports: every episode has its entry.
  const int64_t cut = server::tmdbCut(*app_->db, series());
  auto layouts = server::cutLayouts(*app_, cut);
  ASSERT_EQ(layouts->size(), 3u);
  const server::Layout& absolute = (*layouts)[1];
  const server::Layout& tv = (*layouts)[2];
  EXPECT_EQ(absolute.name, "Absolute Order");
  EXPECT_EQ(tv.name, "TV Seasons") << "the list's name when the detail has none";
  EXPECT_EQ(tv.type, 7);
  EXPECT_EQ(tv.episodes, 43) << "S01E01 listed twice counts once";
  EXPECT_TRUE(tv.complete);
  EXPECT_EQ(tv.at.at({3, 1}), server::EpNum(2, 12)) << "part 2 starts at S01E23";
  EXPECT_EQ(server::partTitle(tv, 1), "Part One");
  EXPECT_EQ(server::partTitle(tv, 2), "");
  // Seasons of at most 100 episodes keep the aired numbering; past that the rule picks the
  // complete TV group over the absolute one, which never qualifies.
  EXPECT_EQ(server::cutLayout(*app_, cut)->id, "aired");
  EXPECT_EQ(server::pickLayout(*layouts, "", "", 500)->id, tv.id);

  // A file named in the TV group's numbering, told so by its job's hint.
  int64_t inTV = episodeFile("TV/Breaking Bad/More/Breaking.Bad.S02E02.mkv");
  ASSERT_EQ(identified(inTV), "matched");
  EXPECT_EQ(placedOn(inTV), std::vector<std::string>{"S02E02"});
  ASSERT_TRUE(server::enqueue(*app_, "identify", inTV, "order:" + tv.id, 20));
  ASSERT_TRUE(eventually([&] { return placedOn(inTV) == std::vector<std::string>{"S01E24"}; }))
      << ::testing::PrintToString(placedOn(inTV));
}

}  // namespace episodes_e2e
