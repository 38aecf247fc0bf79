// The identify job inside a running server, against the kit's fake TMDB: real files made by
// ffmpeg in the source folder, imported by the sources' import and handed to identification
// as the probe does; the fake's request log shows what was asked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/fixture.h"
#include "db/read.h"
#include "http/events.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/mediaident.h"
#include "server/library/sources.h"
#include "support/eventually.h"
#include "support/library_e2e.h"

namespace identify_e2e {

using namespace brindel;
using brindel::testing::LibraryE2E;
using testsupport::Answer;
using testsupport::Seen;

using brindel::testsupport::eventually;

// TMDB's details of The Matrix, small.
base::Json matrix() {
  // The values are picked so that wrong handling shows in the matching test: an editor beside the
  // director, one cast member with a photo, empty backdrop and logo lists, and four US
  // certifications of which only the last gives the age 18. The French certification has no age in
  // the fixture's table.
  return {
      {"id", 603},
      {"imdb_id", "tt0133093"},
      {"title", "The Matrix"},
      {"original_title", "The Matrix"},
      {"original_language", "en"},
      {"overview", "A hacker learns what the world is."},
      {"tagline", "Welcome to the Real World."},
      {"release_date", "1999-03-30"},
      {"runtime", 136},
      {"production_companies", {{{"name", "Village Roadshow"}}, {{"name", "Silver Pictures"}}}},
      {"credits",
       {{"cast", {{{"id", 6384}, {"name", "Keanu Reeves"}, {"character", "Neo"}, {"order", 0}, {"profile_path", "/k.jpg"}}}},
        {"crew", {{{"id", 9339}, {"name", "Lana Wachowski"}, {"job", "Director"}},
                  {{"id", 9340}, {"name", "Someone Else"}, {"job", "Editor"}}}}}},
      {"images",
       {{"posters", {{{"file_path", "/p-en.jpg"}, {"iso_639_1", "en"}, {"vote_average", 5.0}, {"width", 2000}, {"height", 3000}}}},
        {"backdrops", base::Json::array()},
        {"logos", base::Json::array()}}},
      {"translations",
       {{"translations",
         {{{"iso_639_1", "fr"}, {"iso_3166_1", "FR"}, {"data", {{"title", "Matrix"}, {"overview", "Un pirate."}}}}}}}},
      {"alternative_titles", {{"titles", {{{"title", "Matrix"}}, {{"title", "The Matrix 1"}}}}}},
      {"release_dates",
       {{"results",
         {{{"iso_3166_1", "US"},
           {"release_dates",
            {{{"certification", ""}, {"type", 1}}, {{"certification", "PG"}, {"type", 1}},
             {{"certification", "R"}, {"type", 3}}, {{"certification", "NC-17"}, {"type", 3}}}}},
          {{"iso_3166_1", "FR"}, {"release_dates", {{{"certification", "12"}, {"type", 3}}}}}}}}},
  };
}

// Drives the whole path of a file: film() makes and imports it, the import leads to a probe job,
// the probe handler set here queues an identify job, and the server's runner works on that against
// the fake TMDB. All of this happens on other threads, so the tests poll the database through
// state() and identifyJob() with eventually() before they read results.
class IdentifyE2E : public LibraryE2E {
 protected:
  // The probe's hand-off: a probed media goes to identification at priority 20.
  void beforeStart() override {
    // The ages of the certifications the film carries.
    server::identifyOf(*app_).seams.ratingAge = [](std::string_view country, std::string_view rating) {
      // A rating outside this table, or any country but the US, gives no age at all, which is
      // different from PG's age 0.
      static const std::map<std::string, int> us = {{"PG", 0}, {"R", 17}, {"NC-17", 18}};
      auto it = us.find(std::string(rating));
      return country == "US" && it != us.end() ? std::optional<int>(it->second) : std::nullopt;
    };
    // Stands in for probing, so no test depends on the media being analysed. The job's ref is the
    // media id and is passed on unchanged.
    server::jobs::handle(*app_, "probe", [](server::App& a, const base::Context&, server::Job& j) -> base::Result<void> {
      // An enqueue error becomes the probe job's own failure, so it is recorded there and not
      // dropped.
      if (auto q = server::enqueue(a, "identify", j.ref, "", 20); !q) return base::fail(q.error());
      return {};
    });
  }
  // The base SetUp has to run first, because app_, the source folder and the fake TMDB are used
  // right after it. The handlers set here are defaults: a test that calls on() for the same route
  // puts its own answer in their place.
  void SetUp() override {
    LibraryE2E::SetUp();
    auto s = server::newSource(*app_, source.string(), "watch");
    ASSERT_TRUE(s) << s.error().message();
    sourceID = *s;
    // Films by title: The Matrix of 1999, nothing else.
    tmdb.svc.on("GET /3/search/movie", [this](const Seen& s) {
      // A wrong or absent key is refused, so a matched file also shows that the key saved by
      // setKey() was sent.
      if (!tmdb.keyed(s)) return Answer::json({{"status_code", 7}}, 401);
      base::Json results = base::Json::array();
      // The query is compared in normalized form, so "The Matrix" becomes "thematrix". The year
      // parameter is ignored here, and any other title gets an empty page with status 200, not an
      // error.
      if (meta::normalize(s.param("query").value_or("")) == "thematrix")
        results.push_back({{"id", 603}, {"title", "The Matrix"}, {"original_title", "The Matrix"},
                           {"release_date", "1999-03-30"}});
      return Answer::json({{"page", 1}, {"total_pages", 1}, {"results", results}});
    });
    tmdb.svc.on("GET /3/movie/603", [this](const Seen& s) {
      if (!tmdb.keyed(s)) return Answer::json({{"status_code", 7}}, 401);
      return Answer::json(matrix());
    });
  }
  void setKey() {
    // The key goes through the admin API and not straight into the database, because saving it
    // there is also what releases jobs that wait for a key.
    auto r = admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", tmdb.key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A film made in the source folder and imported as the scanner does; its media id.
  int64_t film(const std::string& rel, int seconds = 2) {
    // Tests that need several files give each its own length, so that the files differ in content
    // and not only in name.
    makeFilm(rel, seconds);
    return imported(rel);
  }
  // A file of the source folder imported as the scanner does; its media id.
  int64_t imported(const std::string& rel) {
    std::string path = (source / rel).string();
    server::ImportSource src{sourceID, source.string(), "watch"};
    // Both caches start empty for each import, so nothing remembered from an earlier file of the
    // folder has an influence.
    server::FolderFiles folders;
    server::KnownSidecars known;
    auto r = server::importFileIn(*app_, path, 0, 0, folders, known, {}, src);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the caller gets media id 0.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    int64_t id = 0;
    EXPECT_TRUE(app_->db->queryRow("SELECT id FROM media WHERE rel_path = ?", rel).scan(id)) << rel;
    return id;
  }
  // Joins state and error into one text, such as "failed:no_movie", or gives just "matched" when
  // the error is NULL. A failed read is ignored and gives an empty text, so the function can be
  // polled without reporting failures.
  std::string state(int64_t media) {
    std::string s;
    std::optional<std::string> err;
    (void)app_->db->queryRow("SELECT ident_state, ident_error FROM media WHERE id = ?", media).scan(s, err);
    return err ? s + ":" + *err : s;
  }
  template <class... A>
  int64_t count(const std::string& sql, const A&... args) {
    // Starts at -1 so that a query that fails cannot pass for a count of 0.
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow(sql, args...).scan(n)) << sql;
    return n;
  }
  // The title, cut and version of the slot the media is placed on.
  struct Place {
    // The ids stay 0 when the media has no placement.
    int64_t title = 0, cut = 0, version = 0;
    std::string cutName, versionName;
  };
  // Follows the placement to its slot, then up through the version to the cut, which holds the
  // title's id. Only one row is read, so this suits files placed on a single slot.
  Place placed(int64_t media) {
    Place p;
    (void)app_->db
        ->queryRow("SELECT c.title_id, c.id, v.id, c.name, v.name FROM placements pl JOIN slots s ON s.id = pl.slot_id "
                   "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id WHERE pl.media_id = ?",
                   media)
        .scan(p.title, p.cut, p.version, p.cutName, p.versionName);
    return p;
  }
  // Takes the job with the highest id, since a media can be given more than one identify job and
  // an older one that is done must not end a wait for the newer one.
  std::string identifyJob(int64_t media) {
    std::string s;
    (void)app_->db->queryRow("SELECT state FROM jobs WHERE kind = 'identify' AND ref = ? ORDER BY id DESC LIMIT 1", media)
        .scan(s);
    return s;
  }
  int64_t sourceID = 0;
};

TEST_F(IdentifyE2E, AFilmIsMatchedWithOneTitleAndTheLogLine) {
  dbtest::LogCapture logs;
  setKey();
  int64_t m = film("Movies/The Matrix (1999)/The.Matrix.1999.1080p.BluRay.x264.mkv");
  // The file's state is read without a further wait, so it has to be written before the job shows
  // as done.
  ASSERT_TRUE(eventually([&] { return identifyJob(m) == "done"; })) << identifyJob(m);
  ASSERT_EQ(state(m), "matched");

  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE kind = 'movie'"), 1);
  auto p = placed(m);
  int64_t title = 0;
  // The title is looked up by its TMDB id on its own, then compared with the one the placement
  // leads to; a file placed on some other work would show here.
  ASSERT_TRUE(app_->db->queryRow("SELECT id FROM works WHERE kind = 'movie' AND tmdb_id = 603").scan(title));
  EXPECT_EQ(p.title, title);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cuts WHERE title_id = ? AND origin = 'tmdb' AND main = 1", title), 1);
  EXPECT_EQ(p.versionName, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM slots WHERE copy = ?", m), 1) << "the file plays in its slot";

  // The imported facts, texts, credits, picture and search entry.
  std::string imdb, studios, original;
  int64_t year = 0, runtime = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT imdb_id, year, runtime, studios, original_title FROM works WHERE id = ?", title)
                  .scan(imdb, year, runtime, studios, original));
  EXPECT_EQ(imdb, "tt0133093");
  EXPECT_EQ(year, 1999);
  EXPECT_EQ(runtime, 136);
  EXPECT_EQ(studios, R"(["Village Roadshow","Silver Pictures"])");
  // The US list holds an empty text, PG (type 1), R and NC-17 (both type 3). The table turns R
  // into 17 and NC-17 into 18, so 18 shows that the later of the two type 3 entries was taken.
  EXPECT_EQ(count("SELECT age FROM works WHERE id = ?", title), 18) << "the last theatrical certification of the US";
  EXPECT_EQ(count("SELECT COUNT(*) FROM localized WHERE work_id = ? AND lang = 'en' AND title = 'The Matrix'", title), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credits WHERE work_id = ?", title), 2) << "the editor is no credit";
  EXPECT_EQ(count("SELECT COUNT(*) FROM credits c JOIN people p ON p.id = c.person_id "
                  "WHERE c.work_id = ? AND c.role = 'director' AND p.name = 'Lana Wachowski'",
                  title),
            1);
  // Only the actor has a profile_path; the director is credited but has no picture record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE owner = 'person'"), 1) << "Keanu's photo";
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE owner = 'work' AND kind = 'poster' AND lang = 'en' "
                  "AND src = ? AND src_w = 2000 AND src_h = 3000",
                  tmdb.svc.base() + "/t/p/original/p-en.jpg"),
            1);
  // One job for the actor's photo and one for the poster, as the other two picture lists are
  // empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'images'"), 2) << "one per picture record";
  std::string text;
  ASSERT_TRUE(app_->db->queryRow("SELECT text FROM search WHERE rowid = ?", title).scan(text));
  // The original title comes first and the others follow in sorted order. "The Matrix" stands
  // there twice because the English title is not dropped for being equal to the original one. The
  // escapes are the UTF-8 bytes of a middle dot.
  EXPECT_EQ(text, "The Matrix \xC2\xB7 Matrix \xC2\xB7 The Matrix \xC2\xB7 The Matrix 1");

