// Files played as they are: cutting a 6 s segment of a 1080p H.264 file (the whole cut with
// its checksum list, index and retiming) beside the plain stream-copy command of the same
// stretch to a pipe; piece cache hits under 16 threads beside a mutex-guarded hash map of
// the same bytes; and the keyframes of a two-hour file, read sparsely and in full.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "ff/cmd.h"
#include "ff/tools.h"
#include "server/direct/cache.h"
#include "server/direct/detail/cut.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "support/benchkit.h"

namespace {

using namespace brindel;

// Runs ffmpeg to its end and collects its output. A failed run prints that output to stderr and
// returns normally, so the caller carries on.
void make(const std::vector<std::string>& args) {
  ff::Cmd c(base::background(), "ffmpeg", args);
  auto out = c.combinedOutput();
  if (!out.status) fprintf(stderr, "ffmpeg: %s\n", out.text.c_str());
}

// The files, in a folder removed at exit.
struct DirectFiles {
  // Must stay the first member: hd and long_ are built from it, and members are initialised in the
  // order of their declaration.
  std::string dir = benchkit::freshDir("direct-bench").string();
  std::string hd = dir + "/hd.mkv";       // 20 s 1080p H.264, keyframes every 2 s
  std::string long_ = dir + "/long.mkv";  // two hours of a tiny picture, keyframes every 10 s
  DirectFiles() {
    // 25 frames a second with -g 50 gives a keyframe every 2 s. The equal -keyint_min and the
    // scene threshold of 0 keep the encoder from placing others in between, so 6 s and 12 s both
    // fall on keyframes.
    make({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=20", "-c:v",
          "libx264", "-preset", "ultrafast", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-b:v", "8M", hd});
    // 2 frames a second with -g 20 gives a keyframe every 10 s, so 7200 s hold 14400 frames and
    // 720 keyframes.
    make({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x36:r=2:d=7200", "-c:v",
          "libx264", "-preset", "ultrafast", "-g", "20", "-keyint_min", "20", "-sc_threshold", "0", long_});
  }
  ~DirectFiles() {
    // With an error code remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_DirectPieceCut(benchmark::State& state) {
  const auto& f = benchkit::shared<DirectFiles>();
  server::DirectInfo d;
  d.duration = 20;
  // Starts of the pieces in seconds. The cut below takes the second one, 6 to 12; the last would
  // run from 18 to the duration, 20.
  d.starts = {0, 6, 12, 18};
  server::DirectTrack v;
  v.stream = 0;
  server::CutLimits lim{f.dir, 512 << 20};
  size_t bytes = 0;
  for (auto _ : state) {
    auto c = server::directPiece(base::background(), f.hd, d, 6, 12, v, lim);
    if (!c) state.SkipWithError(c.error().message().c_str());
    else bytes = c->media.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DirectPieceCut)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PlainStreamCopy(benchmark::State& state) {
  const auto& f = benchkit::shared<DirectFiles>();
  size_t bytes = 0;
  for (auto _ : state) {
    // -ss before -i seeks to the keyframe at or before 6.01, the one at 6 s. -copyts keeps the
    // file's own timestamps, so -to 12 means a position in the file and not a length after the
    // seek. The fragment flags let mp4 be written to a pipe, which can't be rewound to fill in an
    // index.
    ff::Cmd c(base::background(), ff::ffmpegPath(base::background()),
              {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-ss", "6.010000", "-i", f.hd, "-copyts", "-map",
               "0:0", "-c", "copy", "-to", "12.000000", "-f", "mp4", "-movflags",
               "frag_keyframe+empty_moov+default_base_moof", "pipe:1"});
    auto out = c.output();
    bytes = out.text.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlainStreamCopy)->Unit(benchmark::kMillisecond)->Iterations(10);

// One cache for all 16 threads: the static is filled once, by the first caller, while the others
// wait.
std::shared_ptr<server::LiveCache> hitCache() {
  static auto c = [] {
    // Static because the cache is given its address. It is constructed before the cache, so it is
    // also destroyed after it.
    static base::FakeClock clock;
    // Every lookup hits: no production is ever started.
    auto c = std::make_shared<server::LiveCache>(base::background(), &clock, server::LiveCache::kBound,
                                                 [](std::function<void()>) {});
    // 1000 pieces of 65536 bytes, about 62.5 MiB, under the same keys that the lookups build.
    for (int i = 0; i < 1000; i++) c->livePut("direct/1/-1/" + std::to_string(i), std::string(1 << 16, 'x'));
    return c;
  }();
  return c;
}

void BM_LivePieceOfHit(benchmark::State& state) {
  auto c = hitCache();
  // Each thread starts at its own index and wraps after 999, so thread 15 asks for 15, 16 and so
  // on, then 0, and neighbours begin on different keys.
  int i = state.thread_index();
  for (auto _ : state) {
    auto r = c->livePieceOf(base::background(), "direct/1/-1/" + std::to_string(i++ % 1000),
                            [](const base::Context&) -> base::Result<std::string> { return std::string(); });
    benchmark::DoNotOptimize(r);
  }
}
// Wall clock time, so that time spent waiting on other threads counts too.
BENCHMARK(BM_LivePieceOfHit)->Threads(16)->UseRealTime();

void BM_MutexMapHit(benchmark::State& state) {
  static std::mutex mu;
  // The values are shared pointers, so a hit copies a pointer and not 64 KiB.
  static std::unordered_map<std::string, std::shared_ptr<const std::string>> m = [] {
    std::unordered_map<std::string, std::shared_ptr<const std::string>> m;
    for (int i = 0; i < 1000; i++)
      m["direct/1/-1/" + std::to_string(i)] = std::make_shared<const std::string>(1 << 16, 'x');
    return m;
  }();
  int i = state.thread_index();
  for (auto _ : state) {
    std::shared_ptr<const std::string> v;
    {
      // Built before the lock is taken, to keep the string work out of the guarded stretch.
      const std::string k = "direct/1/-1/" + std::to_string(i++ % 1000);
      std::lock_guard lk(mu);
      // The modulo keeps each key within the 1000 stored ones, so find needs no check against end.
      // The copied pointer stays valid after the lock is released.
      v = m.find(k)->second;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_MutexMapHit)->Threads(16)->UseRealTime();

void BM_KeyframesSparse(benchmark::State& state) {
  const auto& f = benchkit::shared<DirectFiles>();
  size_t n = 0;
  for (auto _ : state) {
    auto k = server::indexedKeyframes(base::background(), f.long_, 0, 0, 7200);
    // A failed read counts as 0 keyframes, so it shows in the counter and doesn't end the run.
    n = k ? k->size() : 0;
  }
  state.counters["keyframes"] = static_cast<double>(n);
}
BENCHMARK(BM_KeyframesSparse)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KeyframesFull(benchmark::State& state) {
  const auto& f = benchkit::shared<DirectFiles>();
  size_t n = 0;
  for (auto _ : state) {
    auto k = server::keyframesOf(base::background(), f.long_, 0, {}, 0);
    n = k ? k->size() : 0;
  }
  state.counters["keyframes"] = static_cast<double>(n);
}
BENCHMARK(BM_KeyframesFull)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
