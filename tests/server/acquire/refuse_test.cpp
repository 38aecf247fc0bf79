// Refused grabs and a grab's folder against a real database: what a refusal blocks, moves and
// makes due (also when the move is refused), the masking of what it stores and logs, the folder of a grab
// with and without its torrent row, and the folder test over real source_paths rows with the
// index that serves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/grabs.h"
#include "server/acquire/seams.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

class Refuse : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"refuse"};
  server::App& app = *t.app;
  int64_t now() { return base::unixSeconds(t.clock.now()); }

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  std::string text(std::string_view sql, int64_t arg) {
    std::string s;
    auto r = app.db->queryRow(sql, arg).scan(s);
    return r ? s : "<none>";
  }

  void SetUp() override {
    exec("INSERT INTO works(id, kind, original_title, created_at, updated_at) VALUES "
         "(1, 'series', 'Harbour Lights', 0, 0), (2, 'movie', 'Tidewater', 0, 0)");
    // Searches of the title (the series, a season, an episode) backed off, and one of another.
    const int64_t later = now() + 86400;
    exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES "
         "(1, -1, -1, 4, 0, ?1), (1, 2, -1, 3, 0, ?1), (1, 2, 5, 5, 0, ?1), (2, -1, -1, 2, 0, ?1)",
         later);
  }
  int64_t grab(const std::string& state, const std::string& guid, const std::string& hash) {
    return exec("INSERT INTO grabs(work_id, season, episodes, reason, title, guid, infohash, state, added_at) "
                "VALUES (1, 2, '[5]', 'missing', 'Harbour.Lights.S02E05.1080p', ?, ?, ?, 0)",
                guid, hash, state);
  }
};

TEST_F(Refuse, BlocksMovesAndMakesTheTitleDueInEveryCase) {
  struct Case {
    std::string what, from, guid, hash;
    server::GrabState target;
    std::string detail, reason;
    std::string state;                 // afterwards
    std::optional<std::string> shown;  // the detail afterwards
    std::vector<std::string> keys;     // blocklisted
  };
  const std::vector<Case> cases = {
      {"downloading, no video", "downloading", "g1", "h1", "rejected", "no_video", "no video in it", "rejected",
       "no_video", {"g1", "h1"}},
      {"downloading, dead", "downloading", "g2", "h2", "failed", "torrent_dead",
       "nothing received in a week of downloading: no source shares it any more", "failed", "torrent_dead",
       {"g2", "h2"}},
      // The move is refused: the grab stays, its release is blocked and the title due all the same.
      {"already done", "done", "g3", "", "rejected", "no_video", "no video in it", "done", std::nullopt, {"g3"}},
      {"only an info hash", "downloading", "", "h4", "rejected", "grab_file_episode:4:5", "the wrong episode",
       "rejected", "grab_file_episode:4:5", {"h4"}},
  };
  for (const auto& c : cases) {
    exec("UPDATE tracking_searches SET tries = 3, next_at = ?", now() + 86400);
    exec("DELETE FROM release_blocklist");
    const int64_t id = grab(c.from, c.guid, c.hash);
    if (c.from == "done") exec("UPDATE grabs SET detail = NULL WHERE id = ?", id);
    server::refuseGrab(app, id, 1, c.guid, c.hash, "Harbour.Lights.S02E05.1080p", c.target, c.detail, c.reason);

    EXPECT_EQ(text("SELECT state FROM grabs WHERE id = ?", id), c.state) << c.what;
    std::optional<std::string> detail;
    ASSERT_TRUE(app.db->queryRow("SELECT detail FROM grabs WHERE id = ?", id).scan(detail));
    EXPECT_EQ(detail, c.shown) << c.what;
    EXPECT_EQ(db::queryCol<std::string>(*app.db, "SELECT key || '|' || title || '|' || reason FROM release_blocklist "
                                                 "ORDER BY key"),
              [&] {
                std::vector<std::string> want;
                for (const auto& k : c.keys) want.push_back(k + "|Harbour.Lights.S02E05.1080p|" + c.reason);
                std::sort(want.begin(), want.end());
                return want;
              }())
        << c.what;
    // Every search of the title due now with its back-off restarted; the other title's kept.
    EXPECT_EQ(db::queryCol<std::string>(*app.db, "SELECT work_id || '/' || season || '/' || episode || ':' || tries "
                                                 "|| ':' || (next_at <= ?) FROM tracking_searches ORDER BY 1",
                                        now()),
              (std::vector<std::string>{"1/-1/-1:0:1", "1/2/-1:0:1", "1/2/5:0:1", "2/-1/-1:3:0"}))
        << c.what;
  }
}