  // One search with the name's year and one request for the film.
  auto searches = tmdb.svc.requests("GET /3/search/movie");
  // The size is asserted before the elements are read, as an index into an empty list would be
  // undefined behaviour.
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].param("query"), "The Matrix");
  EXPECT_EQ(searches[0].param("primary_release_year"), "1999");
  EXPECT_EQ(tmdb.svc.count("GET /3/movie/603"), 1u);

  // The console is flushed before the capture is read, so that a line still held back is counted
  // too.
  console::flushBursts();
  auto lines = logs.matching("Identified The.Matrix.1999.1080p.BluRay.x264.mkv");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(console::plain(lines[0]), "Identified The.Matrix.1999.1080p.BluRay.x264.mkv → " + server::mediaLabel(*app_, m));

  // Identified again: the title is looked up, TMDB is not asked for it again.
  ASSERT_TRUE(server::enqueue(*app_, "identify", m, "", 20));
  ASSERT_TRUE(eventually([&] { return identifyJob(m) == "done"; }));
  // The count is still the one from the first run: the work is found by its TMDB id, so its
  // details are not fetched again.
  EXPECT_EQ(tmdb.svc.count("GET /3/movie/603"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE kind = 'movie'"), 1);
  EXPECT_EQ(placed(m).version, p.version);
}

TEST_F(IdentifyE2E, AnUnknownFilmFailsWithNoMovieTheMediaEventAndTheMatchingHint) {
  dbtest::LogCapture logs;
  // Subscribes before the file is imported, so the event cannot be sent before anyone listens.
  auto events = app_->events->subscribe();
  setKey();
  int64_t m = film("Movies/Nothing Like It (2001)/Nothing.Like.It.2001.mkv");
  ASSERT_TRUE(eventually([&] { return identifyJob(m) == "done"; })) << identifyJob(m);
  EXPECT_EQ(state(m), "failed:no_movie");
  EXPECT_EQ(count("SELECT COUNT(*) FROM works"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements"), 0);
  // With the year and again without it.
  auto searches = tmdb.svc.requests("GET /3/search/movie");
  // The first search narrows by the year 2001; as it finds nothing, the second leaves the
  // parameter out altogether, which reads as nullopt and not as an empty text.
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].param("primary_release_year"), "2001");
  EXPECT_EQ(searches[1].param("primary_release_year"), std::nullopt);

  bool seen = false;
  // The event is compared as its whole JSON text, so an added field would break the match too. It
  // says "unmatched" where the media row says "failed".
  const std::string want = base::dumpJSON(base::Json{{"type", "media"}, {"data", {{"id", m}, {"state", "unmatched"}}}});
  // With the current time as deadline, next() hands out what is already queued and does not wait
  // for more. That is enough because the job is done by now.
  while (auto ev = events->next(std::chrono::steady_clock::now())) {
    if (**ev == want) seen = true;
  }
  EXPECT_TRUE(seen) << want;
  app_->events->unsubscribe(events);

  console::flushBursts();
  auto lines = logs.matching("Could not identify");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(console::plain(lines[0]), "Could not identify " + server::mediaLabel(*app_, m) +
                                          ": no TMDB movie is called \"Nothing Like It\" · fix it in Administration → "
                                          "Identification");
}

TEST_F(IdentifyE2E, WithoutAKeyTheFileWaitsAndRunsAtOnceWhenTheKeyIsSet) {
  dbtest::LogCapture logs;
  int64_t m = film("Movies/The Matrix (1999)/The.Matrix.1999.mkv");
  // Both conditions are needed: the job also reads "queued" before its first run, and only the
  // state tells that it has run and gone back to wait.
  ASSERT_TRUE(eventually([&] { return state(m) == "failed:no_tmdb_key" && identifyJob(m) == "queued"; })) << state(m);
  int64_t notBefore = 0, attempts = -1;
  std::string error;
  ASSERT_TRUE(app_->db->queryRow("SELECT not_before, attempts, error FROM jobs WHERE kind = 'identify' AND ref = ?", m)
                  .scan(notBefore, attempts, error));
  // The wait is six hours, less a minute of slack because the clock is read later here than in the
  // job. If the job ran at 1000 it stored 22600; read at 1003, the test asks for at least 22543.
  EXPECT_GE(notBefore, db::now() + 6 * 3600 - 60);
  EXPECT_EQ(attempts, 0) << "a wait spends no attempt";
  EXPECT_EQ(error, "TMDB key not configured");
  EXPECT_EQ(tmdb.svc.count("GET /3/search/movie"), 0u);
  console::flushBursts();
  EXPECT_EQ(logs.matching("No TMDB key: " + server::mediaLabel(*app_, m) + " waits for manual matching").size(), 1u);

  // Without this release the job would not be due for six hours and the wait below would time out.
  setKey();
  ASSERT_TRUE(eventually([&] { return state(m) == "matched"; })) << state(m);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'identify'"), 1) << "the waiting job ran, none was added";
}

TEST_F(IdentifyE2E, AnEditionInBracesMakesItsOwnCutAndAnExtraBecomesABonus) {
  setKey();
  int64_t plain = film("Movies/The Matrix (1999)/The Matrix (1999).mkv");
  // The plain film has to be matched before the next file is imported, so that the title and its
  // main cut are there for the edition to join.
  ASSERT_TRUE(eventually([&] { return state(plain) == "matched"; })) << state(plain);
  int64_t extended = film("Movies/The Matrix (1999)/The Matrix (1999) {edition-Extended}.mkv", 3);
  ASSERT_TRUE(eventually([&] { return state(extended) == "matched"; })) << state(extended);
  auto a = placed(plain), b = placed(extended);
  EXPECT_EQ(a.title, b.title);
  EXPECT_NE(a.cut, b.cut);
  EXPECT_EQ(b.cutName, "Extended");
  // The cut made for the edition is marked as the library's own and not as TMDB's, and it does not
  // take over as the main cut.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cuts WHERE id = ? AND origin = 'own' AND main = 0", b.cut), 1);

  int64_t extra = film("Movies/The Matrix (1999)/Extras/Making The Matrix.mkv", 1);
  ASSERT_TRUE(eventually([&] { return state(extra) == "matched"; })) << state(extra);
  auto x = placed(extra);
  std::string kind, bonusKind;
  int64_t parent = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT kind, parent_id, bonus_kind FROM works WHERE id = ?", x.title)
                  .scan(kind, parent, bonusKind));
  EXPECT_EQ(kind, "bonus");
  EXPECT_EQ(parent, a.title);
  EXPECT_EQ(bonusKind, "other");
  // Three files have been identified and the details were still fetched only once.
  EXPECT_EQ(tmdb.svc.count("GET /3/movie/603"), 1u) << "the owner came from the folder";

  // Identified again, the extra keeps its bonus title.
  ASSERT_TRUE(server::enqueue(*app_, "identify", extra, "", 20));
  ASSERT_TRUE(eventually([&] { return identifyJob(extra) == "done"; }));
  EXPECT_EQ(placed(extra).title, x.title);
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE kind = 'bonus'"), 1);
}

