// The upkeep that runs over the whole library: 5,000 analysed media, each with a stored probe
// of two audio tracks, one of them measured, and four renditions of which none is superseded.
// The catch-up "sound levels" finding every media with a track not measured (queuing is
// undone between runs) and the same scan when every track is measured; the runner start's
// search for superseded renditions; the pass totals with an unchanged profile set (the
// signature alone) and brought in step when nothing changes (one read, one profile load).
#include <benchmark/benchmark.h>

#include "db/db.h"
#include "server/core/app.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/passtotals.h"
#include "server/pipeline/superseded.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

constexpr int kMedia = 5000;

constexpr const char* kProbe =
    R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","width":1920,"height":1080},)"
    R"({"index":1,"codec_type":"audio","codec_name":"aac","channels":2},)"
    R"({"index":2,"codec_type":"audio","codec_name":"ac3","channels":6}],"format":{"duration":"5400"}})";

struct Library : benchkit::NewApp {
  Library() : NewApp("upkeep-bench") {
    auto& d = *app->db;
    (void)d.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO source_files(fp, size, first_seen) SELECT printf('%040d', i), 1, 0 FROM n",
        kMedia);
    (void)d.exec(
        "INSERT INTO media(id, fp, rel_path, kind_guess, duration, analysis, passes_done, passes_total, created_at, "
        "updated_at) SELECT rowid, fp, 'films/' || rowid || '.mkv', 'movie', 5400, '{}', 2, 2, 0, 0 FROM source_files");
    (void)d.exec("INSERT INTO source_probes(fp, zprobe) SELECT fp, zprobe(?) FROM source_files", kProbe);
    (void)d.exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, ?, 0, 0)", (dir / "store").string());
    for (const char* s : {"('video', 0, 480)", "('video', 1, 1080)", "('video', 1, 2160)", "('audio', 0, 0)"}) {
      (void)d.exec(std::string("INSERT INTO stems(media_id, kind, pass, height, store_id, path, size, codec, dynamic, "
                               "profile, created_at) SELECT m.id, k.column1, k.column2, k.column3, 1, 'x', 1, "
                               "'avc1.640028', 'sdr', 'default@1', 0 FROM media m, (VALUES ") +
                   s + ") k");
    }
    (void)d.exec("INSERT INTO track_levels(media_id, track, integrated, step) SELECT id, 0, -23, 1 FROM media");
    server::refreshPassTotals(*app);
  }
};

void BM_QueueLevelsAllLacking(benchmark::State& state) {
  auto& app = *benchkit::shared<Library>().app;
  for (auto _ : state) {
    server::queueLevels(app);
    state.PauseTiming();
    (void)app.db->exec("DELETE FROM jobs");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMedia);
}
BENCHMARK(BM_QueueLevelsAllLacking)->Unit(benchmark::kMillisecond);

void BM_QueueLevelsNoneLacking(benchmark::State& state) {
  auto& app = *benchkit::shared<Library>().app;
  (void)app.db->exec("INSERT OR IGNORE INTO track_levels(media_id, track, integrated, step) SELECT id, 1, -23, 1 FROM media");
  for (auto _ : state) server::queueLevels(app);
  state.SetItemsProcessed(state.iterations() * kMedia);
  (void)app.db->exec("DELETE FROM track_levels WHERE track = 1");
}
BENCHMARK(BM_QueueLevelsNoneLacking)->Unit(benchmark::kMillisecond);

void BM_DropAllSupersededNone(benchmark::State& state) {
  auto& app = *benchkit::shared<Library>().app;
  for (auto _ : state) server::dropAllSuperseded(app);
  state.SetItemsProcessed(state.iterations() * kMedia);
}
BENCHMARK(BM_DropAllSupersededNone)->Unit(benchmark::kMillisecond);

void BM_PassTotalsUnchanged(benchmark::State& state) {
  auto& app = *benchkit::shared<Library>().app;
  for (auto _ : state) server::refreshPassTotals(app);
}
BENCHMARK(BM_PassTotalsUnchanged)->Unit(benchmark::kMicrosecond);

void BM_PassTotalsNowInStep(benchmark::State& state) {
  auto& app = *benchkit::shared<Library>().app;
  for (auto _ : state) server::refreshPassTotalsNow(app);
  state.SetItemsProcessed(state.iterations() * kMedia);
}
BENCHMARK(BM_PassTotalsNowInStep)->Unit(benchmark::kMillisecond);

}  // namespace
