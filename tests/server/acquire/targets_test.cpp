// The search targets built from the library on a real database: the targets of a pass, the
// names of the titles open to upgrades, and the upgrade target a release offers a film or a
// series' season.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/zdoc.h"
#include "meta/parse.h"
#include "release/parse.h"
#include "server/acquire/detail/targets.h"
#include "server/core/app.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace targets_test {

using namespace brindel;

// Builds a library of titles, cuts, episodes and copies by plain inserts, so that a test decides
// each row the target builders read. title() comes first because its cut is needed by episode()
// and copy(); copy() then fills the slot of one episode row in the cut's version. A failed insert
// marks the test as failed but does not stop it, so later errors can follow from the first.
class Targets : public ::testing::Test {
 protected:
  // Returns the id of the inserted row, or 0 when the statement fails. Callers that run an UPDATE
  // ignore the result.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // A title with its TMDB cut; its episode rows of a series are made by episode().
  std::pair<int64_t, server::NewCut> title(const std::string& kind, const std::string& name, int playable = 1) {
    // Films and series alike get the year 2001 and the same tmdb_id, so tests tell titles apart by
    // row id and name only.
    int64_t id = exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, playable, "
                      "created_at, updated_at) VALUES (?, 10, ?, 'en', 2001, 50, ?, 0, 0)",
                      kind, name, playable);
    auto c = server::newCut(*app->db, id, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    return {id, c.value_or(server::NewCut{})};
  }
  // Looks up the season row of this cut and inserts it on first use, so two episodes of one season
  // share a parent. The tmdb_id is derived from the numbers, season 1 episode 2 giving 102, which
  // stays distinct as long as episode numbers are below 100. A null air stores no date at all, and
  // the default date is long past, so the episode counts as aired.
  int64_t episode(int64_t series, const server::NewCut& c, int s, int e, const char* air = "2001-01-01") {
    // seasonID_ is only the scan's destination. When no row matches, its old value must not be
    // used, hence the fallback to 0 that leads to the insert below.
    int64_t season = app->db->queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'season' AND season = ?", c.cut, s)
                         .scan(seasonID_) ? seasonID_ : 0;
    if (!season)
      season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, ?, 0, 0)",
                    series, c.cut, s);
    return exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, created_at, updated_at) "
                "VALUES ('episode', ?, ?, ?, ?, ?, ?, 0, 0)",
                season, c.cut, s, e, s * 100 + e, air ? std::optional<std::string>(air) : std::nullopt);
  }
  // A copy in the main version's slot of the episode row: measured (a probe stored) or not.
  void copy(const server::NewCut& c, int64_t episodeRow, int64_t height, bool probed = true) {
    // The counter gives each copy its own fingerprint, "fp1", "fp2" and so on, which ties together
    // its rows in source_files, source_probes and media.
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    if (probed)
      exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp,
           db::Blob{db::zProbe(R"({"format":{"duration":"100"},"streams":[{"codec_type":"video","codec_name":"h264"},)"
                               R"({"codec_type":"audio","codec_name":"aac","tags":{"language":"eng"}}]})")});
    // The width is worked out in integers, multiplying first: 1080 gives 1920 and 480 gives 853.
    // Dividing 16 by 9 first would give 1 and make every picture square.
    int64_t m = exec("INSERT INTO media(fp, rel_path, width, height, duration, created_at, updated_at) "
                     "VALUES (?, 'a.mkv', ?, ?, 100, 0, 0)",
                     fp, height * 16 / 9, height);
    auto slot = server::ensureSlot(*app->db, c.version, episodeRow);
    ASSERT_TRUE(slot.has_value());
    // The slot's copy is overwritten, so calling copy() again for the same episode row replaces
    // what the slot held, while the older media row stays in its table.
    exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
  }
  static release::Release rel(std::vector<int64_t> seasons, std::vector<int64_t> episodes, bool full = false) {
    release::Release r;
    r.seasons = std::move(seasons);
    r.episodes = std::move(episodes);
    r.fullSeason = full;
    return r;
  }

  // temp has to be declared before app, since members are initialised in order and app is a
  // reference to the pointer inside temp.
  brindel::testing::TempApp temp{"targets"};
  std::unique_ptr<server::App>& app = temp.app;
  int files = 0;
  int64_t seasonID_ = 0;
};

