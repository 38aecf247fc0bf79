// Page 1 of the job listing over 100,000 jobs, against the SELECT of that page run alone.
//
// The table: 100,000 jobs of ten kinds, about 2 % queued, 0.5 % running, 80 % done, 10 %
// failed and the rest cancelled, finished over the last 30 days. Each filter lists page 1
// (200 rows) as the route does (the counts memoised for 5 s, the rows described); the
// baseline runs the page's own SELECT and reads its rows. Counters: cold_us for the first
// listing (its counts computed), list_us and select_us per later run, ratio = list / select, and plan_ok = 1 when every statement of the page reads jobs
// through one of its indexes (no full scan of jobs, no sort of the whole table); the plans
// are printed once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "console/console.h"
#include "db/db.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/jobsadmin.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace jobsadmin_bench {

using Clock = std::chrono::steady_clock;
constexpr int kJobs = 100000;
const char* const kKinds[] = {"hash", "probe", "identify", "images", "normalize", "qa", "trash", "subs", "levels", "direct"};

struct Table {
  fs::path dir = fs::temp_directory_path() / ("brindel-jobsadmin-bench-" + std::to_string(::getpid()));
  std::unique_ptr<server::App> app;
  std::string error;

  Table() {
    fs::remove_all(dir);
    console::setSink([](const console::Record&) {});
    server::Config cfg;
    cfg.dataDir = dir.string();
    auto a = server::makeNew(cfg);
    if (!a) {
      error = a.error().message();
      return;
    }
    app = std::move(*a);
    auto tx = app->db->begin();
    if (!tx) {
      error = tx.error().message();
      return;
    }
    std::mt19937 rnd(7);
    int64_t now = 1800000000;
    for (int i = 0; i < kJobs; ++i) {
      int r = static_cast<int>(rnd() % 1000);
      const char* state = r < 20 ? "queued" : r < 25 ? "running" : r < 825 ? "done" : r < 925 ? "failed" : "cancelled";
      bool ended = r >= 25;
      int64_t finished = now - static_cast<int64_t>(rnd() % (30 * 86400));
      auto e = tx->exec(
          "INSERT INTO jobs (kind, ref, arg, priority, state, error, created_at, started_at, finished_at, not_before) "
          "VALUES (?, ?, '', ?, ?, ?, ?, ?, ?, 9999999999)",
          kKinds[rnd() % 10], static_cast<int64_t>(rnd() % 20000), static_cast<int>(rnd() % 5) * 50, state,
          std::string_view(state) == "failed" ? std::optional<std::string>("it broke") : std::nullopt, finished - 600,
          ended ? std::optional<int64_t>(finished - 300) : std::nullopt, ended ? std::optional<int64_t>(finished) : std::nullopt);
      if (!e) {
        error = e.error().message();
        return;
      }
    }
    if (auto c = tx->commit(); !c) error = c.error().message();
    (void)app->db->exec("ANALYZE");
  }
  ~Table() {
    if (app) server::close(*app);
    console::setSink(nullptr);
    fs::remove_all(dir);
  }
};

Table& table() {
  static Table t;
  return t;
}

struct Filter {
  const char* state;
  const char* kind;
};
const Filter kFilters[] = {{"", ""}, {"all", ""}, {"failed", ""}, {"done", "normalize"}, {"all", "images"}, {"queued", "hash"}};

// The page's statements as the listing runs them (the counts' statements apart).
std::vector<std::pair<std::string, std::vector<std::string>>> pageSelects(const Filter& f) {
  const std::string cols = "SELECT id, kind, ref, arg, priority, state, attempts, max_attempts, progress, stage, "
                           "COALESCE(error, ''), COALESCE(worker, ''), created_at, COALESCE(started_at, 0), "
                           "COALESCE(finished_at, 0), COALESCE(usage, '') FROM jobs WHERE ";
  const std::string active = " ORDER BY CASE state WHEN 'running' THEN 0 WHEN 'queued' THEN 1 ELSE 2 END, "
                             "CASE WHEN state = 'queued' THEN priority ELSE 0 END, "
                             "CASE WHEN state = 'queued' THEN id ELSE -COALESCE(finished_at, created_at) END LIMIT 200";
  const std::string finished = " ORDER BY finished_at DESC, id DESC LIMIT 200";
  std::string kind = f.kind;
  std::string kc = kind.empty() ? "" : " AND kind = ?";
  std::vector<std::string> ka;
  if (!kind.empty()) ka.push_back(kind);
  std::string st = f.state;
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (st.empty() || st == "active") out.push_back({cols + "state IN ('queued', 'running')" + kc + active, ka});
  else if (st == "all") {
    out.push_back({cols + "state IN ('queued', 'running')" + kc + active, ka});
    for (const char* s : {"done", "failed", "cancelled"}) {
      auto a = ka;
      a.insert(a.begin(), s);
      out.push_back({cols + "state = ?" + kc + finished, a});
    }
  } else {
    auto a = ka;
    a.insert(a.begin(), st);
    bool ended = st == "done" || st == "failed" || st == "cancelled";
    out.push_back({cols + "state = ?" + kc + (ended ? finished : active), a});
  }
  return out;
}

