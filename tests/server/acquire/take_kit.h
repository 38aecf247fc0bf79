// What the tests of taking releases share: the real torrent side made ready on an App (the
// engine on loopback, a destination folder with room), a FakeTorznab listed as an indexer and
// serving a .torrent made by transmission-create, a film and a series with a TMDB cut, kept
// releases and grabs made by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "release/parse.h"
#include "server/acquire/seams.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/indexers/judge.h"
#include "server/library/stores.h"
#include "server/library/titles.h"
#include "server/torrents/loopback.h"
#include "server/torrents/records.h"
#include "support/faketorznab.h"
#include "support/eventually.h"

namespace brindel::testsupport {

// Runs fn with the fake clock moving fast beside it (a second every 2 ms of real time): an
// indexer's requests are paced a second apart on the App's clock, so a run that asks one
// several times needs the clock to move.
template <class F>
auto withClockRunning(base::FakeClock& clock, F&& fn) {
  using namespace std::chrono_literals;
  std::atomic<bool> over{false};
  std::thread tick([&] {
    brindel::testsupport::eventually(
        [&] {
          if (over) return true;
          clock.advance(1s);
          return false;
        },
        std::chrono::hours(1), 2ms);
  });
  struct Joiner {
    std::atomic<bool>& over;
    std::thread& tick;
    ~Joiner() {
      over = true;
      tick.join();
    }
  } join{over, tick};
  return fn();
}

struct TakeKit {
  server::App& app;
  std::filesystem::path folder;
  FakeTorznab fake;
  int64_t indexer = 0;
  std::map<std::pair<int, int>, int64_t> eps;  // the series' episode rows by (season, episode)
  int files = 0;

  TakeKit(server::App& a, std::filesystem::path dir) : app(a), folder(std::move(dir)) {}

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    int64_t n = -1;
    (void)app.db->queryRow(sql, args...).scan(n);
    return n;
  }
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::string s;
    (void)app.db->queryRow(sql, args...).scan(s);
    return s;
  }

  // Acquisitions on, the engine on loopback, the destination folder with 100 GiB free, the
  // fake indexer listed and serving a .torrent of transmission-create's.
  void ready() {
    ASSERT_TRUE(db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(app);
    loopbackEngine(app);
    // The .torrent's files are a few bytes, no videos: the acquisitions would refuse its file
    // list once the metadata comes, which is not what taking a release is about.
    server::acqSeams(app).grabFiles = {};
    std::filesystem::create_directories(folder);
    server::storesOf(app).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
      return platform::DiskSpace{uint64_t(100) << 30, 0};
    };
    server::TorrentSettings ts;
    ts.folders = {folder.string()};
    ASSERT_TRUE(db::setSetting(*app.db, "torrents", ts));
    const std::string bytes = makeTorrentFile();
    ASSERT_FALSE(bytes.empty()) << "transmission-create made no .torrent";
    fake.serveTorrent(bytes);
    indexer = exec("INSERT INTO indexers(kind, name, url, api_key, subs, created_at) VALUES ('torznab', 'Fake', ?, "
                   "'', '[]', 1)",
                   fake.api());
  }

  int64_t film() {
    int64_t id = exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, wanted, "
                      "created_at, updated_at) VALUES ('movie', 603, 'The Matrix', 'en', 1999, 120, 1, 0, 0)");
    EXPECT_TRUE(server::newCut(*app.db, id, "tmdb", true, ""));
    return id;
  }
  // Season 1 of five aired episodes and season 2 of two, the second undated.
  int64_t series() {
    int64_t id = exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, followed, "
                      "created_at, updated_at) VALUES ('series', 1399, 'Game of Thrones', 'en', 2011, 50, 1, 0, 0)");
    auto c = server::newCut(*app.db, id, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    for (int s = 1; s <= 2; ++s) {
      int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES "
                            "('season', ?, ?, ?, 0, 0)",
                            id, c->cut, s);
      for (int e = 1; e <= (s == 1 ? 5 : 2); ++e) {
        std::optional<std::string> air = "2011-04-01";
        if (s == 2 && e == 2) air = std::nullopt;
        eps[{s, e}] = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, "
                           "created_at, updated_at) VALUES ('episode', ?, ?, ?, ?, ?, ?, 0, 0)",
                           season, c->cut, s, e, 5000 + s * 100 + e, air);
      }
    }
    return id;
  }
  // A copy of the episode row in the main version of its cut.
  void copy(int64_t episode) {
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp);
    int64_t version = integer("SELECT v.id FROM versions v JOIN works e ON e.cut_id = v.cut_id WHERE e.id = ? AND "
                              "v.main = 1",
                              episode);
    auto slot = server::ensureSlot(*app.db, version, episode);
    ASSERT_TRUE(slot.has_value());
    exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
  }
  int64_t grab(int64_t work, std::optional<int> season, const std::string& episodes, const std::string& state,
               const std::string& guid = "", const std::string& infohash = "") {
    return exec("INSERT INTO grabs(work_id, season, episodes, reason, title, guid, infohash, state, added_at) "
                "VALUES (?, ?, ?, 'new', 'old', ?, ?, ?, 0)",
                work, season, episodes, guid, infohash, state);
  }

  // A candidate of the fake indexer whose .torrent is served there.
  server::Candidate candidate(const std::string& title, const std::string& guid, const std::string& hash = "") {
    server::Candidate c;
    c.item.indexer = indexer;
    c.item.title = title;
    c.item.guid = guid;
    c.item.infoHash = hash;
    c.item.link = fake.svc.base() + "/file/" + guid;
    c.item.size = 1000;
    c.release = release::parse(title);
    c.order = "aired";
    return c;
  }
  // A kept release of the title under (season, episode), -1 for none.
  int64_t kept(int64_t work, int season, int episode, const std::string& title, const std::string& guid,
               const std::string& rank = "[1]", const std::string& hash = "", const std::string& numbering = "aired") {
    return exec("INSERT INTO releases(work_id, season, episode, reason, indexer_id, guid, infohash, title, link, "
                "quality, rank, numbering, found_at, seen_at) VALUES (?, ?, ?, 'new', ?, ?, ?, ?, ?, ?, ?, ?, 0, 0)",
                work, season, episode, indexer, guid, hash, title, fake.svc.base() + "/file/" + guid,
                db::jsonString(release::parse(title)), rank, numbering);
  }
};

}  // namespace brindel::testsupport
