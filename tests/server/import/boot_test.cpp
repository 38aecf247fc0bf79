// Starting a new server from Jellyfin: the rewriting of Jellyfin's paths by the chosen folders
// as a table; the bootstrap route through a running server, whose folders hold films and an
// episode made by ffmpeg under names that alone mislead identification, placed by their hints
// by the real scanner and identify jobs, then imported by the pending import's turn; and the
// turns of the pending import on the App's fake clock: waiting for the library and its jobs,
// the retry ladder while Jellyfin cannot be read, and choices that no longer hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/jsonvalue.h"
#include "ff/fixtures.h"
#include "meta/parse.h"
#include "server/ident/metasettings.h"
#include "server/import/detail/import.h"
#include "db/settings.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"
#include "support/fakemediaserver.h"
#include "support/library_e2e.h"
#include "support/tempapp.h"
#include "db/read.h"

namespace {

using namespace brindel;
using base::Json;
using server::JfFolder;
using testsupport::Answer;
using testsupport::eventually;
using testsupport::Seen;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- rewriting Jellyfin's paths ----

TEST(ImportBootPaths, JellyfinPathsBecomeLocalByTheFirstFolderThatHoldsThem) {
  // Both sides end in a slash here. Cases further down leave it off both sides and expect the same
  // join.
  const std::vector<JfFolder> films{{"/media/films/", "/srv/films/", "watch"}};
  struct Case {
    const char* what;
    std::vector<JfFolder> folders;
    const char* path;
    std::optional<std::string> local;
  };
  // A match has to end at a whole path component: /media/films holds /media/films/A/a.mkv, and the
  // rest, A/a.mkv, goes under /srv/films, while /media/films2/b.mkv only shares the leading
  // characters and gives nothing. Order decides, not length: with /media listed before
  // /media/films, the file lands in /one/films, not in /two.
  const std::vector<Case> cases = {
      {"under the folder", films, "/media/films/A/a.mkv", "/srv/films/A/a.mkv"},
      {"a folder whose name starts the same", films, "/media/films2/b.mkv", std::nullopt},
      {"another case", films, "/Media/Films/A/a.mkv", std::nullopt},
      {"the folder itself is no file of it", films, "/media/films", std::nullopt},
      {"backslashes of the path", films, "\\media\\films\\A\\a.mkv", "/srv/films/A/a.mkv"},
      {"backslashes of the folder", {{"\\\\nas\\films\\", "/srv/films", "watch"}}, "\\\\nas\\films\\a.mkv",
       "/srv/films/a.mkv"},
      {"a local folder typed without its slash", {{"/media/films", "/srv/films", "watch"}}, "/media/films/a.mkv",
       "/srv/films/a.mkv"},
      {"a doubled slash in the local folder", {{"/media/films", "/srv//films", "watch"}}, "/media/films/a.mkv",
       "/srv/films/a.mkv"},
      {"a local folder with a dot", {{"/media/films", "/srv/./films/", "watch"}}, "/media/films/a.mkv",
       "/srv/films/a.mkv"},
      {"the root as local folder", {{"/media", "/", "watch"}}, "/media/a.mkv", "/a.mkv"},
      {"the first folder wins",
       {{"/media", "/one", "watch"}, {"/media/films", "/two", "watch"}},
       "/media/films/a.mkv",
       "/one/films/a.mkv"},
      {"no folder", {}, "/media/films/a.mkv", std::nullopt},
  };
  // One expectation serves the whole table, so the case's text is what tells a failure apart.
  for (const Case& c : cases) EXPECT_EQ(server::jfLocalPath(c.path, c.folders), c.local) << c.what;
}

// ---- the bootstrap through a running server ----

class ImportBootLibrary : public brindel::testing::LibraryE2E {
 protected:
  // The probe's hand-off to identification, held until the test opens the gate.
  void beforeStart() override {
    // Stands in for the real probe step: it waits, then queues identify for the same ref. While it
    // waits, the media rows exist but stay unidentified, which lets a test look at the library
    // step with nothing done. The wait is bounded and its outcome ignored, so a gate left shut
    // delays a job and does not hang it for good.
    server::jobs::handle(*app_, "probe", [this](server::App& a, const base::Context&, server::Job& j) -> base::Result<void> {
      gate.wait_for(120s);
      if (auto q = server::enqueue(a, "identify", j.ref, "", 20); !q) return base::fail(q.error());
      return {};
    });
  }
  void SetUp() override {
    // Must come before the base SetUp: the probe handler waits on this future, and waiting on a
    // default-constructed one, which has no shared state, is undefined.
    gate = opened.get_future().share();
    LibraryE2E::SetUp();
    auto r = admin("PUT", "/api/admin/meta", Json{{"tmdb_key", tmdb.key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The series' specials: none.
    tmdb.svc.on("GET /3/tv/{id}/season/{n}", [this](const Seen& s) {
      // Season 0 gets an empty list made here; other seasons come from a fixture named by series
      // and season, for instance tmdb/tv_2001_season_1.json.
      if (s.var("n") == "0") return Answer::json({{"id", 1}, {"season_number", 0}, {"episodes", Json::array()}});
      return Answer::json(testsupport::fixtureJSON("tmdb/tv_" + s.var("id") + "_season_" + s.var("n") + ".json"));
    });
    // Written so that both need converting: the bootstrap is expected to turn fr-CA into fr, ahead
    // of en, and ca into CA.
    jf.configuration = {{"PreferredMetadataLanguage", "fr-CA"}, {"MetadataCountryCode", "ca"}};
    jf.libraries = Json::array({Json{{"Name", "Films"}, {"Locations", {"/media/films"}}},
                                Json{{"Name", "Series"}, {"Locations", {"/media/series"}}}});
    jf.users = Json::array({Json{{"Id", "u-admin"}, {"Name", "Alice"}, {"PrimaryImageTag", "p1"},
                                 {"Policy", {{"IsAdministrator", true}, {"IsDisabled", false}}},
                                 {"Configuration", Json::object()}}});
    // The path goes in twice, on the item and on its media source, as one value, so the two cannot
    // disagree.
    auto file = [](const char* id, const char* name, const char* type, const std::string& path, Json ids) {
      return Json{{"Id", id}, {"Name", name}, {"Type", type}, {"Path", path}, {"ProviderIds", ids},
                  {"MediaSources", Json::array({Json{{"Path", path}, {"Size", 1000}}})}};
    };
    // The episode's own id, 30011, is not its series' id. SeriesId leads to item s1, which carries
    // 2001, and that is the title the file must end up under.
    Json episode = file("e1", "Arrival", "Episode", "/media/series/Yards/c.mkv", {{"Tmdb", "30011"}});
    episode.update({{"SeriesId", "s1"}, {"SeriesName", "Northern Yards"}, {"ParentIndexNumber", 1}, {"IndexNumber", 1}});
    // Only m1, m2 and e1 can give a hint. The series entry is a folder, m3 lies outside both
    // library folders, and m4 has no provider id. The backslashes of m2 make its path go through
    // the same rewriting as in the table above.
    jf.items = {
        file("m1", "Glass Harbour", "Movie", "/media/films/a.mkv", {{"Tmdb", "1001"}}),
        file("m2", "Lanterns", "Movie", "\\media\\films\\sub\\b.mkv", {{"Tmdb", "1002"}}),
        Json{{"Id", "s1"}, {"Name", "Northern Yards"}, {"Type", "Series"}, {"Path", "/media/series/Yards"},
             {"ProviderIds", {{"Tmdb", "2001"}}}},
        episode,
        file("m3", "Elsewhere", "Movie", "/elsewhere/d.mkv", {{"Tmdb", "1003"}}),
        file("m4", "No Ids", "Movie", "/media/films/e.mkv", Json::object()),
    };
    jf.userData.clear();
    // The one thing watched, so the report of the import must count exactly 1.
    jf.userData["u-admin"]["m1"] = Json{{"Played", true}, {"PlaybackPositionTicks", 0}, {"IsFavorite", false}};
    jf.members.clear();
    r = admin("PUT", "/api/admin/jellyfin", Json{{"url", jf.base()}, {"key", jf.key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void TearDown() override {
    // A test that stopped early may leave probe jobs waiting at the gate, so it is opened before
    // the server is taken down. The flag prevents a second set_value, which would throw.
    if (!released) opened.set_value();
    LibraryE2E::TearDown();
  }
  void open() {
    released = true;
    opened.set_value();
  }
  // A body that does not parse becomes a null Json, so compare the status as well where the
  // difference matters.
  std::pair<int, Json> call(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    auto r = admin(method, path, std::move(body));
    return {r.status, base::parseJSON(r.body).value_or(Json())};
  }
  Json pending() { return call("GET", "/api/admin/jellyfin/pending").second; }
  // Starts at -1, which no COUNT gives, so a failed query cannot pass for a count of zero.
  int64_t n(const std::string& sql) {
    int64_t v = -1;
    EXPECT_TRUE(app_->db->queryRow(sql).scan(v)) << sql;
    return v;
  }

  testsupport::FakeMediaServer jf{false};
  std::promise<void> opened;
  std::shared_future<void> gate;
  bool released = false;
};

TEST_F(ImportBootLibrary, RefusalsLeaveNoPendingImport) {
  auto [none, noneBody] = call("POST", "/api/admin/jellyfin/bootstrap", R"({"folders":[],"users":[],"collections":[]})");
  EXPECT_EQ(none, 400);
  EXPECT_EQ(noneBody, (Json{{"error", "choose at least one of Jellyfin's folders"}}));
  // A folder that cannot be a source ends it; the one before it stays a source.
  fs::create_directories(source / "films");
  // The order matters: the good folder comes first, so it has already become a source when the
  // missing one ends the call.
  const Json folders = Json::array({Json{{"from", "/media/films"}, {"to", (source / "films").string()}, {"mode", "watch"}},
                                    Json{{"from", "/media/series"}, {"to", (source / "nowhere").string()}, {"mode", "watch"}}});
  auto [missing, missingBody] = call("POST", "/api/admin/jellyfin/bootstrap", Json{{"folders", folders}}.dump());
  EXPECT_EQ(missing, 400);
  EXPECT_EQ(missingBody["error"], "directory not found: " + (source / "nowhere").string());
  EXPECT_EQ(n("SELECT COUNT(*) FROM sources"), 1);
  // Refused choices: nothing added.
  auto [refused, refusedBody] = call("POST", "/api/admin/jellyfin/bootstrap",
                                     Json{{"folders", folders}, {"users", {{{"id", "u-admin"}, {"action", "merge"}, {"target", 99}}}}}.dump());
  EXPECT_EQ(refused, 400) << refusedBody;
  EXPECT_EQ(n("SELECT COUNT(*) FROM jellyfin_hints"), 0);
  EXPECT_TRUE(pending().is_null());
  // Dropping the pending import when there is none is answered as a success too.
  EXPECT_EQ(call("DELETE", "/api/admin/jellyfin/pending"), (std::pair<int, Json>{200, Json{{"ok", true}}}));
}

// The probe gate splits this test in two: first the state with files found but none identified,
// then, after open(), identification and the import. The second promise, at the user's picture,
// stops the import midway in the same manner.
TEST_F(ImportBootLibrary, FoldersBecomeSourcesFilesArePlacedByTheirHintsAndTheImportRunsByItself) {
  const fs::path films = source / "films", series = source / "series";
  fs::create_directories(films);
  fs::create_directories(series);
  ASSERT_TRUE(server::newSource(*app_, films.string(), "watch")) << "one is a source already";
  // The local folders as an administrator may type them: a trailing slash, a doubled one.
  const Json body{{"folders", {{{"from", "/media/films/"}, {"to", films.string() + "/"}, {"mode", "watch"}},
                               {{"from", "/media/series"}, {"to", source.string() + "//series"}, {"mode", "inbox"}}}},
                  {"users", {{{"id", "u-admin"}, {"action", "new"}, {"username", "alice"}}}},
                  {"collections", Json::array()}};
  auto [status, booted] = call("POST", "/api/admin/jellyfin/bootstrap", body.dump());
  ASSERT_EQ(status, 200) << booted;
  // The count of sources includes films, which was one before the call; the table still holds two
  // rows, so it was not added twice. The hints are those of m1, m2 and e1.
  EXPECT_EQ(booted, (Json{{"sources", 2}, {"hints", 3}}));
  EXPECT_EQ(n("SELECT COUNT(*) FROM sources"), 2);
  std::vector<std::string> paths;
  for (db::Rows& r : db::rowsOf(*app_->db, "SELECT path FROM jellyfin_hints ORDER BY path")) paths.push_back(r.str(0));
  EXPECT_EQ(paths, (std::vector<std::string>{(films / "a.mkv").string(), (films / "sub/b.mkv").string(),
                                             (series / "Yards/c.mkv").string()}));
  const Json meta = call("GET", "/api/admin/meta").second;
  EXPECT_EQ(meta["langs"], Json::array({"fr", "en"}));
  EXPECT_EQ(meta["country"], "CA");
  const server::JfSettings stored = server::jfStored(*app_);
  ASSERT_TRUE(stored.pending);
  // The Jellyfin side is kept as typed, with its slash, while the local side is stored cleaned of
  // the trailing and the doubled slash.
  EXPECT_EQ(stored.pending->rules, (std::vector<server::JfRule>{{"/media/films/", films.string()},
                                                                {"/media/series", series.string()}}));
  EXPECT_EQ(stored.pending->ui, "en");
  EXPECT_EQ(pending(), (Json{{"step", "folders"}}));

  // Files whose names alone say nothing, found by the scanner.
  int seconds = 0;
  for (const fs::path& p : {films / "a.mkv", films / "sub/b.mkv", series / "Yards/c.mkv"}) {
    fs::create_directories(p.parent_path());
    // Lengths of 1, 2 and 3 seconds make three files with different contents; the picture is
    // otherwise the same.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=" + std::to_string(++seconds),
                         "-c:v", "libx264", "-preset", "ultrafast", p.string()});
    server::arrived(*app_, p.string());
  }
  ASSERT_TRUE(eventually([&] { return n("SELECT COUNT(*) FROM media") == 3; }, 120s));
  // A done count of zero is left out of the answer rather than sent as 0.
  EXPECT_EQ(pending(), (Json{{"step", "library"}, {"total", 3}})) << "none identified yet";
  open();
  // Both conditions are needed: a file can have left the pending state while an episodes job still
  // runs, and the import's turn waits for those jobs as well.
  ASSERT_TRUE(eventually(
      [&] {
        return n("SELECT COUNT(*) FROM media WHERE ident_state = 'pending'") == 0 &&
               n("SELECT COUNT(*) FROM jobs WHERE kind IN ('probe', 'identify', 'episodes') AND state IN ('queued', "
                 "'running')") == 0;
      },
      300s));
  // Follows each file from its placement through slot, work and cut up to the title. For the
  // episode this yields the series' id, 2001, not the episode's 30011.
  std::map<std::string, int64_t> placed;
  for (db::Rows& r : db::rowsOf(*app_->db,
                                "SELECT m.rel_path, t.tmdb_id FROM media m JOIN placements p ON p.media_id = m.id "
                                "JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
                                "JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id"))
    placed[r.str(0)] = r.int64(1);
  EXPECT_EQ(placed, (std::map<std::string, int64_t>{{"a.mkv", 1001}, {"sub/b.mkv", 1002}, {"Yards/c.mkv", 2001}}));
  // With the hints in use the ids are already known, so a single search request would mean a file
  // was looked up by its name.
  EXPECT_EQ(tmdb.svc.count("GET /3/search/movie") + tmdb.svc.count("GET /3/search/tv"), 0u) << "no search by name";
  EXPECT_EQ(pending(), (Json{{"step", "library"}, {"done", 3}, {"total", 3}}));

  // The turn, held at the users' pictures: its steps, then nothing pending and the report.
  std::promise<void> pictures;
  // A shared future can be copied into the handler and waited on by more than one request; the 60
  // second limit keeps a failed test from blocking the fake server.
  std::shared_future<void> go = pictures.get_future().share();
  jf.svc.on("GET /UserImage", [go](const Seen&) {
    go.wait_for(60s);
    return Answer::text(404, "");
  });
  // The run blocks at the picture, so it needs its own thread while this one asks for the step.
  // Should another turn already hold the import lock, this call returns at once, which is why the
  // end is still waited for after the join.
  std::thread turn([&] { server::jfPendingRun(*app_); });
  EXPECT_TRUE(eventually([&] { return pending().value("step", "") == "users"; }, 60s)) << pending();
  pictures.set_value();
  turn.join();
  EXPECT_TRUE(eventually([&] { return pending().is_null(); }, 60s)) << pending();
  const Json after = call("GET", "/api/admin/jellyfin").second;
  ASSERT_TRUE(after.contains("last")) << after;
  EXPECT_EQ(after["last"]["accounts"], 1);
  EXPECT_EQ(after["last"]["watched"], 1);
  EXPECT_EQ(n("SELECT COUNT(*) FROM users WHERE username = 'alice'"), 1);
}

// ---- the pending import's turns, on the fake clock ----

class ImportPending : public ::testing::Test {
 protected:
  // The connection is written straight into the settings, as no server route is used in these
  // tests.
  void SetUp() override {
    ASSERT_TRUE(server::jfUpdate(*t.app, [&](server::JfSettings& s) {
      s.url = jf.base();
      s.key = jf.key;
    }));
  }
  void store(server::JfPending p) {
    ASSERT_TRUE(server::jfUpdate(*t.app, [&](server::JfSettings& s) { s.pending = std::move(p); }));
  }
  server::JfPending alice() { return server::JfPending{.users = {{"u-admin", "new", "", 0, "alice"}}, .ui = "de"}; }
  // Null when nothing is pending; otherwise the same JSON shape as the pending route's answer.
  Json now() {
    auto p = server::jfPendingNow(*t.app);
    return p ? server::jfPendingJSON(*p) : Json();
  }
  // A run that gets as far as Jellyfin asks for this once, so the count tells how many turns
  // really tried and how many stopped before.
  size_t reads() { return jf.svc.count("/System/Info"); }
  int64_t accounts(const std::string& name) {
    int64_t n = -1;
    EXPECT_TRUE(t.app->db->queryRow("SELECT COUNT(*) FROM users WHERE username = ?", name).scan(n));
    return n;
  }
  // Taken from the fake clock, so expected retry times can be compared exactly.
  int64_t unixNow() { return base::unixSeconds(t.clock.now()); }

  // Declared before seed, and so built first and destroyed last: seed works on this app's
  // database.
  brindel::testing::TempApp t{"jfpending"};
  cattest::Seed seed{*t.app->db};
  testsupport::FakeMediaServer jf;
};

TEST_F(ImportPending, WaitsForTheLibraryAndItsJobsThenRunsOnce) {
  EXPECT_TRUE(now().is_null()) << "no pending import";
  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 0u);

  store(alice());
  EXPECT_EQ(now(), (Json{{"step", "folders"}}));
  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 0u) << "an empty library is not ready";

  // Seeded media are not pending, so marking only b gives 1 done of 2.
  const int64_t a = seed.media(), b = seed.media();
  seed.exec("UPDATE media SET ident_state = 'pending' WHERE id = ?", b);
  EXPECT_EQ(now(), (Json{{"step", "library"}, {"done", 1}, {"total", 2}}));
  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 0u) << "a file still being identified";

  // Every file identified, but a probe still queued: a file it would add may need identifying.
  seed.exec("UPDATE media SET ident_state = 'failed' WHERE id = ?", b);
  ASSERT_TRUE(server::enqueue(*t.app, "probe", a, "", 10));
  // A failed identification counts as done, hence 2 of 2. The numbers alone therefore do not say
  // that the import may start.
  EXPECT_EQ(now(), (Json{{"step", "library"}, {"done", 2}, {"total", 2}}));
  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 0u) << "a queued probe job";
  for (const char* kind : {"identify", "episodes"}) {
    // There is one job row, and it is rewritten in place: first a running identify, then a running
    // episodes. Together with the queued probe this covers the three kinds and both states that
    // hold the turn back.
    seed.exec("UPDATE jobs SET kind = ?, state = 'running'", kind);
    server::jfPendingRun(*t.app);
    EXPECT_EQ(reads(), 0u) << kind;
  }

  // The import lock held by another import: the turn does nothing.
  seed.exec("UPDATE jobs SET state = 'done'");
  // The test itself is the holder, on the same thread, so a turn that waited for the lock would
  // never come back from the next call.
  ASSERT_TRUE(server::jfTryImportLock(*t.app));
  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 0u) << "the lock is only tried";
  server::jfImportUnlock(*t.app);

  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 1u);
  EXPECT_TRUE(now().is_null()) << now();
  EXPECT_EQ(accounts("alice"), 1);
  const server::JfSettings s = server::jfStored(*t.app);
  ASSERT_TRUE(s.last) << "the report kept";
  EXPECT_EQ((*s.last)["accounts"], 1);
  // The progress is cleared along with the stored pending import; a step left over would show up
  // in later answers.
  EXPECT_EQ(server::jfProgressOf(*t.app).step, "");
  ASSERT_TRUE(server::jfTryImportLock(*t.app)) << "the turn released the lock";
  server::jfImportUnlock(*t.app);
  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 1u) << "done: never again";
  EXPECT_EQ(accounts("alice"), 1);
}

