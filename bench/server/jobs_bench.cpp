// The job runner with empty handlers on a real database file: jobs claimed and ended per
// second across every lane, and the time from queueing a job to its handler's start (queued
// outside a transaction, which wakes the lane at once, and inside one, which wakes the
// dispatcher on the commit).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/models/guard.h"
#include "support/benchkit.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace jobs_bench {

// One kind of every lane.
const std::vector<std::string> kKinds = {"probe", "direct", "directextras", "levels", "identify", "upsearch", "images",
                                         "autoframes", "trash", "qa", "evacuate", "sublang", "normalize"};

struct Server {
  benchkit::NewApp made{"jobs-bench"};
  std::unique_ptr<server::App>& app = made.app;
  std::atomic<int64_t> ended{0};
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point startedAt;
  bool started = false;

  Server() {
    console::setSink(nullptr);
    for (const auto& k : kKinds)
      server::jobs::handle(*app, k, [this](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
        ended.fetch_add(1, std::memory_order_relaxed);
        return {};
      });
    server::jobs::handle(*app, "backup", [this](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
      std::lock_guard lk(mu);
      startedAt = std::chrono::steady_clock::now();
      started = true;
      cv.notify_all();
      return {};
    });
    server::jobs::start(*app->jobs);
  }
  // Closed before the members its handlers use go.
  ~Server() {
    server::close(*app);
    app.reset();
  }
};

Server& srv() {
  static Server s;
  return s;
}

int64_t nextRef() {
  static std::atomic<int64_t> r{1};
  return r.fetch_add(1);
}

