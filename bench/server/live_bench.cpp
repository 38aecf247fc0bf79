// Conversion on the fly with libx264 (ultrafast, zerolatency) standing in for the video chip
// through the planner seam, over a 60 s 720p MPEG-2 file: the first byte of a converted
// segment asked with no run going against the plain ffmpeg command of the same run writing to
// a pipe (up to its first complete fragment), the two taken in turn within each iteration so
// that the machine's load weighs on both alike, and their ratio; a whole run's segments asked
// in order against real time; and the first byte of a segment already in the piece cache.
// Every run is stopped and gone between iterations (and between benchmarks), so that a cold
// iteration starts with no run going and the room the setting allows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ff/cmd.h"
#include "ff/color.h"
#include "ff/tools.h"
#include "norm/caps.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/direct/info.h"
#include "server/direct/ladder.h"
#include "server/live/detail/output.h"
#include "server/live/detail/run.h"
#include "server/live/state.h"
#include "server/live/detail/video.h"
#include "support/benchkit.h"

namespace {

using namespace brindel;
using Clock = std::chrono::steady_clock;

// The App, and the source file in its data folder.
struct Bed : benchkit::NewApp {
  std::string src;
  std::shared_ptr<const server::DirectInfo> cut;
  norm::Rung rung{.height = 720, .codec = "h264", .bits = 8, .crf = 23, .maxKbps = 4500};
  int64_t media = 0;  // a fresh media id per run: no run going, nothing cached
  Bed() : NewApp("live-bench") {
    src = (dir / "film.mkv").string();
    ff::Cmd make(base::background(), "ffmpeg",
                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=60",
                  "-c:v", "mpeg2video", "-g", "25", "-b:v", "6M", src});
    if (auto out = make.combinedOutput(); !out.status) fprintf(stderr, "ffmpeg: %s\n", out.text.c_str());
    app->detectCaps = nullptr;
    norm::Capabilities c;
    c.encoders = {{"h264_nvenc", true}};
    app->caps.store(std::make_shared<const norm::Capabilities>(c));
    server::liveOf(*app).encoderArgs = [](const norm::Args&) {
      return norm::Args{"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"};
    };
    server::DirectInfo d;
    for (int i = 0; i < 10; ++i) d.starts.push_back(i * 6.0);
    d.duration = 60;
    d.fps = 25;
    d.video.W = 1280;
    d.video.H = 720;
    d.video.source = "mpeg2video";
    cut = std::make_shared<const server::DirectInfo>(server::liveCut(d));
    // A library file's colour repair comes from its stored probe; this one is in no library,
    // so its repair is worked out (and kept) here, not in the first timed iteration.
    (void)ff::colorFix(base::background(), src);
  }
};

// Stops every video run, waits until each has ended (its ffmpeg gone) and drops them, so that
// the next iteration starts with no run going and no process competing for the processor.
void sweepRuns(Bed& b) {
  auto& st = server::liveOf(*b.app);
  std::vector<std::shared_ptr<server::VideoRun>> runs;
  {
    std::lock_guard lk(st.runsMu);
    for (auto& [key, list] : st.videoRuns)
      for (auto& r : list) {
        std::lock_guard rl(r->mu);
        server::stop(*r, "the benchmark's iteration is over");
        runs.push_back(r);
      }
  }
  for (auto& r : runs) {
    for (;;) {
      {
        std::lock_guard rl(r->mu);
        if (r->done) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  server::videoSweep(*b.app);
}

// Writes segment s of a fresh rendition; the time to the first byte, and the whole.
std::pair<double, double> segmentOf(Bed& b, int64_t media, int64_t s) {
  auto keys = server::livePieceKeys(media, -1002, b.rung);
  const auto t0 = Clock::now();
  double first = -1;
  auto r = server::videoSegmentTo(base::background(), *b.app, 0, "bench", b.src, b.cut, b.rung, false, keys, s,
                                  [&](std::string_view) -> base::Result<void> {
                                    if (first < 0) first = std::chrono::duration<double>(Clock::now() - t0).count();
                                    return {};
                                  });
  if (!r) fprintf(stderr, "segment %lld: %s\n", static_cast<long long>(s), r.error().message().c_str());
  return {first, std::chrono::duration<double>(Clock::now() - t0).count()};
}

// The plain command of the run that segment s starts: seconds to its first complete fragment.
double plainFirstFragment(Bed& b, int64_t s) {
  const int64_t until = std::min<int64_t>(s + server::kRunSpan, static_cast<int64_t>(b.cut->starts.size()));
  auto plan = server::planVideoRun(*b.app, b.src, *b.cut, false, s, until, b.rung);
  if (!plan) {
    fprintf(stderr, "plan: %s\n", plan.error().message().c_str());
    return -1;
  }
  const auto t0 = Clock::now();
  auto [ctx, cancel] = base::withCancel(base::background());
  // The arguments the run gets: its inputs guarded and colour-repaired as every ffmpeg's.
  ff::Cmd c = ff::command(ctx, ff::ffmpegPath(ctx), plan->args);
  auto pipe = c.stdoutPipe();
  (void)c.start();
  server::BoxReader in([p = *pipe](char* buf, size_t n) { return p->read(buf, n); });
  for (;;) {
    auto box = server::readTopBox(in);
    if (!box || box->first == "mdat") break;
  }
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  cancel();
  (void)c.wait();
  return t;
}

// Each iteration: the converted segment's first byte (the time reported), then the plain
// command's first fragment. Counters: both in ms (means) and the ratio of their sums.
void BM_LiveFirstByteNoRun(benchmark::State& state) {
  auto& b = benchkit::shared<Bed>();
  sweepRuns(b);
  double live = 0, plain = 0;
  for (auto _ : state) {
    auto [first, all] = segmentOf(b, ++b.media, 4);
    state.SetIterationTime(first);
    sweepRuns(b);
    live += first;
    plain += plainFirstFragment(b, 4);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["live_ms"] = 1000 * live / n;
  state.counters["plain_ms"] = 1000 * plain / n;
  state.counters["ratio"] = plain > 0 ? live / plain : 0;
}
BENCHMARK(BM_LiveFirstByteNoRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_LiveSteadyRun(benchmark::State& state) {
  auto& b = benchkit::shared<Bed>();
  sweepRuns(b);
  for (auto _ : state) {
    const int64_t media = ++b.media;
    const auto t0 = Clock::now();
    for (int64_t s = 0; s < 20; ++s) (void)segmentOf(b, media, s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["segments_per_s"] = 20 / secs;
    state.counters["x_real_time"] = 60 / secs;
    sweepRuns(b);
  }
}
BENCHMARK(BM_LiveSteadyRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LiveCachedSegment(benchmark::State& state) {
  auto& b = benchkit::shared<Bed>();
  sweepRuns(b);
  const int64_t media = ++b.media;
  for (int64_t s = 0; s < 3; ++s) (void)segmentOf(b, media, s);
  // Its run goes on (a seek inside a running run); it is stopped once the figures are taken.
  for (auto _ : state) {
    auto [first, all] = segmentOf(b, media, 1);
    state.SetIterationTime(first);
  }
  sweepRuns(b);
}
BENCHMARK(BM_LiveCachedSegment)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
