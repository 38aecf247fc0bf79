// Identification by Jellyfin's ids through the fake TMDB and its request log: placing by a
// hint (films, series by TVDB id, several episodes, the listing run in place), the list of
// files whose identification the ids would set or change, jfIdentify, and the identify job's
// seam that takes a stored hint once.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "meta/tmdb.h"
#include "server/ident/episodes.h"
#include "server/ident/identify.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/model.h"
#include "server/import/detail/import.h"
#include "support/catalog_seed.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::JfHint;
using testsupport::Answer;
using testsupport::Seen;

class ImportIdent : public ::testing::Test {
 protected:
  void SetUp() override {
    tmdb.base = fake.base();
    tmdb.key = fake.key;
    tmdb.imageURL = fake.svc.base() + "/t/p/";
    // TMDB's find by outside id: the series 2001 by its TVDB id, the film 1002 by an IMDb id
    // the library does not hold; nothing for any other.
    fake.svc.on("GET /3/find/{id}", [](const Seen& s) {
      // Both lists are in the answer even when nothing matches, so an unknown id reads as two
      // empty lists and not as a failed request.
      base::Json j{{"movie_results", base::Json::array()}, {"tv_results", base::Json::array()}};
      if (s.var("id") == "7001") j["tv_results"].push_back({{"id", 2001}});
      if (s.var("id") == "tt-elsewhere") j["movie_results"].push_back({{"id", 1002}});
      return Answer::json(j);
    });
    // Takes the place of the episode listing: it counts the call and makes sure of season 1
    // episode 1 of TMDB series 2001, whatever series row it is passed. A test that places episodes
    // of another series would need its own seam.
    server::jfSeamsOf(*t.app).syncEpisodes = [this](const base::Context& ctx, server::App& a, meta::TMDB& c,
                                                     int64_t series) -> base::Result<void> {
      ++listings;
      auto e = server::ensureEpisode(ctx, a, c, series, 2001, 1, 1);
      if (!e) return base::fail(e.error());
      return {};
    };
  }
  // Counts the requests a route has had so far; tests compare it before and after a step.
  size_t asked(const char* route) { return fake.svc.count(route); }
  // Walks from a slot to its episode, the cut and the title, and writes TMDB id, season and
  // episode as one text. An episode of a series reads "2001 1x2"; a film reads "1001 0x1", as a
  // missing season shows as 0 and its one episode is number 1.
  std::string titleOfSlot(int64_t slot) {
    std::string s;
    EXPECT_TRUE(t.app->db
                    ->queryRow("SELECT COALESCE(t.tmdb_id, 0) || ' ' || COALESCE(e.season, 0) || 'x' || e.episode "
                               "FROM slots s JOIN works e ON e.id = s.episode_id JOIN cuts c ON c.id = e.cut_id "
                               "JOIN works t ON t.id = c.title_id WHERE s.id = ?",
                               slot)
                    .scan(s));
    return s;
  }

  // The order of these members matters: `env` needs the address of `fake`, and the variable must
  // be set before the app `t` is built. They go in reverse, so the app is gone before the variable
  // and the fake are.
  testsupport::FakeTMDB fake;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", fake.base()};
  brindel::testing::TempApp t{"jfident", [] {
    brindel::testing::TempAppOptions o;
    o.clock = &base::realClock();
    return o;
  }()};
  meta::TMDB tmdb;
  // Raised by the seam set in `SetUp`; it tells whether placing an episode ran the listing.
  int listings = 0;
};

