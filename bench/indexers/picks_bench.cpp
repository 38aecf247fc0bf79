// The administrator's picks, each against what it stands on:
// - releaseFiles of a kept release whose .torrent lists 10,000 files (fetched from a
//   FakeTorznab, decoded, judged, its count stored) against decoding the same bytes with the
//   bencode reader alone (aim: at most 1.5×);
// - a download of 50 picks (grabPicks, one pick at a time in turns with the direct take, the "download" task's body: every check of a take, the
//   fetch, the torrent with its grab, the link, the log and the journal) against releaseTorrent
//   and addTorrent called directly for 50 other releases, per take (aim: at most 1.2×).
// The indexer's turns follow the App's fake clock, which a thread moves on meanwhile, so that
// neither side waits a second between two fetches. Prints the times and the ratios; never
// asserts.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/clock.h"
#include "db/db.h"
#include "db/settings.h"
#include "kelvo/bencode.h"
#include "release/parse.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/picks.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/indexers/indexers.h"
#include "server/indexers/torznab.h"
#include "server/library/titles.h"
#include "server/torrents/add.h"
#include "server/torrents/engine.h"
#include "server/torrents/records.h"
#include "support/benchkit.h"
#include "support/faketorznab.h"
#include "support/tinytorrent.h"

using namespace brindel;
using Clock = std::chrono::steady_clock;

