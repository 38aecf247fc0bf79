// The title files over the running server: catalog events as a client hears them, job lines
// that name the title, a copy dropped while a pass of it commits, and the duplicate routes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/context.h"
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
#include "server/library/titles.h"

namespace {

using namespace brindel;
using brindel::testing::mk;
using brindel::testing::ServerE2E;
namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Counts a text's occurrences.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class TitleFiles : public ServerE2E {
 protected:
  void beforeStart() override {
    console::SetColorForTest(false);
    log = std::make_unique<libtest::LogCapture>();
    lib = dir_ / "lib";
    store = dir_ / "store";
    fs::create_directories(lib);
    fs::create_directories(store);
    // Not enabled: the scanner leaves its rows alone while a test shapes them.
    source = exec("INSERT INTO sources(path, mode, enabled, created_at) VALUES (?, 'watch', 0, 0)", lib.string());
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store.string());
    more();
  }
  // Job kinds and rows a test puts in before the runner starts.
  virtual void more() {}
  void TearDown() override {
    ServerE2E::TearDown();
    log.reset();
    console::SetColorForTest(true);
  }

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->DB->Exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    std::optional<int64_t> v;
    if (!app_->DB->QueryRow(sql, args...).scan(v)) return -1;
    return v.value_or(-1);
  }
  // A film titled name with its slot.
  int64_t film(const std::string& name) {
    int64_t t = exec("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('movie', ?, 0, 0)", name);
    auto c = server::newCut(*app_->DB, t, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    auto s = server::ensureSlot(*app_->DB, c->version, server::cutEpisode(*app_->DB, c->cut));
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  // An identified file with its source at lib/<rel> (outside when abs is given), placed as a
  // copy of its own in the slot (0: nowhere).
  int64_t file(int64_t slot, const std::string& rel, int passes = 1, const std::string& abs = "") {
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    int64_t m = exec(
        "INSERT INTO media(fp, rel_path, passes_done, ident_state, created_at, updated_at) "
        "VALUES (?, ?, ?, 'matched', 0, 0)",
        fp, rel, passes);
    fs::path p = abs.empty() ? lib / rel : fs::path(abs);
    touch(p);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1000, 0, 0)", source,
         p.string(), fp);
    if (slot) exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, slot, m);
    return m;
  }
  std::string fpOf(int64_t m) {
    std::string fp;
    (void)app_->DB->QueryRow("SELECT fp FROM media WHERE id = ?", m).scan(fp);
    return fp;
  }
  std::vector<std::string> logged(std::string_view text) { return log->with(text); }
  std::string jobState(int64_t id) {
    std::string s;
    (void)app_->DB->QueryRow("SELECT state FROM jobs WHERE id = ?", id).scan(s);
    return s;
  }
  // Waits (bounded) until the job has left queued and running.
  std::string ended(int64_t id) {
    for (int i = 0; i < 1000; ++i) {
      auto s = jobState(id);
      if (s != "queued" && s != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return jobState(id);
  }
  http::testkit::Reply admin(const std::string& method, const std::string& path, const std::string& body) {
    return call(mk(method, path, {"X-Test-User: admin", "X-Brindel: 1", "Content-Type: application/json"}, body));
  }

  fs::path lib, store;
  int64_t source = 0, storeId = 0;
  int files = 0;
  std::unique_ptr<libtest::LogCapture> log;
};

TEST_F(TitleFiles, ThreeNoticesOfOneFileReachTheClientAsOneCatalogEvent) {
  int64_t s = film("Heat");
  int64_t a = file(s, "Heat/Heat.mkv");
  int64_t marker = file(0, "Other/Other.mkv");
  server::settleSlots(*app_, {s}, {});

  http::testkit::RawConn conn(srv_->port());
  ASSERT_TRUE(conn.send("GET /api/admin/events HTTP/1.1\r\nHost: x\r\nX-Test-User: admin\r\n\r\n"));
  std::string head = conn.readUntil(": ok");
  ASSERT_NE(head.find("200"), std::string::npos) << head;

  // The file loses its source: the change names it, it was the slot's copy, and it stops playing.
  exec("DELETE FROM source_paths WHERE fp = ?", fpOf(a));
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", a);
  server::onChanged(*app_, {a}, {s});
  server::notifyMedia(*app_, {marker});
  std::string got = conn.readUntil("\"media\":" + std::to_string(marker) + "}");
  EXPECT_EQ(count(got, "\"media\":" + std::to_string(a) + "}"), 1u) << got;
  EXPECT_EQ(count(got, "\"type\":\"catalog\""), 2u) << got;
}

class JobLines : public TitleFiles {
 protected:
  void more() override {
    server::jobs::handle(*app_, "qa", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
      return base::fail(server::jobs::final("the picture is broken"));
    });
    placed = file(film("Heat"), "Heat/Heat.1995.mkv");
    loose = file(0, "Inbox/unknown.mkv");
    job = *server::enqueue(*app_, "qa", placed, "", 50);
  }
  int64_t placed = 0, loose = 0, job = 0;
};