TEST_F(ImportIdent, HintsPlaceFilmsAndEpisodes) {
  const base::Context ctx = base::background();
  // A film the library has by its IMDb id is placed without asking TMDB.
  ASSERT_TRUE(server::importMovie(ctx, *t.app, tmdb, 1001, false));
  // Taken after the film's import, so that requests made by the import do not count against the
  // placing.
  const size_t before = fake.svc.log().size();
  auto film = server::jfPlace(ctx, *t.app, tmdb, "", JfHint{.kind = "movie", .imdb = "tt9900101", .label = "G"});
  ASSERT_TRUE(film) << film.error().message();
  ASSERT_EQ(film->size(), 1u);
  EXPECT_EQ(titleOfSlot(film->front()), "1001 0x1");
  EXPECT_EQ(fake.svc.log().size(), before);
  // An IMDb id the library lacks goes through TMDB's find.
  auto found = server::jfPlace(ctx, *t.app, tmdb, "", JfHint{.kind = "movie", .imdb = "tt-elsewhere"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(titleOfSlot(found->front()), "1002 0x1");

  // A series known by TVDB id only, never listed: the listing runs once, then a file of
  // episodes 2 and 3 goes on both.
  auto eps = server::jfPlace(ctx, *t.app, tmdb, "",
                             JfHint{.kind = "episode", .tmdb = "30012", .seriesTvdb = "7001", .more = 1});
  ASSERT_TRUE(eps) << eps.error().message();
  // The hint names one episode, 30012, which is 1x2, and `more` = 1 adds the one after it. The
  // slots come back in episode order.
  ASSERT_EQ(eps->size(), 2u);
  EXPECT_EQ(titleOfSlot((*eps)[0]), "2001 1x2");
  EXPECT_EQ(titleOfSlot((*eps)[1]), "2001 1x3");
  EXPECT_EQ(listings, 1);

  struct Refusal {
    JfHint hint;
    const char* error;
  };
  // A film with an unknown id and a film with no id at all fail alike. For episodes the text tells
  // whether the series or the episode was not found. The last case relies on series 2001 having
  // been listed above: that is why the count of listings stays at 1.
  const Refusal refusals[] = {
      {{.kind = "movie", .imdb = "tt-unknown"}, "TMDB does not know it"},
      {{.kind = "movie"}, "TMDB does not know it"},
      {{.kind = "episode", .tmdb = "1", .seriesTvdb = "1"}, "TMDB does not know its series"},
      {{.kind = "episode", .tmdb = "99999", .seriesTmdb = "2001"}, "TMDB lists no such episode"},
  };
  for (const Refusal& r : refusals) {
    auto p = server::jfPlace(ctx, *t.app, tmdb, "", r.hint);
    ASSERT_FALSE(p) << r.error;
    EXPECT_EQ(p.error().message(), r.error);
  }
  EXPECT_EQ(listings, 1) << "a listed series is not listed again";
}

TEST_F(ImportIdent, ReportsAndIdentifyTakeOnlyWhatWasChosen) {
  cattest::Seed seed{*t.app->db};
  const int64_t source = seed.source("/srv/lib");
  // Gives a media a path in the source. The fingerprint is copied from the media's own row, since
  // that is what ties a path to its media.
  auto file = [&](int64_t media, const std::string& path) {
    seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) "
              "SELECT ?, ?, fp, 1, 0, 0 FROM media WHERE id = ?",
              source, path, media);
  };
  // Three files for three outcomes: this one has no placement and can take the ids, Other is
  // placed under TMDB id 555 while its item says 1001, and Hand is marked manual, which keeps it
  // out of the reports even though its item carries an id.
  const int64_t loose = seed.media();
  file(loose, "/srv/lib/Lanterns.mkv");
  auto other = seed.film(std::nullopt, std::nullopt, "Other");
  seed.exec("UPDATE works SET tmdb_id = 555 WHERE id = ?", other.title);
  file(other.media, "/srv/lib/Other.mkv");
  auto byHand = seed.film(std::nullopt, std::nullopt, "Hand");
  seed.exec("UPDATE media SET ident_state = 'manual' WHERE id = ?", byHand.media);
  file(byHand.media, "/srv/lib/Hand.mkv");

  server::JfRaw raw;
  auto add = [&](server::JfItem it) { raw.items[it.id] = it; };
  add({.id = "a", .type = "Movie", .name = "Lanterns", .paths = {"/srv/lib/Lanterns.mkv"}, .tmdb = "1002"});
  // The same file as item a with its name in another case. Both items must reach the one media,
  // and as they agree on 1002 they make a single report.
  add({.id = "b", .type = "Movie", .name = "Lanterns too", .paths = {"/srv/lib/lanterns.MKV"}, .tmdb = "1002"});
  add({.id = "c", .type = "Movie", .name = "Glass", .paths = {"/srv/lib/Other.mkv"}, .tmdb = "1001"});
  add({.id = "d", .type = "Movie", .name = "Hand", .paths = {"/srv/lib/Hand.mkv"}, .tmdb = "1003"});

  auto reports = server::jfIdents(*t.app, raw, server::loadLib(*t.app), {});
  ASSERT_EQ(reports.size(), 2u) << "two items on one file give one report; a file placed by hand none";
  // Keyed by media so that the checks do not depend on the order of the reports.
  std::map<int64_t, server::JfIdent> byMedia;
  for (auto& r : reports) byMedia[r.media] = r;
  EXPECT_EQ(byMedia.at(loose).state, "apply");
  EXPECT_EQ(byMedia.at(other.media).state, "disagree");
  EXPECT_EQ(byMedia.at(other.media).differ, "movie");

  // Without a key: nothing placed, one error.
  auto none = server::jfIdentify(base::background(), *t.app, raw, {}, {});
  // The missing key comes back as an entry in `errors` beside a count of 0, so a caller has to
  // look at `errors` to tell this from having nothing to place.
  EXPECT_EQ(none.placed, 0);
  EXPECT_EQ(none.errors, std::vector<std::string>{"identification: TMDB key not configured"});

  // From here on `jfIdentify` finds a key and goes through to the fake.
  ASSERT_TRUE(db::setSetting(*t.app->db, "meta", base::Json{{"tmdb_key", fake.key}}));
  auto once = server::jfIdentify(base::background(), *t.app, raw, {}, {});
  EXPECT_TRUE(once.errors.empty()) << once.errors.front();
  EXPECT_EQ(once.placed, 1);  // the disagreement stays as it is
  // Other must still sit in the slot it was seeded with: a disagreement that was not chosen moves
  // nothing.
  int64_t onOther = 0;
  ASSERT_TRUE(t.app->db->queryRow("SELECT COUNT(*) FROM placements WHERE media_id = ? AND slot_id = ?", other.media,
                                  other.slot).scan(onOther));
  EXPECT_EQ(onOther, 1);
  std::string state;
  ASSERT_TRUE(t.app->db->queryRow("SELECT ident_state FROM media WHERE id = ?", loose).scan(state));
  // A file placed by the ids ends as manual, the same state as Hand, so later reports pass over
  // it.
  EXPECT_EQ(state, "manual");

  // The last argument holds item ids whose disagreement is to be taken. With "c" chosen the count
  // is 1, for Other alone, as the loose file was settled by the run before.
  auto taken = server::jfIdentify(base::background(), *t.app, raw, {}, {"c"});
  EXPECT_TRUE(taken.errors.empty());
  EXPECT_EQ(taken.placed, 1);
  ASSERT_TRUE(t.app->db->queryRow("SELECT COUNT(*) FROM placements WHERE media_id = ? AND slot_id = ?", other.media,
                                  other.slot).scan(onOther));
  // The old placement is gone, so taking a disagreement replaces what was there and does not add a
  // second film to the file.
  EXPECT_EQ(onOther, 0);
}