TEST_F(Targets, LibraryNamesOfTitlesOpenToUpgrades) {
  auto [film, fc] = title("movie", "The Matrix");
  auto [locked, lc] = title("movie", "Locked Film");
  title("movie", "Not Yet", 0);
  auto [show, sc] = title("series", "Tidewater");
  exec("UPDATE works SET quality_locked = 1 WHERE id = ?", locked);
  // The padded English title normalises to the same key as the original and must not list the film
  // twice. The empty German title, like '!!!' below, leaves an empty key, which must not appear in
  // the map.
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ' The Matrix '), (?, 'fr', 'Matrice'), "
       "(?, 'de', '')",
       film, film, film);
  // The film's alternative title is deliberately the series' original one, so that one key belongs
  // to two works once both kinds are asked for.
  exec("INSERT INTO alt_titles(work_id, title) VALUES (?, 'Tidewater'), (?, '!!!')", film, film);

  using M = std::map<std::string, std::vector<int64_t>>;
  EXPECT_EQ(server::libraryNames(*app, {}), M{});
  auto films = server::libraryNames(*app, {"movie"});
  EXPECT_EQ(films, (M{{meta::normalize("The Matrix"), {film}}, {meta::normalize("Matrice"), {film}},
                      {meta::normalize("Tidewater"), {film}}}))
      << "locked, unplayable titles and series left out; a name once; empty keys skipped";
  auto both = server::libraryNames(*app, {"movie", "series"});
  // The film was inserted first and has the lower id, so this order can't come from the ids: the
  // series leads because the name is its original title.
  EXPECT_EQ(both[meta::normalize("Tidewater")], (std::vector<int64_t>{show, film})) << "originals first";
}

