// Tracked titles on a real database against the fake TMDB: a title added to the acquisitions
// (a film with and without a copy, a series brought by a taste rule, the kinds of a series,
// no key), and the sheet of a title with its copies, grabs and numbering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "http/api.h"
#include "server/acquire/seams.h"
#include "server/acquire/tracked.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/library/titles.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace tracked_test {

using namespace brindel;

struct Rig {
  testsupport::FakeTMDB tmdb;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", tmdb.base()};
  brindel::testing::TempApp t{"tracked"};
  server::App& app = *t.app;
  int soon = 0;
  int files = 0;

  Rig() {
    EXPECT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", tmdb.key}, {"langs", {"en"}}}));
    server::acqSeams(app).trackingSoon = [this](server::App&) { ++soon; };
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    int64_t n = -1;
    EXPECT_TRUE(app.db->queryRow(sql, args...).scan(n)) << sql;
    return n;
  }
  // A copy of `bytes` placed on the episode row in the main version of its cut, as copy `copy`
  // (0: a copy of its own) in part `part`; the media's id.
  int64_t place(int64_t episode, int64_t bytes, const std::string& path, int64_t copy = 0, int part = 1) {
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, bytes);
    const int64_t m = exec("INSERT INTO media(fp, rel_path, created_at, updated_at) VALUES (?, ?, 0, 0)", fp, path);
    const int64_t version =
        integer("SELECT v.id FROM versions v JOIN works e ON e.cut_id = v.cut_id WHERE e.id = ? AND v.main = 1", episode);
    auto slot = server::ensureSlot(*app.db, version, episode);
    EXPECT_TRUE(slot.has_value());
    if (copy == 0) {
      copy = m;
      exec("UPDATE slots SET copy = coalesce(copy, ?) WHERE id = ?", m, slot.value_or(0));
    }
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, ?)", m, slot.value_or(0), copy, part);
    return m;
  }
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
  r.place(r.filmEpisode(*film), 1000, "Glass Harbour (2019).mkv");
  auto again = server::addWanted(base::background(), r.app, "movie", 1001);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *film);
  EXPECT_EQ(r.integer("SELECT wanted FROM works WHERE id = ?", *film), 0);
  EXPECT_EQ(r.soon, 2);
}

TEST(AddWanted, SeriesOfBothKindNamesIsFollowedAndNothingSetAsideWithoutTaste) {
  for (const char* kind : {"tv", "series"}) {
    SCOPED_TRACE(kind);
    Rig r;
    auto series = server::addWanted(base::background(), r.app, kind, 3001);
    ASSERT_TRUE(series) << series.error().message();
    EXPECT_EQ(r.integer("SELECT kind = 'series' AND followed = 1 AND wanted = 0 FROM works WHERE id = ?", *series), 1);
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM wanted_ignored"), 0);
    EXPECT_EQ(r.soon, 1);
  }
}

TEST(AddWanted, SeriesBroughtByTasteHasItsSeasonsAfterTheFirstSetAside) {
  Rig r;
  const int64_t rule = r.exec("INSERT INTO watch_rules(name, created_at) VALUES ('taste', 0)");
  r.exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, via, at) "
         "VALUES (?, 'series', 3001, 'Breaking Bad', 'ignored', 'taste', 0)",
         rule);
  auto series = server::addWanted(base::background(), r.app, "series", 3001);
  ASSERT_TRUE(series) << series.error().message();
  EXPECT_EQ(r.integer("SELECT followed FROM works WHERE id = ?", *series), 1);
  const auto aside = db::queryCol<int64_t>(
      *r.app.db, "SELECT w.season FROM wanted_ignored i JOIN works w ON w.id = i.work_id ORDER BY w.season");
  EXPECT_EQ(aside, (std::vector<int64_t>{2, 3}));
  // Every set-aside season is a season row of the series' TMDB cut, one per number.
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM works w JOIN wanted_ignored i ON i.work_id = w.id JOIN cuts c ON "
                      "c.id = w.cut_id WHERE w.kind = 'season' AND w.parent_id = ?1 AND c.title_id = ?1 AND c.origin = 'tmdb'",
                      *series),
            2);

  // Added again: nothing doubles.
  ASSERT_TRUE(server::addWanted(base::background(), r.app, "tv", 3001));
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM wanted_ignored"), 2);
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM works WHERE kind = 'season' AND parent_id = ? AND season IN (2, 3)", *series),
            2);
}

TEST(AddWanted, RefusedWithoutKeyAndImportFailureLeavesNothingTracked) {
  Rig r;
  ASSERT_TRUE(db::setSetting(*r.app.db, "meta", base::Json{{"tmdb_key", ""}}));
  auto none = server::addWanted(base::background(), r.app, "movie", 1001);
  ASSERT_FALSE(none);
  auto refusal = http::asApiError(none.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 409);
  EXPECT_EQ(refusal->msg, "the TMDB key is missing");

  ASSERT_TRUE(db::setSetting(*r.app.db, "meta", base::Json{{"tmdb_key", r.tmdb.key}}));
  auto unknown = server::addWanted(base::background(), r.app, "movie", 999999);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(r.integer("SELECT COUNT(*) FROM works WHERE wanted = 1 OR followed = 1"), 0);
  EXPECT_EQ(r.soon, 0);
}

}  // namespace tracked_test
