// The media-database sync against the kit's fake service: which titles are due, the batches
// asked, what each answer writes (states, sheets, ratings, texts kept by hand), the figures of
// /api/admin/sync, and a refusing service making the job wait an hour without spending an
// attempt.
#include <gtest/gtest.h>

#include <thread>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "server/accounts/passwords.h"
#include "server/ident/identify.h"
#include "server/ident/mediadbsync.h"
#include "server/jobs/queue.h"
#include "support/eventually.h"
#include "support/library_e2e.h"

namespace mediadb_sync {

using namespace brindel;
using brindel::testing::LibraryE2E;
using testsupport::Answer;
using testsupport::Seen;

using brindel::testsupport::eventually;

// Pads the encoding with '=' to a multiple of four characters. The seven bytes of "sheet-1" make
// ten characters, so two '=' are added.
std::string b64(std::string_view bytes) {
  std::string s = server::base64Raw(bytes, false);
  while (s.size() % 4) s += '=';
  return s;
}

// The fixture holds the script of the fake service: a test puts an answer under a title's name and
// the handler looks it up for each title asked. A name without an entry is answered "requested".
// Both sides take mu, as a job's request may come while the test changes the script.
class MediadbSync : public LibraryE2E {
 protected:
  void SetUp() override {
    LibraryE2E::SetUp();
    mediadb.svc.on("GET /v1", Answer::json({{"version", 3}}));
    // Each title answered by the script, else "requested".
    mediadb.svc.on("POST /v1/titles", [this](const Seen& s) {
      // One answer is pushed per title, in the order asked, because the job matches answers to
      // titles by position and rejects a list of another length.
      base::Json out = base::Json::array();
      const base::Json asked = s.json();
      for (const auto& t : asked["titles"]) {
        std::string name = t["name"];
        std::lock_guard lk(mu);
        auto it = answers.find(name);
        out.push_back(it == answers.end() ? base::Json{{"status", "requested"}} : it->second);
      }
      return Answer::json({{"version", 3}, {"titles", out}});
    });
    // The start's own due check has ended (it counts the titles due, none yet).
    ASSERT_TRUE(eventually([this] {
      // Both names must be gone before a test adds titles, or the start's own check could count
      // them and queue a job beside the one under test.
      auto names = app_->wg.names();
      return std::find(names.begin(), names.end(), "catch-ups") == names.end() &&
             std::find(names.begin(), names.end(), "media data") == names.end();
    }));
    // The flag "similar_refit" is watched here: no refit clears it (the collections' refit has
    // its own tests).
    server::identifyOf(*app_).seams.refitSimilar = nullptr;
  }
  // A playable title with a TMDB id.
  int64_t title(const std::string& name, const std::string& kind = "movie") {
    // The id is raised before use, so the first title of a test has TMDB id 1 and the second 2;
    // the expected request bodies rely on that order. No mediadb state is set, which makes the
    // title due.
    auto r = app_->db->exec("INSERT INTO works(kind, tmdb_id, original_title, year, playable, created_at, updated_at) "
                            "VALUES (?, ?, ?, 2001, 1, 0, 0)",
                            kind, ++tmdbIDs, name);
    EXPECT_TRUE(r);
    // A failed insert marks the test as failed but does not stop it; the caller then goes on with
    // id 0.
    return r ? r->lastInsertId : 0;
  }
  // Reads a single column as text. An SQL null comes back as the word NULL, so that a test can
  // compare it like any other value.
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::optional<std::string> s;
    EXPECT_TRUE(app_->db->queryRow(sql, args...).scan(s)) << sql;
    return s.value_or("NULL");
  }
  // Calls the job directly on the test's thread, past the queue, so that its error is returned
  // here instead of being stored in a jobs row. The argument "now" asks all the playable titles,
  // due or not.
  base::Result<void> run(const std::string& arg = "") {
    server::Job job;
    job.kind = "mediadb";
    job.arg = arg;
    return server::jobMediadb(*app_, base::background(), job);
  }
  std::mutex mu;
  std::map<std::string, base::Json> answers;
  int64_t tmdbIDs = 0;
};