TEST_F(ImportPending, RetriedWithAGrowingPauseWhileJellyfinCannotBeRead) {
  seed.media();
  store(alice());
  // The pause doubles from one minute up to 1920 seconds; the next doubling, 3840, is cut to 3600,
  // and it stays there.
  const std::vector<int64_t> pauses = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  // One 503 for each expected failure. Once they are used up the fake answers normally, which the
  // run after the loop relies on.
  jf.svc.script("GET /System/Info", std::vector<testsupport::Step>(pauses.size(), Answer::text(503, "")));
  for (size_t i = 0; i < pauses.size(); ++i) {
    server::jfPendingRun(*t.app);
    ASSERT_EQ(reads(), i + 1);
    const Json p = now();
    EXPECT_EQ(p["step"], "unreachable");
    EXPECT_NE(p.value("error", "").find("503"), std::string::npos) << p;
    // The next try is given as a point in time, not as a length, so the pause is added to the
    // current fake time.
    EXPECT_EQ(p["next"], unixNow() + pauses[i]) << "attempt " << i + 1;
    // Before the next try the turn does nothing.
    t.clock.advance(std::chrono::seconds(pauses[i] - 1));
    // One second short of the pause nothing may be read; the last second, added below, makes the
    // next round's turn due exactly on time.
    server::jfPendingRun(*t.app);
    EXPECT_EQ(reads(), i + 1) << "too early";
    t.clock.advance(1s);
  }
  EXPECT_EQ(accounts("alice"), 0);
  // Back: the run.
  server::jfPendingRun(*t.app);
  EXPECT_TRUE(now().is_null()) << now();
  EXPECT_EQ(accounts("alice"), 1);
  // A success resets the pause to zero, so a later import would not begin with an hour's wait.
  EXPECT_EQ(server::jfProgressOf(*t.app).backoff, base::Duration{}) << "the pause starts over";
}

