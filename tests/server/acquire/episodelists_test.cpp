// The episode lists of TMDB series on a real database against the fake TMDB: the job's sync of
// the fixture series, the cut brought in line row by row (found by id or number, renumbered,
// dropped with and without files, placeholder titles), a TMDB failure leaving everything as it
// was, the key lock shared with identification, the job without key or cut, and the refresh.
#include <gtest/gtest.h>

#include <thread>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "meta/tmdb.h"
#include "server/acquire/episodelists.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/assembly/detail/catchups.h"
#include "server/core/hourly.h"
#include "server/ident/episodes.h"
#include "server/ident/tmdbimport.h"
#include "server/import/detail/import.h"
#include "server/jobs/model.h"
#include "server/library/titles.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace episodelists_test {

using namespace brindel;
using testsupport::Answer;
using testsupport::Seen;
using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// Runs the sync of a TMDB series' episode list against a temporary database and checks the rows it
// leaves. Tests build a series first, then its TMDB cut, then season and episode rows by plain
// SQL, since each step needs the id of the one before. Hand-made lists go through sync(), which
// wraps syncEpisodes in one transaction; other tests start higher up, at syncSeries, jobEpisodes
// or refreshEpisodeLists. To prove that a repeated run writes nothing, tests set updated_at to 1
// and look for rows with another stamp.
class EpisodeLists : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null app.
  void SetUp() override {
    ASSERT_TRUE(app);
    tmdb.base = fake.base();
    tmdb.key = fake.key;
    tmdb.imageURL = fake.svc.base() + "/t/p/";
  }
  // Returns the new row's id, which callers use only after an INSERT. A failure is recorded
  // without ending the test, and 0 comes back.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    // Starts at -1, a number no test here expects.
    int64_t n = -1;
    EXPECT_TRUE(app->db->queryRow(sql, args...).scan(n)) << sql;
    return n;
  }
  // A NULL column comes back as the word "NULL", which keeps a missing value apart from an empty
  // title.
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::optional<std::string> s;
    EXPECT_TRUE(app->db->queryRow(sql, args...).scan(s)) << sql;
    return s.value_or("NULL");
  }
  // A tmdbID of 0 stands for a series of one's own; tests that need it without an id set the
  // column to NULL afterwards.
  int64_t series(const std::string& name, int64_t tmdbID) {
    meta::Details d;
    auto id = server::upsertWork(*app, 0, "series", tmdbID, "", name, {"en", 2008, 45, "2008-01-20"}, d);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", *id, name);
    return id ? *id : 0;
  }
  int64_t seasonRow(int64_t s, int64_t cut, int64_t n) {
    return exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, ?, 1, 1)",
                s, cut, n);
  }
  // With nullopt the tmdb_id is NULL, the state of an episode that TMDB no longer lists.
  int64_t episodeRow(int64_t season, int64_t cut, int64_t s, int64_t e, std::optional<int64_t> tmdbID) {
    return exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, created_at, updated_at) "
                "VALUES ('episode', ?, ?, ?, ?, ?, 1, 1)",
                season, cut, s, e, tmdbID);
  }
  // A file placed on the episode in the main version of its cut.
  void place(int64_t episode) {
    // The counter gives each file its own fp, so several episodes of one test can hold different
    // files.
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp);
    // No test makes a version itself: this relies on the cut having come with its main one.
    int64_t version = integer("SELECT v.id FROM versions v JOIN works e ON e.cut_id = v.cut_id WHERE e.id = ? AND v.main = 1",
                              episode);
    auto slot = server::ensureSlot(*app->db, version, episode);
    ASSERT_TRUE(slot.has_value());
    // The media id is stored twice, on the slot and in the placement, and both must name the same
    // file.
    exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
    exec("INSERT INTO placements(media_id, slot_id, copy) VALUES (?, ?, ?)", m, *slot, m);
  }
  base::Result<Pairs> sync(int64_t s, int64_t cut, const std::vector<int64_t>& seasons,
                           const std::vector<server::TmdbEp>& eps) {
    base::Result<Pairs> out;
    auto tx = db::inTx(*app->db, [&](db::Tx& t) -> base::Result<void> {
      out = server::syncEpisodes(t, s, cut, "en-US", seasons, eps);
      // Failing the callback hands the error to the transaction, so a failed sync does not count
      // as a successful one.
      if (!out) return base::fail(out.error());
      return {};
    });
    // Checked before out is returned: the transaction can still fail after the callback succeeded,
    // and out would then hold a good value for rows that were not stored.
    if (!tx) return base::fail(tx.error());
    return out;
  }

  // Declared before temp and so destroyed after it: the fake server outlives the app.
  testsupport::FakeTMDB fake;
  meta::TMDB tmdb;
  brindel::testing::TempApp temp{"episodelists", {.clock = &base::realClock()}};
  // Refers to temp's own pointer, so it has to be declared after temp.
  std::unique_ptr<server::App>& app = temp.app;
  int files = 0;
};