TEST_F(MediadbSync, AnswersAreWrittenAndTheFiguresShown) {
  int64_t film = title("Amelie");
  int64_t show = title("Dark", "series");
  int64_t unknown = title("Obscure");
  int64_t minimal = title("Minimal");
  int64_t handRated = title("Hand Rated");
  // The mark rating_by_hand must protect the 4.5 from the 2.5 that the service answers below.
  ASSERT_TRUE(app_->db->exec("UPDATE works SET rating = 4.5, rating_by_hand = 1 WHERE id = ?", handRated));
  ASSERT_TRUE(app_->db->exec("INSERT INTO localized(work_id, lang, title, title_by_hand, tagline) "
                             "VALUES (?, 'fr', 'Le Fabuleux Destin', 1, 'Kept')",
                             film));
  // The title is inserted playable and then switched off, so it differs from the others by this
  // column alone.
  ASSERT_TRUE(app_->db->exec("UPDATE works SET playable = 0 WHERE id = ?", title("Not Playable")));
  {
    std::lock_guard lk(mu);
    // Each part of this answer tests a rule: the French title meets one kept by hand, the empty
    // tagline meets a stored one, and the English texts have no row yet.
    answers["Amelie"] = {{"status", "measured"}, {"id", "m-1"}, {"sheet", b64("sheet-1")}, {"embedding", b64("emb-1")},
                         {"rating", 4.0},
                         {"texts", {{"fr", {{"title", "Amélie"}, {"short", "Une serveuse."}, {"tagline", ""}}},
                                    {"en", {{"title", "Amélie"}, {"short", "A waitress."}}}}}};
    answers["Dark"] = {{"status", "measured"}, {"id", "m-2"}, {"rating", 0}};
    answers["Obscure"] = {{"status", "unknown"}};
    // A state the job stores under another name: "minimal" is written as "requested", and the
    // empty id as null.
    answers["Minimal"] = {{"status", "minimal"}, {"id", ""}};
    answers["Hand Rated"] = {{"status", "measured"}, {"rating", 2.5}};
  }
  // Set below the 3 that the service answers, so that the 3 read at the end can only come from the
  // run.
  ASSERT_TRUE(db::setSetting(*app_->db, "mediadb_latest", 2));
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();

  auto asked = mediadb.svc.requests("POST /v1/titles");
  ASSERT_EQ(asked.size(), 1u);
  auto body = asked[0].json();
  EXPECT_EQ(body["langs"], base::Json({"en"}));
  ASSERT_EQ(body["titles"].size(), 5u) << "the title not playable is not asked";
  // The kind chooses the key of the id: a movie is sent with tmdb_movie, a series with tmdb_tv.
  EXPECT_EQ(body["titles"][0], base::Json({{"name", "Amelie"}, {"year", 2001}, {"tmdb_movie", 1}}));
  EXPECT_EQ(body["titles"][1], base::Json({{"name", "Dark"}, {"year", 2001}, {"tmdb_tv", 2}}));
  EXPECT_EQ(asked[0].header("Content-Type"), "application/json");

  // In SQL, joining with a null gives null, so this one comparison also proves that all six
  // columns are filled. The sheet and the embedding are stored decoded, not as the Base64
  // received.
  EXPECT_EQ(text("SELECT mediadb_id || ' ' || mediadb_state || ' ' || mediadb_version || ' ' || rating || ' ' || "
                 "mediadb_sheet || ' ' || mediadb_embedding FROM works WHERE id = ?",
                 film),
            "m-1 measured 3 4.0 sheet-1 emb-1");
  EXPECT_EQ(text("SELECT rating FROM works WHERE id = ?", show), "NULL") << "a rating of 0 is none";
  EXPECT_EQ(text("SELECT mediadb_state FROM works WHERE id = ?", unknown), "unknown");
  EXPECT_EQ(text("SELECT mediadb_state || ' ' || COALESCE(mediadb_id, 'none') FROM works WHERE id = ?", minimal),
            "requested none");
  EXPECT_EQ(text("SELECT rating FROM works WHERE id = ?", handRated), "4.5");
  // The title kept by hand stays, "short" fills the overview that was null, and the empty tagline
  // does not erase "Kept".
  EXPECT_EQ(text("SELECT title || '|' || overview || '|' || tagline FROM localized WHERE work_id = ? AND lang = 'fr'", film),
            "Le Fabuleux Destin|Une serveuse.|Kept");
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'en'", film), "Amélie");
  // The accented spelling is neither the original title nor the French one kept by hand, so
  // finding it shows that the search row was rebuilt from the new texts.
  EXPECT_NE(text("SELECT text FROM search WHERE rowid = ?", film).find("Amélie"), std::string::npos);
  bool refit = false;
  ASSERT_TRUE(db::getSetting(*app_->db, "similar_refit", refit));
  EXPECT_TRUE(refit) << "a new sheet, until a refit is done";
  int64_t latest = 0;
  ASSERT_TRUE(db::getSetting(*app_->db, "mediadb_latest", latest));
  EXPECT_EQ(latest, 3);

  auto st = admin("GET", "/api/admin/sync");
  ASSERT_EQ(st.status, 200) << st.body;
  // Measured are Amelie, Dark and Hand Rated, requested is Minimal, unknown is Obscure. Together
  // they make the 5 titles; the one not playable is left out here too.
  EXPECT_EQ(base::parseJSON(st.body).value(),
            base::Json({{"mediadb", {{"measured", 3}, {"requested", 1}, {"unknown", 1}}},
                        {"tmdb", {{"titles", 5}, {"unidentified", 0}, {"retaking", 0}}},
                        {"running", false}}));

  // A day later nothing is due but the requested and unknown ones; "now" asks them at once.
  mediadb.svc.clearLog();
  ASSERT_TRUE(run());
  // This run follows the first at once, so even Minimal and Obscure are not asked again yet.
  EXPECT_EQ(mediadb.svc.count("POST /v1/titles"), 0u);
  {
    std::lock_guard lk(mu);
    answers["Amelie"] = {{"status", "unknown"}};
    answers["Dark"] = {{"status", "measured"}, {"sheet", ""}, {"embedding", ""}};
  }
  ASSERT_TRUE(db::setSetting(*app_->db, "mediadb_latest", 4));
  // Lowered so that the check at the end sees what the second run does. No answer brings a sheet
  // this time; the flag rises because Amelie loses hers.
  ASSERT_TRUE(db::setSetting(*app_->db, "similar_refit", false));
  // Dark was measured without a sheet, so one is planted to see whether the empty sheet in the new
  // answer overwrites it.
  ASSERT_TRUE(app_->db->exec("UPDATE works SET mediadb_sheet = 'old' WHERE id = ?", show));
  ASSERT_TRUE(run("now"));
  // All five are asked, the measured ones included, which a run without "now" would have passed
  // over.
  ASSERT_EQ(mediadb.svc.requests("POST /v1/titles").at(0).json()["titles"].size(), 5u);
  EXPECT_EQ(text("SELECT COALESCE(mediadb_sheet, 'NULL') || ' ' || rating FROM works WHERE id = ?", film), "NULL 4.0")
      << "unknown now: the sheet goes, the rating stays";
  EXPECT_EQ(text("SELECT mediadb_sheet FROM works WHERE id = ?", show), "old") << "no new sheet keeps the stored one";
  ASSERT_TRUE(db::getSetting(*app_->db, "similar_refit", refit));
  EXPECT_TRUE(refit);
}