TEST_F(ImportPending, ALibraryNotReadyAtTheNextTryStartsThePauseOver) {
  const int64_t m = seed.media();
  store(alice());
  jf.svc.script("GET /System/Info", {Answer::text(503, ""), Answer::text(503, ""), Answer::text(503, "")});
  server::jfPendingRun(*t.app);
  t.clock.advance(60s);
  server::jfPendingRun(*t.app);
  // The second failure in a row, so the pause has already doubled from 60 to 120.
  EXPECT_EQ(now()["next"], unixNow() + 120);
  // A new file found before the next try: the step and the pause are cleared.
  seed.exec("UPDATE media SET ident_state = 'pending' WHERE id = ?", m);
  // The next try is now due, so the turn gets past the waiting and looks at the library, where the
  // pending file stops it before Jellyfin is read.
  t.clock.advance(120s);
  server::jfPendingRun(*t.app);
  EXPECT_EQ(now(), (Json{{"step", "library"}, {"total", 1}}));
  seed.exec("UPDATE media SET ident_state = 'matched' WHERE id = ?", m);
  // The clock has not moved since the last turn, so this read happens only because the earlier
  // retry time was dropped.
  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 3u);
  EXPECT_EQ(now()["next"], unixNow() + 60) << "the pause started over";
}

