// A torrent's file list judged for its grab: grabFiles (checkFiles, packSize and grabWanted of a
// grab of two episodes of a season) over a 5 000-file torrent, one folder per episode with a
// video, a subtitle and an info file, against meta::parse of the same 5 000 base names alone
// (aim: <= 1.5 x). Best of 9 runs each. A small driver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "meta/parse.h"
#include "server/acquire/files.h"
#include "server/core/app.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using Clock = std::chrono::steady_clock;

// Compares judging a large torrent's file list with merely parsing its file names. The main
// function stores a series, a season, its episodes and a grab for two of them, then builds the
// file list and the matching base names in memory. Each side is run nine times through best, which
// keeps the fastest run in milliseconds, and the ratio is printed without affecting the exit code.
double best(int runs, const std::function<void()>& f) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return b;
}

}  // namespace

int main() {
  brindel::testing::TempApp t{"grabfiles_bench"};
  server::App& app = *t.app;
  // Prints the failing statement and exits, so later code can rely on the returned row id, which
  // the season and episode inserts use as parent.
  auto exec = [&](std::string_view sql, auto... args) {
    auto r = app.db->exec(sql, args...);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", std::string(sql).c_str(), r.error().message().c_str());
      std::exit(1);
    }
    return r->lastInsertId;
  };
  const int64_t series = exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                              "VALUES ('series', 77, 'Harbour Lights', 0, 0)");
  auto cut = server::newCut(*app.db, series, "tmdb", true, "");
  if (!cut) return 1;
  const int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                              "VALUES ('season', ?, ?, 1, 0, 0)",
                              series, cut->cut);
  // Three files per episode make 5000 files reach episode 1667, so 1700 rows cover each episode in
  // the list.
  for (int e = 1; e <= 1700; ++e)
    exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, created_at, updated_at) "
         "VALUES ('episode', ?, ?, 1, ?, ?, '2001-01-01', 0, 0)",
         season, cut->cut, e, 1000 + e);
  exec("INSERT INTO torrents(id, added_at) VALUES ('t1', 0)");
  // The grab wants only episodes 3 and 4, so the rest of the list is there to be judged and not
  // wanted.
  exec("INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, state, added_at) "
       "VALUES ('t1', ?, 1, '[3,4]', 'missing', 'Harbour.Lights.S01', 'downloading', 0)",
       series);

  std::vector<server::GrabFile> files;
  std::vector<std::string> names;
  for (int e = 1; files.size() < 5000; ++e) {
    const std::string stem = fmt::format("Harbour.Lights.S01E{:04}.1080p", e);
    for (const std::string& f : {stem + ".mkv", stem + ".en.srt", std::string("info.nfo")}) {
      // The outer condition is checked only between folders. After 1666 full folders there are
      // 4998 files, so the last folder gets its video and subtitle and stops before the info file.
      if (files.size() == 5000) break;
      // Videos are given 1 GiB and the other files 4000 bytes. The list holds folder and name,
      // while names gets the base name alone.
      files.push_back({stem + "/" + f, f.ends_with(".mkv") ? int64_t{1} << 30 : 4000});
      names.push_back(f);
    }
  }

  size_t kept = 0;
  const double judged = best(9, [&] {
    auto r = server::grabFiles(app, "t1", files);
    // A failed call shows up as 0 files kept in the printed line.
    kept = r ? r->size() : 0;
  });
  int64_t sum = 0;
  const double parsed = best(9, [&] {
    // Adding up and printing the episodes keeps the parsing from being optimised away. The sum
    // runs on over all nine rounds, so it is nine times that of one.
    for (const std::string& n : names) sum += meta::parse(n).episode;
  });
  std::printf("grabFiles of a 5000-file torrent (%zu files kept): %.2f ms\n", kept, judged);
  std::printf("meta::parse of the 5000 base names: %.2f ms (%lld)\n", parsed, static_cast<long long>(sum));
  std::printf("ratio grabFiles / parse: %.2f (aim <= 1.5)\n", judged / parsed);
  return 0;
}