// A refusal that leaves the title a kept release that fits asks for a pass at once, so that
// the next one is taken now rather than at the next quarter hour; none without one, and none
// for a refusal inside a take (its caller takes the next candidate itself).
TEST_F(Refuse, ATitleLeftWithAFittingReleaseIsPassedAtOnce) {
  int passes = 0;
  server::acqSeams(app).trackingSoon = [&](server::App&) { ++passes; };
  const auto kept = [&](const std::string& guid, const std::string& refused, int unsure) {
    exec("INSERT INTO releases(work_id, season, episode, reason, guid, title, refused, unsure, found_at, seen_at) "
         "VALUES (1, 2, 5, 'missing', ?, 'Harbour.Lights.S02E05.720p', ?, ?, 0, 0)",
         guid, refused, unsure);
  };
  const auto refuse = [&](const std::string& guid) {
    server::refuseGrab(app, grab("downloading", guid, ""), 1, guid, "", "Harbour.Lights.S02E05.1080p", "rejected",
                       "no_video", "it brings no video");
  };
  // The refused release itself, kept: blocked now, it fits no more; one refused, one unsure.
  kept("r1", "[]", 0);
  kept("r2", R"([{"code":"res_low"}])", 0);
  kept("r3", "[]", 1);
  refuse("r1");
  EXPECT_EQ(passes, 0);
  kept("r4", "[]", 0);
  refuse("r5");
  EXPECT_EQ(passes, 1);
  // Inside a take that is adding its torrent: its caller goes on by itself.
  server::acquireOf(app).adding.store(std::this_thread::get_id());
  refuse("r6");
  server::acquireOf(app).adding.store(std::thread::id());
  EXPECT_EQ(passes, 1);
}

TEST_F(Refuse, StoresAnErrorsAddressWithoutItsKey) {
  const int64_t id = grab("downloading", "g9", "h9");
  std::mutex mu;
  std::vector<std::string> lines;
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    if (r.system == "tracking") lines.push_back(r.msg);
  });
  const std::string error = "tracker https://t.example/announce?passkey=s3cr3tpass said: unregistered torrent";
  server::refuseGrab(app, id, 1, "g9", "h9", "Harbour.Lights.S02E05\x07.1080p", "failed", error,
                     "its tracker failed: https://idx.example/api?apikey=s3cr3tkey");
  console::flush();
  console::setSink(nullptr);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("Harbour.Lights.S02E05\xEF\xBF\xBD.1080p: failed (tracker https://"), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos) << lines[0];
  }
  const std::string detail = text("SELECT detail FROM grabs WHERE id = ?", id);
  EXPECT_EQ(detail.find("s3cr3t"), std::string::npos) << detail;
  EXPECT_NE(detail.find("unregistered torrent"), std::string::npos) << detail;
  for (const auto& reason : db::queryCol<std::string>(*app.db, "SELECT reason FROM release_blocklist"))
    EXPECT_EQ(reason.find("s3cr3t"), std::string::npos) << reason;
  for (const auto& entry : db::queryCol<std::string>(*app.db, "SELECT data FROM acq_log WHERE kind = 'grab_end'"))
    EXPECT_EQ(entry.find("s3cr3t"), std::string::npos) << entry;
  // The stored name stays as given; only log lines show its control characters replaced.
  EXPECT_EQ(db::queryCol<std::string>(*app.db, "SELECT title FROM release_blocklist WHERE key = 'g9'"),
            (std::vector<std::string>{"Harbour.Lights.S02E05\x07.1080p"}));
}

