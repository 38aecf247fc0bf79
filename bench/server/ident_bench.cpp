// Identification's reads on a library of 20,000 series with their search entries: the
// library-first series match of an episode file (a full-text query of the series' name, no
// TMDB request), a search entry rewritten when nothing changed (one read), and the scoring
// of a page of twenty TMDB results.
#include <benchmark/benchmark.h>

#include <memory>

#include "db/db.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/ident/tmdbimport.h"
#include "server/ident/detail/tmdbmatch.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

constexpr int kSeries = 20000;

struct Library : benchkit::NewApp {
  Library() : NewApp("ident-bench") {
    (void)app->db->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO works(kind, tmdb_id, original_title, year, created_at, updated_at) "
        "SELECT 'series', i, 'Series ' || i || ' of the North', 1990 + i % 30, 0, 0 FROM n",
        kSeries);
    (void)app->db->exec(
        "INSERT INTO search(rowid, work_id, text) SELECT id, id, original_title FROM works WHERE kind = 'series'");
  }
};

void BM_MatchSeriesInTheLibrary(benchmark::State& state) {
  auto& app = *benchkit::shared<Library>().app;
  meta::TMDB unreachable;  // never asked: the library answers
  unreachable.base = "http://127.0.0.1:9/3";
  meta::Parsed p;
  p.kind = "episode";
  int i = 0;
  for (auto _ : state) {
    p.show = "Series " + std::to_string(1 + (i++ * 7919) % kSeries) + " of the North";
    auto id = server::matchSeries(base::background(), app, unreachable, p);
    if (!id) state.SkipWithError(id.error().message().c_str());
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_MatchSeriesInTheLibrary)->Unit(benchmark::kMicrosecond);

void BM_RefreshSearchUnchanged(benchmark::State& state) {
  auto& app = *benchkit::shared<Library>().app;
  int i = 0;
  for (auto _ : state) server::refreshSearch(app, 1 + (i++ * 7919) % kSeries);
}
BENCHMARK(BM_RefreshSearchUnchanged)->Unit(benchmark::kMicrosecond);

void BM_BestCandidateOfAPage(benchmark::State& state) {
  std::vector<meta::SearchResult> page;
  for (int i = 0; i < 20; ++i) {
    meta::SearchResult r;
    r.id = i + 1;
    r.title = "The Matrix Part " + std::to_string(i);
    r.original_title = r.title;
    r.release_date = std::to_string(1990 + i) + "-01-01";
    page.push_back(std::move(r));
  }
  for (auto _ : state) benchmark::DoNotOptimize(server::bestCandidate(page, "The Matrix", 1999));
}
BENCHMARK(BM_BestCandidateOfAPage);

}  // namespace
