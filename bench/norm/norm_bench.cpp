// Detection at start, the lookup tables' first computation, and the argument builders that
// every encode and conversion calls.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "ff/tools.h"
#include "norm/detect.h"
#include "norm/encoders.h"
#include "norm/live.h"
#include "norm/lut.h"
#include "norm/profile.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

fs::path scratch(const char* what) {
  auto p = fs::temp_directory_path() / (std::string("brindel-norm-bench-") + what + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A full detection on this machine's ffmpeg: the wall time the start's background task takes.
void BM_DetectCapabilities(benchmark::State& state) {
  auto dir = scratch("detect");
  size_t ok = 0;
  for (auto _ : state) {
    auto c = norm::detectCapabilities(base::background(), dir.string(), nullptr);
    for (auto& [name, passed] : c.encoders) ok += passed;
    benchmark::DoNotOptimize(c);
  }
  state.counters["encoders_ok"] = double(ok) / double(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_DetectCapabilities)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Computing and writing one 65-point table (about 7.4 MB), as the first caller of a name does.
void BM_LUTPathFor(benchmark::State& state) {
  auto dir = scratch("lut");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    auto p = norm::lutPathFor(dir.string(), "pq", "bt2020", 1000);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(dir / "pq_1000_sdr.cube")));
  fs::remove_all(dir);
}
BENCHMARK(BM_LUTPathFor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A table that exists: a lookup only.
void BM_LUTPathForExisting(benchmark::State& state) {
  auto dir = scratch("lut-hit");
  (void)norm::lutPathFor(dir.string(), "pq", "bt2020", 1000);
  for (auto _ : state) benchmark::DoNotOptimize(norm::lutPathFor(dir.string(), "pq", "bt2020", 1000));
  fs::remove_all(dir);
}
BENCHMARK(BM_LUTPathForExisting);

void BM_ToneMapPixel(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    auto o = norm::toneMapPixel("pq", false, 1000, {v, 0.5, 0.25});
    benchmark::DoNotOptimize(o);
    v = v > 1 ? 0 : v + 1.0 / 64;
  }
}
BENCHMARK(BM_ToneMapPixel);

void BM_EncoderArgs(benchmark::State& state) {
  auto enc = *norm::encoderByName("libx265");
  norm::Rung r{2160, "hevc", 10, true, 18, 20000, 1};
  for (auto _ : state)
    benchmark::DoNotOptimize(norm::encoderArgs(enc, "pq", 23.976, r, "G(13250,34500)B(7500,3000)R(34000,16000)",
                                               "1000,400", ""));
}
BENCHMARK(BM_EncoderArgs);

void BM_LiveArgsChip(benchmark::State& state) {
  norm::Capabilities c;
  c.hwDecode = "vaapi";
  c.hwDecodes = std::map<std::string, bool>{{"h264/8", true}};
  c.encoders = {{"h264_qsv", true}};
  c.tonemap = "opencl";
  norm::Rung r{720, "h264", 8, false, 20, 3000, 0};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        norm::liveArgs(&c, r, 25, 1000, 2160, 1280, 720, "hevc", "", "pq", "/nowhere", false));
}
BENCHMARK(BM_LiveArgsChip);

// Reading a stored profile: every load of a media's profile (pass totals, planning, the
// editor's list) parses the body again.
void BM_ParseProfileLadderForm(benchmark::State& state) {
  const std::string text = norm::json(norm::presets()[0].profile);
  for (auto _ : state) benchmark::DoNotOptimize(norm::parseProfile(text));
}
BENCHMARK(BM_ParseProfileLadderForm);

void BM_ParseProfileOlderForm(benchmark::State& state) {
  const std::string text =
      R"({"passes":[{"video":[{"height":480,"codec":"h264","bits":8,"hdr":false,"crf":22,"max_kbps":1600},)"
      R"({"height":240,"codec":"h264","bits":8,"hdr":false,"crf":24,"max_kbps":300}],)"
      R"("audio":[{"codec":"aac","channels":2,"kbps":160},{"codec":"aac","channels":6,"kbps":384,"min_source":6}]},)"
      R"({"video":[{"height":2160,"codec":"h264","bits":8,"hdr":false,"crf":21,"max_kbps":32000},)"
      R"({"height":2160,"codec":"hevc","bits":8,"hdr":true,"crf":22,"max_kbps":24000,"effort":1}]}]})";
  for (auto _ : state) benchmark::DoNotOptimize(norm::parseProfile(text));
}
BENCHMARK(BM_ParseProfileOlderForm);

// The passes and the size estimate of one media, as the library estimate computes them for
// every media row.
void BM_PassesAndEstimate(benchmark::State& state) {
  const norm::Profile p = norm::presets()[0].profile;
  for (auto _ : state) benchmark::DoNotOptimize(norm::estimateBytes(p, 1920, 1080, 2, false, 0, 3600));
}
BENCHMARK(BM_PassesAndEstimate);

}  // namespace
