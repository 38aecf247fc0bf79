// The settling of grabs and the judging of a torrent's files, two ratios. A small driver.
//
// The sweep: grabsSettled over 2 000 grabs in "checking" or "review", 10 files each, among
// 200 000 source paths, against the same folder counts (the sweep's own SQL text, one query
// per grab with its folder written in, after the list of grabs) run by the sqlite3 program on a copy of the database, its
// start included (aim: <= 1.3 x). The grabs' files are matched or pending, so no run changes
// what the next one finds.
//
// The file list: grabFiles (checkFiles, packSize and grabWanted of a grab of two episodes of
// a season) over a 5 000-file torrent, one folder per episode with a video, a subtitle and an
// info file, against meta::parse of the same 5 000 base names alone (aim: <= 1.5 x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "meta/parse.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/grabs.h"
#include "server/acquire/detail/settle.h"
#include "server/core/app.h"
#include "server/library/titles.h"
#include "server/run_tool.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using Clock = std::chrono::steady_clock;

double best(int runs, const std::function<void()>& f) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return b;
}

constexpr int kGrabs = 2000;
constexpr int kPerGrab = 10;
constexpr int kPaths = 200000;

template <class... A>
int64_t run(server::App& app, std::string_view sql, const A&... args) {
  auto r = app.db->exec(sql, args...);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", std::string(sql).c_str(), r.error().message().c_str());
    std::exit(1);
  }
  return r->lastInsertId;
}

void sweep() {
  brindel::testing::TempApp t{"settle_bench"};
  server::App& app = *t.app;
  const int64_t film =
      run(app, "INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('movie', 'Tidewater', 0, 0)");
  run(app, "INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/', 'watch', 0)");
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(kPaths) + ") ";
  const std::string inGrab = std::to_string(kGrabs * kPerGrab);
  run(app, n + "INSERT INTO source_files(fp, size, first_seen) SELECT 'f' || i, 1000, 0 FROM n");
  // The first 20 000 paths lie ten by ten in the grabs' folders /dl/g1 … /dl/g2000 (whose names
  // begin alike: /dl/g1 is no folder of /dl/g10's files), the others in the library.
  run(app, n + "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) SELECT 1, CASE WHEN i <= " +
               inGrab + " THEN '/dl/g' || ((i - 1) / " + std::to_string(kPerGrab) +
               " + 1) || '/file' || i || '.mkv' ELSE '/lib/t' || i || '/file.mkv' END, 'f' || i, 1000, 0, 0 FROM n");
  // The grabs in review still wait for a file; those checking have every file matched.
  run(app, n + "INSERT INTO media(fp, source_id, rel_path, ident_state, created_at, updated_at) SELECT 'f' || i, 1, "
               "'file' || i || '.mkv', CASE WHEN i <= " + inGrab + " AND ((i - 1) / " + std::to_string(kPerGrab) +
               ") % 2 = 1 AND i % " + std::to_string(kPerGrab) + " = 0 THEN 'pending' ELSE 'matched' END, 0, 0 FROM n");
  const std::string g = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(kGrabs) + ") ";
  run(app, g + "INSERT INTO torrents(id, name, path, state, added_at) SELECT 't' || i, 'g' || i, '/dl', 'seeding', 0 FROM n");
  run(app, g + "INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, state, added_at) SELECT "
               "'t' || i, ?, 0, '[]', 'new', 'Tidewater.' || i, CASE i % 2 WHEN 0 THEN 'review' ELSE 'checking' END, "
               "0 FROM n",
       film);
  run(app, "ANALYZE");

  namespace fs = std::filesystem;
  const std::string copy = (t.dir / "copy.db").string(), script = (t.dir / "counts.sql").string();
  run(app, "VACUUM INTO ?", copy);
  {
    std::ofstream out(script);
    out << "SELECT g.id, " << server::grabFolderSQL()
        << " FROM grabs g LEFT JOIN torrents t ON t.id = g.torrent_id WHERE g.state IN ('checking', 'review');\n";
    // The folder written into the text in place of its parameter.
    const std::string sql = server::folderCountsSQL();
    for (int i = 1; i <= kGrabs; ++i) {
      std::string one = sql;
      const std::string folder = "'/dl/g" + std::to_string(i) + "'";
      for (size_t at = one.find("?1"); at != std::string::npos; at = one.find("?1", at + folder.size()))
        one.replace(at, 2, folder);
      out << one << ";\n";
    }
  }
  const std::string settled = "SELECT COUNT(*) FROM grabs WHERE state NOT IN ('checking', 'review')";
  const double ours = best(7, [&] { server::grabsSettled(app); });
  int64_t moved = 0;
  (void)app.db->queryRow(settled).scan(moved);
  double tool = 1e30;
  for (int i = 0; i < 7; ++i)
    tool = std::min(tool, std::chrono::duration<double, std::milli>(
                              benchkit::timeTool({"sqlite3", copy, ".read " + script})).count());
  std::printf("grabsSettled over %d grabs of %d files among %d source paths (%lld settled): %.2f ms\n", kGrabs,
              kPerGrab, kPaths, static_cast<long long>(moved), ours);
  std::printf("the folder counts through sqlite3: %.2f ms\n", tool);
  std::printf("ratio grabsSettled / sqlite3: %.2f (aim <= 1.3)\n", ours / tool);
}

void fileList() {
  brindel::testing::TempApp t{"grabfiles_bench"};
  server::App& app = *t.app;
  const int64_t series = run(app, "INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                                  "VALUES ('series', 77, 'Harbour Lights', 0, 0)");
  auto cut = server::newCut(*app.db, series, "tmdb", true, "");
  if (!cut) std::exit(1);
  const int64_t season = run(app, "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                                  "VALUES ('season', ?, ?, 1, 0, 0)",
                             series, cut->cut);
  for (int e = 1; e <= 1700; ++e)
    run(app, "INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, created_at, updated_at) "
             "VALUES ('episode', ?, ?, 1, ?, ?, '2001-01-01', 0, 0)",
        season, cut->cut, e, 1000 + e);
  run(app, "INSERT INTO torrents(id, added_at) VALUES ('t1', 0)");
  run(app, "INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, state, added_at) "
           "VALUES ('t1', ?, 1, '[3,4]', 'missing', 'Harbour.Lights.S01', 'downloading', 0)",
      series);

  std::vector<server::GrabFile> files;
  std::vector<std::string> names;
  for (int e = 1; files.size() < 5000; ++e) {
    const std::string stem = fmt::format("Harbour.Lights.S01E{:04}.1080p", e);
    for (const std::string& f : {stem + ".mkv", stem + ".en.srt", std::string("info.nfo")}) {
      if (files.size() == 5000) break;
      files.push_back({stem + "/" + f, f.ends_with(".mkv") ? int64_t{1} << 30 : 4000});
      names.push_back(f);
    }
  }

  size_t kept = 0;
  const double judged = best(9, [&] {
    auto r = server::grabFiles(app, "t1", files);
    kept = r ? r->size() : 0;
  });
  int64_t sum = 0;
  const double parsed = best(9, [&] {
    for (const std::string& n : names) sum += meta::parse(n).episode;
  });
  std::printf("grabFiles of a 5000-file torrent (%zu files kept): %.2f ms\n", kept, judged);
  std::printf("meta::parse of the 5000 base names: %.2f ms (%lld)\n", parsed, static_cast<long long>(sum));
  std::printf("ratio grabFiles / parse: %.2f (aim <= 1.5)\n", judged / parsed);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  sweep();
  fileList();
  return 0;
}