void BM_ClaimAndEnd(benchmark::State& state) {
  Server& s = srv();
  const int perKind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int64_t target = s.ended.load() + perKind * static_cast<int64_t>(kKinds.size());
    auto r = server::inTx(*s.app, [&](db::Tx& tx) -> base::Result<void> {
      for (const auto& k : kKinds)
        for (int i = 0; i < perKind; ++i)
          if (auto j = server::enqueueIn(tx, k, nextRef(), "0", 100); !j) return std::unexpected(j.error());
      return {};
    });
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    while (s.ended.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * perKind * static_cast<int64_t>(kKinds.size()));
}
BENCHMARK(BM_ClaimAndEnd)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One lane behind a backlog of jobs of its kind that wait for a later time (deferred or
// backed off) and sort first: each claim walks past them along the index.
void BM_ClaimBehindDeferred(benchmark::State& state) {
  Server& s = srv();
  const int64_t backlog = state.range(0);
  auto r = server::inTx(*s.app, [&](db::Tx& tx) -> base::Result<void> {
    auto d = tx.exec("DELETE FROM jobs WHERE kind = 'hash' AND state = 'queued'");
    if (!d) return std::unexpected(d.error());
    auto e = tx.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO jobs (kind, ref, arg, priority, created_at, not_before) "
        "SELECT 'hash', -i, '', 1, 0, 4000000000 FROM n",
        backlog);
    if (!e) return std::unexpected(e.error());
    return {};
  });
  if (!r) return state.SkipWithError(r.error().message().c_str());
  server::jobs::handle(*s.app, "hash", s.app->jobs->handler("trash"));
  constexpr int kBatch = 100;
  for (auto _ : state) {
    int64_t target = s.ended.load() + kBatch;
    std::vector<int64_t> refs;
    for (int i = 0; i < kBatch; ++i) refs.push_back(nextRef());
    if (auto q = server::enqueueMany(*s.app, "hash", refs, "", 100); !q) return state.SkipWithError(q.error().message().c_str());
    while (s.ended.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The backlog slows every kind of the lane; the benchmarks after this one run without it.
  (void)s.app->db->exec("DELETE FROM jobs WHERE kind = 'hash' AND state = 'queued'");
}
BENCHMARK(BM_ClaimBehindDeferred)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// From the call that queues a job to the start of its handler.
void latency(benchmark::State& state, bool inTransaction) {
  Server& s = srv();
  for (auto _ : state) {
    {
      std::lock_guard lk(s.mu);
      s.started = false;
    }
    auto t0 = std::chrono::steady_clock::now();
    int64_t ref = nextRef();
    if (inTransaction) {
      auto r = server::inTx(*s.app, [&](db::Tx& tx) -> base::Result<void> {
        auto j = server::enqueueIn(tx, "backup", ref, "", 100);
        if (!j) return std::unexpected(j.error());
        return {};
      });
      if (!r) return state.SkipWithError(r.error().message().c_str());
    } else if (auto j = server::enqueue(*s.app, "backup", ref, "", 100); !j) {
      return state.SkipWithError(j.error().message().c_str());
    }
    std::unique_lock lk(s.mu);
    if (!s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.started; }))
      return state.SkipWithError("the handler did not start");
    state.SetIterationTime(std::chrono::duration<double>(s.startedAt - t0).count());
    lk.unlock();
    // Let the run end before the next one (one slot serves the misc lane).
    while (server::activeJobs(*s.app, "backup") > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}
void BM_EnqueueToStart(benchmark::State& state) { latency(state, false); }
void BM_CommitToStart(benchmark::State& state) { latency(state, true); }
BENCHMARK(BM_EnqueueToStart)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_CommitToStart)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// The spending guard's share of queueing: 10,000 enqueues of a kind with the guard's seam in
// place and with it removed, each on an empty jobs table, on an App whose runner does not run.
// Counter "ratio": guarded time ÷ unguarded time.
void enqueueGuard(benchmark::State& state, const char* kind) {
  benchkit::NewApp made("jobs-guard-bench");
  console::setSink(nullptr);
  server::App& app = *made.app;
  auto guard = server::jobs::seams(app).checkAIQueue;
  constexpr int kJobs = 10000;
  int64_t ref = 0;
  auto run = [&](bool guarded) {
    server::jobs::seams(app).checkAIQueue = guarded ? guard : nullptr;
    (void)app.db->exec("DELETE FROM jobs");  // each run on an empty table
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kJobs; ++i)
      if (!server::enqueue(app, kind, ++ref, "", 100)) return std::chrono::steady_clock::duration::max();
    return std::chrono::steady_clock::now() - t0;
  };
  std::chrono::steady_clock::duration with{}, without{};
  bool first = false;
  for (auto _ : state) {
    // Alternated, so that neither always runs on a warmer database.
    first = !first;
    if (first) without += run(false);
    with += run(true);
    if (!first) without += run(false);
  }
  server::jobs::seams(app).checkAIQueue = guard;
  state.counters["ratio"] = std::chrono::duration<double>(with) / std::chrono::duration<double>(without);
  state.SetItemsProcessed(state.iterations() * 2 * kJobs);
}
void BM_EnqueueProbeGuarded(benchmark::State& state) { enqueueGuard(state, "probe"); }
void BM_EnqueueSubtransGuarded(benchmark::State& state) { enqueueGuard(state, "subtrans"); }
BENCHMARK(BM_EnqueueProbeGuarded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_EnqueueSubtransGuarded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The gate of every model call on a database holding a year of daily usage, against one
// read of the setting "ai" and one one-row select. Counter "ratio": gate ÷ that pair.
void BM_AIGateCall(benchmark::State& state) {
  benchkit::NewApp made("jobs-gate-bench");
  console::setSink(nullptr);
  server::App& app = *made.app;
  (void)db::setSetting(*app.db, "ai", base::Json{{"provider", {{"kind", "openai"}, {"key", "sk-bench"}}}});
  (void)app.db->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 364) "
      "INSERT INTO ai_usage (day, input, output) SELECT date('2025-01-01', '+' || i || ' days'), i, i FROM n");
  server::spent(app, 10, 10, 0);  // today's row
  constexpr int kCalls = 20000;
  std::chrono::steady_clock::duration gate{}, pair{};
  const std::string today = base::localDay(app.clock->now());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i)
      if (!server::aiGate(app)) return state.SkipWithError("the gate refused");
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      base::Json ai;
      (void)db::getSetting(*app.db, "ai", ai);
      int64_t in = 0, out = 0;
      (void)app.db->queryRow("SELECT input, output FROM ai_usage WHERE day = ?", today).scan(in, out);
      benchmark::DoNotOptimize(in + out);
    }
    auto t2 = std::chrono::steady_clock::now();
    gate += t1 - t0;
    pair += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(gate) / std::chrono::duration<double>(pair);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_AIGateCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace jobs_bench
