// The audio stage of a pass on a 10-minute 5.1 AC-3 track (measurement, then the stereo, 5.1
// and light renditions in one run) against the two plain ffmpeg loudnorm runs of a two-pass
// normalisation of the stereo output alone, with the same filters.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/context.h"
#include "ff/cmd.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "norm/audio.h"
#include "norm/profile.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace audiobench {

// The folder is made on the first call and the same path is returned afterwards. The process id in
// its name keeps two runs at once apart, and a leftover of the same name is wiped first.
const fs::path& folder() {
  static const fs::path p = [] {
    auto d = fs::temp_directory_path() / ("brindel-audio-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return p;
}

// Runs ffmpeg with the given arguments and returns its wall time in seconds, or -1 when the run
// fails. The ffmpeg path is looked up before the clock starts, so only the run itself is timed.
double ffmpegSeconds(std::vector<std::string> args) {
  std::vector<std::string> full{"-hide_banner", "-nostdin", "-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  ff::Cmd cmd(base::background(), ff::ffmpegPath(base::background()), full);
  auto t0 = std::chrono::steady_clock::now();
  auto r = cmd.run();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r ? s : -1;
}

const std::string& source() {
  static const std::string src = [] {
    std::string p = (folder() / "src.mkv").string();
    std::string ch;
    // Builds one noise expression per 5.1 channel, joined by "|" as aevalsrc expects. random(i)
    // yields 0 to 1, so each sample lies between -0.05 and 0.05, and the separate index gives
    // every channel its own generator.
    for (int i = 0; i < 6; ++i) ch += fmt::format("{}0.05*(random({})*2-1)", i ? "|" : "", i);
    ffmpegSeconds({"-f", "lavfi", "-i", fmt::format("aevalsrc={}:c=5.1:s=48000:d=600", ch), "-c:a", "ac3", "-b:a",
                   "448k", p});
    return p;
  }();
  return src;
}

}  // namespace audiobench

// What RunPass's audio stage does for the track.
void BM_AudioStage(benchmark::State& state) {
  auto probed = ff::probeFile(base::background(), audiobench::source());
  if (!probed) {
    state.SkipWithError("probe failed");
    return;
  }
  norm::AudioInput in{audiobench::source(), probed->probe, norm::defaultSound().rungs(), -23, std::nullopt,
                      audiobench::folder().string()};
  // Planned once outside the loop, so the stage time covers runAudio alone.
  auto plan = norm::planAudio(in);
  double stage = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = norm::runAudio(base::background(), plan, {}, in);
    stage = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  // The baseline: loudnorm's measuring run, then one normalised stereo AAC output.
  auto m = norm::measureLoudness(base::background(), audiobench::source(), 0, -23);
  const std::string out = (audiobench::folder() / "plain.mp4").string();
  // The null muxer discards the output: this run is here for its time only, and the figures for
  // the second run come from m.
  double measure = audiobench::ffmpegSeconds({"-i", audiobench::source(), "-af",
                                              "aformat=channel_layouts=stereo,loudnorm=I=-23:TP=-1:LRA=11:print_format=json",
                                              "-f", "null", "-"});
  std::string second = "aformat=channel_layouts=stereo,loudnorm=I=-23:TP=-1:LRA=11";
  // m must have succeeded and also hold a value. Without the measured figures loudnorm falls back
  // to its dynamic single-pass mode.
  if (m && *m)
    second += fmt::format(":measured_I={}:measured_TP={}:measured_LRA={}:measured_thresh={}:offset={}:linear=true",
                          (*m)->I, (*m)->tp, (*m)->lra, (*m)->thresh, (*m)->offset);
  // loudnorm can output 192 kHz in dynamic mode, so the rate is brought back to 48 kHz before the
  // encoder.
  second += ",aresample=48000";
  double encode = audiobench::ffmpegSeconds({"-i", audiobench::source(), "-af", second, "-c:a", "aac",
                                             "-b:a", "160k", "-ar", "48000", out});
  state.counters["stage_s"] = stage;
  state.counters["plain_s"] = measure + encode;
  // Below 1 the stage makes all its renditions in less time than the two plain runs need for
  // stereo alone.
  state.counters["ratio"] = stage / (measure + encode);
}
BENCHMARK(BM_AudioStage)->Iterations(1)->Unit(benchmark::kSecond);
