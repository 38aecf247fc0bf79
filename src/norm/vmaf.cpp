/*
 * Scores a rendition against its source with ffmpeg's libvmaf filter. vmafAt does the work for
 * both public entry points: it builds one reference chain, picks the clip starts, then for each
 * clip runs ffmpeg, reads the JSON log and deletes it. The result is the plain average of the clip
 * scores, and the first clip that fails ends the whole measurement. The remaining functions build
 * text or numbers and start no scoring run.
 */
#include "norm/vmaf.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/tools.h"
#include "norm/filterpath.h"
#include "norm/lut.h"
#include "norm/videorun.h"

namespace brindel::norm {

namespace {

// Milliseconds are fine enough for seeking: vmafStarts aims at the middle of a frame, 20 ms from
// either edge at 25 fps, so the rounding does not reach a neighbour.
std::string secs3(double t) { return fmt::format("{:.3f}", t); }

// Rounds to the nearest even number, since 4:2:0 pictures need even sides: 1601 gives 1602, and
// anything tiny gives 2.
int64_t even(double x) { return std::max<int64_t>(2, 2 * static_cast<int64_t>(std::round(x / 2))); }

}  // namespace

const base::Error& errNoVMAF() {
  static const base::Error e =
      base::Error::sentinel(base::ErrorKind::Unsupported, "vmaf: this ffmpeg has no libvmaf filter");
  return e;
}

bool haveVMAF(const base::Context& ctx) { return ff::hasFilter(ctx, "libvmaf"); }

// The smaller of the two ratios is used, so the picture keeps its shape and touches at least one
// side of the box. 1920×800 has ratios 2 and 2.7 and becomes 3840×1600. An unknown size takes the
// full box.
std::pair<int64_t, int64_t> displaySize(const Analysis& a) {
  if (a.dispW <= 0 || a.dispH <= 0) return {3840, 2160};
  const double f = std::min(3840.0 / double(a.dispW), 2160.0 / double(a.dispH));
  return {even(double(a.dispW) * f), even(double(a.dispH) * f)};
}

std::vector<double> vmafStarts(double duration, int samples, double secs, double fps) {
  const int n = samples > 0 ? samples : 3;
  std::vector<double> out;
  for (int j = 0; j < n; ++j) {
    // Three samples of a 100 second film start at 15, 50 and 85. The max keeps a single sample
    // from dividing by zero and puts it at 15 %.
    double t = (0.15 + 0.7 * double(j) / double(std::max(n - 1, 1))) * duration;
    // A clip that would run past the end is pulled back with half a second to spare: a 20 second
    // clip at 85 of 100 moves to 79.5. A film shorter than the clip starts at 0.
    if (duration < secs + t) t = std::max(0.0, duration - secs - 0.5);
    // At 25 fps a start of 10.01 lies in frame 250 and moves to 250.5 / 25 = 10.02, away from the
    // frame edges where a seek could land on either side.
    if (fps > 0) t = (std::floor(t * fps) + 0.5) / fps;
    out.push_back(t);
  }
  return out;
}

base::Result<std::string> vmafReference(const Analysis& a, const ff::Stream& video, int64_t width, int64_t height,
                                        const std::string& dynamic, const std::string& lutDir) {
  // No range is passed because vmafArgs cuts the clips by seeking, and no pixel format because
  // vmafGraph sets one for both pictures.
  auto steps = prepFilters(a, video, "", std::nullopt);
  // Tone mapping is needed only when an HDR source meets an SDR rendition; in the other cases
  // scaling is enough.
  if (a.dynamic == "sdr" || dynamic != "sdr") {
    steps.push_back(fmt::format("scale={}:{}:flags=lanczos+accurate_rnd", width, height));
  } else {
    auto lut = lutPathFor(lutDir, a.dynamic, "bt2020", a.peakNits);
    if (!lut) return std::unexpected(lut.error());
    // The lookup table works on RGB, so the picture is converted from BT.2020 to 16-bit RGB before
    // it and back to BT.709 limited range after it.
    steps.push_back(
        fmt::format("scale={}:{}:flags=lanczos:in_color_matrix=bt2020:in_range=tv,format=gbrp16le,"
                    "lut3d=file={}:interp=tetrahedral,scale=out_color_matrix=bt709:out_range=tv",
                    width, height, filterPath(*lut)));
  }
  return base::join(steps, ",");
}

std::string vmafGraph(int64_t width, int64_t height, int64_t sourceIndex, const std::string& reference,
                      const std::string& logPath, const std::string& model) {
  const std::string modelOpt = model.empty() ? "" : ":model=version=" + model;
  // libvmaf takes the picture under test first and the reference second, so the order of [d] and
  // [r] matters. Both must agree in size and pixel format, and both start at time zero so that
  // their frames pair up. With n_subsample=2 every second frame is scored.
  return fmt::format(
      "[0:v]setpts=PTS-STARTPTS,scale={}:{}:flags=lanczos,setsar=1,format=yuv420p10le[d];"
      "[1:{}]{},setsar=1,format=yuv420p10le[r];"
      "[d][r]libvmaf=log_fmt=json:log_path={}:n_threads=8:n_subsample=2{}",
      width, height, sourceIndex, reference, filterPath(logPath), modelOpt);
}

std::vector<std::string> vmafArgs(const std::string& rendition, const std::string& source, double start,
                                  double sourceStart, double secs, const std::string& graph) {
  // Options before an "-i" apply to that input alone, so each file has its own seek and length.
  // The rendition must stay first, as vmafGraph reads it as input 0 and the source as input 1. The
  // null output discards the pictures; the score arrives through the log.
  return {"-ss",          secs3(start), "-t", secs3(secs), "-i", rendition, "-ss", secs3(sourceStart + start),
          "-t",           secs3(secs),  "-i", source,      "-filter_complex", graph, "-an", "-sn",
          "-f",           "null",       "-"};
}

base::Result<double> parseVMAFLog(std::string_view json) {
  auto j = base::parseJSON(json);
  if (!j) return base::fail(base::Error::wrap("vmaf log", j.error()));
  const base::Json* pooled = base::findMember(*j, "pooled_metrics");
  const base::Json* vmaf = pooled ? base::findMember(*pooled, "vmaf") : nullptr;
  const base::Json* mean = vmaf ? base::findMember(*vmaf, "mean") : nullptr;
  // A missing level anywhere on the path leaves mean null, so an incomplete log becomes an error
  // and not a score of 0.
  if (!mean || !mean->is_number()) return base::fail(base::ErrorKind::Invalid, "vmaf log: no pooled mean");
  return mean->get<double>();
}

base::Result<double> vmafAt(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                            const Analysis& a, const std::string& rendition, int64_t width, double secs,
                            const VMAFOptions& opt) {
  const ff::Stream* video = probe.mainVideo();
  if (!video) return base::fail("no video track");
  if (!haveVMAF(ctx)) return base::fail(errNoVMAF());
  auto reference = vmafReference(a, *video, width, opt.height, opt.dynamic, opt.lutDir);
  if (!reference) return std::unexpected(reference.error());

  const auto starts = vmafStarts(probe.duration(), opt.samples, secs, ff::rational(a.fps));
  const double sourceStart = ff::atof(video->startTime);
  double sum = 0;
  for (size_t j = 0; j < starts.size(); ++j) {
    // The process id and clip number keep names apart between processes and clips, but not between
    // two calls within one process that share a folder.
    const std::string log = base::joinPath(opt.workDir, fmt::format("vmaf_{}_{}.json", ::getpid(), j));
    const std::string graph = vmafGraph(width, opt.height, video->index, *reference, log, opt.model);
    auto run = ff::run(ctx, vmafArgs(rendition, source, starts[j], sourceStart, secs, graph));
    std::error_code ec;
    if (!run) {
      std::filesystem::remove(log, ec);
      return std::unexpected(run.error());
    }
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty log that did open goes on to the parser and fails there; this error is for a file
    // that could not be opened.
    const bool opened = static_cast<bool>(in) || !text.empty();
    in.close();
    std::filesystem::remove(log, ec);
    if (!opened) return base::failf("vmaf log {}: cannot be read", log);
    auto score = parseVMAFLog(text);
    if (!score) return std::unexpected(score.error());
    sum += *score;
  }
  // vmafStarts gives at least one start, so the divisor is not zero. Scores of 94, 96 and 95 give
  // 95.
  return sum / double(starts.size());
}

base::Result<double> vmaf(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                          const Analysis& a, const std::string& rendition, int64_t width, double secs, int64_t height,
                          const std::string& dynamic, const std::string& lutDir, const std::string& workDir,
                          int samples) {
  // The empty model leaves the model option out of the graph.
  return vmafAt(ctx, source, probe, a, rendition, width, secs, {height, "", dynamic, lutDir, workDir, samples});
}

base::Result<double> vmafDisplay(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                                 const Analysis& a, const std::string& rendition, int samples, double secs,
                                 const std::string& dynamic, const std::string& lutDir, const std::string& workDir) {
  auto [w, h] = displaySize(a);
  // Rendition and reference are both scaled to the display size, so renditions of different
  // heights are judged on the same picture area.
  return vmafAt(ctx, source, probe, a, rendition, w, secs, {h, kVMAF4KModel, dynamic, lutDir, workDir, samples});
}

}  // namespace brindel::norm