TEST_F(Refuse, AGrabsFolderWithAndWithoutItsTorrentRow) {
  exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES "
       "('placed', 'Film_1', '/d', 'downloading', 0), ('unnamed', '', '/d', 'metadata', 0), "
       "('unplaced', 'Film_1', '', 'metadata', 0), ('gone', 'Film_2', '/d', 'seeding', 0)");
  auto grabOf = [&](const std::string& torrent, const std::string& root) {
    return exec("INSERT INTO grabs(torrent_id, work_id, reason, title, state, root, added_at) "
                "VALUES (?, 2, 'new', 'Tidewater', 'downloading', ?, 0)",
                torrent, root);
  };
  struct Case {
    std::string what;
    int64_t grab;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"placed", grabOf("placed", "/old"), "/d/Film_1"},
      {"path set, no name", grabOf("unnamed", "/old"), ""},
      {"name set, no path", grabOf("unplaced", "/old"), ""},
      {"torrent row gone", grabOf("gone", "/r/Film_2"), "/r/Film_2"},
      {"never placed, row gone", grabOf("gone", ""), ""},
  };
  exec("DELETE FROM torrents WHERE id = 'gone'");
  for (const auto& c : cases) EXPECT_EQ(server::grabFolder(app, c.grab), c.folder) << c.what;
  EXPECT_EQ(server::grabFolder(app, 999), "");
}

class UnderPath : public Refuse {
 protected:
  void SetUp() override {
    Refuse::SetUp();
    exec("INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/', 'watch', 0)");
    for (const char* p : {"a/b", "a/b/c", "a/b/c/d.mkv", "a/b c", "a/b c/e.mkv", "a/bc", "a/b0", "a/b.mkv",
                          "/d/Film_1/f.mkv", "/d/FilmX1/f.mkv", "/d/FilmX1/g.mkv", "/d/50%/h.mkv", "/d/50x/h.mkv", "/"})
      exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, 'fp', 1, 0, 0)",
           std::string(p));
  }
  std::vector<std::string> under(const std::string& folder) {
    return db::queryCol<std::string>(
        *app.db, "SELECT path FROM source_paths WHERE " + server::underPath("path", "?1") + " ORDER BY path", folder);
  }
};

TEST_F(UnderPath, TakesTheFolderAndWhatIsUnderItOnly) {
  struct Case {
    std::string folder;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"a/b", {"a/b", "a/b/c", "a/b/c/d.mkv"}},
      {"a/b/c", {"a/b/c", "a/b/c/d.mkv"}},
      {"/d/Film_1", {"/d/Film_1/f.mkv"}},
      {"/d/FilmX1", {"/d/FilmX1/f.mkv", "/d/FilmX1/g.mkv"}},
      {"/d/50%", {"/d/50%/h.mkv"}},
      // A folder never written takes nothing, not the whole library.
      {"", {}},
      {"a/missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(under(c.folder), c.paths) << "folder " << c.folder;
}

TEST_F(UnderPath, AGrabsFilesCountedThroughItsFolderAndTheIndex) {
  exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES ('t1', 'Film_1', '/d', 'downloading', 0)");
  const int64_t placed = exec("INSERT INTO grabs(torrent_id, work_id, reason, title, state, added_at) "
                              "VALUES ('t1', 2, 'new', 'Tidewater', 'downloading', 0)");
  const int64_t unplaced = exec("INSERT INTO grabs(work_id, reason, title, state, added_at) "
                                "VALUES (2, 'new', 'Tidewater', 'downloading', 0)");
  const std::string count = "SELECT (SELECT COUNT(*) FROM source_paths p WHERE " +
                            server::underPath("p.path", server::grabFolderSQL()) +
                            ") FROM grabs g LEFT JOIN torrents t ON t.id = g.torrent_id WHERE g.id = ?";
  int64_t n = -1;
  ASSERT_TRUE(app.db->queryRow(count, placed).scan(n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(app.db->queryRow(count, unplaced).scan(n));
  EXPECT_EQ(n, 0);

  for (const std::string& sql :
       {"EXPLAIN QUERY PLAN SELECT COUNT(*) FROM source_paths WHERE " + server::underPath("path", "?1"),
        "EXPLAIN QUERY PLAN " + count}) {
    std::string plan;
    for (db::Rows& row : db::rowsOf(*app.db, sql, std::string("/d/Film_1"))) {
      std::string detail;
      if (row.get(3, detail)) plan += detail + "\n";
    }
    EXPECT_NE(plan.find("source_paths_path"), std::string::npos) << sql << "\n" << plan;
  }
}

}  // namespace