// The page's statements as the listing runs them: in the view "all" the finished states are
// read only for what the active rows leave of the page.
int64_t runSelects(db::DB& d, const std::vector<std::pair<std::string, std::vector<std::string>>>& sel, bool all) {
  int64_t rows = 0;
  for (size_t i = 0; i < sel.size(); ++i) {
    if (all && i > 0 && rows >= 200) break;
    const auto& [sql, args] = sel[i];
    std::vector<db::Value> v(args.begin(), args.end());
    auto r = d.queryArgs(sql, db::Args(v));
    if (!r) continue;
    while (r->next()) {
      // Every column read, as the listing reads them.
      int64_t id = 0, ref = 0, priority = 0, attempts = 0, max = 0, created = 0, started = 0, finished = 0;
      double progress = 0;
      std::string kind, arg, state, stage, error, worker, usage;
      (void)r->scan(id, kind, ref, arg, priority, state, attempts, max, progress, stage, error, worker, created, started,
                    finished, usage);
      benchmark::DoNotOptimize(id);
      ++rows;
    }
  }
  return rows;
}

// Every statement reads jobs through an index; "SCAN jobs" alone, or a sort of a full scan, fails.
bool plansUseIndexes(db::DB& d, const Filter& f, bool print) {
  bool ok = true;
  for (const auto& [sql, args] : pageSelects(f)) {
    std::vector<db::Value> v(args.begin(), args.end());
    auto r = d.queryArgs("EXPLAIN QUERY PLAN " + sql, db::Args(v));
    if (!r) return false;
    bool indexed = false;
    std::string lines;
    while (r->next()) {
      std::string detail = r->str(3);
      lines += "    " + detail + "\n";
      if (detail.find("jobs USING") != std::string::npos) indexed = true;
      if (detail.starts_with("SCAN jobs") && detail.find("USING") == std::string::npos) ok = false;
    }
    if (!indexed) ok = false;
    if (print) std::fprintf(stderr, "  plan (%s, %s):\n%s", f.state, f.kind, lines.c_str());
  }
  return ok;
}

void BM_ListPage1(benchmark::State& s) {
  Table& t = table();
  if (!t.error.empty()) {
    s.SkipWithError(t.error.c_str());
    return;
  }
  const Filter& f = kFilters[s.range(0)];
  s.SetLabel(std::string("state=") + f.state + " kind=" + f.kind);
  auto sel = pageSelects(f);
  bool all = std::string_view(f.state) == "all";
  // The first listing after the counts were forgotten computes them too.
  server::forgetKept(*t.app, {"jobs "});
  auto c0 = Clock::now();
  benchmark::DoNotOptimize(server::listJobs(*t.app, f.state, f.kind, 0, 200).items.size());
  s.counters["cold_us"] = std::chrono::duration<double, std::micro>(Clock::now() - c0).count();
  double listUs = 0, selectUs = 0;
  int64_t runs = 0;
  for (auto _ : s) {
    auto a = Clock::now();
    auto l = server::listJobs(*t.app, f.state, f.kind, 0, 200);
    auto b = Clock::now();
    benchmark::DoNotOptimize(l.items.size());
    int64_t n = runSelects(*t.app->db, sel, all);
    auto c = Clock::now();
    benchmark::DoNotOptimize(n);
    listUs += std::chrono::duration<double, std::micro>(b - a).count();
    selectUs += std::chrono::duration<double, std::micro>(c - b).count();
    ++runs;
  }
  s.counters["list_us"] = listUs / static_cast<double>(runs);
  s.counters["select_us"] = selectUs / static_cast<double>(runs);
  s.counters["ratio"] = selectUs > 0 ? listUs / selectUs : 0;
  static bool printed[std::size(kFilters)] = {};
  s.counters["plan_ok"] = plansUseIndexes(*t.app->db, f, !printed[s.range(0)]) ? 1 : 0;
  printed[s.range(0)] = true;
}
BENCHMARK(BM_ListPage1)->DenseRange(0, std::size(kFilters) - 1)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace jobsadmin_bench