TEST_F(EpisodeLists, TheFixtureSeriesGetsEveryEpisodeAndASecondRunChangesNothing) {
  ASSERT_TRUE(db::setSetting(*app->db, "meta", base::Json{{"tmdb_key", "k"}, {"langs", {"en-US"}}}));
  int64_t s = series("Breaking Bad", 3001);
  int64_t cut = server::tmdbCut(*app->db, s);
  auto r = server::syncSeries(base::background(), *app, tmdb, s, "");
  ASSERT_TRUE(r) << r.error().message();
  // Specials 2, then 24, 9 and 10 as the season answers list them.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE kind = 'episode' AND cut_id = ?", cut), 45);
  // The specials count as a season of their own beside the three regular ones.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE kind = 'season' AND cut_id = ?", cut), 4);
  EXPECT_EQ(integer("SELECT ended FROM works WHERE id = ?", s), 1) << "TMDB says Ended";
  // The join needs a title row to exist: a placeholder title is stored as an empty string, not
  // left without a row.
  EXPECT_EQ(text("SELECT l.title FROM works e JOIN localized l ON l.work_id = e.id AND l.lang = 'en' "
                 "WHERE e.cut_id = ? AND e.season = 1 AND e.episode = 2",
                 cut),
            "") << "Episode 2 is only the word and its number";
  EXPECT_EQ(integer("SELECT year FROM works WHERE cut_id = ? AND season = 1 AND episode = 1", cut), 2009);
  // The series now carries the mark that its layouts were fetched; the second run below shows that
  // it saves the request.
  EXPECT_NE(integer("SELECT COUNT(*) FROM works WHERE id = ? AND layouts_at IS NOT NULL", s), 0);
  const auto groups = fake.svc.count("GET /3/tv/{id}/episode_groups");
  EXPECT_EQ(groups, 1u);

  // The real clock cannot give a stamp of 1, so a row written again shows even within the same
  // second.
  exec("UPDATE works SET updated_at = 1 WHERE cut_id = ?", cut);
  // Request counts start again from zero here. The log is not cleared between the next two runs,
  // so the last count of 1 belongs to the third run alone.
  fake.svc.clearLog();
  ASSERT_TRUE(server::syncSeries(base::background(), *app, tmdb, s, ""));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ? AND updated_at <> 1", cut), 0);
  EXPECT_EQ(fake.svc.count("GET /3/tv/{id}/episode_groups"), 0u) << "layouts imported already";
  // The "layouts" argument overrides the mark on the series. It is the same argument a retake puts
  // on its job.
  ASSERT_TRUE(server::syncSeries(base::background(), *app, tmdb, s, "layouts"));
  EXPECT_EQ(fake.svc.count("GET /3/tv/{id}/episode_groups"), 1u) << "asked for again";
}

