// The activity feed over a busy queue: 5,000 media, 3,000 queued encodes (a tenth of them held
// back), 200 queued probes and 300 finished encodes to learn from. The whole feed built from
// cold caches (no process or memo entry of any media reference), built again with the
// references cached, served from the memo cache, and the slot simulation alone.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "server/core/app.h"
#include "server/jobs/activity.h"
#include "server/jobs/model.h"
#include "server/jobs/detail/speed.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

// Times the activity feed at three depths of caching, and the queue estimate on its own. Queue
// fills a new database with media and jobs, and the benchmarks share it through benchkit::shared,
// so each one meets the caches as the previous one left them. Each feed benchmark therefore sets
// its own starting state: BM_FeedCold empties the caches before every build, and the other two
// make one untimed call first.
constexpr int kMedia = 5000;
// Encode i refers to media i. Odd ones get arg 1 and priority 200, even ones arg 0 and priority
// 100; every tenth has a not_before one hour ahead, which holds back 300.
constexpr int kQueued = 3000;

// The jobs refer to separate ranges of media, all within the 5,000: queued encodes 1 to 3000,
// probes 3001 to 3200, finished encodes 4001 to 4300.
struct Queue : benchkit::NewApp {
  Queue() : NewApp("activity-bench") {
    // Read once, so that the held-back and the finished jobs are placed around the same moment.
    // The finished ones end between 98,900 and 69,000 before it.
    int64_t now = server::jobNow(*app);
    auto& d = *app->db;
    (void)d.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO source_files(fp, size, first_seen) SELECT 'fp' || i, 1, 0 FROM n",
        kMedia);
    (void)d.exec(
        "INSERT INTO media(id, fp, rel_path, kind_guess, duration, width, height, dynamic, passes_total, created_at, "
        "updated_at) SELECT CAST(substr(fp, 3) AS INTEGER), fp, 'films/' || fp || '.mkv', 'movie', 1800 + "
        "CAST(substr(fp, 3) AS INTEGER) % 5400, 1920, 1080, 'sdr', 2, 0, 0 FROM source_files");
    (void)d.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO jobs(kind, ref, arg, priority, state, not_before, created_at) "
        "SELECT 'normalize', i, CAST(i % 2 AS TEXT), 100 + 100 * (i % 2), 'queued', "
        "CASE WHEN i % 10 = 0 THEN ? ELSE 0 END, 0 FROM n",
        kQueued, now + 3600);
    (void)d.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO jobs(kind, ref, state, created_at) SELECT 'probe', 3000 + i, 'queued', 0 FROM n");
    (void)d.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO jobs(kind, ref, arg, state, started_at, finished_at, duration, created_at) "
        "SELECT 'normalize', 4000 + i, CAST(i % 2 AS TEXT), 'done', ? - 100000 + i * 100, ? - 99000 + i * 100, 3600, 0 "
        "FROM n",
        now, now);
  }
};

void BM_FeedCold(benchmark::State& state) {
  auto& app = *benchkit::shared<Queue>().app;
  for (auto _ : state) {
    state.PauseTiming();
    // Both stores of references have to go, since either could still answer for the other; the
    // pause keeps the clearing out of the figure.
    app.activity->refs.clear();
    server::forgetKept(app, {"ref ", "media averages"});
    state.ResumeTiming();
    benchmark::DoNotOptimize(server::makeActivityFeed(app));
  }
}
BENCHMARK(BM_FeedCold)->Unit(benchmark::kMillisecond);

void BM_FeedReferencesCached(benchmark::State& state) {
  auto& app = *benchkit::shared<Queue>().app;
  (void)server::makeActivityFeed(app);
  // Calls makeActivityFeed, which builds the feed each time, so only the references come from
  // cache.
  for (auto _ : state) benchmark::DoNotOptimize(server::makeActivityFeed(app));
}
BENCHMARK(BM_FeedReferencesCached)->Unit(benchmark::kMillisecond);

void BM_FeedFromMemo(benchmark::State& state) {
  auto& app = *benchkit::shared<Queue>().app;
  (void)server::activityFeed(app);
  for (auto _ : state) benchmark::DoNotOptimize(server::activityFeed(app));
}
BENCHMARK(BM_FeedFromMemo)->Unit(benchmark::kMicrosecond);

void BM_SimulateSlots(benchmark::State& state) {
  auto& app = *benchkit::shared<Queue>().app;
  // Learned once outside the loop, so the figure covers estimateQueue alone.
  server::SpeedModel m = server::learnSpeeds(app);
  for (auto _ : state) benchmark::DoNotOptimize(server::estimateQueue(app, m, {}));
  // Each of the 200 probes counts as m.passes items beside the queued encodes: with 2 passes,
  // 3,400 items per iteration.
  state.SetItemsProcessed(state.iterations() * (kQueued + 200 * m.passes));
}
BENCHMARK(BM_SimulateSlots)->Unit(benchmark::kMillisecond);

}  // namespace