TEST_F(IdentifyE2E, TwoFilesOfOneFilmAtOnceMakeOneTitleAndOneCut) {
  setKey();
  // The film's details are answered only once both jobs have asked for them, so that both
  // imports race for the same new title.
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  // Replaces the fixture's answer. The first request counts 1 and sleeps, which frees the mutex;
  // the second counts 2 and wakes it, so both jobs hold the details before either can have stored
  // the film.
  tmdb.svc.on("GET /3/movie/603", [&](const Seen&) {
    std::unique_lock lk(mu);
    ++asked;
    cv.notify_all();
    // The time limit keeps a missing second request from blocking the server for good. The first
    // is then answered alone, and the check of asked below reports it.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return asked >= 2; });
    return Answer::json(matrix());
  });
  // Both files are made before either is imported, because making one takes time in which the
  // other's job could already finish.
  makeFilm("Movies/The Matrix (1999)/The.Matrix.1999.mkv", 2);
  makeFilm("Movies/The Matrix (1999)/The.Matrix.1999.Copy.mkv", 3);
  int64_t one = imported("Movies/The Matrix (1999)/The.Matrix.1999.mkv");
  int64_t two = imported("Movies/The Matrix (1999)/The.Matrix.1999.Copy.mkv");
  ASSERT_TRUE(eventually([&] { return state(one) == "matched" && state(two) == "matched"; }))
      << state(one) << " " << state(two);
  {
    // The handler changes asked on other threads, so it is read under the same mutex.
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, 2) << "both asked before either imported";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE kind = 'movie'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cuts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM slots"), 1);
  EXPECT_EQ(placed(one).version, placed(two).version);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search"), 1);
}