TEST_F(EpisodeLists, TheCutFollowsTMDBRowByRow) {
  int64_t s = series("Tide", 4001);
  int64_t cut = server::tmdbCut(*app->db, s);
  // Season 1 has listed episodes, season 3 only dropped ones, and 4 and 6 are empty. Of the empty
  // two only 4 is in the list given to the sync, which decides whether its row stays. Season 2 has
  // no row yet.
  int64_t s1 = seasonRow(s, cut, 1), s3 = seasonRow(s, cut, 3), s4 = seasonRow(s, cut, 4), s6 = seasonRow(s, cut, 6);
  int64_t e104 = episodeRow(s1, cut, 1, 4, 104);
  int64_t e105 = episodeRow(s1, cut, 1, 5, 999);  // TMDB gave it a new id
  int64_t e106 = episodeRow(s1, cut, 1, 6, 106);
  int64_t e110 = episodeRow(s1, cut, 1, 10, 110);  // renumbered to S02E01
  int64_t e307 = episodeRow(s3, cut, 3, 7, 307);   // dropped, no file
  int64_t e308 = episodeRow(s3, cut, 3, 8, 308);   // dropped, a file on it
  int64_t e309 = episodeRow(s3, cut, 3, 9, std::nullopt);  // dropped long ago, a file on it
  place(e110);
  place(e308);
  place(e309);
  // Three title cases: a stored title that meets a placeholder is emptied, one set by hand
  // survives the placeholder, and an equal one stays.
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', 'Old')", e104);
  exec("INSERT INTO localized(work_id, lang, title, title_by_hand) VALUES (?, 'en', 'Mine', 1)", e106);
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', 'Same')", e105);

  // Each entry gives season, episode, TMDB id, runtime, title and air date. A runtime of 0 and an
  // empty date mean unknown and end up as NULL.
  const std::vector<server::TmdbEp> eps = {
      {1, 4, 104, 40, "Episode 4", "2020-01-04"},
      {1, 5, 105, 41, "Same", "2020-01-05"},
      {1, 6, 106, 0, "Episode 6", ""},
      {2, 1, 110, 42, "Moved", "2021-02-01"},
      {2, 1, 0, 0, "Twin", ""},  // the same number again: a row of its own
  };
  auto kept = sync(s, cut, {1, 2, 4, 5}, eps);
  ASSERT_TRUE(kept) << kept.error().message();
  // The pairs are season and episode numbers. S03E08 lost its id in this run and has a file;
  // S03E09 has a file too, but had no id before the run, so it is not reported.
  EXPECT_EQ(*kept, (Pairs{{3, 8}})) << "only the row this run unlinked";

  EXPECT_EQ(integer("SELECT tmdb_id FROM works WHERE id = ?", e105), 105) << "found by its number";
  // The sync made this season row itself; the test inserted none for season 2.
  int64_t s2 = integer("SELECT id FROM works WHERE cut_id = ? AND kind = 'season' AND season = 2", cut);
  EXPECT_EQ(integer("SELECT parent_id FROM works WHERE id = ?", e110), s2) << "moved under the new season row";
  // Season 2, episode 1 gives 2 * 100 + 1 = 201. The row kept its id and was found by TMDB id 110,
  // although its number changed.
  EXPECT_EQ(integer("SELECT season * 100 + episode FROM works WHERE id = ?", e110), 201);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM slots WHERE episode_id = ?", e110), 1) << "its file stays";
  // The moved row and the twin without a TMDB id share the number S02E01, so a number alone does
  // not name one row.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ? AND season = 2 AND episode = 1", cut), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", e307), 0);
  // Dropped by TMDB but holding a file: the row loses its id instead of being deleted, so the file
  // keeps its place.
  EXPECT_EQ(text("SELECT CAST(tmdb_id AS TEXT) FROM works WHERE id = ?", e308), "NULL");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id IN (?, ?)", e308, e309), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", s3), 1) << "kept episodes hold their season";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", s4), 1) << "listed without episodes: kept";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", s6), 0) << "not listed, empty: deleted";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'season' AND season = 5", cut), 0)
      << "none is made for a season without episodes";
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'en'", e104), "");
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'en'", e106), "Mine");
  EXPECT_EQ(text("SELECT air_date FROM works WHERE id = ?", e106), "NULL");
  EXPECT_EQ(text("SELECT CAST(runtime AS TEXT) FROM works WHERE id = ?", e106), "NULL");

  // Again: nothing to unlink, nothing to update.
  exec("UPDATE works SET updated_at = 1 WHERE cut_id = ?", cut);
  // S03E08 has no TMDB id by now, just like S03E09, so neither is reported this time.
  kept = sync(s, cut, {1, 2, 4, 5}, eps);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  // This catches added rows as well: a second twin would carry a current stamp, not 1.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ? AND updated_at <> 1", cut), 0);

  // TMDB lists the dropped number again: the row is reused.
  auto back = eps;
  // The id is 3080, not the former 308, and the row's own id is NULL, so only the number S03E08
  // can lead back to it.
  back.push_back({3, 8, 3080, 0, "Back", ""});
  ASSERT_TRUE(sync(s, cut, {1, 2, 3}, back));
  EXPECT_EQ(integer("SELECT tmdb_id FROM works WHERE id = ?", e308), 3080);
}

