// The status log's costs, each beside what it stands on: a meter reading with 40 sleeping
// children against plainly reading the same files; a whole sample and its recording (p99);
// the history of 64 days against one read of the 2-hour tier over that range; and the rows the
// table holds after 65 simulated days. Then the Status page and the dashboard through the real
// HTTP stack on loopback, over a generated library of about 20,000 titles and 40,000 media
// with 100,000 jobs and 20 playbacks: GET /api/admin/status p50, GET /api/admin/dashboard cold
// (memo forgotten) against its statements run alone by the sqlite3 program on a copy of the
// database, and warm p50, GET /api/admin/status/history over 64 days. A small driver printing
// its figures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include "support/benchkit.h"
#include "db/db.h"
#include "platform/process.h"
#include "run_tool.h"
#include "server/admin/detail/dashboard.h"
#include "server/core/memo.h"
#include "server/accounts/users.h"
#include "server/playback/plays.h"
#include "server/web/http.h"
#include "support/catalog_seed.h"
#include "server/admin/status_log.h"
#include "server/core/app.h"
#include "support/tempapp.h"
#include "support/turns.h"
#include "sysstat/meter.h"

using namespace brindel;

namespace {

// The plain read of one small file.
size_t slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  size_t n = 0;
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) n += size_t(r);
  ::close(fd);
  return n;
}

// The dashboard's statements as the sqlite3 program runs them: the catalog counts, the
// playable media, the queues, the two speeds, the failed jobs and the damaged sources.
std::string dashboardStatements(int64_t now) {
  const std::string hour = std::to_string(now - 3600), day = std::to_string(now - 86400);
  return R"(
WITH f AS MATERIALIZED (
  SELECT m.passes_done AS pd, m.passes_total AS pt, m.norm_error IS NOT NULL AS ne,
    m.ident_state = 'failed' AS idf, m.ident_error IS NULL AS noerr,
    m.source_damage IS NOT NULL AS dmg, m.series_hint IS NOT NULL AS sh,
    EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id) AS pl,
    EXISTS (SELECT 1 FROM jobs j WHERE j.kind IN ('probe', 'identify') AND j.ref = m.id
            AND j.state IN ('queued', 'running')) AS aw
  FROM media m),
g AS (SELECT *, (pd <= 0 AND ne) AS nf FROM f)
SELECT COUNT(*), SUM(NOT pl AND NOT nf AND noerr AND aw), SUM(pl AND pd = 0 AND NOT dmg AND NOT nf),
  SUM(pl AND pd >= 1 AND pd < pt), SUM(pl AND pt > 0 AND pd >= pt), SUM(ne OR idf), SUM(pl AND pd = 0 AND dmg),
  SUM(pl AND pd = 0 AND NOT dmg AND nf), SUM(NOT pl AND NOT nf AND NOT (noerr AND aw) AND NOT sh),
  SUM(NOT pl AND NOT nf AND NOT (noerr AND aw) AND sh) FROM g;
SELECT COUNT(DISTINCT media_id) FROM playable;
SELECT kind, CASE WHEN kind = 'normalize' THEN CAST(arg AS INTEGER) + 1 ELSE 0 END AS p, SUM(state = 'queued'),
  SUM(state = 'running'), SUM(state = 'failed') FROM jobs WHERE state IN ('queued', 'running', 'failed')
  GROUP BY kind, p ORDER BY kind, p;
SELECT COALESCE(SUM(duration), 0) FROM jobs WHERE kind = 'normalize' AND state = 'done' AND finished_at >= )" +
         hour + R"(;
SELECT COALESCE(SUM(duration), 0) FROM jobs WHERE kind = 'normalize' AND state = 'done' AND finished_at >= )" +
         day + R"(;
SELECT COUNT(*) FROM jobs j WHERE j.state = 'failed' AND NOT (j.kind = 'images' AND EXISTS (
  SELECT 1 FROM artwork a WHERE a.id = j.ref AND a.pin_lang IS NULL AND EXISTS (
  SELECT 1 FROM artwork b WHERE b.owner = a.owner AND b.owner_id = a.owner_id AND b.kind = a.kind
  AND b.id <> a.id AND b.state IN ('ready', 'stale'))));