namespace {

std::string bigTorrent(int files) {
  kelvo::BencodeList list;
  for (int i = 0; i < files; ++i)
    list.emplace_back(kelvo::BencodeDict{{"length", int64_t(1) << 30},
                                    {"path", kelvo::BencodeList{kelvo::BencodeValue("Season " + std::to_string(i / 100 + 1)),
                                                           kelvo::BencodeValue("Show.S01E" + std::to_string(i) + ".mkv")}}});
  return kelvo::encodeBencode(kelvo::BencodeDict{{"info", kelvo::BencodeDict{{"name", "Pack"}, {"files", list}}}});
}

double wallMillis(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  benchkit::NewApp a("picks-bench");
  server::App& app = *a.app;
  base::FakeClock fake;
  app.clock = &fake;
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    while (ticking) {
      fake.advance(std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  testsupport::FakeTorznab ix;
  std::map<std::string, std::string> torrents;
  std::mutex mu;
  ix.svc.on("GET /t/{name}", [&](const testsupport::Seen& s) {
    std::lock_guard lk(mu);
    testsupport::Answer ans;
    ans.body = torrents[s.var("name")];
    ans.contentType = "application/x-bittorrent";
    return ans;
  });
  const int64_t indexer = benchkit::mustExec(app, "INSERT INTO indexers(kind, name, url, api_key, subs, created_at) "
                                                  "VALUES ('torznab', 'Fake', ?, '', '[]', 1)",
                                             ix.api());
  const int64_t film = benchkit::mustExec(app, "INSERT INTO works(kind, tmdb_id, original_title, year, created_at, "
                                               "updated_at) VALUES ('movie', 1, 'Bench Film', 2020, 0, 0)");
  (void)server::newCut(*app.db, film, "tmdb", true, "");
  const int64_t series = benchkit::mustExec(app, "INSERT INTO works(kind, tmdb_id, original_title, created_at, "
                                                 "updated_at) VALUES ('series', 2, 'Bench Show', 0, 0)");
  (void)server::newCut(*app.db, series, "tmdb", true, "");

  // The file list of 10,000 files.
  const std::string big = bigTorrent(10000);
  {
    std::lock_guard lk(mu);
    torrents["big"] = big;
  }
  const int64_t kept = benchkit::mustExec(
      app, "INSERT INTO releases(work_id, season, episode, reason, indexer_id, guid, title, link, found_at, seen_at) "
           "VALUES (?, 1, -1, 'missing', ?, 'big', 'Bench.Show.S01.1080p', ?, 0, 0)",
      series, indexer, ix.svc.base() + "/t/big");
  size_t decodedFiles = 0;
  const double decode = benchkit::bestCPU(7, [&] {
    auto v = kelvo::decodeBencode(big);
    decodedFiles = v ? v->get("info")->get("files")->asList().size() : 0;
  });
  size_t listed = 0;
  const double files = benchkit::bestCPU(7, [&] {
    auto f = server::releaseFiles(app.ctx, app, kept);
    listed = f ? f->files.size() : 0;
  });
  std::vector<server::GrabFile> judged;
  const double listing = benchkit::bestCPU(7, [&] {
    judged = server::torrentFiles(big).value_or(std::vector<server::GrabFile>{});
  });
  const double checking = benchkit::bestCPU(7, [&] { (void)server::checkFiles(judged, 10); });
  std::printf("  of which the file list %.1f ms, checkFiles %.1f ms\n", listing, checking);
  std::printf("releaseFiles: %.1f MiB .torrent, %zu files (%zu decoded): %.1f ms CPU; bencode decode alone: %.1f ms "
              "CPU; ratio %.2f (aim <= 1.5)\n",
              big.size() / 1048576.0, listed, decodedFiles, files, decode, files / decode);

  // 50 takes each way; the torrent side ready, acquisitions on.
  (void)db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}});
  server::acqStart(app);
  server::keepTorrentsLocal(app);
  server::TorrentSettings ts;
  ts.folders = {(a.dir / "downloads").string()};
  std::filesystem::create_directories(ts.folders[0]);
  (void)db::setSetting(*app.db, "torrents", ts);
  constexpr int kTakes = 50;
  std::vector<int64_t> ids;
  std::vector<server::TorznabItem> direct;
  for (int i = 0; i < 2 * kTakes; ++i) {
    const std::string name = "r" + std::to_string(i);
    {
      std::lock_guard lk(mu);
      torrents[name] = testsupport::tinyTorrent(name + ".mkv", "content " + name);
    }
    const std::string link = ix.svc.base() + "/t/" + name;
    if (i < kTakes) {
      // One target per pick: each episode of season 1.
      ids.push_back(benchkit::mustExec(app,
                                       "INSERT INTO releases(work_id, season, episode, reason, indexer_id, guid, title, "
                                       "link, found_at, seen_at) VALUES (?, 1, ?, 'missing', ?, ?, ?, ?, 0, 0)",
                                       series, i + 1, indexer, name, "Bench.Show.S01E" + std::to_string(i + 1), link));
    } else {
      server::TorznabItem it;
      it.indexer = indexer;
      it.title = name;
      it.guid = name;
      it.link = link;
      direct.push_back(it);
    }
  }
  const auto loaded = server::loadIndexers(app, false);
  const server::Indexer& endpoint = loaded.front();
  // Taken in turns, one pick and one direct take, so that both meet the same number of
  // downloads already in the table and the engine.
  const auto picked = server::pickReleases(app, ids);
  int added = 0, got = 0;
  double plain = 0, picks = 0;
  for (size_t i = 0; i < picked.picks.size() && i < direct.size(); ++i) {
    picks += wallMillis([&] {
      server::grabPicks(app.ctx, app, {picked.picks[i]}, [&](bool, bool g) { got += g ? 1 : 0; });
    });
    plain += wallMillis([&] {
      auto f = server::releaseTorrent(app, app.ctx, endpoint, direct[i]);
      if (f && server::addTorrent(app, f->torrent, f->magnet, [](std::string_view) -> base::Result<void> { return {}; }))
        ++added;
    });
  }
  std::printf("a download of %zu picks: %d taken, %.2f ms a take; releaseTorrent and addTorrent directly: %d added, "
              "%.2f ms a take; ratio %.2f (aim <= 1.2)\n",
              picked.picks.size(), got, picks / kTakes, added, plain / kTakes, picks / plain);
  ticking = false;
  ticker.join();
  return 0;
}
