// The road of a film through a running server, against the plain ffmpeg runs it is made of.
//
// Road/<film>: a server (New and Start, no HTTP) on a fresh data folder with one watched
// source and one store; the file is moved into the folder whole and the time runs until its
// last pass is committed (passes_done = passes_total). The first pass's commit is reported
// too. The encoder detection of the fresh folder is done before the file arrives.
// Plain/<film>: the same passes as the developer tool runs them, one ffmpeg run for all
// video rungs of a pass over the whole file (PlanVideo, RunVideo) and the pass's other
// stages (RunPass), one after the other, no database and no chunks.
//
// The films: 20 s of 1280×720 with 5.1 sound; with BRINDEL_BENCH_LONG=1 also 10 min of
// 1920×1080 with 5.1 sound. Each runs once (an iteration is minutes long).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "db/db.h"
#include "db/settings.h"
#include "ff/fixtures.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "norm/analysis.h"
#include "norm/pass.h"
#include "norm/videoplan.h"
#include "norm/videorun.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/encodeprofiles.h"

using namespace brindel;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

namespace {

struct Film {
  std::string name;
  std::string size;
  int seconds;
};

const std::string& filmFile(const Film& f) {
  static std::map<std::string, std::string> made;
  static fftest::TempDir dir;
  auto it = made.find(f.name);
  if (it != made.end()) return it->second;
  std::string p = dir.file(f.name + ".mkv");
  const std::string d = std::to_string(f.seconds);
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc=size=" + f.size + ":rate=25:duration=" + d, "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=" + d, "-ac", "6", "-c:v", "libx264", "-preset", "veryfast", "-g",
                       "50", "-c:a", "aac", "-b:a", "256k", p});
  return made.emplace(f.name, p).first->second;
}

template <class T = int64_t>
T value(server::App& app, std::string_view sql, int64_t id) {
  T v{};
  (void)app.db->queryRow(sql, id).scan(v);
  return v;
}

void road(benchmark::State& state, Film film) {
  const std::string& file = filmFile(film);
  for (auto _ : state) {
    fftest::TempDir home;
    ::setenv("BRINDEL_STABLE_SECONDS", "1", 1);
    server::Config cfg;
    cfg.dataDir = home.file("data");
    auto a = server::makeNew(cfg);
    if (!a) {
      state.SkipWithError(a.error().message().c_str());
      return;
    }
    server::App& app = **a;
    app.detectCaps = [](server::App& x) { server::detectCaps(x, false); };
    // The sources are scanned once the setup is finished: without it the film is never seen.
    (void)db::setSetting(*app.db, "onboarding", base::Json{{"step", "done"}, {"completed", true}});
    const std::string source = home.file("source"), store = home.file("store");
    fs::create_directories(source);
    fs::create_directories(store);
    (void)server::addStore(app, store, 0);
    auto sid = server::newSource(app, source, "watch");
    server::start(app);
    while (!app.capsDone.fired() || server::state(app, *sid).first != "events")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));

    fs::copy_file(file, home.file("film.mkv"));
    const auto arrived = Clk::now();
    fs::rename(home.file("film.mkv"), source + "/Film (2020).mkv");
    int64_t id = 0;
    double first = 0, all = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (id == 0 && !app.db->queryRow("SELECT id FROM media").scan(id)) continue;
      const int64_t done = value(app, "SELECT passes_done FROM media WHERE id = ?", id);
      const int64_t total = value(app, "SELECT passes_total FROM media WHERE id = ?", id);
      const double t = std::chrono::duration<double>(Clk::now() - arrived).count();
      if (done >= 1 && first == 0) first = t;
      if (total > 0 && done >= total) {
        all = t;
        break;
      }
      if (!value<std::string>(app, "SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", id).empty()) {
        state.SkipWithError("the encode failed");
        break;
      }
    }
    state.SetIterationTime(all);
    state.counters["first_pass_s"] = first;
    state.counters["all_passes_s"] = all;
    state.counters["passes"] = static_cast<double>(value(app, "SELECT passes_total FROM media WHERE id = ?", id));
    server::stop(app);
    server::close(app);
  }
}

void plain(benchmark::State& state, Film film) {
  const std::string& file = filmFile(film);
  for (auto _ : state) {
    fftest::TempDir home;
    server::Config cfg;
    cfg.dataDir = home.file("data");
    auto a = server::makeNew(cfg);
    if (!a) {
      state.SkipWithError(a.error().message().c_str());
      return;
    }
    server::App& app = **a;
    auto caps = server::detectCaps(app, false);
    auto probed = ff::probeFile(base::background(), file);
    auto analysis = probed ? norm::analyze(base::background(), file, probed->probe) : base::Result<norm::Analysis>();
    if (!probed || !analysis || !caps) {
      state.SkipWithError("the film cannot be analysed");
      return;
    }
    const norm::Profile profile = server::defaultProfile();
    const auto passes = norm::passes(profile);
    double video = 0, other = 0;
    const auto start = Clk::now();
    for (size_t n = 0; n < passes.size(); ++n) {
      const std::string out = home.file("pass" + std::to_string(n));
      fs::create_directories(out);
      const int64_t trick = passes[n].extras ? profile.trick : 0;
      auto t0 = Clk::now();
      auto plan = norm::planVideo(file, probed->probe, *analysis, passes[n].video, caps.get(), profile.mode,
                                  home.file("luts"), out, trick, std::nullopt, {}, {}, "");
      if (!plan || !norm::runVideo(base::background(), *plan, {}, probed->probe.duration())) {
        state.SkipWithError("the video run failed");
        return;
      }
      auto t1 = Clk::now();
      norm::PassInput in;
      in.source = file;
      in.probe = probed->probe;
      in.analysis = *analysis;
      in.profile = profile;
      in.pass = static_cast<int64_t>(n);
      in.caps = *caps;
      in.dir = out;
      if (!norm::runPass(base::background(), in)) {
        state.SkipWithError("the other stages failed");
        return;
      }
      video += std::chrono::duration<double>(t1 - t0).count();
      other += std::chrono::duration<double>(Clk::now() - t1).count();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clk::now() - start).count());
    state.counters["video_s"] = video;
    state.counters["other_stages_s"] = other;
    server::close(app);
  }
}

const Film kShort{"720p-20s", "1280x720", 20};
const Film kLong{"1080p-10min", "1920x1080", 600};

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("Road/720p-20s", road, kShort)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("Plain/720p-20s", plain, kShort)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
  const char* longRun = std::getenv("BRINDEL_BENCH_LONG");
  if (longRun && std::string(longRun) == "1") {
    benchmark::RegisterBenchmark("Road/1080p-10min", road, kLong)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("Plain/1080p-10min", plain, kLong)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