TEST_F(IdentifyE2E, AFilmHintedAsASeriesIsIdentifiedAsAFilm) {
  setKey();
  int64_t first = film("Movies/The Matrix (1999)/The.Matrix.1999.mkv");
  ASSERT_TRUE(eventually([&] { return state(first) == "matched"; }));
  int64_t title = placed(first).title;
  // A second file given the film as its hint (a hand edit leaves a file with any title).
  int64_t hinted = film("Movies/The Matrix (1999)/Second/The.Matrix.1999.mkv", 3);
  // The first identification has to end before the row is changed by hand, or its result could
  // overwrite the hint's test state.
  ASSERT_TRUE(eventually([&] { return identifyJob(hinted) == "done"; }));
  ASSERT_TRUE(app_->db->exec("UPDATE media SET series_hint = ?, ident_state = 'pending' WHERE id = ?", title, hinted));
  ASSERT_TRUE(server::enqueue(*app_, "identify", hinted, "", 20));
  ASSERT_TRUE(eventually([&] { return identifyJob(hinted) == "done"; }));
  EXPECT_EQ(state(hinted), "matched");
  EXPECT_EQ(placed(hinted).title, title);
  EXPECT_EQ(tmdb.svc.count("GET /3/tv/603"), 0u) << "a film's id is never asked for as a series";
}

