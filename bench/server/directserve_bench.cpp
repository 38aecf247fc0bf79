// Serving a file played as it is over the real server on loopback (20 s of 1080p H.264 with
// AAC, keyframes every 2 s, prepared by the job "direct"):
//   BM_DirectStartWarm: /api/play/file/{id} → master → variant → init → first segment, the
//     five times to the first byte summed, once the warm-up at admission made the pieces.
//   BM_DirectStartCold: the same with the pieces forgotten after the warm-up: init and
//     segment cut on demand.
//   BM_PlainCutStart: the plain ffmpeg stream-copy cuts of the same two pieces, one after
//     the other.
//   BM_DirectSeekUncached / BM_PlainCutSeek: a segment in the middle, not cut yet: the time
//     to its first byte, and the plain ffmpeg cut of the same stretch.
//   BM_DirectSeekCached: the same segment from the piece cache.
// Times in ms (manual time); nothing is asserted.
//
// Run: build/bench/server/server_bench --benchmark_filter=BM_Direct|BM_PlainCut
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "ff/cmd.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "http/server.h"
#include "norm/analysis.h"
#include "server/core/app.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/jobs/model.h"
#include "server/library/stores.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"
#include "ttfb.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace directserve_bench {

using Client = benchkit::TtfbClient;

struct Fixture {
  fs::path dir;
  std::string file;
  std::unique_ptr<server::App> app;
  benchkit::Served served;
  std::string base;
  int64_t media = 1;
  std::shared_ptr<const server::DirectInfo> d;

