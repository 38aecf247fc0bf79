// What viewers may see, over the generated library of 20,000 titles (16,000 films, 4,000
// series of 3 seasons × 10 episodes, mixed ages and audiences, two worlds, one apart):
//
// - the browse-list read of the films with the list condition of a Kids profile of age 7 and
//   with that of an adult in a world, each against the same read with "1=1" (ratio: time of
//   the conditioned read over the plain one; the aim is at most 1.5);
// - imageAllowed of a Kids profile on a warm answer cache against a bare
//   std::unordered_map lookup under a shared lock (speed: bare time over imageAllowed's; the
//   aim is at least 0.5);
// - a full recomputation of the ages, and one of a single series' tree.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <unordered_map>

#include "db/db.h"
#include "db/read.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "support/catalog_seed.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace visibility_bench {

constexpr int64_t kWorldA = 1, kWorldB = 2;

struct Library {
  fs::path dir;
  server::App app;
  cattest::CatalogLibrary lib;
  std::vector<int64_t> posters;
  Library() {
    dir = fs::temp_directory_path() / ("brindel-visibility-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto d = db::Open((dir / "brindel.db").string());
    if (!d) throw std::runtime_error(d.error().message());
    app.DB = *d;
    server::installMemo(app);
    server::installVisibility(app);
    lib = cattest::makeCatalogLibrary(*app.DB);
    server::refreshAges(app);
    auto g = std::make_shared<cattest::FakeGroups>();
    g->add({.ID = kWorldA, .Name = "A"}, lib.worldA);
    g->add({.ID = kWorldB, .Name = "B", .Apart = true}, lib.worldB);
    server::setGroupSource(app, g);
    posters = db::queryCol<int64_t>(*app.DB, "SELECT id FROM artwork ORDER BY id LIMIT 1000");
  }
  ~Library() {
    (void)app.DB->Close();
    fs::remove_all(dir);
  }
};

Library& library() {
  static Library l;
  return l;
}

using Clock = std::chrono::steady_clock;

// The browse list of the films under a condition: every row read.
size_t browse(server::App& app, const db::Clause& c) {
  std::vector<db::Value> args;
  c.appendTo(args);
  auto rows = app.DB->queryArgs(
      "SELECT w.id, w.original_title, w.year, w.rating FROM works w WHERE w.kind = 'movie' AND w.playable = 1 AND " +
          c.sql + " ORDER BY w.rating DESC, w.id",
      db::Args(args));
  if (!rows) return 0;
  size_t n = 0;
  while (rows->next()) ++n;
  return n;
}

void compareBrowse(benchmark::State& state, const server::User& u) {
  auto& l = library();
  Clock::duration with{}, plain{};
  size_t shown = 0, all = 0;
  const db::Clause none{"1=1", {}};
  for (auto _ : state) {
    auto t0 = Clock::now();
    shown = browse(l.app, server::visibleClause(l.app, &u, "w.id"));
    auto t1 = Clock::now();
    all = browse(l.app, none);
    auto t2 = Clock::now();
    with += t1 - t0;
    plain += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  double a = std::chrono::duration<double, std::milli>(with).count() / n;
  double b = std::chrono::duration<double, std::milli>(plain).count() / n;
  state.counters["cond_ms"] = a;
  state.counters["plain_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
  state.counters["rows"] = static_cast<double>(shown);
  state.counters["all_rows"] = static_cast<double>(all);
}

void BM_BrowseKidsSeven(benchmark::State& state) {
  server::User u;
  u.Kids = true;
  u.Limits.AgeAllowed = 7;
  compareBrowse(state, u);
}
BENCHMARK(BM_BrowseKidsSeven)->Unit(benchmark::kMillisecond);

void BM_BrowseInWorld(benchmark::State& state) {
  server::User u;
  u.Age = 40;
  u.World = server::WorldRef{kWorldA, "A", ""};
  compareBrowse(state, u);
}
BENCHMARK(BM_BrowseInWorld)->Unit(benchmark::kMillisecond);

void BM_BrowseOutsideWorldsApart(benchmark::State& state) {
  server::User u;
  u.Age = 40;
  compareBrowse(state, u);
}
BENCHMARK(BM_BrowseOutsideWorldsApart)->Unit(benchmark::kMillisecond);

void BM_ImageAllowedWarm(benchmark::State& state) {
  auto& l = library();
  server::User u;
  u.Kids = true;
  u.Limits.AgeAllowed = 7;
  for (int64_t p : l.posters) benchmark::DoNotOptimize(server::imageAllowed(l.app, p, &u));
  std::unordered_map<int64_t, bool> bare;
  for (int64_t p : l.posters) bare[p] = true;
  std::shared_mutex mu;
  Clock::duration ours{}, theirs{};
  size_t i = 0;
  for (auto _ : state) {
    int64_t p = l.posters[i++ % l.posters.size()];
    auto t0 = Clock::now();
    for (int k = 0; k < 100; ++k) benchmark::DoNotOptimize(server::imageAllowed(l.app, p, &u));
    auto t1 = Clock::now();
    for (int k = 0; k < 100; ++k) {
      std::shared_lock lk(mu);
      auto it = bare.find(p);
      benchmark::DoNotOptimize(it != bare.end() && it->second);
    }
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  double n = static_cast<double>(state.iterations()) * 100;
  double a = std::chrono::duration<double, std::nano>(ours).count() / n;
  double b = std::chrono::duration<double, std::nano>(theirs).count() / n;
  state.counters["image_ns"] = a;
  state.counters["bare_ns"] = b;
  state.counters["speed"] = a > 0 ? b / a : 0;
}
BENCHMARK(BM_ImageAllowedWarm);

void BM_AgesFullPass(benchmark::State& state) {
  auto& l = library();
  // A title's age changes each round, so each pass has something to write.
  int round = 0;
  for (auto _ : state) {
    (void)l.app.DB->Exec("UPDATE works SET age = ? WHERE id = ?", 6 + (++round % 2) * 6, l.lib.firstSeries);
    if (auto r = server::writeAges(l.app); !r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_AgesFullPass)->Unit(benchmark::kMillisecond);

void BM_AgesOneSeries(benchmark::State& state) {
  auto& l = library();
  int round = 0;
  for (auto _ : state) {
    (void)l.app.DB->Exec("UPDATE works SET age = ? WHERE id = ?", 6 + (++round % 2) * 6, l.lib.firstSeries);
    server::refreshAgesOf(l.app, {l.lib.firstSeries});
  }
}
BENCHMARK(BM_AgesOneSeries)->Unit(benchmark::kMillisecond);

}  // namespace visibility_bench