TEST_F(ImportPending, ABootstrapAddsARuleOnlyForAFolderSeenElsewhereAndReplacesTheLastOne) {
  fftest::TempDir here, there;
  ASSERT_TRUE(db::setSetting(*t.app->db, "meta", Json{{"langs", {"fr", "en"}}, {"country", "us"}}));
  auto raw = server::jfRead({}, *t.app, true);
  ASSERT_TRUE(raw) << raw.error().message();
  // The first folder has the same path on both sides and needs no rewriting, so it yields no rule.
  // The second is seen elsewhere and yields one, without the trailing slash typed here.
  const std::vector<JfFolder> folders = {{here.path, here.path, "watch"}, {"/media/films", there.path + "/", "direct"}};
  for (int time = 1; time <= 2; ++time) {
    server::JfPending p = alice();
    // A different value on each pass shows which of the two bootstraps is stored.
    p.ui = "ui" + std::to_string(time);
    server::JfBooted b = server::jfBootstrap(*t.app, **raw, folders, p);
    ASSERT_FALSE(b.error) << b.error->message();
    EXPECT_EQ(b.sources, 2) << "sources already, the second time";
    EXPECT_EQ(b.hints, 2) << "the fixture's film on its two paths under /media/films";
    const server::JfSettings s = server::jfStored(*t.app);
    ASSERT_TRUE(s.pending);
    EXPECT_EQ(s.pending->rules, (std::vector<server::JfRule>{{"/media/films", there.path}}));
    EXPECT_EQ(s.pending->ui, p.ui) << "the last bootstrap's";
  }
  int64_t direct = 0;
  ASSERT_TRUE(t.app->db->queryRow("SELECT direct FROM sources WHERE path = ?", there.path).scan(direct));
  // The folder's mode, direct, ends up as a flag on its source.
  EXPECT_EQ(direct, 1);
  // Jellyfin's "fr" and "FR": already first, and the country as it is.
  const server::MetaSettings m = server::metaSettings(*t.app);
  // The languages stay as stored, with fr not entered twice; the country does change, from the us
  // set above to Jellyfin's FR.
  EXPECT_EQ(m.langs, (std::vector<std::string>{"fr", "en"}));
  EXPECT_EQ(m.country, "FR");
}