TEST_F(ImportIdent, TheIdentifyJobTakesAStoredHintOnce) {
  ASSERT_TRUE(db::setSetting(*t.app->db, "meta", base::Json{{"tmdb_key", fake.key}}));
  cattest::Seed seed{*t.app->db};
  const int64_t source = seed.source("/srv/lib");
  const int64_t media = seed.media();
  // The name is one that TMDB has no film for, so a right placement can come from nothing but the
  // hint.
  seed.exec("UPDATE media SET ident_state = 'pending', rel_path = 'nonsense name.mkv' WHERE id = ?", media);
  seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) "
            "SELECT ?, '/srv/lib/nonsense name.mkv', fp, 1, 0, 0 FROM media WHERE id = ?",
            source, media);
  std::string fp;
  ASSERT_TRUE(t.app->db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp));
  // The hint is stored by path but asked for by fingerprint; the row in `source_paths` joins the
  // two. Without a hint row the answer is empty.
  EXPECT_FALSE(server::jfHintFor(*t.app, fp));
  seed.exec("INSERT INTO jellyfin_hints(path, hint) VALUES ('/srv/lib/nonsense name.mkv', ?)",
            server::jfHintJSON({.kind = "movie", .tmdb = "1002", .label = "Lanterns (2001)"}).dump());
  ASSERT_TRUE(server::jfHintFor(*t.app, fp));

  auto m = server::loadIdentMedia(*t.app, media);
  ASSERT_TRUE(m);
  // The test calls the very hook the identify job uses, taken from the app and not set here, so
  // the check that it is filled also shows that the app installs it.
  auto& seam = server::identifyOf(*t.app).seams.jellyfin;
  ASSERT_TRUE(seam);
  // The baseline for both halves of the test: it must not move while hints succeed, and must rise
  // once one is refused.
  const size_t searches = asked("GET /3/search/movie");
  server::JellyfinOutcome first = seam(base::background(), *t.app, *m, "");
  EXPECT_TRUE(first.had);
  EXPECT_EQ(first.label, "Lanterns (2001)");
  ASSERT_TRUE(first.slots) << first.slots.error().message();
  EXPECT_EQ(titleOfSlot(first.slots->front()), "1002 0x1");
  EXPECT_EQ(asked("GET /3/search/movie"), searches) << "the name is not read";
  EXPECT_FALSE(server::jfHintFor(*t.app, fp)) << "the rows go before the hint is tried";
  // Asking again finds no hint, so `had` is false. As the rows go first, a hint that fails is not
  // tried again on each later run.
  EXPECT_FALSE(seam(base::background(), *t.app, *m, "").had);

  // The job itself: a hinted file is placed by its ids without a search by its name; a
  // refused hint is logged, its rows gone, and the name read instead.
  auto hinted = [&](const std::string& rel, const JfHint& h) {
    const int64_t id = seed.media();
    // The parsed title gives the job something to search for, so that a missing search means the
    // hint was used and not that there was no name.
    seed.exec("UPDATE media SET ident_state = 'pending', rel_path = ?, parsed = ? WHERE id = ?", rel,
              base::Json{{"kind", "movie"}, {"title", "nonsense name"}}.dump(), id);
    seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) "
              "SELECT ?, ?, fp, 1, 0, 0 FROM media WHERE id = ?",
              source, "/srv/lib/" + rel, id);
    seed.exec("INSERT INTO jellyfin_hints(path, hint) VALUES (?, ?)", "/srv/lib/" + rel, server::jfHintJSON(h).dump());
    return id;
  };
  // Runs the job's function directly on a job made in memory, with no queue or runner involved;
  // `ref` carries the media id.
  auto job = [&](int64_t id) {
    server::Job j;
    j.kind = "identify";
    j.ref = id;
    return server::jobIdentify(*t.app, base::background(), j);
  };
  const int64_t good = hinted("a.mkv", {.kind = "movie", .tmdb = "1001", .label = "Glass Harbour"});
  ASSERT_TRUE(job(good));
  EXPECT_EQ(asked("GET /3/search/movie"), searches);
  // Counts placements whose slot leads up to the film with TMDB id 1001, so it checks the film
  // reached and not just that some placement exists.
  int64_t on1001 = 0;
  ASSERT_TRUE(t.app->db->queryRow("SELECT COUNT(*) FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e "
                                  "ON e.id = s.episode_id JOIN cuts c ON c.id = e.cut_id JOIN works w ON w.id = "
                                  "c.title_id WHERE p.media_id = ? AND w.tmdb_id = 1001",
                                  good).scan(on1001));
  EXPECT_EQ(on1001, 1);
  const int64_t refused = hinted("b.mkv", {.kind = "movie", .imdb = "tt-unknown", .label = "Nowhere"});
  (void)job(refused);
  // The find by "tt-unknown" comes back empty, so the job goes on to the name. Its result is
  // ignored above because the search is what counts, not whether the nonsense name finds a film.
  EXPECT_GT(asked("GET /3/search/movie"), searches);
  // Starts at -1 so that a count that was not read cannot pass for an empty table. Zero then
  // covers the used hint and the refused one alike.
  int64_t rows = -1;
  ASSERT_TRUE(t.app->db->queryRow("SELECT COUNT(*) FROM jellyfin_hints").scan(rows));
  EXPECT_EQ(rows, 0);
}

}  // namespace