TEST_F(Targets, AnUpgradeNeedsEveryCopyMeasuredAndOneBelowEnough) {
  auto [film, fc] = title("movie", "The Matrix");
  EXPECT_FALSE(server::upgradeTarget(*app, film, rel({}, {}))) << "no copy: no target";
  // A film's copy also hangs on an episode row, the one cutEpisode() gives for its cut, so copy()
  // serves films and series in the same way.
  copy(fc, server::cutEpisode(*app->db, fc.cut), 480);
  auto t = server::upgradeTarget(*app, film, rel({}, {}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->reason, "upgrade");
  EXPECT_EQ(t->w.work, film);
  EXPECT_EQ(t->w.kind, "movie");
  ASSERT_EQ(t->copies.size(), 1u);
  EXPECT_EQ(t->copies[0].height, 480);
  EXPECT_TRUE(t->episodes.empty());

  auto [show, sc] = title("series", "Tidewater");
  int64_t e1 = episode(show, sc, 1, 1), e2 = episode(show, sc, 1, 2);
  episode(show, sc, 1, 3);  // no copy: not part of the season's copies
  copy(sc, e1, 480);
  // Stored without a probe, this copy counts as not measured. It blocks the whole season as a
  // target, but not episode 1 on its own, as the cases show.
  copy(sc, e2, 480, false);
  struct Case {
    const char* name;
    release::Release r;
    bool target;
  } cases[] = {
      {"two seasons", rel({1, 2}, {}, true), false},
      {"two episodes without the full-season mark", rel({1}, {1, 2}), false},
      {"a season with a copy not measured", rel({1}, {}, true), false},
      {"the one measured episode", rel({1}, {1}), true},
      {"the episode whose copy is not measured", rel({1}, {2}), false},
      {"an episode without copy", rel({1}, {3}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::upgradeTarget(*app, show, c.r).has_value(), c.target) << c.name;

  copy(sc, e2, 2160);
  // The media row just inserted has the highest id, so each slot of episode 2 now holds the
  // measured 2160 copy. The season then has one copy at 480 and one at 2160, and the low one is
  // enough to make it a target.
  exec("UPDATE slots SET copy = (SELECT MAX(id) FROM media) WHERE episode_id = ?", e2);
  auto season = server::upgradeTarget(*app, show, rel({1}, {}, true));
  ASSERT_TRUE(season) << "every copy measured, one below enough";
  EXPECT_EQ(season->w.season, 1);
  // Episode 0 stands for the season as a whole. The episodes it covers are listed apart, and
  // episode 3 is missing from them because it has no copy.
  EXPECT_EQ(season->w.episode, 0);
  EXPECT_EQ(season->episodes, (std::vector<int>{1, 2}));
  EXPECT_EQ(season->copies.size(), 2u);
}

TEST_F(Targets, APassAsksForWantedFilmsWithoutCopyThenFollowedSeries) {
  auto [show, sc] = title("series", "Tidewater");
  auto [film, fc] = title("movie", "Wanted Film");
  // This film is wanted like the other one, but has a copy, so it must not show up among the
  // targets.
  auto [kept, kc] = title("movie", "Kept Film");
  auto [quiet, qc] = title("series", "Quiet Show");
  auto [unfollowed, uc] = title("series", "Not Followed");
  exec("UPDATE works SET wanted = 1 WHERE kind = 'movie'");
  exec("UPDATE works SET followed = 1 WHERE id IN (?, ?)", show, quiet);
  // The kept film's copy is in a second cut, not the TMDB one.
  const server::NewCut second = server::newCut(*app->db, kept, "own", false, "Long").value();
  // episode() would put a season row in between, so the second cut's row is inserted here directly
  // under the film. The insert is an argument and therefore done before copy() asks for the slot.
  copy(second, exec("INSERT INTO works(kind, parent_id, cut_id, created_at, updated_at) VALUES ('episode', ?, ?, 0, 0)",
                    kept, second.cut),
       1080);
  episode(show, sc, 1, 1);
  episode(show, sc, 1, 2);
  episode(unfollowed, uc, 1, 1);
  // The quiet show lacks only what is never searched: ignored, unaired, undated, specials.
  exec("INSERT INTO wanted_ignored(work_id) VALUES (?)", episode(quiet, qc, 1, 1));
  // A date far ahead keeps this episode unaired whenever the test runs. The next one has no date,
  // and the one after belongs to season 0.
  episode(quiet, qc, 1, 2, "2999-01-01");
  episode(quiet, qc, 1, 3, nullptr);
  episode(quiet, qc, 0, 1);

  auto ts = server::trackingTargets(*app);
  std::vector<std::string> got;
  for (const auto& t : ts)
    got.push_back(std::to_string(t.w.work) + " " + t.reason + " " + std::to_string(t.w.season) + "/" +
                  std::to_string(t.w.episode) + (t.routed ? "*" : ""));
  const std::string s = std::to_string(show) + " missing ";
  // Each entry reads as work, reason, season/episode, with a star when routed is set. Season 1
  // lacks both of its aired episodes, so it gives one target for the pack, 1/0, followed by a
  // routed one for each episode.
  EXPECT_EQ(got, (std::vector<std::string>{std::to_string(film) + " new 0/0", s + "1/0", s + "1/1*", s + "1/2*"}))
      << "the film first though its id is higher; the series' two missing episodes of two aired as a pack";
  ASSERT_FALSE(ts.empty());
  EXPECT_EQ(ts[0].w.names, (std::vector<std::string>{"Wanted Film"}));
  EXPECT_EQ(ts[0].w.year, 2001);

  // The pass reads its titles together: the same as one by one, in the order asked, the
  // others' names apart.
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', 'Marée'), (?, 'fr', 'Film voulu'), "
       "(?, 'de', 'Gezeiten')",
       show, film, show);
  exec("INSERT INTO alt_titles(work_id, title) VALUES (?, 'Tide'), (?, ' Marée ')", show, show);
  int64_t season = 0;
  // Which season row this finds doesn't matter, only that the id exists in works without being a
  // title.
  ASSERT_TRUE(app->db->queryRow("SELECT id FROM works WHERE kind = 'season' LIMIT 1").scan(season));
  auto many = server::wantedOfMany(*app, {show, 424242, season, film});
  ASSERT_EQ(many.size(), 2u) << "neither a title that is gone nor a row that is no title";
  EXPECT_EQ(many[0], server::wantedOf(*app, show, 0, 0).value());
  // The original comes first, then the localized names, then the alternative ones. ' Marée '
  // repeats a localized name once trimmed and is dropped, and the film's French title, inserted
  // between the show's two, must not leak in.
  EXPECT_EQ(many[0].names, (std::vector<std::string>{"Tidewater", "Marée", "Gezeiten", "Tide"}));
  // The row does hold 2001, but a series is searched without a year, unlike the film above.
  EXPECT_EQ(many[0].year, 0);
  EXPECT_EQ(many[1], server::wantedOf(*app, film, 0, 0).value());
}

}  // namespace targets_test