TEST_F(JobLines, JobLinesNameTheTitleOfAPlacedFileElseItsFile) {
  ASSERT_EQ(ended(job), "failed");
  auto resuming = logged("Resuming");
  ASSERT_EQ(resuming.size(), 1u);
  EXPECT_EQ(console::Plain(resuming[0]), "info jobs Resuming 1 pending job (1 quality check)");
  std::vector<std::string> failed;
  for (int i = 0; i < 500 && failed.empty(); ++i) {
    failed = logged("the picture is broken");
    if (failed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(console::Plain(failed[0]).find(" Quality check of Heat failed"), std::string::npos) << failed[0];
  EXPECT_EQ(server::mediaLabel(*app_, loose), "unknown.mkv");
}

// A pass that, told to stop, still commits what it has: its stems and its files in the media folder.
class DropDuringPass : public TitleFiles {
 protected:
  void more() override {
    server::jobs::handle(*app_, "normalize", [this](server::App& a, const base::Context& ctx,
                                                    server::Job& j) -> base::Result<void> {
      started.set_value();
      base::sleep(ctx, std::chrono::seconds(30));  // until cancelled
      std::string fp;
      (void)a.DB->QueryRow("SELECT fp FROM media WHERE id = ?", j.Ref).scan(fp);
      fs::path folder = store / "media" / fp, pass = folder / ".p1-1";
      touch(pass / "video_720.mp4");
      auto row = a.DB->Exec(
          "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) "
          "VALUES (?, 'video', 0, ?, ?, 1, 0)",
          j.Ref, storeId, "media/" + fp + "/video_720.mp4");
      committed = row.has_value();
      if (committed) {
        fs::rename(pass / "video_720.mp4", folder / "video_720.mp4");
        fs::remove(pass);
      }
      return base::fail(ctx.err().value_or(base::Error("not cancelled")));
    });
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
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::string fp = fpOf(m);
  ASSERT_TRUE(server::dropCopy(*app_, m));
  EXPECT_TRUE(committed) << "the pass committed before the rows went";
  EXPECT_EQ(ended(job), "cancelled");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE id = ?", m), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stems WHERE media_id = ?", m), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", m), 0);
  EXPECT_FALSE(fs::exists(store / "media" / fp)) << "no folder of the media is left";
  EXPECT_TRUE(fs::exists(lib / "Heat/Heat.mkv")) << "its source stays";
}

TEST_F(TitleFiles, DuplicateRoutesPlanAndRemoveOnlyWhatMayGo) {
  int64_t s = film("Heat");
  int64_t plays = file(s, "Heat/Heat.mkv");
  int64_t spare = file(s, "Heat/Heat.1995.mkv", 0);
  int64_t outside = file(s, "Elsewhere/Heat.avi", 0, (dir_ / "elsewhere/Heat.avi").string());
  server::settleSlots(*app_, {s}, {});
  ASSERT_EQ(integer("SELECT copy FROM slots WHERE id = ?", s), plays);
  const std::string files = fmt::format(R"({{"files": [{}, {}, {}])", plays, spare, outside);

  auto plan = admin("POST", "/api/admin/duplicates/plan", files + "}");
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(base::Json::parse(plan.body), base::Json::parse(fmt::format(R"([
      {{"id": {}, "file": "Heat.mkv", "what": "Heat", "size": 1000, "on_disk": true, "keep": true}},
      {{"id": {}, "file": "Heat.1995.mkv", "what": "Heat", "size": 1000, "on_disk": true, "keep": false}},
      {{"id": {}, "file": "Heat.avi", "what": "Heat", "size": 1000, "on_disk": true, "locked": true, "keep": false}}
    ])", plays, spare, outside)));

  // The playing copy is asked for too: it stays and is counted as kept.
  auto rm = admin("POST", "/api/admin/duplicates/remove",
                  files + fmt::format(R"(, "ids": [{}, {}, {}], "disk": false}})", plays, spare, spare));
  ASSERT_EQ(rm.status, 200) << rm.body;
  EXPECT_EQ(base::Json::parse(rm.body), base::Json::parse(R"({"done": 1, "kept": 1, "left": 0})"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE id = ?", spare), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE id = ?", plays), 1);
  EXPECT_TRUE(fs::exists(lib / "Heat/Heat.1995.mkv")) << "disk false leaves the source";

  // A locked source is never deleted: it is counted as left.
  auto locked = admin("POST", "/api/admin/duplicates/remove",
                      fmt::format(R"({{"files": [{}, {}], "ids": [{}], "disk": true}})", plays, outside, outside));
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(base::Json::parse(locked.body), base::Json::parse(R"({"done": 1, "kept": 0, "left": 1})"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/Heat.avi"));

  // One file of a slot alone plans nothing.
  auto one = admin("POST", "/api/admin/duplicates/plan", fmt::format(R"({{"files": [{}]}})", plays));
  EXPECT_EQ(one.body, "[]\n");

  // The last playing copy cannot go, even when the plan was read before another copy left.
  int64_t again = file(s, "Heat/Heat.again.mkv", 0);
  exec("UPDATE media SET ident_state = 'pending' WHERE id = ?", again);
  auto last = server::removeCopies(*app_, {plays}, false, false);
  ASSERT_FALSE(last.done);
  auto refused = http::asApiError(last.done.error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 409);
  EXPECT_EQ(refused->Msg, "these copies are the last ones some titles can play");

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
  auto viewer = call(mk("POST", "/api/admin/duplicates/plan",
                        {"X-Test-User: viewer", "X-Brindel: 1", "Content-Type: application/json"}, files + "}"));
  EXPECT_EQ(viewer.status, 403);
  EXPECT_NE(viewer.body.find("access denied"), std::string::npos);
}

}  // namespace
