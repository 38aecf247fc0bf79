// Tracked titles on a real database against the fake TMDB: a title added to the acquisitions
// (a film with and without a copy, a series brought by a taste rule, the kinds of a series,
// no key), and the sheet of a title with its copies, grabs and numbering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/settings.h"
#include "http/api.h"
#include "server/accounts/users.h"
#include "server/acquire/seams.h"
#include "server/acquire/detail/tracked.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/library/titles.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace tracked_test {

using namespace brindel;

// Drives addWanted, trackedTitles, wantedFound and unwantedFound directly, without a server, and
// reads their effects back with SQL. A test builds its own Rig: a fake TMDB, an app on a database,
// and helpers that insert rows or place files as copies. The trackingSoon seam is replaced by a
// counter, so a test sees that a pass was asked for without running one. Member order matters: env
// needs the address of tmdb, and the variable is set before the app is built.
struct Rig {
  testsupport::FakeTMDB tmdb;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", tmdb.base()};
  brindel::testing::TempApp t{"tracked"};
  server::App& app = *t.app;
  int soon = 0;
  int files = 0;

  Rig() {
    // EXPECT is used here because googletest's fatal ASSERT macros cannot be used in a
    // constructor.
    EXPECT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", tmdb.key}, {"langs", {"en"}}}));
    // The stored function captures this, so a Rig must stay where it was built: a copy or a move
    // would leave the app counting into the old object.
    server::acqSeams(app).trackingSoon = [this](server::App&) { ++soon; };
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    // The id returned means something after an INSERT only; callers ignore it after an UPDATE. A
    // failed statement marks the test failed and gives 0, so the test runs on.
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    // Starting at -1 keeps a query that failed or found no row from passing for a count of 0.
    int64_t n = -1;
    EXPECT_TRUE(app.db->queryRow(sql, args...).scan(n)) << sql;
    return n;
  }
  // A file of `bytes` placed on the episode row in the main version of its cut, as part `part`
  // of copy `copy` (0: a copy of its own, which plays when the slot had none); the media's id.
  int64_t place(int64_t episode, int64_t bytes, const std::string& path, int64_t copy = 0, int part = 1) {
    // The counter gives each placed file its own fp, which ties the size in source_files to the
    // path in media.
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, bytes);
    const int64_t m = exec("INSERT INTO media(fp, rel_path, created_at, updated_at) VALUES (?, ?, 0, 0)", fp, path);
    // The version is reached through the episode's cut, so a file for a second cut is placed by
    // passing that cut's own episode row.
    const int64_t version =
        integer("SELECT v.id FROM versions v JOIN works e ON e.cut_id = v.cut_id WHERE e.id = ? AND v.main = 1", episode);
    auto slot = server::ensureSlot(*app.db, version, episode);
    EXPECT_TRUE(slot.has_value());
    if (copy == 0) {
      // A copy is numbered by the media id of its first file. The coalesce leaves a slot that
      // already plays something alone, so a second copy is added without taking over.
      copy = m;
      exec("UPDATE slots SET copy = coalesce(copy, ?) WHERE id = ?", m, slot.value_or(0));
    }
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, ?)", m, slot.value_or(0), copy, part);
    return m;
  }
  // Expects the film to have a single cut. With two cuts the query matches two episode rows, so
  // the sheet test calls this before adding its second one.
  int64_t filmEpisode(int64_t film) {
    return integer("SELECT e.id FROM works e JOIN cuts c ON c.id = e.cut_id WHERE c.title_id = ? AND e.kind = 'episode'",
                   film);
  }
};

