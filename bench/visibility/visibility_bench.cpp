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

#include <shared_mutex>
#include <unordered_map>

#include "db/db.h"
#include "db/read.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"

using namespace brindel;

namespace visibility_bench {

constexpr int64_t kWorldA = 1, kWorldB = 2;

struct Library : benchkit::TempApp {
  cattest::CatalogLibrary lib;
  std::vector<int64_t> posters;
  Library() : TempApp("visibility-bench") {
    server::installVisibility(app);
    lib = cattest::makeCatalogLibrary(*app.db);
    server::refreshAges(app);
    auto g = std::make_shared<cattest::FakeGroups>();
    g->add({.id = kWorldA, .name = "A"}, lib.worldA);
    g->add({.id = kWorldB, .name = "B", .apart = true}, lib.worldB);
    server::setGroupSource(app, g);
    posters = db::queryCol<int64_t>(*app.db, "SELECT id FROM artwork ORDER BY id LIMIT 1000");
  }
};

// The browse list of the films under a condition: every row read.
size_t browse(server::App& app, const db::Clause& c) {
  std::vector<db::Value> args;
  c.appendTo(args);
  return benchkit::drain(app.db->queryArgs(
      "SELECT w.id, w.original_title, w.year, w.rating FROM works w WHERE w.kind = 'movie' AND w.playable = 1 AND " +
          c.sql + " ORDER BY w.rating DESC, w.id",
      db::Args(args)));
}

void compareBrowse(benchmark::State& state, const server::User& u) {
  auto& l = benchkit::shared<Library>();
  size_t shown = 0, all = 0;
  const db::Clause none{"1=1", {}};
  const auto p = benchkit::alternate(
      state, [&] { shown = browse(l.app, server::visibleClause(l.app, &u, "w.id")); },
      [&] { all = browse(l.app, none); });
  benchkit::report(state, p, "cond_ms", "plain_ms", 1e3);
  state.counters["rows"] = static_cast<double>(shown);
  state.counters["all_rows"] = static_cast<double>(all);
}

void BM_BrowseKidsSeven(benchmark::State& state) {
  server::User u;
  u.kids = true;
  u.limits.ageAllowed = 7;
  compareBrowse(state, u);
}
BENCHMARK(BM_BrowseKidsSeven)->Unit(benchmark::kMillisecond);

void BM_BrowseInWorld(benchmark::State& state) {
  server::User u;
  u.age = 40;
  u.world = server::WorldRef{kWorldA, "A", ""};
  compareBrowse(state, u);
}
BENCHMARK(BM_BrowseInWorld)->Unit(benchmark::kMillisecond);

void BM_BrowseOutsideWorldsApart(benchmark::State& state) {
  server::User u;
  u.age = 40;
  compareBrowse(state, u);
}
BENCHMARK(BM_BrowseOutsideWorldsApart)->Unit(benchmark::kMillisecond);

void BM_ImageAllowedWarm(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  server::User u;
  u.kids = true;
  u.limits.ageAllowed = 7;
  for (int64_t p : l.posters) benchmark::DoNotOptimize(server::imageAllowed(l.app, p, &u));
  std::unordered_map<int64_t, bool> bare;
  for (int64_t p : l.posters) bare[p] = true;
  std::shared_mutex mu;
  size_t i = 0;
  int64_t p = 0;
  const auto t = benchkit::alternate(
      state,
      [&] {
        for (int k = 0; k < 100; ++k) benchmark::DoNotOptimize(server::imageAllowed(l.app, p, &u));
      },
      [&] {
        for (int k = 0; k < 100; ++k) {
          std::shared_lock lk(mu);
          auto it = bare.find(p);
          benchmark::DoNotOptimize(it != bare.end() && it->second);
        }
      },
      [&] { p = l.posters[i++ % l.posters.size()]; });
  // Per call: each side makes 100 calls a round.
  state.counters["image_ns"] = t.first * 1e9 / 100;
  state.counters["bare_ns"] = t.second * 1e9 / 100;
  state.counters["speed"] = t.first > 0 ? t.second / t.first : 0;
}
BENCHMARK(BM_ImageAllowedWarm);

void BM_AgesFullPass(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  // A title's age changes each round, so each pass has something to write.
  int round = 0;
  for (auto _ : state) {
    (void)l.app.db->exec("UPDATE works SET age = ? WHERE id = ?", 6 + (++round % 2) * 6, l.lib.firstSeries);
    if (auto r = server::writeAges(l.app); !r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_AgesFullPass)->Unit(benchmark::kMillisecond);

void BM_AgesOneSeries(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  int round = 0;
  for (auto _ : state) {
    (void)l.app.db->exec("UPDATE works SET age = ? WHERE id = ?", 6 + (++round % 2) * 6, l.lib.firstSeries);
    server::refreshAgesOf(l.app, {l.lib.firstSeries});
  }
}
BENCHMARK(BM_AgesOneSeries)->Unit(benchmark::kMillisecond);

}  // namespace visibility_bench
