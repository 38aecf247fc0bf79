// Converted sound over a 60 s file with AC-3 5.1 sound, cut every 6 s:
//   BM_SoundPieceNoRun: a sound piece asked with no run going (a fresh media id each time),
//     timed in turn with the plain ffmpeg command that encodes the same 6 s of AC-3 to AAC;
//     "ratio" is the piece over the plain command.
//   BM_SoundPieceFromARunningRun: a piece whose frames a running run already wrote, made
//     (read from the run's file and wrapped into its fragment) as a seek into the run makes it.
//   BM_SetDelivery1000: setDelivery over 1,000 media, timed in turn with the same rows
//     changed by plain UPDATE statements, one transaction each.
// Times in ms; nothing is asserted.
//
// Run: build/bench/server/server_bench --benchmark_filter=BM_Sound|BM_SetDelivery
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "db/db.h"
#include "db/tx.h"
#include "ff/cmd.h"
#include "ff/tools.h"
#include "run_tool.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/direct/info.h"
#include "server/live/detail/audio.h"
#include "server/live/delivery.h"
#include "server/live/detail/sound.h"
#include "server/live/state.h"
#include "support/benchkit.h"

namespace sound_bench {

using namespace brindel;
using Clock = std::chrono::steady_clock;

// The App, the source file in its data folder and its description.
struct Bed : benchkit::NewApp {
  std::string src;
  server::DirectInfo d;
  int64_t media = 0;  // a fresh media id per piece: no run going, nothing cached
  Bed() : NewApp("sound-bench") {
    src = (dir / "film.mkv").string();
    ff::Cmd make(base::background(), "ffmpeg",
                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=60", "-f",
                  "lavfi", "-i", "sine=frequency=440:duration=60", "-map", "0", "-map", "1", "-c:v", "libx264",
                  "-preset", "ultrafast", "-c:a", "ac3", "-ac", "6", src});
    if (auto out = make.combinedOutput(); !out.status) fprintf(stderr, "ffmpeg: %s\n", out.text.c_str());
    app->detectCaps = nullptr;
    for (int i = 0; i < 10; ++i) d.starts.push_back(i * 6.0);
    d.duration = 60;
    server::DirectTrack t;
    t.stream = 1;
    t.track = 0;
    t.channels = 6;
    t.source = "ac3";
    t.codec = "ac-3";
    t.live = true;
    d.audio.push_back(t);
  }
  // Piece n of the media's converted sound, as a request with the take flag makes it.
  void piece(int64_t m, size_t n) {
    auto r = server::audioMake(base::background(), *app, 0, true, src, m, d, d.audio[0], n);
    if (!r) fprintf(stderr, "piece %zu: %s\n", n, r.error().message().c_str());
  }
  // Stops every sound run, waits until each has ended (its ffmpeg gone) and sweeps them, so
  // that no run shares the processor with what is measured next.
  void stopRuns() {
    auto& st = server::liveOf(*app);
    std::vector<std::shared_ptr<server::SoundRun>> runs;
    {
      std::lock_guard lk(st.soundMu);
      for (auto& [key, list] : st.soundRuns)
        for (auto& r : list) {
          std::lock_guard rl(r->mu);
          server::stop(*r, "the bench moves on");
          runs.push_back(r);
        }
    }
    for (auto& r : runs)
      for (;;) {
        {
          std::lock_guard rl(r->mu);
          if (r->done) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    server::soundSweep(*app);
  }
};

void BM_SoundPieceNoRun(benchmark::State& state) {
  auto& b = benchkit::shared<Bed>();
  const std::vector<std::string> plain = {ff::ffmpegPath(base::background()), "-hide_banner", "-nostdin", "-loglevel", "error", "-ss",
                                          "12", "-i", b.src, "-t", "6", "-map", "0:1", "-c:a", "aac", "-b:a", "384k",
                                          "-ac", "6", "-ar", "48000", "-f", "adts", "pipe:1"};
  // Once, untimed: what a process learns once about ffmpeg and about a file (the options of
  // the build, the file's colour repair) is not part of a piece.
  b.piece(++b.media, 2);
  b.stopRuns();
  // By hand rather than benchkit::alternate: the piece's run goes on after the piece and is
  // stopped, untimed, before the plain command runs.
  benchkit::Pair t;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    b.piece(++b.media, 2);
    const auto t1 = Clock::now();
    b.stopRuns();
    const auto t2 = Clock::now();
    (void)benchkit::timeTool(plain);
    const auto t3 = Clock::now();
    t.first += std::chrono::duration<double>(t1 - t0).count();
    t.second += std::chrono::duration<double>(t3 - t2).count();
  }
  t.first /= double(state.iterations());
  t.second /= double(state.iterations());
  benchkit::report(state, t, "piece_ms", "plain_ms", 1e3);
}
BENCHMARK(BM_SoundPieceNoRun)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_SoundPieceFromARunningRun(benchmark::State& state) {
  auto& b = benchkit::shared<Bed>();
  const int64_t media = ++b.media;
  b.piece(media, 0);
  b.piece(media, 9);  // the run has written the whole file
  size_t n = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    b.piece(media, n);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    n = n % 9 + 1;
  }
  b.stopRuns();
}
BENCHMARK(BM_SoundPieceFromARunningRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(18);

// 1,000 direct media of one watched folder, each with its source path.
std::vector<int64_t> deliveryRows(server::App& app) {
  std::vector<int64_t> ids;
  (void)db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    auto src = tx.exec("INSERT INTO sources(path, mode, created_at) VALUES ('/w', 'watch', 0)");
    for (int i = 0; i < 1000; ++i) {
      const std::string fp = fmt::format("{:040d}", i);
      (void)tx.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
      (void)tx.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)",
                    src->lastInsertId, fmt::format("/w/{}.mkv", i), fp);
      auto m = tx.exec("INSERT INTO media(fp, source_id, rel_path, kind_guess, delivery, created_at, updated_at) "
                       "VALUES (?, ?, ?, 'movie', 'direct', 0, 0)",
                       fp, src->lastInsertId, fmt::format("{}.mkv", i));
      ids.push_back(m->lastInsertId);
    }
    return {};
  });
  return ids;
}

