// One search's releases routed to a series' targets, and a grab's folder counted. A small driver.
//
// 1. routedFound of 5 000 candidates routed to 40 episode targets of one series (125 each: the
//    new ones counted, kept, journalled with a take that takes nothing) against keepReleases of
//    the same candidates for the same targets alone, both from an empty release table, in the
//    same run (aim: <= 1.3 x). Best of 9 runs each, alternated.
// 2. The files under 1 000 release folders counted through underPath over 200 000 source
//    paths (one prepared count per folder) against the same 1 000 statements run by the sqlite3
//    program on a copy, its start included (aim: <= 1.2 x). Median of 7 runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "db/tx.h"
#include "release/parse.h"
#include "run_tool.h"
#include "server/acquire/acquire.h"
#include "server/acquire/grabs.h"
#include "server/core/app.h"
#include "server/indexers/releases.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double timed(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return millis(Clock::now() - t0);
}

double median(int runs, const std::function<double()>& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) v.push_back(f());
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

void routingFigure() {
  brindel::testing::TempApp t("routing-bench");
  server::App& app = *t.app;
  auto series = app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, followed, created_at, "
                             "updated_at) VALUES ('series', 1, 'Bench Harbour', 'en', 1, 0, 0)");
  must(series.has_value(), "the series");
  auto ix = app.db->exec("INSERT INTO indexers(kind, name, url, api_key, subs, created_at) VALUES ('torznab', "
                         "'Bench', 'http://127.0.0.1:9/api', '', '[]', 1)");
  must(ix.has_value(), "the indexer");
  const int64_t work = series->lastInsertId;

  constexpr int kTargets = 40, kEach = 125;
  std::vector<server::Target> targets;
  std::vector<std::vector<server::Candidate>> routed(kTargets);
  for (int e = 1; e <= kTargets; ++e) {
    targets.push_back({.w = {.work = work, .kind = "series", .names = {"Bench Harbour"}, .season = 1, .episode = e},
                       .reason = "missing"});
    for (int i = 0; i < kEach; ++i) {
      server::Candidate c;
      c.item.indexer = ix->lastInsertId;
      c.item.title = fmt::format("Bench.Harbour.S01E{:02}.1080p.WEB-DL.x264-G{}", e, i);
      c.item.guid = fmt::format("guid-{}-{}", e, i);
      c.item.link = "http://127.0.0.1:9/file/" + c.item.guid;
      c.item.size = 1000000000 + i;
      c.item.seeders = i;
      c.release = release::parse(c.item.title);
      c.order = "aired";
      routed[e - 1].push_back(std::move(c));
    }
  }
  auto empty = [&] {
    must(app.db->exec("DELETE FROM releases").has_value() && app.db->exec("DELETE FROM acq_log").has_value(),
         "the reset");
  };
  const server::TakeAction none = [] { return std::string(); };
  auto found = [&] {
    for (int i = 0; i < kTargets; ++i) (void)server::routedFound(app, routed[i], "search", none, targets[i]);
  };
  auto kept = [&] {
    for (int i = 0; i < kTargets; ++i) (void)server::keepReleases(app, "missing", routed[i], {}, targets[i].w);
  };
  double f = 1e30, k = 1e30;
  for (int run = 0; run < 9; ++run) {
    empty();
    f = std::min(f, timed(found));
    empty();
    k = std::min(k, timed(kept));
  }
  std::printf("routedFound, 5 000 candidates over 40 targets: %.2f ms; keepReleases alone: %.2f ms; ratio %.2f "
              "(aim <= 1.3)\n",
              f, k, f / k);
}

void folderFigure() {
  brindel::testing::TempApp t("routing-bench");
  server::App& app = *t.app;
  constexpr int kFolders = 1000, kFiles = 200;
  must(db::inTx(*app.db,
                [&](db::Tx& tx) -> base::Result<void> {
                  if (auto r = tx.exec("INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/d', 'watch', 0)");
                      !r)
                    return base::fail(r.error());
                  for (int d = 0; d < kFolders; ++d) {
                    // Neighbours that a LIKE or a bare prefix would mix up: Film_1 and FilmX1.
                    const std::string folder = fmt::format("/d/Bench_{}{}", d / 2, d % 2 ? "X" : "_");
                    for (int i = 0; i < kFiles; ++i) {
                      auto r = tx.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES "
                                       "(1, ?, 'fp', 1, 0, 0)",
                                       fmt::format("{}/disc {}/part {}.mkv", folder, i % 3, i));
                      if (!r) return base::fail(r.error());
                    }
                  }
                  return {};
                })
           .has_value(),
       "the paths");
  const std::string copy = (t.dir / "copy.db").string();
  must(app.db->exec("VACUUM INTO ?", copy).has_value(), "the copy");

  std::vector<std::string> folders;
  for (int d = 0; d < kFolders; ++d) folders.push_back(fmt::format("/d/Bench_{}{}", d / 2, d % 2 ? "X" : "_"));
  const std::string count = "SELECT COUNT(*) FROM source_paths WHERE " + server::underPath("path", "?1");
  std::string script;
  for (const auto& folder : folders) {
    const std::string quoted = "'" + folder + "'";
    script += "SELECT COUNT(*) FROM source_paths WHERE " + server::underPath("path", quoted) + ";\n";
  }
  // Read from a file: the statements are longer than one argument may be.
  const std::string scriptFile = (t.dir / "counts.sql").string();
  if (std::FILE* out = std::fopen(scriptFile.c_str(), "w")) {
    std::fputs(script.c_str(), out);
    std::fclose(out);
  } else {
    must(false, "the script");
  }
  int64_t total = 0;
  auto ours = [&] {
    total = 0;
    for (const auto& folder : folders) {
      int64_t n = 0;
      must(app.db->queryRow(count, folder).scan(n).has_value(), "a count");
      total += n;
    }
  };
  ours();  // the statement prepared and the pages read, as in a running server
  const double mine = median(7, [&] { return timed(ours); });
  const double tool = median(7, [&] { return millis(brindel::benchkit::timeTool({"sqlite3", copy, ".read " + scriptFile})); });
  std::printf("underPath, 1 000 folder counts over 200 000 paths (%lld files): %.2f ms; sqlite3's same statements: "
              "%.2f ms; ratio %.2f (aim <= 1.2)\n",
              static_cast<long long>(total), mine, tool, tool > 0 ? mine / tool : 0.0);
}

}  // namespace

int main() {
  routingFigure();
  folderFigure();
  return 0;
}