SELECT COUNT(*) FROM media m WHERE m.source_damage IS NOT NULL AND EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp);
)";
}

// The Status page and the dashboard through the real server.
void servedFigures() {
  namespace fs = std::filesystem;
  const fs::path dir = benchkit::freshDir("status-page-bench");
  auto app = benchkit::benchApp(dir);
  // 18,600 films and 714 series of 30 episodes: 19,314 titles, 40,020 media.
  cattest::makeCatalogLibrary(*app->db, 18600, 714);
  const int64_t now = base::nowUnix();
  auto tx = app->db->begin();
  if (!tx) throw std::runtime_error(tx.error().message());
  cattest::Seed seed(*tx);
  // 100,000 jobs: about 2 % queued, 0.5 % running, 80 % done, 10 % failed, the rest cancelled,
  // finished over the last 30 days. The queued and running ones are of a kind no lane runs, so
  // that the runner leaves the table as it is.
  seed.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO jobs(kind, ref, arg, state, created_at, finished_at, duration) SELECT "
            "CASE WHEN i % 1000 < 25 THEN 'chunk' ELSE CASE i % 10 WHEN 0 THEN 'hash' WHEN 1 THEN 'probe' WHEN 2 THEN 'identify' WHEN 3 THEN 'images' "
            "WHEN 4 THEN 'normalize' WHEN 5 THEN 'qa' WHEN 6 THEN 'trash' WHEN 7 THEN 'subs' WHEN 8 THEN 'levels' "
            "ELSE 'direct' END END, i % 40000, CAST(i % 3 AS TEXT), "
            "CASE WHEN i % 1000 < 20 THEN 'queued' WHEN i % 1000 < 25 THEN 'running' WHEN i % 1000 < 825 THEN 'done' "
            "WHEN i % 1000 < 925 THEN 'failed' ELSE 'cancelled' END, 0, ? - i * 25, 600 FROM n",
            now);
  // Every tier of the status log full, as after 64 days.
  for (const auto& tier : server::kStatusTiers)
    seed.exec("INSERT INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, jobs, up_by) "
              "WITH RECURSIVE s(t) AS (SELECT ? UNION ALL SELECT t + ? FROM s WHERE t + ? <= ?) "
              "SELECT ?, t, 12.5, 2.5, -1, 8000, 4000000000, 300000000, 20, 4, 8, "
              "'{\"ann\":4000,\"bob\":2000,\"cy\":2000}' FROM s",
              now - tier.span + tier.res, tier.res, tier.res, now, tier.res);
  if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());

  // Requests with X-Test-User come in as an administrator.
  benchkit::admitTestViewer(*app, "admin");
  benchkit::Served served;
  served.start(*app);
  for (int i = 0; i < 20; ++i) {
    auto s = server::newSession(*app, 1, 1 + i * 100, i % 5 ? "stream" : "download", {});
    s->touch();
    s->setHead(true, false, 60.0 * i, 0);
  }
  http::testkit::Client client;  // one kept-alive connection
  auto ask = [&](const std::string& path) {
    http::testkit::Call c;
    c.path = path;
    c.headers = {"X-Test-User: a"};
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.call(served.base, c);
    if (r.status != 200) throw std::runtime_error(path + ": status " + std::to_string(r.status) + " " + r.error);
    return benchkit::millis(std::chrono::steady_clock::now() - t0);
  };

  std::vector<double> live;
  for (int i = 0; i < 200; ++i) live.push_back(ask("/api/admin/status"));
  std::vector<double> cold, warm;
  for (int i = 0; i < 7; ++i) {
    server::forgetKept(*app, {"catalog ", "jobs ", "dashboard ", "activity "});
    cold.push_back(ask("/api/admin/dashboard"));
  }
  for (int i = 0; i < 100; ++i) warm.push_back(ask("/api/admin/dashboard"));
  std::vector<double> hist;
  for (int i = 0; i < 20; ++i) hist.push_back(ask("/api/admin/status/history?from=-5529600&tz=-60"));

  const std::string copy = (dir / "copy.db").string();
  if (auto r = app->db->exec("VACUUM INTO ?", copy); !r) throw std::runtime_error(r.error().message());
  double tool = 1e300;
  for (int i = 0; i < 5; ++i) tool = std::min(tool, benchkit::millis(benchkit::timeTool({"sqlite3", copy, dashboardStatements(now)})));
  const double coldBest = *std::min_element(cold.begin(), cold.end());
  std::printf("GET /api/admin/status: p50 %.2f ms (aim <= 5)\n", benchkit::median(live));
  std::printf("GET /api/admin/dashboard cold: %.1f ms (best of 7); its statements through sqlite3: %.1f ms; ratio %.2f "
              "(aim <= 1.3); warm p50 %.2f ms (aim <= 2)\n",
              coldBest, tool, coldBest / tool, benchkit::median(warm));
  std::printf("GET /api/admin/status/history of 64 days: p50 %.2f ms (aim <= 20)\n", benchkit::median(hist));
  served.stop();
  app.reset();
  fs::remove_all(dir);
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main() {
  // 1. The meter with 40 sleeping children.
  std::vector<std::unique_ptr<platform::Child>> kids;
  for (int i = 0; i < 40; ++i) {
    platform::SpawnSpec spec;
    spec.program = "sleep";
    spec.argv = {"sleep", "600"};
    if (auto c = platform::spawn(spec)) kids.push_back(std::move(*c));
  }
  std::vector<std::string> stats = {"/proc/self/stat"};
  for (auto& k : kids) stats.push_back("/proc/" + std::to_string(k->pid()) + "/stat");
  auto meter = sysstat::Meter::make();
  size_t sink = 0;
  auto [readS, plainS] = benchkit::bestInTurn(
      200, [&] { sink += size_t(meter->read().memSelf); },
      [&] {
        sink += slurp("/proc/stat") + slurp("/proc/meminfo");
        for (const auto& s : stats) sink += slurp(s);
      });
  std::printf("Meter::Read with %zu children: %.1f us a reading; plain read of stat, meminfo and %zu stat files: "
              "%.1f us; ratio %.2f (aim <= 3)\n",
              kids.size(), readS / 200 * 1e6, stats.size(), plainS / 200 * 1e6, readS / plainS);
  for (auto& k : kids) k->kill();
  kids.clear();

  // 2. A whole sample and its recording.
  int64_t start = 1'800'000'000 / 7200 * 7200;
  brindel::testing::TempApp t("status-bench", {.clockAt = base::fromUnixSeconds(start)});
  server::App& app = *t.app;
  app.status = server::newStatusLog(app);
  std::vector<double> took;
  for (int i = 0; i < 600; ++i) {
    t.clock.set(base::fromUnixSeconds(start + 2 * i));
    auto a = std::chrono::steady_clock::now();
    server::sample(app);
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::printf("sample + record: p99 %.3f ms over %zu samples (aim <= 2 ms)\n", p99(took), took.size());

  // 3. 65 simulated days: a sample every 5 minutes, then every 2 s over the last 2 hours.
  int64_t end = start + 65 * 86400;
  auto point = [](int64_t at) {
    server::StatusPoint p;
    p.t = at;
    p.res = 2;
    p.cpu = double(at % 100);
    p.viewers = at % 7;
    return p;
  };
  for (int64_t at = start + 1200; at < end - 7200; at += 300) {
    t.clock.set(base::fromUnixSeconds(at));
    server::record(app, point(at));
  }
  for (int64_t at = end - 7200; at <= end; at += 2) {
    t.clock.set(base::fromUnixSeconds(at));
    server::record(app, point(at));
  }
  std::printf("rows after 65 simulated days: %lld (about 3,940 at most)\n",
              static_cast<long long>(t.count("SELECT COUNT(*) FROM status_points")));

  // 4. The history of 64 days against one read of tier 5 over the same range.
  int64_t from = end - 5529600;
  auto [histS, levelS] = benchkit::bestInTurn(
      20, [&] { sink += server::history(app, from, end, from, end, 0).first.size(); },
      [&] { sink += server::level(app, 5, from, end).size(); });
  std::printf("history of 64 days: %.2f ms; level of tier 5: %.2f ms; ratio %.2f (aim <= 1.5)\n", histS / 20 * 1e3,
              levelS / 20 * 1e3, histS / levelS);

  // 5. The Status page and the dashboard through the real server.
  servedFigures();
  return sink == 42 ? 1 : 0;
}
