// A small library for the tests of a grab's placed files and their settling: a series whose
// TMDB cut has seasons 1 to 3 of ten 60-minute episodes, a 150-minute film and another film,
// a watched source at "/", grabs whose torrent lies at a folder, and media files placed on
// slots with their source paths.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "db/read.h"
#include "server/acquire/detail/hints.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace grabkit {

using namespace brindel;

// The size media() and alsoAt() write, 1,073,741,824 bytes, so source_files and source_paths agree
// on it.
constexpr int64_t kGB = int64_t{1} << 30;

// Each test gets its own TempApp and the rows SetUp writes. Cuts, slots and placements go through
// the server's functions, while grabs, torrents and media are plain SQL inserts, so a test can
// start from a state without walking the moves that lead to it.
class GrabKit : public ::testing::Test {
 protected:
  // Must stay declared before app, which binds to *t.app: members are initialised in the order of
  // their declaration.
  brindel::testing::TempApp t{"grabkit"};
  server::App& app = *t.app;
  int64_t series = 0, seriesVersion = 0, film = 0, filmVersion = 0, filmCut = 0, other = 0;
  std::map<std::pair<int, int>, int64_t> episodes;  // (season, episode) → row

  // A failed statement fails the test without stopping it, and returns 0. The returned id has a
  // meaning only after an INSERT.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    // The result of scan is dropped, so a query that fails is not reported here and shows only in
    // the caller's comparison.
    std::string s;
    (void)app.db->queryRow(sql, args...).scan(s);
    return s;
  }
  template <class... A>
  int64_t number(std::string_view sql, const A&... args) {
    // No COUNT(*) gives -1, so a value that was never filled in cannot pass for a count of zero.
    int64_t n = -1;
    (void)app.db->queryRow(sql, args...).scan(n);
    return n;
  }

  void SetUp() override {
    series = exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                  "VALUES ('series', 77, 'Harbour Lights', 0, 0)");
    // The cut comes before the seasons and episodes because each of their rows carries its id.
    auto cut = server::newCut(*app.db, series, "tmdb", true, "");
    ASSERT_TRUE(cut.has_value());
    seriesVersion = cut->version;
    for (int s = 1; s <= 3; ++s) {
      const int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                                  "VALUES ('season', ?, ?, ?, 0, 0)",
                                  series, cut->cut, s);
      // The tmdb_id joins season and episode: S02E03 gets 1000 + 200 + 3 = 1203. With ten episodes
      // a season no two rows share one.
      for (int e = 1; e <= 10; ++e)
        episodes[{s, e}] =
            exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, runtime, created_at, updated_at) "
                 "VALUES ('episode', ?, ?, ?, ?, ?, 60, 0, 0)",
                 season, cut->cut, s, e, 1000 + s * 100 + e);
    }
    film = exec("INSERT INTO works(kind, tmdb_id, original_title, runtime, wanted, created_at, updated_at) "
                "VALUES ('movie', 88, 'Tidewater', 150, 1, 0, 0)");
    auto fc = server::newCut(*app.db, film, "tmdb", true, "");
    ASSERT_TRUE(fc.has_value());
    filmVersion = fc->version;
    filmCut = fc->cut;
    other = exec("INSERT INTO works(kind, tmdb_id, original_title, runtime, created_at, updated_at) "
                 "VALUES ('movie', 99, 'Salt Marsh', 100, 0, 0)");
    ASSERT_TRUE(server::newCut(*app.db, other, "tmdb", true, "").has_value());
    // The id is fixed at 1 because media() and alsoAt() write that source id literally.
    exec("INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/', 'watch', 0)");
  }

  // A grab in the state whose torrent lies placed at the folder.
  int64_t grab(int64_t work, int season, const std::string& list, const std::string& folder, const std::string& release,
               const std::string& state = "checking") {
    // The counter n is shared with media() and with tests that number their folders, so a number
    // is not handed out twice within a test.
    const std::string torrent = "t" + std::to_string(++n);
    // The folder is split at its last slash: "/d/HL/E04" gives the torrent name "E04" and the path
    // "/d/HL". It must contain a slash.
    const size_t cut = folder.rfind('/');
    exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES (?, ?, ?, 'seeding', 0)", torrent,
         folder.substr(cut + 1), folder.substr(0, cut));
    return exec("INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, guid, infohash, state, added_at) "
                "VALUES (?, ?, ?, ?, 'missing', ?, ?, ?, ?, 0)",
                torrent, work, season, list, release, "guid-" + torrent, "hash-" + torrent, state);
  }
  // Reads the grab from the database at each call, so a row taken before a move does not show that
  // move.
  server::GrabRow row(int64_t grabID) {
    auto g = server::grabRowOf(app, grabID);
    EXPECT_TRUE(g.has_value());
    return g.value_or(server::GrabRow{});
  }

  // A media file at the path (its rel_path the path without the leading "/"), of the length in
  // minutes, in the identification state.
  int64_t media(const std::string& path, double minutes, const std::string& state = "matched", int passes = 0) {
    const std::string fp = "fp" + std::to_string(++n);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, kGB);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, ?, ?, 0, 0)", path, fp, kGB);
    // The duration is stored in seconds, so 44 minutes become 2640. The state is bound twice: once
    // for its column, once to give a 'failed' file the error 'no_title' and leave NULL otherwise.
    return exec("INSERT INTO media(fp, source_id, rel_path, duration, ident_state, ident_error, passes_done, "
                "created_at, updated_at) VALUES (?, 1, ?, ?, ?, CASE WHEN ? = 'failed' THEN 'no_title' END, ?, 0, 0)",
                fp, path.substr(1), minutes * 60, state, state, passes);
  }
  // One more source path of the media's file.
  void alsoAt(int64_t mediaID, const std::string& path) {
    // The fingerprint is copied from the media row, which makes this a second path of the same
    // file. An unknown mediaID selects no row and inserts nothing.
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) "
         "SELECT 1, ?, fp, ?, 0, 0 FROM media WHERE id = ?",
         path, kGB, mediaID);
  }
  // The slot of the version and episode row.
  int64_t slot(int64_t version, int64_t episode) {
    auto s = server::ensureSlot(*app.db, version, episode);
    EXPECT_TRUE(s.has_value());
    return s.value_or(0);
  }
  // Looks for the main version of the film's main cut and the episode row of that cut. SetUp
  // inserts no such row for a film itself, so this relies on newCut.
  int64_t filmSlot(int64_t title) {
    int64_t version = 0, episode = 0;
    (void)app.db
        ->queryRow("SELECT v.id, e.id FROM cuts c JOIN versions v ON v.cut_id = c.id AND v.main = 1 "
                   "JOIN works e ON e.cut_id = c.id AND e.kind = 'episode' WHERE c.title_id = ? AND c.main = 1",
                   title)
        .scan(version, episode);
    return slot(version, episode);
  }
  // Seasons 1 to 3 and episodes 1 to 10 exist; for others, such as S04E01, at() throws
  // std::out_of_range.
  int64_t episodeSlot(int s, int e) { return slot(seriesVersion, episodes.at({s, e})); }
  // The file placed alone on the slot, playing there when asked.
  void place(int64_t mediaID, int64_t slotID, bool plays = false) {
    // A failed ASSERT leaves only this helper: the slot's copy is then not set, but the calling
    // test goes on.
    ASSERT_TRUE(server::placeFile(*app.db, mediaID, {server::Placement{mediaID, slotID, 0}}).has_value());
    if (plays) exec("UPDATE slots SET copy = ? WHERE id = ?", mediaID, slotID);
  }

  std::string state(int64_t grabID) { return text("SELECT state FROM grabs WHERE id = ?", grabID); }
  std::string detail(int64_t grabID) { return text("SELECT COALESCE(detail, '') FROM grabs WHERE id = ?", grabID); }
  std::string hand(int64_t grabID) { return text("SELECT hand FROM grabs WHERE id = ?", grabID); }
  std::string identOf(int64_t mediaID) {
    // A NULL would make the whole joined text NULL, hence the COALESCE. Without an error the blank
    // stays at the end, as in "matched ".
    return text("SELECT ident_state || ' ' || COALESCE(ident_error, '') FROM media WHERE id = ?", mediaID);
  }
  std::string blocked(int64_t grabID) {
    // The blocklist is searched by the grab's guid, which grab() makes unique, so one grab's entry
    // is not taken for another's. A grab not listed gives ''.
    return text("SELECT COALESCE((SELECT reason FROM release_blocklist WHERE key = g.guid), '') FROM grabs g "
                "WHERE g.id = ?",
                grabID);
  }
  int n = 0;
};

}  // namespace grabkit