TEST_F(IdentifyE2E, AFileTakenOutOfATitleNeverGoesBackToIt) {
  setKey();
  int64_t first = film("Movies/The Matrix (1999)/The.Matrix.1999.mkv");
  ASSERT_TRUE(eventually([&] { return state(first) == "matched"; }));
  int64_t title = placed(first).title;
  // A second file of the film, then taken out of it by hand.
  int64_t out = film("Movies/The Matrix (1999)/Again/The.Matrix.1999.mkv", 3);
  // Waits for the first run, so that the exclusion is set on a file the job has finished with.
  ASSERT_TRUE(eventually([&] { return identifyJob(out) == "done"; }));
  ASSERT_TRUE(app_->db->exec("UPDATE media SET not_of = ? WHERE id = ?", title, out));
  ASSERT_TRUE(server::enqueue(*app_, "identify", out, "", 20));
  // Only the start is compared, which leaves room for text after the reason code.
  ASSERT_TRUE(eventually([&] { return state(out).starts_with("failed:not_this_title"); })) << state(out);
  // The file had been through identification once already, so this also covers a placement from
  // that earlier run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM placements WHERE media_id = ?", out), 0);
}

TEST_F(IdentifyE2E, ACancelledJobKeepsAReasonSetOnPurpose) {
  int64_t detached = film("Movies/Detached (2010)/Detached.2010.mkv");
  int64_t waiting = film("Movies/Waiting (2011)/Waiting.2011.mkv", 3);
  // Both wait without a key; one is then taken off its title by hand with its own reason.
  ASSERT_TRUE(eventually([&] { return identifyJob(detached) == "queued" && identifyJob(waiting) == "queued"; }));
  ASSERT_TRUE(eventually([&] { return state(detached) == "failed:no_tmdb_key" && state(waiting) == "failed:no_tmdb_key"; }));
  // Puts a reason other than the missing key on the file while its job is still queued. The second
  // file is set back to pending, so that the two differ only in what the cancel finds in their
  // rows.
  ASSERT_TRUE(server::setIdent(*app_->db, {detached}, "failed", "detached", server::kFromAny));
  ASSERT_TRUE(app_->db->exec("UPDATE media SET ident_state = 'pending' WHERE id = ?", waiting));

  for (int64_t m : {detached, waiting}) {
    int64_t job = 0;
    ASSERT_TRUE(app_->db->queryRow("SELECT id FROM jobs WHERE kind = 'identify' AND ref = ?", m).scan(job));
    server::jobs::cancel(*app_->jobs, job);
  }
  // The states are read straight after the cancel with no polling, so the cancel must have marked
  // the files by the time it returns.
  EXPECT_EQ(state(detached), "failed:detached");
  EXPECT_EQ(state(waiting), "failed:TMDB key not configured") << "a file still pending takes the job's stored error";
}

