// The retake of a title against the kit's fake TMDB: a forced retake replaces texts edited by
// hand, an unforced one leaves a title edited by hand to its marks, a batch shares one
// media-database job, and what cannot be retaken succeeds without change.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/api.h"
#include "server/admin/detail/retake.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

// Member order matters here. The environment variable takes its value from the running fake, and
// the App in `t` is made after it, so the App's whole life falls within the time the variable
// points at the fake. Destruction runs in reverse, so the App goes first.
struct RetakeRig {
  testsupport::FakeTMDB tmdb;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", tmdb.base()};
  brindel::testing::TempApp t{"retake"};
  server::App& app = *t.app;

  RetakeRig() { EXPECT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", tmdb.key}, {"langs", {"en", "fr"}}})); }
  // A failed import is a non-fatal failure and gives id 0, so the test goes on and its later
  // checks fail too.
  int64_t imported(const std::string& kind, int64_t tmdbId) {
    auto client = server::tmdbOf(app).client();
    auto id = kind == "movie" ? server::importMovie(base::background(), app, *client, tmdbId, false)
                              : server::importSeries(base::background(), app, *client, tmdbId, false);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Binds `id` to the statement's single placeholder. `number` binds nothing, so its statements
  // must carry their values in the text.
  std::string text(const std::string& sql, int64_t id) {
    std::string s;
    EXPECT_TRUE(app.db->queryRow(sql, id).scan(s)) << sql;
    return s;
  }
  int64_t number(const std::string& sql) { return t.count(sql.c_str()); }
  base::Result<void> retake(int64_t id, bool force) { return server::retake(base::background(), app, id, force); }
};

TEST(Retake, AForcedRetakeReplacesTextsEditedByHand) {
  RetakeRig r;
  const int64_t film = r.imported("movie", 1001);
  // The expected title comes from the fixture the fake serves, not from a copy here. Translation 0
  // of that fixture has to be the French one.
  const std::string french =
      testsupport::fixtureJSON("tmdb/movie_1001.json")["translations"]["translations"][0]["data"]["title"];
  ASSERT_TRUE(r.app.db->exec("UPDATE localized SET title = 'Mon titre', title_by_hand = 1, tagline_by_hand = 1 "
                             "WHERE work_id = ? AND lang = 'fr'",
                             film));
  // The three mediadb columns get values first, so finding them NULL afterwards proves that the
  // retake cleared them.
  ASSERT_TRUE(r.app.db->exec("UPDATE works SET rating_by_hand = 1, tmdb_by_hand = 1, mediadb_state = 'measured', "
                             "mediadb_sheet = x'01', mediadb_embedding = x'02' WHERE id = ?",
                             film));
  ASSERT_TRUE(r.retake(film, true));
  EXPECT_EQ(r.text("SELECT title FROM localized WHERE work_id = ? AND lang = 'fr'", film), french);
  // Each term yields 0 or 1 and || joins them as text: two cleared marks give "00", three NULL
  // columns give "111".
  EXPECT_EQ(r.text("SELECT rating_by_hand || tmdb_by_hand || (mediadb_state IS NULL) || (mediadb_sheet IS NULL) || "
                   "(mediadb_embedding IS NULL) FROM works WHERE id = ?",
                   film),
            "00111");
  EXPECT_EQ(r.number("SELECT SUM(title_by_hand + overview_by_hand + tagline_by_hand) FROM localized"), 0);
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM jobs WHERE kind = 'mediadb' AND ref = 0 AND arg = 'now' AND priority = 1"), 1);

  // Ten forced retakes of a batch: one pending media-database job serves them all.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(r.retake(film, true));
  // The job from the first retake is still counted, so eleven forced retakes leave one queued row.
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM jobs WHERE kind = 'mediadb' AND arg = 'now' AND state = 'queued'"), 1);
}

TEST(Retake, AnUnforcedRetakeKeepsATitleEditedByHandButAsksTheMediaDatabase) {
  RetakeRig r;
  const int64_t series = r.imported("series", 2001);
  ASSERT_TRUE(r.app.db->exec("UPDATE works SET tmdb_by_hand = 1, mediadb_state = 'measured' WHERE id = ?", series));
  // The import above has already asked for the series, so later counts are compared with this one
  // and not with zero.
  const size_t asked = r.tmdb.svc.count("GET /3/tv/{id}");
  ASSERT_TRUE(r.retake(series, false));
  EXPECT_EQ(r.tmdb.svc.count("GET /3/tv/{id}"), asked) << "no import";
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM works WHERE mediadb_state IS NULL AND kind = 'series'"), 1);
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM jobs WHERE kind = 'mediadb' AND arg = 'now'"), 1);
  EXPECT_EQ(r.number("SELECT tmdb_by_hand FROM works WHERE kind = 'series'"), 1);

  // Forced: imported again, and its episode layouts are asked for (through the seam of the
  // room that runs episode lists; skipped while none is set).
  ASSERT_TRUE(r.retake(series, true));
  EXPECT_EQ(r.tmdb.svc.count("GET /3/tv/{id}"), asked + 1);
  std::vector<int64_t> layouts;
  // Set only after one forced retake has passed without it, so `layouts` holds just the calls that
  // follow.
  server::adminSeams(r.app).episodeLayouts = [&](server::App&, int64_t id) { layouts.push_back(id); };
  ASSERT_TRUE(r.retake(series, true));
  EXPECT_EQ(layouts, std::vector<int64_t>{series});
  // From here the import fails. The retake returns that error, yet the list still grows to two
  // entries.
  r.tmdb.svc.on("GET /3/tv/{id}", testsupport::Answer::json(base::Json::object(), 500));
  EXPECT_FALSE(r.retake(series, true));
  EXPECT_EQ(layouts, (std::vector<int64_t>{series, series})) << "asked for whatever the import gave";
}

TEST(Retake, FailuresAfterTheMarksLeaveThemClearedAndOtherTitlesSucceedUnchanged) {
  RetakeRig r;
  const int64_t film = r.imported("movie", 1001);
  // Each attempt clears the marks, so they are set again before the next one. The ASSERT leaves
  // only this lambda, not the test.
  auto marked = [&] { ASSERT_TRUE(r.app.db->exec("UPDATE works SET rating_by_hand = 1, tmdb_by_hand = 1 WHERE id = ?", film)); };
  auto marks = [&] { return r.text("SELECT rating_by_hand || tmdb_by_hand FROM works WHERE id = ?", film); };

  // TMDB fails the import: the error is the job's, the marks stay cleared.
  marked();
  r.tmdb.svc.on("GET /3/movie/{id}", testsupport::Answer::json(base::Json::object(), 500));
  auto failed = r.retake(film, true);
  EXPECT_FALSE(failed);
  EXPECT_EQ(marks(), "00");

  // No TMDB key: 409.
  marked();
  // The fake still answers 500, so getting 409 shows that the missing key is reported ahead of any
  // TMDB failure.
  ASSERT_TRUE(db::setSetting(*r.app.db, "meta", base::Json{{"tmdb_key", ""}}));
  auto missing = r.retake(film, true);
  ASSERT_FALSE(missing);
  auto refusal = http::asApiError(missing.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 409);
  EXPECT_EQ(refusal->msg, "the TMDB key is missing");
  EXPECT_EQ(marks(), "00");
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM jobs WHERE kind = 'mediadb'"), 0) << "nothing queued after a failure";
  // Taken after both failures, as the baseline for the retakes below that must add no job of any
  // kind.
  const int64_t jobs = r.number("SELECT COUNT(*) FROM jobs");

  // An episode, a film without a TMDB id and a title that is gone: success, nothing changed.
  auto exec = [&](const std::string& sql) {
    auto e = r.app.db->exec(sql);
    EXPECT_TRUE(e);
    return e ? e->lastInsertId : 0;
  };
  // The episode has a TMDB id, so its kind alone must make the retake skip it.
  const int64_t episode = exec("INSERT INTO works(kind, tmdb_id, created_at, updated_at) VALUES ('episode', 77, 0, 0)");
  const int64_t bare = exec("INSERT INTO works(kind, rating_by_hand, created_at, updated_at) VALUES ('movie', 1, 0, 0)");
  // The key is still empty, so success also shows that these three return before the key is
  // required.
  for (int64_t id : {episode, bare, int64_t{999999}}) {
    EXPECT_TRUE(r.retake(id, true)) << id;
    EXPECT_TRUE(r.retake(id, false)) << id;
  }
  EXPECT_EQ(r.number("SELECT rating_by_hand FROM works WHERE id = " + std::to_string(bare)), 1);
  EXPECT_EQ(r.number("SELECT COUNT(*) FROM jobs"), jobs);
}

}  // namespace