TEST_F(EpisodeLists, ATMDBFailureOnASeasonWritesNothingAndTheJobIsRetried) {
  ASSERT_TRUE(db::setSetting(*app->db, "meta", base::Json{{"tmdb_key", "k"}, {"langs", {"en-US"}}}));
  int64_t s = series("Breaking Bad", 3001);
  int64_t cut = server::tmdbCut(*app->db, s);
  int64_t s1 = seasonRow(s, cut, 1);
  int64_t e = episodeRow(s1, cut, 1, 1, 300101);
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', 'Before')", e);
  // TMDB says Ended for this series, so a write made before the failure would turn this 0 into 1.
  exec("UPDATE works SET ended = 0 WHERE id = ?", s);
  // Replaces the season route: season 2 answers 500, the others their fixtures. The run can thus
  // hold good answers for some seasons and still must store none of them.
  fake.svc.on("GET /3/tv/{id}/season/{n}", [](const Seen& q) {
    if (q.var("n") == "2") return Answer::json({{"status_message", "boom"}}, 500);
    return Answer::json(testsupport::fixtureJSON("tmdb/tv_3001_season_" + q.var("n") + ".json"));
  });
  auto r = server::syncSeries(base::background(), *app, tmdb, s, "");
  ASSERT_FALSE(r);
  // An error with a delay of its own, as for the missing key, would give a value here.
  EXPECT_FALSE(server::laterOf(r.error())) << "an ordinary failure, retried by the runner's rules";
  // The one season and one episode inserted above, with nothing added from the seasons that did
  // answer.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ?", cut), 2);
  EXPECT_EQ(integer("SELECT ended FROM works WHERE id = ?", s), 0);
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ?", e), "Before");
}

TEST_F(EpisodeLists, IdentificationBesideTheSyncMakesOneRow) {
  ASSERT_TRUE(db::setSetting(*app->db, "meta", base::Json{{"tmdb_key", "k"}, {"langs", {"en-US"}}}));
  int64_t s = series("Breaking Bad", 3001);
  int64_t cut = server::tmdbCut(*app->db, s);
  // Which side reaches the rows first can differ from run to run, so the race is tried three
  // times, each from an empty cut.
  for (int round = 0; round < 3; ++round) {
    exec("DELETE FROM works WHERE cut_id = ?", cut);
    // Written by the thread and read only after join(), so it needs no lock.
    base::Result<int64_t> found = 0;
    std::thread t([&] {
      // The thread gets a client of its own because the main thread uses the fixture's at the same
      // time.
      meta::TMDB other;
      other.base = tmdb.base;
      other.key = tmdb.key;
      other.imageURL = tmdb.imageURL;
      found = server::ensureEpisode(base::background(), *app, other, s, 3001, 2, 3);
    });
    ASSERT_TRUE(server::syncSeries(base::background(), *app, tmdb, s, ""));
    t.join();
    ASSERT_TRUE(found) << found.error().message();
    // S02E03 is wanted by both sides. Whichever comes second has to find the row the first one
    // made, and the same holds for the season row.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ? AND season = 2 AND episode = 3", cut), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'season' AND season = 2", cut), 1);
  }
}