TEST_F(MediadbSync, TitlesAreAskedInBatchesOfFiveHundred) {
  // The recursive query counts i from 1 to 1234 and makes a film of each, with i as its TMDB id.
  // At 500 a request that gives two full batches and a rest of 234.
  ASSERT_TRUE(app_->db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234) "
                             "INSERT INTO works(kind, tmdb_id, original_title, playable, created_at, updated_at) "
                             "SELECT 'movie', i, 'Film ' || i, 1, 0, 0 FROM n"));
  ASSERT_TRUE(run());
  std::vector<size_t> sizes;
  for (const auto& s : mediadb.svc.requests("POST /v1/titles")) sizes.push_back(s.json()["titles"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 234}));

  // An answer of the wrong length fails the job; one with bad Base64 leaves its batch unwritten.
  ASSERT_TRUE(app_->db->exec("UPDATE works SET mediadb_state = NULL"));
  mediadb.svc.on("POST /v1/titles", Answer::json({{"version", 3}, {"titles", base::Json::array({{{"status", "measured"}}})}}));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mediadb answered 1 titles for 500 asked");
  mediadb.svc.on("POST /v1/titles", [](const Seen& s) {
    base::Json out = base::Json::array();
    // The number of answers is right here, so the length check passes and the failure comes from
    // decoding the sheet.
    for (size_t i = 0; i < s.json()["titles"].size(); ++i) out.push_back({{"status", "measured"}, {"sheet", "%%%="}});
    return Answer::json({{"version", 3}, {"titles", out}});
  });
  r = run();
  ASSERT_FALSE(r);
  // No state has been set since the reset above, so a count of 0 covers both failed runs.
  EXPECT_EQ(db::queryCol<int64_t>(*app_->db, "SELECT COUNT(*) FROM works WHERE mediadb_state IS NOT NULL"),
            std::vector<int64_t>{0});
}

