// The title files over the running server: catalog events as a client hears them, job lines
// that name the title, a copy dropped while a pass of it commits, the duplicate routes, and
// the Files page with its hand edits and its placing by durations.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/sqlite.h"
#include "http/api.h"
#include "http/testkit.h"
#include "server/e2e.h"
#include "server/logcapture.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/library/removal.h"
#include "server/library/titlefiles.h"
#include "server/library/titles.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using brindel::testing::mk;
using brindel::testing::ServerE2E;
namespace fs = std::filesystem;

// The directories come first because an ofstream opens no file in a missing folder. The file holds
// the one byte "x", whatever size a test writes in its database rows.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Counts a text's occurrences.
size_t count(std::string_view hay, std::string_view needle) {
  // The search resumes one character after each hit, not after the whole needle, so overlapping
  // hits count too: "aa" is found twice in "aaa".
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Shared fixture: it seeds one source and one store before the server starts, then gives tests
// helpers that write rows straight into the server's own database. Rows put in this way announce
// nothing and settle nothing, so a test that needs a serving copy calls settleSlots after shaping
// its slot.
class TitleFiles : public ServerE2E {
 protected:
  // Runs once the database is open but before the job runner starts, so whatever is enqueued here
  // is already waiting when the runner comes up.
  void beforeStart() override {
    console::setColorForTest(false);
    // The capture is in place before the server goes on starting, so lines logged at start, such
    // as the one about resumed jobs, are in it too.
    log = std::make_unique<libtest::LogCapture>();
    lib = dir_ / "lib";
    store = dir_ / "store";
    fs::create_directories(lib);
    fs::create_directories(store);
    // Not enabled: the scanner leaves its rows alone while a test shapes them.
    source = exec("INSERT INTO sources(path, mode, enabled, created_at) VALUES (?, 'watch', 0, 0)", lib.string());
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store.string());
    // Last, because overrides build on the paths, the source and the store set up above.
    more();
  }
  // Job kinds and rows a test puts in before the runner starts.
  virtual void more() {}
  // The base tears the server down while the capture still exists; dropping the capture first
  // would take it away while server threads may still log. Colour is a setting outside the
  // fixture, so it is put back for the tests that follow.
  void TearDown() override {
    ServerE2E::TearDown();
    log.reset();
    console::setColorForTest(true);
  }

  // Runs a statement with its bound values and returns the last insert id, which means something
  // after an INSERT only. A failing statement fails the test but does not stop it: the caller goes
  // on with id 0.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Reads one number. A failed query, no row and NULL all come back as -1, and tests use this:
  // expecting series_hint to be -1 is how they say that the column is NULL.
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    std::optional<int64_t> v;
    if (!app_->db->queryRow(sql, args...).scan(v)) return -1;
    return v.value_or(-1);
  }
  // A film titled name with its slot.
  int64_t film(const std::string& name) {
    // Builds the chain work, cut, version, slot and returns the slot's id, not the title's. A test
    // that needs the title goes back from the slot through its version and cut.
    int64_t t = exec("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('movie', ?, 0, 0)", name);
    auto c = server::newCut(*app_->db, t, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    auto s = server::ensureSlot(*app_->db, c->version, server::cutEpisode(*app_->db, c->cut));
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  // An identified file with its source at lib/<rel> (outside when abs is given), placed as a
  // copy of its own in the slot (0: nowhere).
  int64_t file(int64_t slot, const std::string& rel, int passes = 1, const std::string& abs = "") {
    // The counter gives every file of a test its own fp, "fp1", "fp2" and so on. That text is what
    // ties the rows in source_files, media and source_paths together.
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    // The passes argument goes into passes_done. Tests leave it at 1 for a copy that should play
    // and give 0 for one that should not be picked for playing.
    int64_t m = exec(
        "INSERT INTO media(fp, rel_path, passes_done, ident_state, created_at, updated_at) "
        "VALUES (?, ?, ?, 'matched', 0, 0)",
        fp, rel, passes);
    // An absolute path moves only the file on disk and its source row: rel_path stays as given,
    // and the row still belongs to the fixture's source although the file lies outside lib.
    fs::path p = abs.empty() ? lib / rel : fs::path(abs);
    touch(p);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1000, 0, 0)", source,
         p.string(), fp);
    // The media's own id doubles as the copy's id, so with part 1 each file heads a copy of its
    // own, and several files in one slot become rival copies, not parts of one.
    if (slot) exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, slot, m);
    return m;
  }
  // Returns empty text once the media row is gone, so a test that drops a file has to ask for its
  // fp beforehand.
  std::string fpOf(int64_t m) {
    std::string fp;
    (void)app_->db->queryRow("SELECT fp FROM media WHERE id = ?", m).scan(fp);
    return fp;
  }
  std::vector<std::string> logged(std::string_view text) { return log->with(text); }
  // A job without a row gives empty text, which the wait below takes as ended.
  std::string jobState(int64_t id) {
    std::string s;
    (void)app_->db->queryRow("SELECT state FROM jobs WHERE id = ?", id).scan(s);
    return s;
  }
  // Waits (bounded) until the job has left queued and running.
  std::string ended(int64_t id) {
    // Polls every 10 ms for at most 10 seconds. The state is read once more afterwards, so on a
    // timeout the caller compares against "queued" or "running" and the failure shows where the
    // job hung.
    brindel::testsupport::eventually(
        [&] {
          auto s = jobState(id);
          return s != "queued" && s != "running";
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    return jobState(id);
  }
  // Sends a request as the admin with the X-Brindel header and a JSON content type, the set of
  // headers used for all POST calls here; the plain GETs of the tests go without the last two.
  http::testkit::Reply admin(const std::string& method, const std::string& path, const std::string& body) {
    return call(mk(method, path, {"X-Test-User: admin", "X-Brindel: 1", "Content-Type: application/json"}, body));
  }

  fs::path lib, store;
  int64_t source = 0, storeId = 0;
  int files = 0;
  std::unique_ptr<libtest::LogCapture> log;
};

// Losing the source, having been the slot's copy and no longer playing are three reasons to
// announce the same file. The client must still hear of it once.
TEST_F(TitleFiles, ThreeNoticesOfOneFileReachTheClientAsOneCatalogEvent) {
  int64_t s = film("Heat");
  int64_t a = file(s, "Heat/Heat.mkv");
  // The marker lies in no slot and is announced last. Reading the stream up to its event gives the
  // test a definite end, with no sleeping to see whether a second event for the first file still
  // comes.
  int64_t marker = file(0, "Other/Other.mkv");
  server::settleSlots(*app_, {s}, {});

  // An event stream stays open, so it is read over a raw connection. Waiting for the opening ":
  // ok" makes sure the client is listening before anything changes; an event sent earlier could be
  // missed.
  http::testkit::RawConn conn(srv_->port());
  ASSERT_TRUE(conn.send("GET /api/admin/events HTTP/1.1\r\nHost: x\r\nX-Test-User: admin\r\n\r\n"));
  std::string head = conn.readUntil(": ok");
  ASSERT_NE(head.find("200"), std::string::npos) << head;

  // The file loses its source: the change names it, it was the slot's copy, and it stops playing.
  exec("DELETE FROM source_paths WHERE fp = ?", fpOf(a));
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", a);
  // Both ids are handed over together, the file and its slot, after the rows have changed, so the
  // notices are worked out from the new state.
  server::onChanged(*app_, {a}, {s});
  server::notifyMedia(*app_, {marker});
  // The closing brace belongs to the searched text: without it, looking for media 1 would also
  // match media 12.
  std::string got = conn.readUntil("\"media\":" + std::to_string(marker) + "}");
  EXPECT_EQ(count(got, "\"media\":" + std::to_string(a) + "}"), 1u) << got;
  // Two in all: one event for the changed file and one for the marker. A further catalog event of
  // any other shape would raise this count even if it did not name the file.
  EXPECT_EQ(count(got, "\"type\":\"catalog\""), 2u) << got;
}

// The handler, the files and the job are all in place before the runner starts, so the job counts
// as a pending one to resume and the start line can be checked.
class JobLines : public TitleFiles {
 protected:
  void more() override {
    // This handler does no checking and fails at once. The error is marked final, and the test
    // expects the job in state "failed" with a single line about it.
    server::jobs::handle(*app_, "qa", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
      return base::fail(server::jobs::final("the picture is broken"));
    });
    // The file's name differs from the title on purpose: a line built from the file name would
    // read "Heat.1995.mkv" and not match "Heat failed".
    placed = file(film("Heat"), "Heat/Heat.1995.mkv");
    loose = file(0, "Inbox/unknown.mkv");
    job = *server::enqueue(*app_, "qa", placed, "", 50);
  }
  int64_t placed = 0, loose = 0, job = 0;
};

