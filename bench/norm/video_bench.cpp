// The video stage of a 60 s 1080p source (a two-rung ladder from one ffmpeg run) against the
// very same ffmpeg command started alone, without the stage around it: the stage should
// add almost nothing. Prints the command, each run's wall time and the ratio of the best
// times and the median ratio of a round. Usage: video_bench [rounds] (default 3).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ff/cmd.h"
#include "ff/tools.h"
#include "norm/analysis.h"
#include "norm/videoplan.h"
#include "norm/videorun.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int die(const std::string& what) {
  std::fprintf(stderr, "video_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (auto r = ff::Tools{}.locate(""); !r) return die(r.error().message());
  fs::path dir = fs::temp_directory_path() / ("video-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string src = (dir / "source.mkv").string();
  {
    ff::Cmd make(base::background(), ff::ffmpegPath(base::background()),
                 {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=1920x1080:rate=24", "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-crf",
                  "18", "-pix_fmt", "yuv420p", src});
    if (auto r = make.run(); !r) return die("making the source: " + r.error().message());
  }
  auto probed = ff::probeFile(base::background(), src);
  if (!probed) return die(probed.error().message());
  auto analysis = norm::describe(probed->probe);
  if (!analysis) return die(analysis.error().message());
  norm::Capabilities caps;
  caps.encoders = {{"libx264", true}};
  caps.scaler = "swscale";
  std::vector<norm::Rung> ladder = {{720, "h264", 8, false, 23, 4500, 0}, {480, "h264", 8, false, 23, 1800, 0}};
  auto plan = norm::planVideo(src, probed->probe, *analysis, ladder, &caps, "speed", (dir / "luts").string(),
                              dir.string(), 0, std::nullopt, {}, {}, "");
  if (!plan) return die(plan.error().message());

  std::vector<std::string> bare = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  bare.insert(bare.end(), plan->args.begin(), plan->args.end());
  std::printf("command: %s\n", ff::shellLine(ff::ffmpegPath(base::background()), bare).c_str());

  // The two runs take turns going first, so that a machine whose load drifts favours neither.
  double bestStage = 1e300, bestBare = 1e300;
  std::vector<double> ratios;
  for (int k = 0; k < rounds; ++k) {
    double b = 0, s = 0, seen = 0;
    auto runBare = [&]() -> bool {
      auto t = std::chrono::steady_clock::now();
      ff::Cmd alone(base::background(), ff::ffmpegPath(base::background()), bare);
      if (auto r = alone.run(); !r) return false;
      b = since(t);
      return true;
    };
    auto runStage = [&]() -> bool {
      auto t = std::chrono::steady_clock::now();
      auto r = norm::runVideo(
          base::background(), *plan, [&](double f, double) { seen = f; }, probed->probe.duration());
      if (!r) return false;
      s = since(t);
      return true;
    };
    bool ok = k % 2 == 0 ? runBare() && runStage() : runStage() && runBare();
    if (!ok) return die("a run failed");
    std::printf("round %d: ffmpeg alone %.2f s, video stage %.2f s, ratio %.3f (progress seen %.2f)\n", k + 1, b, s,
                s / b, seen);
    bestBare = std::min(bestBare, b);
    bestStage = std::min(bestStage, s);
    ratios.push_back(s / b);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio of the best times: %.3f; median ratio of a round: %.3f\n", bestStage / bestBare,
              ratios[ratios.size() / 2]);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