TEST_F(MediadbSync, ARefusingServiceMakesTheJobWaitAnHour) {
  title("Amelie");
  // Only the titles are refused; GET /v1 still answers, so the job gets past the look at the
  // version.
  mediadb.svc.on("POST /v1/titles", Answer::json({{"error", "busy"}}, 503));
  // The job goes through the queue here, not through run(), because the waiting and the count of
  // attempts are kept in its jobs row.
  auto r = admin("POST", "/api/admin/sync/mediadb");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::parseJSON(r.body).value()["running"], true);
  EXPECT_GE(mediadb.svc.count("GET /v1"), 1u) << "the version is looked at first";
  int64_t job = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT id FROM jobs WHERE kind = 'mediadb'").scan(job));
  std::string error;
  int64_t notBefore = 0, attempts = -1;
  // A job is "queued" before its first run as well, so the error must also be there to tell that
  // it ran and was put back.
  ASSERT_TRUE(eventually([&] {
    std::string s;
    std::optional<std::string> e;
    (void)app_->db->queryRow("SELECT state, error, not_before, attempts FROM jobs WHERE id = ?", job)
        .scan(s, e, notBefore, attempts);
    error = e.value_or("");
    return s == "queued" && !error.empty();
  }));
  EXPECT_EQ(error, "mediadb answered 503 Service Unavailable");
  // The hour is counted from the refusal, which lies before this check; the 60 seconds allow for
  // the time between. The attempts start at -1 above, so a 0 was really read from the row.
  EXPECT_GE(notBefore, db::now() + 3600 - 60);
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(text("SELECT COALESCE(mediadb_state, 'NULL') FROM works"), "NULL");

  // Asked again while the job waits: no second job, and the figures say it runs.
  r = admin("POST", "/api/admin/sync/mediadb");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::parseJSON(r.body).value()["running"], true);
  EXPECT_EQ(db::queryCol<int64_t>(*app_->db, "SELECT COUNT(*) FROM jobs WHERE kind = 'mediadb'"), std::vector<int64_t>{1});
}

TEST_F(MediadbSync, TheDueCheckQueuesTheJobOnlyWhenATitleIsDue) {
  // With no titles at all, the check still fetches the version and stores it as the latest, but
  // queues nothing. It works in the background, hence the polling.
  server::mediadbDue(*app_);
  ASSERT_TRUE(eventually([&] { return mediadb.svc.count("GET /v1") >= 1; }));
  int64_t latest = 0;
  ASSERT_TRUE(eventually([&] { return db::getSetting(*app_->db, "mediadb_latest", latest) && latest == 3; }));
  EXPECT_EQ(server::activeJobs(*app_, "mediadb"), 0);

  int refits = 0;
  // Replaces the null that SetUp put here, so that this test can count the refits the due check
  // asks for.
  server::identifyOf(*app_).seams.refitSimilar = [&](server::App&) { ++refits; };
  ASSERT_TRUE(db::setSetting(*app_->db, "similar_refit", true));
  title("Amelie");
  mediadb.svc.clearLog();
  server::mediadbDue(*app_);
  // The row is matched by kind, priority and argument, not by state, so it is found whether the
  // job still waits or has already run.
  ASSERT_TRUE(eventually([&] {
    return db::queryCol<int64_t>(*app_->db, "SELECT COUNT(*) FROM jobs WHERE kind = 'mediadb' AND priority = 30 "
                                            "AND arg = ''") == std::vector<int64_t>{1};
  }));
  EXPECT_EQ(refits, 1);
  bool refit = true;
  // Starts as true, so that false can only come from the setting: the due check clears the flag
  // once it has called the refit.
  ASSERT_TRUE(db::getSetting(*app_->db, "similar_refit", refit));
  EXPECT_FALSE(refit);
}

}  // namespace mediadb_sync