  Fixture() {
    dir = fs::temp_directory_path() / ("brindel-directserve-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "store");
    file = (dir / "lib/film.mkv").string();
    ff::Cmd make(base::background(), "ffmpeg",
                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=20",
                  "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
                  "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-b:v", "8M", "-c:a", "aac", file});
    if (auto out = make.combinedOutput(); !out.status) throw std::runtime_error(out.text);
    app = benchkit::benchApp(dir / "data");
    benchkit::admitTestViewer(*app);
    auto probed = ff::probeFile(base::background(), file);
    if (!probed) throw std::runtime_error(probed.error().message());
    const auto size = static_cast<int64_t>(fs::file_size(file));
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    if (auto s = server::addStore(*app, (dir / "store").string(), 0); !s) throw std::runtime_error("store");
    // Disabled, so that the scanner leaves the file under the bench's own fingerprint.
    exec("INSERT INTO sources(id, path, mode, enabled, created_at) VALUES (1, ?, 'watch', 0, 0)", (dir / "lib").string());
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp', ?, 0)", size);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, 'fp', ?, 0, 0)", file, size);
    exec("INSERT INTO source_probes(fp, zprobe) VALUES ('fp', zprobe(?))", probed->json);
    auto an = norm::describe(probed->probe);
    exec("INSERT INTO media(id, fp, rel_path, duration, width, height, analysis, delivery, created_at, updated_at) "
         "VALUES (1, 'fp', 'film.mkv', 20, 1920, 1080, ?, 'direct', 0, 0)",
         an ? norm::analysisJSON(*an) : std::string("{}"));
    // Viewers play files placed in a title.
    cattest::Seed(*app->db).filmOf(media, "Film", false);
    server::Job job;
    job.kind = "direct";
    job.ref = media;
    if (auto r = server::jobDirect(*app, base::background(), job); !r) throw std::runtime_error(r.error().message());
    exec("UPDATE media SET passes_done = 1");
    exec("DELETE FROM jobs");
    d = server::directOf(*app, media);
    if (!d) throw std::runtime_error("no description");
    served.start(*app);
    base = served.base;
  }
  ~Fixture() {
    served.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  template <class... A>
  void exec(std::string_view sql, const A&... a) {
    if (auto r = app->db->exec(sql, a...); !r) throw std::runtime_error(r.error().message());
  }
  bool warmed() {
    auto& st = server::directOfApp(*app);
    return st.inits.load("1/-1").has_value() && st.pieces->liveHas("direct/1/-1/0") &&
           st.pieces->liveHas("direct/1/-100/0") && st.side.pending() == 0;
  }
  void waitWarm() {
    for (int i = 0; i < 15000 && !warmed(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The five steps of a start; the token is kept for the seeks.
  double start(Client& c, bool cold, std::string* token) {
    double ms = c.get(base + "/api/play/file/1", "", true, {"X-Test-User: 1"});
    auto answer = base::parseJSON(c.body);
    if (!answer || !(*answer)["token"].is_string()) throw std::runtime_error("admission: " + c.body);
    const std::string tok = (*answer)["token"];
    if (token) *token = tok;
    // Let the warm-up (started by the admission) finish before anything else is asked.
    waitWarm();
    if (cold) server::liveForget(*app, media);
    const double a = ms;
    const double m = c.get(base + "/hls/" + tok + "/master.m3u8");
    const double v = c.get(base + "/hls/" + tok + "/v/-1.m3u8");
    const double i = c.get(base + "/s/" + tok + "/-1/init");
    const double s = c.get(base + "/s/" + tok + "/-1/0");
    if (std::getenv("BRINDEL_BENCH_STEPS"))
      fprintf(stderr, "admit %.1f master %.1f variant %.1f init %.1f segment %.1f\n", a, m, v, i, s);
    return a + m + v + i + s;
  }
  double plainCut(double from, double to) {
    auto t0 = std::chrono::steady_clock::now();
    ff::Cmd c(base::background(), ff::ffmpegPath(base::background()),
              {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-ss", fmt::format("{:.6f}", from), "-i", file,
               "-copyts", "-map", "0:0", "-c", "copy", "-to", fmt::format("{:.6f}", to), "-f", "mp4", "-movflags",
               "frag_keyframe+empty_moov+default_base_moof", "pipe:1"});
    (void)c.output();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
};

void BM_DirectStartWarm(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  Client c;
  for (auto _ : state) {
    server::liveForget(*f.app, f.media);
    state.SetIterationTime(f.start(c, false, nullptr) / 1000);
  }
}
BENCHMARK(BM_DirectStartWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DirectStartCold(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  Client c;
  for (auto _ : state) state.SetIterationTime(f.start(c, true, nullptr) / 1000);
}
BENCHMARK(BM_DirectStartCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PlainCutStart(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  for (auto _ : state) {
    const double end0 = f.d->starts.size() > 1 ? f.d->starts[1] : f.d->duration;
    state.SetIterationTime((f.plainCut(0, 4) + f.plainCut(0, end0)) / 1000);
  }
}
BENCHMARK(BM_PlainCutStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

size_t middle(const server::DirectInfo& d) { return d.starts.size() / 2; }

void BM_DirectSeekUncached(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  Client c;
  std::string tok;
  (void)f.start(c, false, &tok);
  const size_t n = middle(*f.d);
  for (auto _ : state) {
    server::liveForget(*f.app, f.media);
    state.SetIterationTime(c.get(f.base + "/s/" + tok + "/-1/" + std::to_string(n)) / 1000);
    // The next segment made ahead is left to end before the next round.
    for (int i = 0; i < 3000 && server::directOfApp(*f.app).side.pending() > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
BENCHMARK(BM_DirectSeekUncached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PlainCutSeek(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  const size_t n = middle(*f.d);
  const double to = n + 1 < f.d->starts.size() ? f.d->starts[n + 1] : f.d->duration;
  for (auto _ : state) state.SetIterationTime(f.plainCut(f.d->starts[n], to) / 1000);
}
BENCHMARK(BM_PlainCutSeek)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DirectSeekCached(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  Client c;
  std::string tok;
  (void)f.start(c, false, &tok);
  const std::string url = f.base + "/s/" + tok + "/-1/" + std::to_string(middle(*f.d));
  (void)c.get(url);
  for (auto _ : state) state.SetIterationTime(c.get(url) / 1000);
}
BENCHMARK(BM_DirectSeekCached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace directserve_bench