TEST_F(EpisodeLists, TheJobWithoutCutIdOrKey) {
  EXPECT_TRUE(server::jfSeamsOf(*app).syncEpisodes) << "the Jellyfin import lists a series in place";
  server::Job job;
  job.kind = "episodes";
  int64_t own = series("Own", 0);
  exec("UPDATE works SET tmdb_id = NULL WHERE id = ?", own);
  job.ref = own;
  // Success ends the job. An error would have it tried again, though there is nothing to fetch.
  EXPECT_TRUE(server::jobEpisodes(*app, base::background(), job)) << "no TMDB id: nothing to do";
  job.ref = 999999;
  EXPECT_TRUE(server::jobEpisodes(*app, base::background(), job)) << "no such series";
  // This series has a TMDB id, but the test stored no key. The fixture's client does not help: the
  // job is given only the app.
  job.ref = series("Breaking Bad", 3001);
  auto r = server::jobEpisodes(*app, base::background(), job);
  ASSERT_FALSE(r);
  // The error carries a message and a delay, so the job is put off instead of counting as an
  // ordinary failure. The delay of 21600 seconds is 6 hours.
  auto later = server::laterOf(r.error());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, "TMDB key not configured");
  EXPECT_EQ(later->second, std::chrono::seconds(21600));
}

TEST_F(EpisodeLists, TheRefreshIsPartialWithinADay) {
  ASSERT_TRUE(server::hourlySeams(*app).refreshEpisodeLists) << "the hourly sweep's step is set";
  std::vector<std::string> names;
  for (const auto& c : server::catchUps()) names.push_back(c.name);
  auto at = std::find(names.begin(), names.end(), "episode lists");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(*(at + 1), "sound levels");

  // Only "Done" gets both an episode row and the layouts mark. "Bare" has the mark but no
  // episodes, "Unlaid" an episode but no mark; either gap is enough to be queued within the day.
  int64_t done = series("Done", 5001), bare = series("Bare", 5002), unlaid = series("Unlaid", 5003);
  series("Own", 0);
  for (int64_t s : {done, unlaid}) {
    int64_t cut = server::tmdbCut(*app->db, s);
    // The series id times ten keeps the episodes' TMDB ids apart.
    episodeRow(seasonRow(s, cut, 1), cut, 1, 1, s * 10);
  }
  exec("UPDATE works SET layouts_at = 1 WHERE id IN (?, ?)", done, bare);
  exec("UPDATE works SET tmdb_id = NULL WHERE kind = 'series' AND tmdb_id = 0");
  // Empties the jobs table after reading it, so each check sees only what the last refresh queued.
  auto queued = [&] {
    auto ids = db::queryCol<int64_t>(*app->db, "SELECT ref FROM jobs WHERE kind = 'episodes' ORDER BY ref");
    exec("DELETE FROM jobs");
    return ids;
  };
  const int64_t now = server::jobNow(*app);
  // 23 hours is inside the day: only the incomplete series are queued and the stored time stays,
  // so partial runs do not push the full one back.
  ASSERT_TRUE(db::setSetting(*app->db, "episodes_refreshed", base::Json(now - 23 * 3600)));
  server::refreshEpisodeLists(*app);
  EXPECT_EQ(queued(), (std::vector<int64_t>{bare, unlaid}));
  EXPECT_EQ(db::settingJSON(*app->db, "episodes_refreshed"), std::to_string(now - 23 * 3600));

  // After 25 hours every series with a TMDB id is queued, the complete one too, and the time moves
  // on. "Own" has no id and stays out both times.
  ASSERT_TRUE(db::setSetting(*app->db, "episodes_refreshed", base::Json(now - 25 * 3600)));
  server::refreshEpisodeLists(*app);
  EXPECT_EQ(queued(), (std::vector<int64_t>{done, bare, unlaid}));
  base::Json at2;
  ASSERT_TRUE(db::getSetting(*app->db, "episodes_refreshed", at2));
  // Not an exact match, because the real clock may have moved on since now was read.
  EXPECT_GE(at2.get<int64_t>(), now);

  // A retake asks for the layouts again, at the front.
  auto& layouts = server::adminSeams(*app).episodeLayouts;
  ASSERT_TRUE(layouts);
  layouts(*app, done);
  // Joins all queued episode jobs into one string, so an unwanted second job would show as well.
  EXPECT_EQ(text("SELECT group_concat(ref || ' ' || arg || ' ' || priority) FROM jobs WHERE kind = 'episodes'"),
            std::to_string(done) + " layouts 1");
}

}  // namespace episodelists_test
