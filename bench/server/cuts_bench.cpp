// The own cut of a series of 20 seasons × 25 episodes: renumber over every season and
// orderCutEpisodes of one season, each against a raw loop of the same UPDATEs in one
// transaction (each round reverses the order first, so that our side changes every number and
// the raw side writes the same numbers again); and the
// administrator's layouts view of a series with five layouts, with the cut's kept layouts
// forgotten before each read (cold) and kept (warm). The counters give each side's time per
// call in microseconds and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/catalog/detail/cuts.h"
#include "server/catalog/detail/layoutsadmin.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/library/layouts.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"

using namespace brindel;

namespace cuts_bench {

struct Library : benchkit::NewApp {
  int64_t ownCut = 0;
  std::vector<int64_t> seasons;                        // season rows of the own cut
  std::map<int64_t, std::vector<int64_t>> episodes;    // season row → episodes in their order now
  int64_t layoutsSeries = 0, layoutsCut = 0;
  Library() : NewApp("cuts-bench") {
    auto tx = app->db->begin();
    if (!tx) throw std::runtime_error(tx.error().message());
    cattest::Seed seed(*tx);
    cattest::Series tmdb = seed.series(1, 1);
    ownCut = seed.cut(tmdb.title, std::nullopt, false);
    for (int s = 1; s <= 20; ++s) {
      const int64_t row = seed.season(tmdb.title, ownCut, s);
      seasons.push_back(row);
      for (int e = 1; e <= 25; ++e) episodes[row].push_back(seed.episode(row, ownCut, e, std::nullopt, s));
    }
    // Five layouts: aired and four stored numberings of 5 seasons × 10 episodes.
    cattest::Series shown = seed.series(5, 10);
    layoutsSeries = shown.title;
    layoutsCut = shown.cut;
    for (int l = 0; l < 4; ++l) {
      const int64_t id = seed.exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', ?, ?, "
                                   "'{\"1\":\"Part one\"}')",
                                   shown.cut, "Layout " + std::to_string(l), 3 + l);
      for (size_t i = 0; i < shown.episodes.size(); ++i)
        seed.exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, ?, ?, ?)", id,
                  static_cast<int>(i / (5 + l)) + 1, static_cast<int>(i % (5 + l)) + 1, shown.episodes[i]);
    }
    if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
  }
  // The order each season takes next: its current one reversed.
  void reverseAll() {
    for (auto& [row, list] : episodes) std::reverse(list.begin(), list.end());
  }
};

void must(const base::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().message());
}

// renumber over the 20 seasons against 500 bare UPDATEs, both in one transaction.
void BM_Renumber(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  server::App& app = *l.app;
  auto p = benchkit::alternate(
      state,
      [&] {
        must(server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
          for (int64_t s : l.seasons)
            if (auto r = server::renumber(tx, s, l.episodes[s]); !r) return r;
          return {};
        }));
      },
      [&] {
        must(server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
          for (int64_t s : l.seasons)
            for (size_t i = 0; i < l.episodes[s].size(); ++i)
              if (auto r = tx.exec("UPDATE works SET episode = ? WHERE id = ?", static_cast<int64_t>(i + 1),
                                   l.episodes[s][i]);
                  !r)
                return base::fail(r.error());
          return {};
        }));
      },
      [&] { l.reverseAll(); });
  benchkit::report(state, p, "renumber_us", "raw_us", 1e6);
}
BENCHMARK(BM_Renumber)->Unit(benchmark::kMicrosecond);

// orderCutEpisodes of season 1 (its moves, then every season numbered) against the same moves
// and number writes bare, in one transaction.
void BM_OrderCutEpisodes(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  server::App& app = *l.app;
  const int64_t first = l.seasons.front();
  auto& list = l.episodes[first];
  auto p = benchkit::alternate(
      state,
      [&] {
        auto r = server::orderCutEpisodes(app, l.ownCut, 1, list);
        if (!r) throw std::runtime_error(r.error().message());
      },
      [&] {
        must(server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
          for (int64_t id : list)
            if (auto r = tx.exec("UPDATE works SET parent_id = ?, season = 1 WHERE id = ? AND kind = 'episode' AND "
                                 "cut_id = ? AND parent_id IS NOT ?",
                                 first, id, l.ownCut, first);
                !r)
              return base::fail(r.error());
          for (size_t i = 0; i < list.size(); ++i)
            if (auto r = tx.exec("UPDATE works SET episode = ? WHERE id = ?", static_cast<int64_t>(i + 1), list[i]); !r)
              return base::fail(r.error());
          return {};
        }));
      },
      [&] { std::reverse(list.begin(), list.end()); });
  benchkit::report(state, p, "order_us", "raw_us", 1e6);
}
BENCHMARK(BM_OrderCutEpisodes)->Unit(benchmark::kMicrosecond);

// The layouts view as the route answers it (read and written as JSON).
void BM_LayoutsView(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  server::App& app = *l.app;
  const bool cold = state.range(0) == 1;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      server::forgetKept(app, {server::layoutPrefix(l.layoutsCut)});
      state.ResumeTiming();
    }
    auto v = server::layoutsView(app, l.layoutsSeries);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(base::dumpJSON(base::Json(*v)));
  }
  state.SetLabel(cold ? "layouts forgotten" : "layouts kept");
}
BENCHMARK(BM_LayoutsView)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace cuts_bench