TEST(AddWanted, FilmWantedUnlessACopyIsThereAndAPassStartsEitherWay) {
  Rig r;
  auto film = server::addWanted(base::background(), r.app, "movie", 1001);
  ASSERT_TRUE(film) << film.error().message();
  EXPECT_EQ(r.integer("SELECT wanted FROM works WHERE id = ?", *film), 1);
  EXPECT_EQ(r.integer("SELECT followed FROM works WHERE id = ?", *film), 0);
  EXPECT_EQ(r.soon, 1);

  // Dropped, then a copy arrives, then added again: imported again, not wanted.
  r.exec("UPDATE works SET wanted = 0 WHERE id = ?", *film);
  // The file goes on the episode row that the first import made, which is how the second addWanted
  // can find a copy.
  r.place(r.filmEpisode(*film), 1000, "Glass Harbour (2019).mkv");
  auto again = server::addWanted(base::background(), r.app, "movie", 1001);
  ASSERT_TRUE(again) << again.error().message();
  // The same id shows that adding a known film reuses its row instead of making a second title.
  EXPECT_EQ(*again, *film);
  EXPECT_EQ(r.integer("SELECT wanted FROM works WHERE id = ?", *film), 0);
  // The film is not wanted this time, yet a pass is asked for again: 1 from the first add, 2 now.
  EXPECT_EQ(r.soon, 2);
}

TEST(AddWanted, SeriesOfBothKindNamesIsFollowedAndNothingSetAsideWithoutTaste) {
  for (const char* kind : {"tv", "series"}) {
    SCOPED_TRACE(kind);
    // A new Rig for each name starts from an empty database and a counter at 0, so the second name
    // cannot pass on rows left by the first.
    Rig r;
    auto series = server::addWanted(base::background(), r.app, kind, 3001);
    ASSERT_TRUE(series) << series.error().message();
    // The three conditions fold into one 0 or 1, so "tv" must be stored as 'series' too, followed
    // and not wanted.
    EXPECT_EQ(r.integer("SELECT kind = 'series' AND followed = 1 AND wanted = 0 FROM works WHERE id = ?", *series), 1);
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM wanted_ignored"), 0);
    EXPECT_EQ(r.soon, 1);
  }
}

TEST(AddWanted, SeriesBroughtByTasteHasItsSeasonsAfterTheFirstSetAside) {
  Rig r;
  const int64_t rule = r.exec("INSERT INTO watch_rules(name, created_at) VALUES ('taste', 0)");
  // The match is in state 'ignored', so it is via 'taste', not an open proposal, that marks the
  // series as brought by taste.
  r.exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, via, at) "
         "VALUES (?, 'series', 3001, 'Breaking Bad', 'ignored', 'taste', 0)",
         rule);
  auto series = server::addWanted(base::background(), r.app, "series", 3001);
  ASSERT_TRUE(series) << series.error().message();
  EXPECT_EQ(r.integer("SELECT followed FROM works WHERE id = ?", *series), 1);
  const auto aside = db::queryCol<int64_t>(
      *r.app.db, "SELECT w.season FROM wanted_ignored i JOIN works w ON w.id = i.work_id ORDER BY w.season");
  // Season 1 must be absent: it stays open for acquisition while 2 and 3 are set aside. The ORDER
  // BY makes the comparison exact.
  EXPECT_EQ(aside, (std::vector<int64_t>{2, 3}));
  // Every set-aside season is a season row of the series' TMDB cut, one per number.
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM works w JOIN wanted_ignored i ON i.work_id = w.id JOIN cuts c ON "
                      "c.id = w.cut_id WHERE w.kind = 'season' AND w.parent_id = ?1 AND c.title_id = ?1 AND c.origin = 'tmdb'",
                      *series),
            2);

  // Added again: nothing doubles.
  ASSERT_TRUE(server::addWanted(base::background(), r.app, "tv", 3001));
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM wanted_ignored"), 2);
  // Counts the season rows themselves, since a second import could leave wanted_ignored at 2 and
  // still double the seasons it points to.
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM works WHERE kind = 'season' AND parent_id = ? AND season IN (2, 3)", *series),
            2);
}

TEST(AddWanted, RefusedWithoutKeyAndImportFailureLeavesNothingTracked) {
  Rig r;
  ASSERT_TRUE(db::setSetting(*r.app.db, "meta", base::Json{{"tmdb_key", ""}}));
  auto none = server::addWanted(base::background(), r.app, "movie", 1001);
  ASSERT_FALSE(none);
  // The error is turned into what a route would answer, so status and message are checked without
  // a server.
  auto refusal = http::asApiError(none.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 409);
  EXPECT_EQ(refusal->msg, "the TMDB key is missing");

  // The key is put back so that the next failure comes from the unknown TMDB id and not from the
  // key check.
  ASSERT_TRUE(db::setSetting(*r.app.db, "meta", base::Json{{"tmdb_key", r.tmdb.key}}));
  auto unknown = server::addWanted(base::background(), r.app, "movie", 999999);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM works WHERE wanted = 1 OR followed = 1"), 0);
  // Neither the refusal nor the failed import may ask for a pass; the counter covers both calls.
  EXPECT_EQ(r.soon, 0);
}