TEST_F(ImportPending, AFailedRunIsTriedAgainAfterThePause) {
  seed.media();
  store(alice());
  // No backup can be taken: the run fails and changes nothing.
  std::filesystem::remove_all(t.dir / "backups");
  // A plain file under the folder's name makes the backup fail. The folder has to be removed
  // first, as a directory cannot be opened for writing.
  std::ofstream(t.dir / "backups") << "in the way";
  server::jfPendingRun(*t.app);
  const Json failed = now();
  EXPECT_EQ(failed["step"], "failed");
  EXPECT_TRUE(failed.value("error", "").starts_with("no backup could be taken, nothing was imported: ")) << failed;
  // A failed run waits the same first 60 seconds as an unreachable Jellyfin, and only the step
  // tells the two apart.
  EXPECT_EQ(failed["next"], unixNow() + 60);
  EXPECT_EQ(accounts("alice"), 0);
  ASSERT_TRUE(server::jfStored(*t.app).pending) << "kept for the next try";

  std::filesystem::remove(t.dir / "backups");
  t.clock.advance(60s);
  server::jfPendingRun(*t.app);
  EXPECT_TRUE(now().is_null()) << now();
  EXPECT_EQ(accounts("alice"), 1);
}

TEST_F(ImportPending, ChoicesThatNoLongerHoldStopItForGood) {
  seed.media();
  const int64_t target = seed.exec("INSERT INTO users(username, name, role, created_at) VALUES ('bob', 'Bob', 'user', 0)");
  store(server::JfPending{.users = {{"u-admin", "merge", "", target, ""}}, .ui = "en"});
  // Deleted after the choice was stored, so the target is missing only when the run checks it.
  seed.exec("DELETE FROM users WHERE id = ?", target);
  server::jfPendingRun(*t.app);
  // The message carries the name Alice, while the stored choice holds only the id u-admin; the
  // name comes from Jellyfin, which is why this outcome costs one read.
  const Json invalid{{"step", "invalid"}, {"error", "the Brindel user to merge into is gone: Alice"}};
  EXPECT_EQ(now(), invalid);
  // The reason is also kept in the stored import, not just in the progress that is shown.
  EXPECT_EQ(server::jfStored(*t.app).pending->invalid, invalid["error"]);
  // Two hours is more than the longest pause of 3600 seconds, so a mere retry would be due by now.
  t.clock.advance(2h);
  server::jfPendingRun(*t.app);
  EXPECT_EQ(reads(), 1u) << "never tried again";
  EXPECT_EQ(now(), invalid);

  // A new bootstrap replaces it.
  fftest::TempDir films;
  auto raw = server::jfRead({}, *t.app, true);
  ASSERT_TRUE(raw) << raw.error().message();
  server::JfBooted b = server::jfBootstrap(*t.app, **raw, {{"/media/films", films.path, "watch"}}, alice());
  ASSERT_FALSE(b.error) << b.error->message();
  // The step is library again, not folders, as the file seeded at the start is still there.
  EXPECT_EQ(now()["step"], "library");
  EXPECT_TRUE(server::jfStored(*t.app).pending->invalid.empty());
}

}  // namespace
