// The Torrents page's listing: GET /api/admin/torrents through the whole chain with 500 downloads
// (200 of them running in the engine, without peers; each with a grab of a film, every tenth
// with a library file in its data), against the listing's own statements (the downloads, their
// grabs, the library files in their data) and the one label lookup run alone on the same
// database. Aim: at most 2×. Prints the times and the ratio; never asserts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/recorder.h"
#include "kelvo/torrent/session.h"
#include "server/assembly/server.h"
#include "server/acquire/switch.h"
#include "server/library/titlelabels.h"
#include "server/jobs/model.h"
#include "server/torrents/engine.h"
#include "server/torrents/records.h"
#include "server/torrents/routes.h"
#include "server/web/http.h"
#include "server/torrents/loopback.h"
#include "support/benchkit.h"
#include "support/tinytorrent.h"

using namespace brindel;
namespace fs = std::filesystem;

int main() {
  constexpr int kRows = 500, kInEngine = 200;
  // The listing's statements are caught by their text as it runs once, to be run alone.
  std::vector<std::string> caught;
  bool catching = false;
  auto timing = std::make_shared<db::StatementTiming>([&](std::string_view sql, std::chrono::nanoseconds) {
    if (catching && sql.find("torrents t") != std::string_view::npos) caught.emplace_back(sql);
  });
  timing->on = true;
  server::Config cfg;
  cfg.timing = timing;
  benchkit::NewApp made("torrentlisting", cfg);
  server::App& app = *made.app;
  if (!db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}})) return 1;
  server::acqStart(app);
  server::keepTorrentsLocal(app);
  testsupport::loopbackEngine(app);
  const fs::path folder = made.dir / "films";
  fs::create_directories(folder);
  server::TorrentSettings ts;
  ts.folders = {folder.string()};
  if (!db::setSetting(*app.db, "torrents", ts)) return 1;
  auto s = server::torrentSession(app);
  if (!s) {
    std::printf("the engine did not open: %s\n", s.error().message().c_str());
    return 1;
  }
  const int64_t source =
      benchkit::mustExec(app, "INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", folder.string());
  std::vector<int64_t> works;
  for (int i = 0; i < kRows; ++i) {
    const std::string name = "Film " + std::to_string(i);
    std::string id;
    if (i < kInEngine) {
      std::istringstream in(testsupport::tinyTorrent(name + ".mkv", "no one has the bytes of " + name));
      kelvo::AddTorrentOptions opt;
      auto added = (*s)->addTorrent(in, opt);
      if (!added.torrent) {
        std::printf("add: %s\n", added.error.message().c_str());
        return 1;
      }
      id = added.torrent->id();
      benchkit::mustExec(app,
                         "INSERT INTO torrents (id, name, state, size, folder, added_at, queued_at, started_at) "
                         "VALUES (?, ?, 'downloading', 30, ?, ?, ?, ?)",
                         id, name + ".mkv", folder.string(), i, i, i);
    } else {
      id = base::randomHex(8);
      benchkit::mustExec(app,
                         "INSERT INTO torrents (id, name, state, size, path, folder, added_at, queued_at, done_at) "
                         "VALUES (?, ?, 'done', 1000, ?, ?, ?, ?, ?)",
                         id, name, folder.string(), folder.string(), i, i, i + 1);
    }
    const int64_t w = benchkit::mustExec(
        app, "INSERT INTO works(kind, tmdb_id, created_at, updated_at) VALUES ('movie', ?, 0, 0)", i + 1);
    benchkit::mustExec(app, "INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", w, name);
    benchkit::mustExec(app,
                       "INSERT INTO grabs(torrent_id, work_id, reason, title, state, added_at) "
                       "VALUES (?, ?, 'wanted', ?, 'done', 0)",
                       id, w, name);
    works.push_back(w);
    if (i >= kInEngine && i % 10 == 0) {
      const std::string fp = "fp" + std::to_string(i);
      benchkit::mustExec(app, "INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
      benchkit::mustExec(app, "INSERT INTO media(fp, ident_state, created_at, updated_at) VALUES (?, 'pending', 0, 0)",
                         fp);
      benchkit::mustExec(app,
                         "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)",
                         source, (folder / name / (name + ".mkv")).string(), fp);
    }
  }

  // The chain as a signed-in administrator sees it.
  benchkit::admitTestViewer(app, "admin");
  const http::Handler chain = server::handler(app);
  auto listing = [&] {
    http::Request r = http::Request::make("GET", "/api/admin/torrents");
    r.headers.add("X-Test-User", "admin");
    http::Recorder w;
    chain(w, r);
    w.finish();
    return w.status;
  };
  catching = true;
  const int status = listing();
  catching = false;
  if (status != 200 || caught.size() != 3) {
    std::printf("GET /api/admin/torrents: %d, %zu statements caught\n", status, caught.size());
    return 1;
  }
  const int64_t now = server::jobNow(app);
  auto alone = [&] {
    size_t rows = 0;
    for (const std::string& sql : caught) {
      const bool two = sql.find("?2") != std::string::npos;
      if (two)
        for (db::Rows& r : db::rowsOf(*app.db, sql, int64_t(0), now)) rows += r.int64(0) >= 0;
      else
        for (db::Rows& r : db::rowsOf(*app.db, sql, int64_t(0))) rows += r.int64(0) >= 0;
    }
    auto labels = server::workTitles(app, works, "");
    return rows + labels.size();
  };
  (void)alone();
  // Wall time, the best of 15: the engine answers each torrent's stats on threads of its own.
  auto best = [](auto fn) {
    double ms = 1e100;
    for (int i = 0; i < 15; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      ms = std::min(ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return ms;
  };
  // The sides in turn, the listing first: the 200 running torrents grow busier with time, which
  // slows every answer of the engine.
  const double api = best([&] { (void)listing(); });
  const double items = best([&] { (void)server::listTorrents(app, false); });
  const double bare = best([&] { (void)alone(); });
  std::printf("GET /api/admin/torrents, %d downloads (%d in the engine): %.2f ms\n", kRows, kInEngine, api);
  std::printf("its %zu statements and the label lookup alone: %.2f ms\n", caught.size(), bare);
  std::printf("listTorrents alone (the engine asked for each of the %d it holds): %.2f ms\n", kInEngine, items);
  std::printf("ratio %.2f (aim: at most 2)\n", api / bare);
  return 0;
}