// A film with two copies in its main version (one in two parts, the other playing) and a copy
// in a second cut; its grabs: one checking with an empty quality, one downloading with progress.
TEST(Sheet, FilmCopiesGrabsAndOmittedMembers) {
  Rig r;
  // Progress comes from this seam, not from the database: 0.25 for the torrent "t1" inserted
  // below, 0 for other ids.
  server::acqSeams(r.app).torrentProgress = [](server::App&, std::string_view id) { return id == "t1" ? 0.25 : 0.0; };
  const int64_t film = r.exec("INSERT INTO works(kind, tmdb_id, original_title, year, wanted, created_at, updated_at) "
                              "VALUES ('movie', 1001, 'Glass Harbour', 2019, 1, 0, 0)");
  r.exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', 'Glass Harbour')", film);
  // newCut also makes the film's episode row and the cut's main version, which filmEpisode and
  // place look up next.
  auto cut = server::newCut(*r.app.db, film, "tmdb", true, "");
  ASSERT_TRUE(cut.has_value());
  const int64_t episode = r.filmEpisode(film);
  const int64_t plays = r.place(episode, 3000, "films/Glass Harbour (2019).mkv");
  // Placed after the 3000-byte file, so the slot already has its playing copy and this one becomes
  // a second copy.
  const int64_t partOne = r.place(episode, 1000, "films/Glass Harbour CD1.avi");
  // Passing partOne as the copy joins this file to CD1 as part 2, so the sheet adds 1000 and 500
  // into one copy.
  r.place(episode, 500, "films/Glass Harbour CD2.avi", partOne, 2);
  auto extended = server::newCut(*r.app.db, film, "own", false, "Extended");
  ASSERT_TRUE(extended.has_value());
  // The version name is set apart from the cut name "Extended", so the sheet has two names to join
  // in its label.
  r.exec("UPDATE versions SET name = 'Remastered' WHERE id = ?", extended->version);
  const int64_t other = r.integer("SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", extended->cut);
  r.place(other, 700, "Glass Harbour Extended.mkv");

  const int64_t ix = r.exec("INSERT INTO indexers(name, url, created_at) VALUES ('Fake', 'http://127.0.0.1/api', 0)");
  r.exec("INSERT INTO grabs(work_id, reason, title, quality, state, detail, added_at, torrent_id, indexer_id) VALUES "
         "(?, 'new', 'Glass.Harbour.2019.720p', '{}', 'checking', NULL, 5, NULL, ?)",
         film, ix);
  r.exec("INSERT INTO torrents(id, name, state, added_at) VALUES ('t1', 'x', 'downloading', 0)");
  // Added at 6 against 5 for the checking grab, so it must come first in the sheet although it is
  // inserted last.
  r.exec("INSERT INTO grabs(work_id, reason, title, quality, state, added_at, torrent_id, auto) VALUES "
         "(?, 'new', 'Glass.Harbour.2019.1080p', '{\"resolution\":1080}', 'downloading', 6, 't1', 1)",
         film);
  // Two search rows of one title: the sheet takes the latest last_at, 300 of 100 and 300, and the
  // earliest next_at, 700 of 900 and 700.
  r.exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES "
         "(?1, -1, -1, 1, 100, 900), (?1, 1, -1, 1, 300, 700)",
         film);

  server::User admin;
  admin.id = 1;
  // The id 999999 has no row; it is left out of the answer and does not fail the call.
  auto sheets = server::trackedTitles(r.app, admin, {film, 999999});
  ASSERT_EQ(sheets.size(), 1u);
  const base::Json j = sheets.front();
  EXPECT_EQ(j["title"], "Glass Harbour");
  EXPECT_EQ(j["wanted"], true);
  // False and inapplicable members are left out instead of being sent as false or null.
  EXPECT_FALSE(j.contains("followed"));
  EXPECT_FALSE(j.contains("search"));
  EXPECT_EQ(j["last_search"], 300);
  EXPECT_EQ(j["next_search"], 700);

  ASSERT_EQ(j["copies"].size(), 3u) << j["copies"].dump();
  const auto& c = j["copies"];
  EXPECT_EQ(c[0]["file"], "Glass Harbour (2019).mkv");
  EXPECT_EQ(c[0]["size"], 3000);
  EXPECT_EQ(c[0]["main"], true);
  EXPECT_EQ(c[0]["serves"], true);
  EXPECT_EQ(c[1]["file"], "Glass Harbour CD1.avi");
  EXPECT_EQ(c[1]["size"], 1500);  // both parts
  EXPECT_FALSE(c[1].contains("serves"));
  EXPECT_EQ(c[2]["version"], "Extended \u2014 Remastered");
  EXPECT_FALSE(c[2].contains("main"));
  (void)plays;

  ASSERT_EQ(j["grabs"].size(), 2u);
  const auto& downloading = j["grabs"][0];
  EXPECT_EQ(downloading["progress"], 0.25);
  EXPECT_EQ(downloading["auto"], true);
  EXPECT_EQ(downloading["quality"]["resolution"], 1080);
  EXPECT_EQ(downloading["label"], "Glass Harbour");
  // Unlike the omitted members, the episode list is sent even when empty.
  EXPECT_EQ(downloading["episodes"], base::Json::array());
  const auto& checking = j["grabs"][1];
  EXPECT_FALSE(checking.contains("quality"));
  EXPECT_FALSE(checking.contains("progress"));
  EXPECT_EQ(checking["indexer"], "Fake");
}

