// Chunked encoding: a 250 s source encoded in chunks by two local slots (this machine's chunk
// loops of two running passes) against the same video in one ffmpeg run, and the claim of a
// chunk from a queue of 1,000.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "ff/probe.h"
#include "norm/analysis.h"
#include "norm/videoplan.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/pipeline/detail/chunked.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/jobs/queue.h"
#include "server/pipeline/media.h"

// The benchmarks share one fixture: a generated clip, its probe, and an App on a temporary data
// directory. One path hands the clip straight to the planner and runner; another drives it through
// the job and chunk tables, with a helper thread claiming beside the main loop. The last fills
// those tables with synthetic rows and encodes nothing. Both users of the tables empty them first,
// so neither depends on what the other left.
extern char** environ;

using namespace brindel;
namespace fs = std::filesystem;

namespace chunks_bench {

struct Bench {
  fs::path dir;
  std::unique_ptr<server::App> app;
  std::string source;
  ff::Probe probe;
  norm::Capabilities caps;

  Bench() {
    dir = fs::temp_directory_path() / ("brindel-chunks-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    source = (dir / "source.mp4").string();
    std::vector<std::string> args{"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=250",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", source};
    // These pointers refer into the strings of args, so args must stay alive and unchanged until
    // the spawn; the closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    // posix_spawnp returns its error directly. A status other than 0 covers both a failing exit
    // code and death by a signal.
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) < 0 ||
        status != 0)
      throw std::runtime_error("ffmpeg could not make the source");
    server::Config cfg;
    cfg.dataDir = (dir / "data").string();
    auto a = server::makeNew(cfg);
    if (!a) throw std::runtime_error(a.error().message());
    app = std::move(*a);
    console::setSink(nullptr);
    // Only libx264 is offered, and the same capabilities go to the App, the planner and the
    // claims, so they all work from one encoder list.
    caps.ffmpeg = "bench";
    caps.encoders["libx264"] = true;
    app->caps.store(std::make_shared<const norm::Capabilities>(caps));
    auto probed = ff::probeFile(base::background(), source);
    if (!probed) throw std::runtime_error(probed.error().message());
    probe = probed->probe;
    auto an = norm::describe(probe);
    (void)app->db->exec("INSERT INTO source_files (fp, size, first_seen) VALUES ('fp', 1, 0)");
    (void)app->db->exec("INSERT INTO source_probes (fp, zprobe) VALUES ('fp', zprobe(?))", probed->json);
    for (int m = 1; m <= 2; ++m)
      (void)app->db->exec("INSERT INTO media (id, fp, duration, analysis, created_at, updated_at) VALUES (?, 'fp', ?, ?, 0, 0)",
                          m, probe.duration(), norm::analysisJSON(*an));
  }
  ~Bench() {
    // The App closes before its data directory is deleted. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    server::close(*app);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Bench& bench() {
  // Built on the first call, which each benchmark makes before its timed loop, so generating the
  // source is not measured. If the constructor throws, the next call tries again.
  static Bench b;
  return b;
}

// The rung has the source's own height of 360, and both encoding benchmarks use it, so their times
// compare like with like.
const std::vector<norm::Rung> kRungs{{.height = 360, .codec = "h264", .bits = 8, .crf = 23, .maxKbps = 1500}};

// The pass's video as one ffmpeg run.
void BM_OnePiece(benchmark::State& state) {
  Bench& b = bench();
  auto m = server::loadMedia(*b.app, 1);
  for (auto _ : state) {
    fs::path out = b.dir / "whole";
    fs::remove_all(out);
    fs::create_directories(out);
    auto plan = norm::planVideo(b.source, b.probe, *m->analysis, kRungs, &b.caps, "speed", (b.dir / "luts").string(),
                                out.string(), 0, std::nullopt, {}, {}, "");
    if (!plan) return state.SkipWithError(plan.error().message().c_str());
    if (auto r = norm::runVideo(base::background(), *plan); !r) return state.SkipWithError(r.error().message().c_str());
  }
}
// Real time is needed because the encoding happens outside this thread, whose CPU time would miss
// it.
BENCHMARK(BM_OnePiece)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The same video in three chunks, two of them encoded at once: the pass's own chunk loop and
// a second slot's loop (another pass whose chunks are all taken helps with this one's).
void BM_TwoSlots(benchmark::State& state) {
  Bench& b = bench();
  auto m = server::loadMedia(*b.app, 1);
  for (auto _ : state) {
    (void)b.app->db->exec("DELETE FROM chunks");
    (void)b.app->db->exec("DELETE FROM jobs");
    auto id = server::enqueueIn(*b.app->db, "normalize", 1, "0", 100);
    (void)b.app->db->exec("UPDATE jobs SET state = 'running'");
    // The job is filled in by hand to match the row just enqueued and set running, as no job
    // runner takes part.
    server::Job job;
    job.id = *id;
    job.kind = "normalize";
    job.ref = 1;
    auto cut = server::chunksOf(*b.app, m->duration, m->analysis, b.probe, "speed", kRungs);
    if (!cut) return state.SkipWithError(cut.error().message().c_str());
    server::ChunkPlan plan{kRungs, "speed", cut->signature, cut->ranges, (b.dir / "work").string(), b.source, b.probe, {}};
    fs::remove_all(plan.dir);
    auto [ctx, cancel] = base::withCancel(base::background());
    std::thread second([&, ctx = ctx] {
      while (!ctx.done()) {
        auto t = server::claimChunk(*b.app, "local", &b.caps, std::nullopt);
        // A failed claim and an empty queue both fall through to the 50 ms sleep. A chunk is
        // marked done only if its encode succeeded; either way the loop then claims again at once.
        if (t && *t) {
          if (server::runChunkLocal(*b.app, ctx, **t, b.source))
            (void)server::chunkOwned(*b.app->db, (*t)->chunkID, "local", "state = 'done', progress = 1");
          continue;
        }
        base::sleep(ctx, std::chrono::milliseconds(50));
      }
    });
    auto v = server::runChunked(*b.app, ctx, job, *m, "Pass 1", 0, 0, plan);
    // Cancelling and joining come before the result is checked: returning with the thread still
    // joinable would terminate the program.
    cancel();
    second.join();
    if (!v) return state.SkipWithError(v.error().message().c_str());
  }
}
BENCHMARK(BM_TwoSlots)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One claim out of a queue of 1,000 chunks of 10 jobs (claims per second).
void BM_Claim(benchmark::State& state) {
  Bench& b = bench();
  (void)b.app->db->exec("DELETE FROM chunks");
  (void)b.app->db->exec("DELETE FROM jobs");
  wproto::Signature sig;
  sig.encoders = {{"h264/8", "libx264"}};
  const std::string sigText = wproto::marshal(sig);
  for (int j = 0; j < 10; ++j) {
    // Each job gets its 100 chunks in one transaction, so filling the queue takes 10 of them
    // rather than 1,000.
    auto id = server::enqueueIn(*b.app->db, "normalize", 1, std::to_string(j), 100);
    (void)server::inTx(*b.app, [&](db::Tx& tx) -> base::Result<void> {
      for (int i = 0; i < 100; ++i) {
        wproto::Task t;
        t.jobID = *id;
        t.mediaID = 1;
        t.index = i;
        t.signature = sig;
        auto r = tx.exec("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", signature, spec, dir, created_at) "
                         "VALUES (?, 1, 0, ?, 0, 1, ?, ?, '', 0)",
                         *id, i, sigText, wproto::marshal(t));
        if (!r) return std::unexpected(r.error());
      }
      return {};
    });
  }
  int64_t claimed = 0;
  for (auto _ : state) {
    auto t = server::claimChunk(*b.app, "1", &b.caps, std::nullopt);
    // An empty claim requeues every chunk with the clock paused and is not counted. With 10 × 100
    // rows and 1,000 iterations, the queue just lasts if each call takes one chunk.
    if (!t || !*t) {
      state.PauseTiming();
      (void)b.app->db->exec("UPDATE chunks SET state = 'queued', worker = NULL");
      state.ResumeTiming();
      continue;
    }
    ++claimed;
  }
  state.SetItemsProcessed(claimed);
}
BENCHMARK(BM_Claim)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace chunks_bench