TEST_F(IdentifyE2E, AJobThatFailsForGoodMarksTheFileWithTheErrorsText) {
  setKey();
  // TMDB keeps failing: the attempts are spent, and the file is marked with the error.
  tmdb.svc.on("GET /3/search/movie", Answer::json({{"status_code", 11}}, 400));
  int64_t m = film("Movies/The Matrix (1999)/The.Matrix.1999.mkv");
  int64_t job = 0;
  ASSERT_TRUE(eventually([&] {
    // The row appears only after the probe job has run, so the lookup itself is polled until it
    // finds one.
    return app_->db->queryRow("SELECT id FROM jobs WHERE kind = 'identify' AND ref = ?", m).scan(job).has_value();
  }));
  // Each round waits for one more spent attempt and then makes the next one due. Round 0 needs
  // attempts above 0, round 1 above 1; a job that has already failed passes at once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] {
      std::string s;
      int64_t attempts = 0;
      (void)app_->db->queryRow("SELECT state, attempts FROM jobs WHERE id = ?", job).scan(s, attempts);
      // Comparing with i keeps a round from accepting the queued state that the round before has
      // already seen.
      return s == "failed" || (s == "queued" && attempts > i);
    }));
    (void)app_->db->exec("UPDATE jobs SET not_before = 0 WHERE id = ?", job);
    // The due time was changed behind the runner's back by SQL, so it has to be woken to look
    // again.
    app_->jobs->poke();
  }
  ASSERT_TRUE(eventually([&] { return identifyJob(m) == "failed"; }));
  // The file is marked once the job's end is written.
  EXPECT_TRUE(eventually([&] { return state(m).starts_with("failed:TMDB /search/movie"); })) << state(m);
}

}  // namespace identify_e2e
