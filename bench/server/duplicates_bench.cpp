// The duplicates over a generated library of 20,000 titles in which every 50th slot holds a
// second copy (1,080 duplicate slots, 2,163 copies): duplicates against its main query run alone, and
// a removal plan for two copies; and pruneLeftovers over 10,000 unused source contents
// (rounds of 500), made again before each run.
#include <benchmark/benchmark.h>

#include "db/db.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/duplicates.h"
#include "server/library/hooks.h"
#include "server/library/removal.h"
#include "server/titles_library.h"
#include "support/benchkit.h"

using namespace brindel;

namespace duplicates_bench {

// Measures finding duplicate copies, planning the removal of one pair and pruning unused source
// contents, all on one generated library. The constructor adds a second copy to each 50th slot and
// keeps one pair from the first listing. The benchmarks share this library through
// benchkit::shared, so rows one of them leaves behind are seen by the next. The pruning benchmark
// adds its own orphaned rows before each timed call.
struct Library : benchkit::TempApp {
  std::vector<int64_t> pair;  // the two copies of one duplicate slot
  Library() : TempApp("dup-bench") {
    server::installJobs(app);
    server::installTitleFiles(app);
    libtest::makeLibrary(*app.db, 20000);
    auto run = [&](std::string_view sql) {
      if (auto r = app.db->exec(sql); !r) throw std::runtime_error(r.error().message());
    };
    // The slot id inside the key links the three inserts: slot 100 gets the content 'second100',
    // and the placements statement joins on that same text.
    run("INSERT INTO source_files(fp, size, first_seen) SELECT 'second' || id, 1, 0 FROM slots WHERE id % 50 = 0");
    // No source_paths row is made for these copies, so passes_done must be at least 1 for the
    // query in BM_Duplicates to accept them through its second condition.
    run("INSERT INTO media(fp, duration, passes_done, passes_total, ident_state, created_at, updated_at) "
        "SELECT 'second' || id, 3600, 1, 1, 'matched', 0, 0 FROM slots WHERE id % 50 = 0");
    // Setting copy to the media's own id matters: the query below counts only placements where the
    // two are equal.
    run("INSERT INTO placements(media_id, slot_id, copy, part) SELECT m.id, s.id, m.id, 1 FROM slots s "
        "JOIN media m ON m.fp = 'second' || s.id");
    auto items = server::duplicates(app);
    if (items.size() < 2) throw std::runtime_error("no duplicates made");
    pair = {items[0].mediaID, items[1].mediaID};
  }
};

void BM_Duplicates(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  size_t rows = 0;
  // The pair holds the times in the order of the two functions, in seconds, hence the factor 1e3
  // for milliseconds.
  const auto t = benchkit::alternate(
      state, [&] { rows = server::duplicates(l.app).size(); },
      [&] {
        // DISTINCT makes COUNT(*) count different media in a slot, not placements. The join then
        // returns each copy in a slot that has two or more: three copies give three rows, a single
        // copy none.
        return benchkit::readAll(
            *l.app.db,
            "WITH heads AS (SELECT DISTINCT p.slot_id AS slot, m.id AS media FROM placements p "
            "JOIN media m ON m.id = p.media_id WHERE p.copy = p.media_id AND (EXISTS (SELECT 1 FROM source_paths sp "
            "WHERE sp.fp = m.fp) OR (m.delivery <> 'direct' AND m.passes_done >= 1))), "
            "dup AS (SELECT slot FROM heads GROUP BY slot HAVING COUNT(*) >= 2) SELECT h.media FROM heads h JOIN dup "
            "USING (slot)");
      });
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["duplicates_ms"] = t.first * 1e3;
  state.counters["query_ms"] = t.second * 1e3;
}
BENCHMARK(BM_Duplicates)->Unit(benchmark::kMillisecond);

void BM_DupPlan(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  for (auto _ : state) benchmark::DoNotOptimize(server::dupPlan(l.app, l.pair, false));
}
BENCHMARK(BM_DupPlan)->Unit(benchmark::kMillisecond);

void BM_PruneLeftovers(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  for (auto _ : state) {
    // Inserting the 10,000 rows is kept out of the measured time. No media or source path refers
    // to the 'orphan' keys, which is what leaves them unused.
    state.PauseTiming();
    if (auto r = l.app.db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                                "INSERT INTO source_files(fp, size, first_seen) SELECT 'orphan' || i, 1, 0 FROM n");
        !r)
      state.SkipWithError(r.error().message().c_str());
    state.ResumeTiming();
    server::pruneLeftovers(l.app);
  }
}
BENCHMARK(BM_PruneLeftovers)->Unit(benchmark::kMillisecond);

}  // namespace duplicates_bench