TEST(Sheet, SeriesHasItsNumberingAndAnUntrackedTitleIsStillShown) {
  Rig r;
  const int64_t series = r.exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                                "VALUES ('series', 3001, 'Breaking Bad', 0, 0)");
  ASSERT_TRUE(server::newCut(*r.app.db, series, "tmdb", true, ""));
  server::User admin;
  auto sheets = server::trackedTitles(r.app, admin, {series});
  ASSERT_EQ(sheets.size(), 1u);
  const base::Json j = sheets.front();
  EXPECT_EQ(j["kind"], "series");
  // No numbering was stored for the series, so "aired" is the default.
  EXPECT_EQ(j["search"]["chosen"], "aired");
  for (const char* m : {"copies", "followed", "wanted", "locked", "profile", "grabs", "missing", "last_search"})
    EXPECT_FALSE(j.contains(m)) << m;
  // The count of found releases is sent even at 0, unlike the members checked above.
  EXPECT_EQ(j["found"], 0);
}

TEST(WantedFound, MovesTheTitlesMatchesBothWays) {
  Rig r;
  const int64_t film = r.exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                              "VALUES ('movie', 1001, 'Glass Harbour', 0, 0)");
  const int64_t rule = r.exec("INSERT INTO watch_rules(name, created_at) VALUES ('r', 0)");
  // Each state gets its own TMDB id: proposed 1001, which is the film's, waiting 1002 and ignored
  // 1003.
  for (const char* state : {"proposed", "waiting", "ignored"})
    r.exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) VALUES (?, 'movie', ?, 't', ?, 0)", rule,
           std::string(state) == "proposed" ? 1001 : std::string(state) == "waiting" ? 1002 : 1003, state);
  // The inner INSERT runs first, as its id is an argument of the UPDATE. It gives a series the
  // number 1002, which the waiting movie match also carries.
  r.exec("UPDATE works SET tmdb_id = 1002 WHERE id = ?", r.exec("INSERT INTO works(kind, original_title, created_at, "
                                                                "updated_at) VALUES ('series', 'other kind', 0, 0)"));
  server::wantedFound(r.app, {film});
  EXPECT_EQ(r.integer("SELECT state = 'wanted' AND by_rule = 0 AND wanted_at IS NOT NULL FROM watch_matches "
                      "WHERE tmdb_id = 1001"),
            1);
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM watch_matches WHERE state = 'wanted'"), 1);
  server::unwantedFound(r.app, {film});
  // The film's match goes from wanted to ignored and joins 1003, which makes 2; the waiting match
  // 1002 is not touched.
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM watch_matches WHERE state = 'ignored'"), 2);
}

}  // namespace tracked_test