// Two fresh Apps with the same 1,000 rows, one for each side of a round.
struct DeliveryRound {
  std::unique_ptr<benchkit::NewApp> ours, plain;
  std::vector<int64_t> ourIds, plainIds;
  void fresh() {
    ours.reset();
    plain.reset();
    ours = std::make_unique<benchkit::NewApp>("sound-bench-delivery");
    plain = std::make_unique<benchkit::NewApp>("sound-bench-updates");
    ours->app->detectCaps = nullptr;
    plain->app->detectCaps = nullptr;
    ourIds = deliveryRows(*ours->app);
    plainIds = deliveryRows(*plain->app);
  }
};

void BM_SetDelivery1000(benchmark::State& state) {
  DeliveryRound round;
  const auto t = benchkit::alternate(
      state,
      [&] {
        auto o = server::setDelivery(*round.ours->app, round.ourIds, "encoded");
        if (o.changed != 1000) fprintf(stderr, "changed %lld\n", static_cast<long long>(o.changed));
      },
      [&] {
        for (int64_t id : round.plainIds)
          (void)db::inTx(*round.plain->app->db, [&](db::Tx& tx) -> base::Result<void> {
            return db::asVoid(tx.exec("UPDATE media SET delivery = 'encoded', updated_at = 1 WHERE id = ?", id));
          });
      },
      [&] { round.fresh(); });
  benchkit::report(state, t, "set_delivery_ms", "plain_updates_ms", 1e3);
}
BENCHMARK(BM_SetDelivery1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace sound_bench
