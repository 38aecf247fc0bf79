// The acquisitions' series list over 2 000 followed series and 60 000 episodes, two ratios. A
// small driver printing its figures.
//
// Cold: GET /api/admin/tracking/series (tab "all", the memo forgotten before each request)
// through the real HTTP stack, against its two reads (the series with their next air date,
// and the episodes of their TMDB cuts with their copies and set-aside marks) run by the
// sqlite3 program on a copy of the database in the same run, its start included (aim <= 1.5).
// Warm: the same request answered from the memo cache, against GET /api/ping through the same
// HTTP stack and connection (aim <= 2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/settings.h"
#include "base/jsonvalue.h"
#include "http/testkit.h"
#include "run_tool.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

constexpr int kSeries = 2000;
constexpr int kPerSeries = 30;  // two seasons of 15; the last two of the second still to come

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  namespace fs = std::filesystem;
  const fs::path dir = benchkit::freshDir("lists-bench");
  auto app = benchkit::benchApp(dir);
  const std::string n = std::to_string(kSeries);
  {
    auto tx = app->db->begin();
    if (!tx) throw std::runtime_error(tx.error().message());
    auto run = [&](const std::string& sql) {
      if (auto r = tx->exec(sql); !r) throw std::runtime_error(sql + ": " + r.error().message());
    };
    // Series i (without a TMDB id, so that the hourly refresh asks nothing of them), its cut i, its seasons 100000 + 2i and 100001 + 2i, its episodes after them.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
        ") INSERT INTO works(id, kind, original_title, followed, created_at, updated_at) SELECT i, 'series', "
        "'Series ' || i, 1, 0, 0 FROM n");
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
        ") INSERT INTO cuts(id, title_id, origin, main, created_at) SELECT i, i, 'tmdb', 1, 0 FROM n");
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
        "), s(k) AS (VALUES (0), (1)) INSERT INTO works(id, kind, parent_id, cut_id, season, created_at, updated_at) "
        "SELECT 100000 + 2 * i + k, 'season', i, i, k + 1, 0, 0 FROM n, s");
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
        "), e(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM e WHERE j < " + std::to_string(kPerSeries - 1) +
        ") INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, created_at, updated_at) "
        "SELECT 'episode', 100000 + 2 * i + j / 15, i, j / 15 + 1, j % 15 + 1, 1000000 + i * 100 + j, "
        "CASE WHEN j >= 28 THEN '2999-01-01' ELSE '2010-01-01' END, 0, 0 FROM n, e");
    // One series in ten set aside in its second season.
    run("INSERT INTO wanted_ignored(work_id) SELECT id FROM works WHERE kind = 'season' AND season = 2 AND "
        "parent_id % 10 = 0");
    if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
  }
  if (auto r = app->db->exec("ANALYZE"); !r) throw std::runtime_error(r.error().message());
  if (auto r = db::setSetting(*app->db, "acquisitions", server::AcqSwitch{.on = true, .terms = 1, .acceptedAt = 1,
                                                                          .acceptedBy = "bench"});
      !r)
    throw std::runtime_error(r.error().message());
  server::acqStart(*app);

  benchkit::admitTestViewer(*app, "admin");
  benchkit::Served served;
  served.start(*app);
  http::testkit::Client client;  // one kept-alive connection
  size_t rows = 0;
  auto ask = [&](const std::string& path) {
    http::testkit::Call c;
    c.path = path;
    c.headers = {"X-Test-User: a"};
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.call(served.base, c);
    const double took = benchkit::millis(std::chrono::steady_clock::now() - t0);
    if (r.status != 200) throw std::runtime_error(path + ": status " + std::to_string(r.status) + " " + r.error);
    rows = 0;
    for (size_t at = r.body.find("\"aired\""); at != std::string::npos; at = r.body.find("\"aired\"", at + 1)) ++rows;
    return took;
  };
  const std::string list = "/api/admin/tracking/series?tab=all";  // the first page, as the page asks

  const std::string copy = (dir / "copy.db").string();
  if (auto r = app->db->exec("VACUUM INTO ?", copy); !r) throw std::runtime_error(r.error().message());
  std::string ids = "[";
  for (int i = 1; i <= kSeries; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  ids += "]";
  // The list's two reads, their arguments written in.
  const std::string sql =
      "SELECT w.id, COALESCE(w.year, 0), w.followed, w.ended, w.quality_locked, COALESCE(w.quality_profile, 0), "
      "COALESCE((SELECT MIN(e.air_date) FROM works e JOIN cuts c ON c.id = e.cut_id WHERE c.title_id = w.id "
      "AND c.origin = 'tmdb' AND e.kind = 'episode' AND e.air_date > '2026-01-01'), '') FROM works w WHERE "
      "w.kind = 'series' AND (w.followed = 1 OR w.playable = 1) AND 1 ORDER BY w.id;"
      "SELECT c.title_id, e.season, e.episode, COALESCE(e.air_date, ''), "
      "EXISTS (SELECT 1 FROM slots s WHERE s.episode_id = e.id AND s.copy IS NOT NULL), "
      "EXISTS (SELECT 1 FROM wanted_ignored g WHERE g.work_id IN (e.id, e.parent_id, c.title_id)) "
      "FROM works e JOIN cuts c ON c.id = e.cut_id WHERE c.origin = 'tmdb' AND e.kind = 'episode' AND e.season > 0 "
      "AND c.title_id IN (SELECT value FROM json_each('" + ids + "')) ORDER BY c.title_id, e.season, e.episode;";

  (void)ask(list);
  std::vector<double> cold, tool;
  for (int i = 0; i < 15; ++i) {
    // A forgotten entry is served stale while it is made again; a tab of another name (read as
    // "all") is an entry of its own, computed by the request.
    cold.push_back(ask("/api/admin/tracking/series?tab=all" + std::to_string(i)));
    tool.push_back(benchkit::millis(benchkit::timeTool({"sqlite3", copy, sql})));
  }
  const size_t listed = rows;
  std::vector<double> warm, ping;
  (void)ask(list);
  for (int i = 0; i < 200; ++i) {
    warm.push_back(ask(list));
    ping.push_back(ask("/api/ping"));
  }
  const double c = benchkit::median(cold), s = benchkit::median(tool), w = benchkit::median(warm), p = benchkit::median(ping);
  std::printf("GET %s over %d series and %d episodes (a page of %zu rows), memo cold: p50 %.2f ms; its two reads through "
              "sqlite3: p50 %.2f ms; ratio %.2f (aim <= 1.5)\n",
              list.c_str(), kSeries, kSeries * kPerSeries, listed, c, s, c / s);
  std::printf("the same from the memo: p50 %.3f ms; GET /api/ping: p50 %.3f ms; ratio %.2f (aim <= 2)\n", w, p, w / p);
  served.stop();
  app.reset();
  fs::remove_all(dir);
  return 0;
}