TEST_F(JobLines, JobLinesNameTheTitleOfAPlacedFileElseItsFile) {
  ASSERT_EQ(ended(job), "failed");
  auto resuming = logged("Resuming");
  // A fatal check, since the next line reads element 0.
  ASSERT_EQ(resuming.size(), 1u);
  EXPECT_EQ(console::plain(resuming[0]), "info jobs Resuming 1 pending job (1 quality check)");
  std::vector<std::string> failed;
  // The state comes from the database and the line from the log. The one being there does not
  // promise the other yet, so the line gets a wait of its own.
  brindel::testsupport::eventually(
      [&] {
        failed = logged("the picture is broken");
        return !failed.empty();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(console::plain(failed[0]).find(" Quality check of Heat failed"), std::string::npos) << failed[0];
  // A file in no slot has no title to be called by, so its label is the last part of its path,
  // without "Inbox/".
  EXPECT_EQ(server::mediaLabel(*app_, loose), "unknown.mkv");
}

// A pass that, told to stop, still commits what it has: its stems and its files in the media folder.
class DropDuringPass : public TitleFiles {
 protected:
  void more() override {
    // Runs on a job thread while the test body waits on another, hence the promise and the atomic
    // flag between the two. The captured fixture has to outlive the job.
    server::jobs::handle(*app_, "normalize", [this](server::App& a, const base::Context& ctx,
                                                    server::Job& j) -> base::Result<void> {
      // A promise can be fulfilled once; a second run of this handler would throw here, so the job
      // must run a single time.
      started.set_value();
      base::sleep(ctx, std::chrono::seconds(30));  // until cancelled
      // Read after the cancellation: the path below is right only if the media row is still there
      // at this moment, so dropCopy must not delete rows while the pass is winding up.
      std::string fp;
      (void)a.db->queryRow("SELECT fp FROM media WHERE id = ?", j.ref).scan(fp);
      // Output is first written into a working folder inside the media's folder and moved up when
      // its row is in. The folder therefore exists on disk before the database knows of any stem.
      fs::path folder = store / "media" / fp, pass = folder / ".p1-1";
      touch(pass / "video_720.mp4");
      auto row = a.db->exec(
          "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) "
          "VALUES (?, 'video', 0, ?, ?, 1, 0)",
          j.ref, storeId, "media/" + fp + "/video_720.mp4");
      // Set from the insert's outcome, so it tells the test whether the late commit really went
      // through.
      committed = row.has_value();
      if (committed) {
        // The move comes before the removal because fs::remove takes away a directory only when it
        // is empty. Afterwards one finished file is left in the media's folder, which the drop has
        // to clear.
        fs::rename(pass / "video_720.mp4", folder / "video_720.mp4");
        fs::remove(pass);
      }
      // Handing back the context's own error is what lets the job end as cancelled. Should the
      // sleep run its full 30 seconds, the other error is returned and the expected state does not
      // come.
      return base::fail(ctx.err().value_or(base::Error("not cancelled")));
    });
    // The slot gets two copies: the one being processed, with no pass done, and another with a
    // pass done, so that dropping the first does not take the film's last copy to play.
    int64_t s = film("Heat");
    m = file(s, "Heat/Heat.mkv", 0);
    file(s, "Heat/Heat.720p.mkv");
    job = *server::enqueue(*app_, "normalize", m, "0", 50);
  }
  std::promise<void> started;
  std::atomic<bool> committed{false};
  int64_t m = 0, job = 0;
};

TEST_F(DropDuringPass, ThePassEndsCancelledAndNothingOfTheMediaIsLeft) {
  // Without this wait the drop could come while the job is still queued, and the case of a pass
  // caught in the middle would not be tested.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::string fp = fpOf(m);
  // The flag is read right after this call with no wait between, so the test holds only if
  // dropCopy itself stops the pass and waits for it before returning.
  ASSERT_TRUE(server::dropCopy(*app_, m));
  EXPECT_TRUE(committed) << "the pass committed before the rows went";
  EXPECT_EQ(ended(job), "cancelled");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE id = ?", m), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stems WHERE media_id = ?", m), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", m), 0);
  // Covers both the stem that was moved up during the late commit and the working folder it came
  // from.
  EXPECT_FALSE(fs::exists(store / "media" / fp)) << "no folder of the media is left";
  EXPECT_TRUE(fs::exists(lib / "Heat/Heat.mkv")) << "its source stays";
}

TEST_F(TitleFiles, DuplicateRoutesPlanAndRemoveOnlyWhatMayGo) {
  int64_t s = film("Heat");
  // One copy that can play and two that cannot yet, so the settling has a clear choice; the check
  // on the slot pins it before any plan is asked for.
  int64_t plays = file(s, "Heat/Heat.mkv");
  int64_t spare = file(s, "Heat/Heat.1995.mkv", 0);
  // Same source row, but the path is outside the source's folder. That makes this copy the one
  // reported as locked below.
  int64_t outside = file(s, "Elsewhere/Heat.avi", 0, (dir_ / "elsewhere/Heat.avi").string());
  server::settleSlots(*app_, {s}, {});
  ASSERT_EQ(integer("SELECT copy FROM slots WHERE id = ?", s), plays);
  // The object is left open on purpose, so each request can close it or add fields first: with ids
  // 1, 2, 3 it reads {"files": [1, 2, 3] and the plan appends the brace. Doubled braces are how
  // fmt writes a single one.
  const std::string files = fmt::format(R"({{"files": [{}, {}, {}])", plays, spare, outside);

  auto plan = admin("POST", "/api/admin/duplicates/plan", files + "}");
  ASSERT_EQ(plan.status, 200) << plan.body;
  // Each copy that goes carries its verdict against the one kept (unmeasured here: the same);
  // the kept one carries none.
  base::Json planned = base::Json::parse(plan.body);
  ASSERT_EQ(planned.size(), 3u) << plan.body;
  EXPECT_FALSE(planned[0].contains("vs")) << plan.body;
  // The verdict is checked by its "is" value and then taken out, so the comparison below can be
  // exact about all other fields without spelling out the verdict's contents.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(planned[i]["vs"].value("is", ""), "same") << plan.body;
    planned[i].erase("vs");
  }
  // Compares whole objects and their order. "locked" appears on the outside copy alone, so the
  // field is left out when it does not apply, not sent as false.
  EXPECT_EQ(planned, base::Json::parse(fmt::format(R"([
      {{"id": {}, "file": "Heat.mkv", "what": "Heat", "size": 1000, "on_disk": true, "keep": true}},
      {{"id": {}, "file": "Heat.1995.mkv", "what": "Heat", "size": 1000, "on_disk": true, "keep": false}},
      {{"id": {}, "file": "Heat.avi", "what": "Heat", "size": 1000, "on_disk": true, "locked": true, "keep": false}}
    ])", plays, spare, outside)));

  // The playing copy is asked for too: it stays and is counted as kept.
  auto rm = admin("POST", "/api/admin/duplicates/remove",
                  files + fmt::format(R"(, "ids": [{}, {}, {}], "disk": false}})", plays, spare, spare));
  ASSERT_EQ(rm.status, 200) << rm.body;
  // Three ids were sent and two counted: the spare copy, named twice, is done once, and the
  // playing copy is kept.
  EXPECT_EQ(base::Json::parse(rm.body), base::Json::parse(R"({"done": 1, "kept": 1, "left": 0})"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE id = ?", spare), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE id = ?", plays), 1);
  EXPECT_TRUE(fs::exists(lib / "Heat/Heat.1995.mkv")) << "disk false leaves the source";

  // A locked source is never deleted: it is counted as left.
  auto locked = admin("POST", "/api/admin/duplicates/remove",
                      fmt::format(R"({{"files": [{}, {}], "ids": [{}], "disk": true}})", plays, outside, outside));
  ASSERT_EQ(locked.status, 200) << locked.body;
  // The same copy counts twice here: done, as its entry is removed, and left, as its file remains
  // on disk although the request asked for deletion.
  EXPECT_EQ(base::Json::parse(locked.body), base::Json::parse(R"({"done": 1, "kept": 0, "left": 1})"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/Heat.avi"));

  // One file of a slot alone plans nothing.
  auto one = admin("POST", "/api/admin/duplicates/plan", fmt::format(R"({{"files": [{}]}})", plays));
  EXPECT_EQ(one.body, "[]\n");

  // The last playing copy cannot go, even when the plan was read before another copy left.
  int64_t again = file(s, "Heat/Heat.again.mkv", 0);
  // The two earlier rivals are gone by now. The newcomer has no pass done and is not identified,
  // so it cannot take over and the first copy is the last one that plays.
  exec("UPDATE media SET ident_state = 'pending' WHERE id = ?", again);
  auto last = server::removeCopies(*app_, {plays}, false, false);
  // Called below the routes, the refusal arrives as an error value; asApiError shows the status
  // and text that a client would get.
  ASSERT_FALSE(last.done);
  auto refused = http::asApiError(last.done.error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->msg, "these copies are the last ones some titles can play");

  // The expected text is searched for inside the body, so for broken JSON the beginning is enough
  // and the parser's own wording may follow.
  struct {
    const char* body;
    int status;
    const char* error;
  } refusals[] = {
      {"{", 400, "invalid request: "},
      {R"({"files": "all"})", 400, "invalid request: files must be a list of media ids"},
      {R"({"files": [], "disk": 1})", 400, "invalid request: disk must be true or false"},
  };
  for (const auto& r : refusals) {
    auto got = admin("POST", "/api/admin/duplicates/remove", r.body);
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_NE(got.body.find(r.error), std::string::npos) << got.body;
  }
  // The body and headers are those of a plan that succeeds for the admin; the user is all that
  // differs, so the 403 comes from the role.
  auto viewer = call(mk("POST", "/api/admin/duplicates/plan",
                        {"X-Test-User: viewer", "X-Brindel: 1", "Content-Type: application/json"}, files + "}"));
  EXPECT_EQ(viewer.status, 403);
  EXPECT_NE(viewer.body.find("access denied"), std::string::npos);
}

// ---- The Files page ------------------------------------------------------------------------

// The Files page over HTTP, with the database's statements counted per thread.
class FilesPage : public TitleFiles {
 protected:
  // Hooks a callback into the server's configuration that is told of each statement. It runs on
  // whichever thread issued the statement and counts only those of the thread being watched.
  void configure(server::Config& cfg) override {
    timing = std::make_shared<db::StatementTiming>([this](std::string_view, std::chrono::nanoseconds) {
      if (std::this_thread::get_id() == counted.load()) ++statements;
    });
    timing->on = true;
    cfg.timing = timing;
  }
  // The statements the call runs on this thread: the fewest of three runs, as a setting that a
  // background task writes meanwhile makes one run read the settings again.
  int countOn(const std::function<void()>& fn) {
    // The function runs three times, so it must be repeatable, and must do its work on the calling
    // thread: a request over HTTP is served by another thread and would count as nothing.
    int fewest = 0;
    for (int run = 0; run < 3; ++run) {
      // The counter is cleared before the thread is named, and the name is withdrawn right after
      // the call, so statements the test runs in between stay out of the count.
      statements = 0;
      counted = std::this_thread::get_id();
      fn();
      counted = std::thread::id();
      // The first run is taken as it is, since the starting 0 would win every comparison. Runs of
      // 9, 11 and 9 statements give 9.
      fewest = run == 0 ? statements.load() : std::min(fewest, statements.load());
    }
    return fewest;
  }
  // A series with a TMDB cut of one season of n episodes, each runtime minutes long.
  struct Show {
    int64_t series = 0, cut = 0, version = 0;
    std::vector<int64_t> episodes;
  };
  // The ids come back in episode order, so episodes[0] is episode 1. A runtime of 0 is stored as
  // NULL, meaning unknown, and not as a length of zero.
  Show show(const std::string& name, int n, int runtime = 0) {
    Show s;
    s.series = exec("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('series', ?, 0, 0)", name);
    auto c = server::newCut(*app_->db, s.series, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    s.cut = c->cut;
    s.version = c->version;
    int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                          "VALUES ('season', ?, ?, 1, 0, 0)",
                          s.series, s.cut);
    for (int e = 1; e <= n; ++e)
      s.episodes.push_back(exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, runtime, created_at, "
                                "updated_at) VALUES ('episode', ?, ?, 1, ?, ?, 0, 0)",
                                season, s.cut, e, runtime ? std::optional<int>(runtime) : std::nullopt));
    return s;
  }
  // Returns 0 on failure, which file() reads as "place it nowhere"; the failed expectation is what
  // points to the real cause.
  int64_t slotOf(int64_t version, int64_t episode) {
    auto s = server::ensureSlot(*app_->db, version, episode);
    EXPECT_TRUE(s.has_value());
    return s.value_or(0);
  }
  // An answer that is no JSON becomes a null value here, so the checks in the test fail on missing
  // fields and nothing is thrown by the parsing.
  base::Json view(int64_t title) {
    auto r = call(mk("GET", "/api/admin/works/" + std::to_string(title) + "/files", {"X-Test-User: admin"}));
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body).value_or(base::Json());
  }
  // The last part of the path says what is edited: a media id for one file, or "batch" with the
  // ids in the body.
  http::testkit::Reply edit(int64_t title, const std::string& what, const base::Json& body) {
    return admin("POST", "/api/admin/works/" + std::to_string(title) + "/files/" + what, body.dump());
  }
  std::string text(std::string_view sql, int64_t id) {
    std::string v;
    (void)app_->db->queryRow(sql, id).scan(v);
    return v;
  }

  std::shared_ptr<db::StatementTiming> timing;
  // A default thread id belongs to no running thread, so nothing is counted until countOn names
  // one. Both fields are atomic because the callback reads and writes them from server threads.
  std::atomic<std::thread::id> counted{};
  std::atomic<int> statements{0};
};

TEST_F(FilesPage, AFilmShowsItsOneEpisodeAndAViewCostsTheSameStatementsForTwoFilesOr200) {
  int64_t slot = film("Heat");
  int64_t title = integer("SELECT c.title_id FROM slots s JOIN versions v ON v.id = s.version_id "
                          "JOIN cuts c ON c.id = v.cut_id WHERE s.id = ?",
                          slot);
  int64_t f = file(slot, "Heat/Heat.mkv");
  auto v = view(title);
  ASSERT_EQ(v["cuts"].size(), 1u);
  // A film has no seasons: its single episode hangs directly on the cut, without a title, and its
  // files are shown at season 0, number 1.
  EXPECT_EQ(v["cuts"][0]["seasons"], base::Json::array());
  ASSERT_EQ(v["cuts"][0]["episodes"].size(), 1u);
  EXPECT_EQ(v["cuts"][0]["episodes"][0]["title"], "");
  EXPECT_EQ(v["cuts"][0]["episodes"][0]["files"], 1);
  ASSERT_EQ(v["files"].size(), 1u);
  EXPECT_EQ(v["files"][0]["id"], f);
  EXPECT_EQ(v["files"][0]["file"], "Heat.mkv");
  EXPECT_EQ(v["files"][0]["dir"], "Heat");
  EXPECT_EQ(v["files"][0]["is"], "placed");
  EXPECT_EQ(v["files"][0]["placements"][0]["season"], 0);
  EXPECT_EQ(v["files"][0]["placements"][0]["number"], 1);
  // No span was given for the file, so both ends are unset; null stands for the whole file and
  // differs from a start at 0.
  EXPECT_EQ(v["files"][0]["placements"][0]["from"], nullptr);
  EXPECT_EQ(v["files"][0]["placements"][0]["serves"].is_null(), true) << "no copy chosen yet";

  // Builds a series with n placed files and one loose file, which gives 3 files for 2 episodes and
  // 201 for 200. The loose one makes the view go through files without a placement as well.
  auto shaped = [&](const std::string& name, int n) {
    Show s = show(name, n, 22);
    for (int e = 0; e < n; ++e) file(slotOf(s.version, s.episodes[e]), name + "/" + std::to_string(e) + ".mkv");
    file(0, name + "/loose.mkv");
    // With no placement to connect it, the hint is what makes the loose file belong to this
    // series.
    exec("UPDATE media SET series_hint = ? WHERE rel_path = ?", s.series, name + "/loose.mkv");
    return s.series;
  };
  int64_t small = shaped("Small", 2), large = shaped("Large", 200);
  size_t smallFiles = 0, largeFiles = 0;
  // The view is called directly so that its statements run on this thread. The sizes are kept to
  // show that both calls really listed everything.
  int few = countOn([&] { smallFiles = server::titleFiles(*app_, small, {}).value().files.size(); });
  int many = countOn([&] { largeFiles = server::titleFiles(*app_, large, {}).value().files.size(); });
  EXPECT_EQ(smallFiles, 3u);
  EXPECT_EQ(largeFiles, 201u);
  // Guards the comparison below: if the hook counted nothing, 0 would equal 0 and prove nothing.
  EXPECT_GT(few, 0);
  // Even one query per file would make the larger series cost 198 statements more.
  EXPECT_EQ(few, many);

  auto missing = call(mk("GET", "/api/admin/works/" + std::to_string(v["cuts"][0]["episodes"][0]["id"].get<int64_t>()) +
                                    "/files",
                         {"X-Test-User: admin"}));
  EXPECT_EQ(missing.status, 404) << "an episode is no title";
  EXPECT_EQ(call(mk("GET", "/api/admin/works/abc/files", {"X-Test-User: admin"})).status, 404);
}

// The two choices differ in what ties the file to the series afterwards: "none" takes its
// placement but keeps the hint, so it stays listed, while "out" drops the hint as well and
// remembers which title it is not.
TEST_F(FilesPage, NoneAndOutSetTheirStatesAndReasons) {
  Show s = show("Tidewater", 2);
  int64_t kept = file(slotOf(s.version, s.episodes[0]), "Tidewater/S01E01.mkv");
  int64_t gone = file(slotOf(s.version, s.episodes[1]), "Tidewater/S01E02.mkv");

  auto none = edit(s.series, std::to_string(kept), {{"is", "none"}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", kept), 0);
  EXPECT_EQ(integer("SELECT series_hint FROM media WHERE id = ?", kept), s.series);
  // Joining both columns checks them in one go. In SQL a NULL on either side makes the whole text
  // NULL, so a missing reason cannot pass.
  EXPECT_EQ(text("SELECT ident_state || ' ' || ident_error FROM media WHERE id = ?", kept), "failed detached");
  auto v = base::parseJSON(none.body).value();
  ASSERT_EQ(v["files"].size(), 2u);
  // This file was first in the list while it sat on episode 1; without a placement it moves behind
  // the one still placed.
  EXPECT_EQ(v["files"][1]["id"], kept) << "a file placed nowhere comes last";
  EXPECT_EQ(v["files"][1]["is"], "none");
  EXPECT_EQ(v["files"][1]["reason"], "detached");
  EXPECT_EQ(v["files"][1]["placements"], base::Json::array());

  auto out = admin("POST", "/api/admin/works/" + std::to_string(s.series) + "/files/batch",
                   base::Json{{"is", "out"}, {"ids", {gone}}}.dump());
  ASSERT_EQ(out.status, 200) << out.body;
  // -1 stands for NULL: the hint is gone, and not_of now holds the series it was taken out of.
  EXPECT_EQ(integer("SELECT series_hint FROM media WHERE id = ?", gone), -1);
  EXPECT_EQ(integer("SELECT not_of FROM media WHERE id = ?", gone), s.series);
  EXPECT_EQ(text("SELECT ident_state || ' ' || ident_error FROM media WHERE id = ?", gone), "failed not_this_title");
  v = base::parseJSON(out.body).value();
  ASSERT_EQ(v["files"].size(), 1u) << "the file taken out is no longer listed";
  EXPECT_EQ(v["files"][0]["id"], kept);
}

TEST_F(FilesPage, RefusedEditsAnswerTheirMessagesAndWriteNothing) {
  Show s = show("Tidewater", 3);
  int64_t a = file(slotOf(s.version, s.episodes[0]), "Tidewater/a.mkv");
  int64_t b = file(slotOf(s.version, s.episodes[1]), "Tidewater/b.mkv");
  // The second series supplies ids that exist in the database but belong elsewhere, so those
  // refusals come from ownership and not from an unknown id.
  Show other = show("Elsewhere", 1);
  int64_t theirs = file(slotOf(other.version, other.episodes[0]), "Elsewhere/x.mkv");
  int64_t e1 = s.episodes[0], e2 = s.episodes[1];
  // Each case is a request path and body with the exact answer expected. The span from 600 to 600
  // shows that equal ends are refused too, and two episodes with one span that the numbers must
  // match.
  struct Case {
    const char* what;
    std::string path;
    base::Json body;
    int status;
    const char* error;
  } cases[] = {
      {"a span that ends before it starts", std::to_string(a),
       {{"is", "episodes"}, {"version", s.version}, {"episodes", {e1}}, {"spans", {{600, 600}}}}, 400,
       "a span ends after it starts"},
      {"spans of another number", std::to_string(a),
       {{"is", "episodes"}, {"version", s.version}, {"episodes", {e1, e2}}, {"spans", {{0, 10}}}}, 400,
       "one span an episode"},
      {"an episode twice", std::to_string(a), {{"is", "episodes"}, {"version", s.version}, {"episodes", {e1, e1}}},
       400, "these episodes are not those of the master's cut"},
      {"no episodes on a series", std::to_string(a), {{"is", "episodes"}, {"version", s.version}}, 400,
       "which episodes it holds is to be said"},
      {"another title's master", std::to_string(a), {{"is", "episodes"}, {"version", other.version}}, 400,
       "this master is not one of the title's"},
      {"a choice the batch does not take", "batch", {{"is", "episodes"}, {"ids", {a}}}, 400, "unknown choice"},
      {"a choice that is none", std::to_string(a), {{"is", "move"}}, 400, "unknown choice"},
      {"a stale page", "batch", {{"is", "none"}, {"ids", {a, theirs}}}, 409,
       "this file is no longer one of this title's: reload the page"},
      {"a part after itself", std::to_string(a), {{"is", "part"}, {"after", a}}, 400, "a file cannot come after itself"},
      {"a part after another title's file", std::to_string(a), {{"is", "part"}, {"after", theirs}}, 400,
       "a part comes after a file of this title"},
      {"a part after nothing", std::to_string(a), {{"is", "part"}}, 400, "a part comes after a file of this title"},
      {"serving where it heads no copy", "batch", {{"is", "serve"}, {"ids", {a}}, {"slot", 999999}}, 400,
       "this file is no copy of this slot"},
      {"a body of the wrong type", std::to_string(a), {{"is", "episodes"}, {"episodes", "all"}}, 400,
       "invalid request: episodes must be a list of episode ids"},
  };
  for (const auto& c : cases) {
    auto r = edit(s.series, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The message must match in full. A body that does not parse gives a null value, which equals
    // no message.
    EXPECT_EQ(base::parseJSON(r.body).value_or(base::Json())["error"], c.error) << c.what;
  }
  // Still one placement for each of the two files. In the stale batch the first file was a proper
  // one, so its being untouched shows that a batch is refused as a whole.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id IN (?, ?)", a, b), 2);
  EXPECT_EQ(text("SELECT ident_state FROM media WHERE id = ?", a), "matched") << "nothing was written";

  // The part: spans given place the file on two episodes with exactly those spans.
  auto spans = edit(s.series, std::to_string(a),
                    {{"is", "episodes"}, {"version", s.version}, {"episodes", {e1, e2}}, {"spans", {{0, 1800}, {1800, 3600}}}});
  ASSERT_EQ(spans.status, 200) << spans.body;
  auto v = base::parseJSON(spans.body).value();
  ASSERT_EQ(v["files"][0]["placements"].size(), 2u);
  // Placements come in episode order, so index 1 is the second episode, which starts at the second
  // where the first one ends.
  EXPECT_EQ(v["files"][0]["placements"][1]["from"], 1800.0);
  EXPECT_EQ(v["files"][0]["placements"][1]["to"], 3600.0);
  EXPECT_EQ(integer("SELECT series_hint FROM media WHERE id = ?", a), s.series) << "a series' file keeps its series";
  EXPECT_EQ(text("SELECT ident_state FROM media WHERE id = ?", a), "manual");
}

TEST_F(FilesPage, DurationsOfTwentyTwoFortyFourAndTwentyTwoPlaceAllThree) {
  Show s = show("Tidewater", 4, 22);
  std::vector<int64_t> ids;
  // The order given is neither the order wanted nor plain text order, which would put "Ep 10"
  // before "Ep 2". Only reading the numbers as numbers gives 1, 2, 10.
  for (auto [name, minutes] : {std::pair{"Ep 2.mkv", 44}, {"Ep 1.mkv", 22}, {"Ep 10.mkv", 22}}) {
    int64_t m = file(0, std::string("Tidewater/") + name);
    // Durations are kept in seconds, so 44 minutes become 2640. The hint makes each unplaced file
    // one of this series.
    exec("UPDATE media SET duration = ?, series_hint = ?, ident_state = 'failed' WHERE id = ?", minutes * 60.0, s.series, m);
    ids.push_back(m);
  }
  auto r = admin("POST", "/api/admin/works/" + std::to_string(s.series) + "/files/identify",
                 base::Json{{"ids", ids}, {"by", "durations"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = base::parseJSON(r.body).value();
  // Files are counted, not episodes: three files fill four episodes of 22 minutes, as 22 + 44 + 22
  // makes 88.
  EXPECT_EQ(v["durations"], (base::Json{{"identified", 3}, {"left", 0}, {"odd", 0}}));
  // Sorted by episode id, which here is also episode order, since show() creates the episodes one
  // after another.
  auto episodesOf = [&](int64_t m) {
    return db::queryCol<int64_t>(*app_->db,
                                 "SELECT s.episode_id FROM placements pl JOIN slots s ON s.id = pl.slot_id "
                                 "WHERE pl.media_id = ? ORDER BY s.episode_id",
                                 m);
  };
  EXPECT_EQ(episodesOf(ids[1]), (std::vector<int64_t>{s.episodes[0]})) << "Ep 1 first";
  EXPECT_EQ(episodesOf(ids[0]), (std::vector<int64_t>{s.episodes[1], s.episodes[2]})) << "44 minutes hold two";
  EXPECT_EQ(episodesOf(ids[2]), (std::vector<int64_t>{s.episodes[3]})) << "Ep 10 after Ep 2";
  EXPECT_EQ(v["view"]["files"].size(), 3u);

  auto start = admin("POST", "/api/admin/works/" + std::to_string(s.series) + "/files/identify",
                     base::Json{{"ids", ids}, {"by", "durations"}, {"start", 999999}}.dump());
  EXPECT_EQ(start.status, 400);
  EXPECT_EQ(base::parseJSON(start.body).value()["error"], "this episode is not one of this layout's");
  auto way = admin("POST", "/api/admin/works/" + std::to_string(s.series) + "/files/identify",
                   base::Json{{"ids", ids}, {"by", "guess"}}.dump());
  EXPECT_EQ(way.status, 400);

  // Their names carry numbers: each is handed back to identification to be read by them.
  auto numbers = admin("POST", "/api/admin/works/" + std::to_string(s.series) + "/files/identify",
                       base::Json{{"ids", ids}, {"by", "numbers"}}.dump());
  ASSERT_EQ(numbers.status, 200) << numbers.body;
  auto n = base::parseJSON(numbers.body).value();
  EXPECT_EQ(n["identified"], 3);
  // Names and titles are worked through in the background, so the answer carries a task to follow,
  // unlike the durations, whose result and new view come back at once.
  EXPECT_GT(n["task"].get<int64_t>(), 0);
  // One job for each file, told apart from other identification by its argument.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'identify' AND arg = 'tool:name'"), 3);
  auto titles = admin("POST", "/api/admin/works/" + std::to_string(s.series) + "/files/identify",
                      base::Json{{"ids", ids}, {"by", "titles"}}.dump());
  ASSERT_EQ(titles.status, 200) << titles.body;
  auto t = base::parseJSON(titles.body).value();
  EXPECT_EQ(t["identified"], 3);
  EXPECT_GT(t["task"].get<int64_t>(), 0);
  auto stale = admin("POST", "/api/admin/works/" + std::to_string(s.series) + "/files/identify",
                     base::Json{{"ids", {ids[0], 999999}}, {"by", "numbers"}}.dump());
  // One id that is not of this series refuses the request even though the other is fine.
  EXPECT_EQ(stale.status, 409);
}

TEST_F(FilesPage, AHandEditPublishesOneCatalogEventAndSetsPlayable) {
  int64_t slot = film("Heat");
  int64_t title = integer("SELECT c.title_id FROM slots s JOIN versions v ON v.id = s.version_id "
                          "JOIN cuts c ON c.id = v.cut_id WHERE s.id = ?",
                          slot);
  // The version is kept now because the way back names it: after the edit the file has no
  // placement to find it through.
  int64_t version = integer("SELECT version_id FROM slots WHERE id = ?", slot);
  int64_t f = file(slot, "Heat/Heat.mkv");
  int64_t marker = file(0, "Other/Other.mkv");
  server::settleSlots(*app_, {slot}, {});
  // The starting point has to be 1, or the 0 expected after the edit would not show a change.
  ASSERT_EQ(integer("SELECT playable FROM works WHERE id = ?", title), 1);

  // Opened after the settling, so what the stream is searched for comes from the edit and the
  // marker.
  http::testkit::RawConn conn(srv_->port());
  ASSERT_TRUE(conn.send("GET /api/admin/events HTTP/1.1\r\nHost: x\r\nX-Test-User: admin\r\n\r\n"));
  ASSERT_NE(conn.readUntil(": ok").find("200"), std::string::npos);

  ASSERT_EQ(edit(title, std::to_string(f), {{"is", "none"}}).status, 200);
  // Read straight after the answer, so the title's flag must be brought up to date within the edit
  // itself, not by a later job.
  EXPECT_EQ(integer("SELECT playable FROM works WHERE id = ?", title), 0) << "no copy left to play";
  server::notifyMedia(*app_, {marker});
  std::string got = conn.readUntil("\"media\":" + std::to_string(marker) + "}");
  // The edit removes a placement and ends the film's playing, yet the file is named once before
  // the marker's event.
  EXPECT_EQ(count(got, "\"media\":" + std::to_string(f) + "}"), 1u) << got;

  // No episodes are named: a film's version has just one, so the version is enough. For a series
  // the same body is refused.
  auto back = edit(title, std::to_string(f), {{"is", "episodes"}, {"version", version}});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(integer("SELECT playable FROM works WHERE id = ?", title), 1) << "placed again, it plays";
  EXPECT_EQ(integer("SELECT series_hint FROM media WHERE id = ?", f), -1) << "a film's file keeps no hint";
  EXPECT_EQ(text("SELECT ident_state FROM media WHERE id = ?", f), "manual");
}

}  // namespace
