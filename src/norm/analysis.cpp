/*
 * Turns a probe and ffmpeg's filter logs into the Analysis kept for a source. describe fills one
 * from the probe alone; analyze starts from that, samples the film at the times samplePoints
 * gives, settles the scan type, then the crop, and runs setFrame a second time because both feed
 * the frame rate or the display size. The ffmpeg runs sit in analysis_impl, while the log parsing
 * and crop thresholds depend on their arguments alone.
 */
#include "norm/analysis.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/regex.h"
#include "base/text.h"
#include "ff/tools.h"

namespace brindel::norm {

using base::Json;
using base::Result;

namespace {
constexpr base::Fields kRect{
    base::field("W", &Rect::W),
    base::field("H", &Rect::H),
    base::field("X", &Rect::X),
    base::field("Y", &Rect::Y)};
}  // namespace

void to_json(Json& j, const Rect& r) { kRect.write(j, r); }

void from_json(const Json& j, Rect& r) {
  if (!j.is_object()) throw std::invalid_argument("rect: not an object");
  kRect.read(j, r);
}

namespace {
// One table serves both directions, so a name changed here also changes what is read back from
// analyses already stored.
constexpr base::Fields kAnalysis{
    base::ifSet("crop", &Analysis::crop),
    base::field("scan", &Analysis::scan),
    base::field("fps", &Analysis::fps),
    base::field("disp_w", &Analysis::dispW),
    base::field("disp_h", &Analysis::dispH),
    base::field("dynamic", &Analysis::dynamic),
    base::field("peak", &Analysis::peakNits),
    base::field("lead", &Analysis::videoLead)};
}  // namespace

void to_json(Json& j, const Analysis& a) { kAnalysis.write(j, a); }

void from_json(const Json& j, Analysis& a) {
  if (!j.is_object()) throw std::invalid_argument("analysis: not an object");
  kAnalysis.read(j, a);
}

std::string analysisJSON(const Analysis& a) { return base::dumpJSON(Json(a)); }

// Malformed text returns the parser's own error. A wrong shape is thrown by the from_json
// functions above and becomes an Invalid error here.
Result<Analysis> parseAnalysis(std::string_view json) {
  auto j = base::parseJSON(json);
  if (!j) return std::unexpected(j.error());
  try {
    return j->get<Analysis>();
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::Invalid, e.what());
  }
}

const std::vector<std::string>& standardRates() {
  static const std::vector<std::string> rates = {"24000/1001", "24", "25", "30000/1001", "30",
                                                 "48",         "50", "60000/1001", "60"};
  return rates;
}

std::string snapRate(double x) {
  const auto& rates = standardRates();
  size_t best = 0;
  double bestDiff = std::abs(ff::rational(rates[0]) - x);
  for (size_t i = 1; i < rates.size(); ++i) {
    double d = std::abs(ff::rational(rates[i]) - x);
    // Strictly less keeps the earlier rate on a tie: 24.5 is 0.5 away from both 24 and 25 and
    // gives "24". An x of 0 gives the lowest rate, 24000/1001.
    if (d < bestDiff) {
      best = i;
      bestDiff = d;
    }
  }
  return rates[best];
}

void setFrame(Analysis& a, const ff::Stream& s) {
  double rate = ff::rational(s.avgFrameRate);
  // Written as a negation so that NaN takes the fallback too.
  if (!(rate > 0)) rate = ff::rational(s.rFrameRate);
  // Telecined film goes back to its film rate whatever the stream says. Interlaced video gets one
  // frame per field, so 25 becomes 50.
  if (a.scan == "telecine") a.fps = "24000/1001";
  else if (a.scan == "interlaced") a.fps = snapRate(2 * rate);
  else a.fps = snapRate(rate);
  int64_t w = a.crop ? a.crop->W : s.width;
  int64_t h = a.crop ? a.crop->H : s.height;
  // The width goes to the nearest even number, the height down to an even one: 720x576 with a
  // sample aspect of 16:15 gives 768x576.
  a.dispW = 2 * static_cast<int64_t>(std::round(double(w) * s.sar() / 2));
  a.dispH = h & ~int64_t(1);
}

std::vector<double> samplePoints(double duration) {
  int n = duration < 60 ? 3 : 6;
  std::vector<double> pts;
  // 0.8 * k is already a double, so the division does not truncate. 100 s gives 10, 26, 42, 58, 74
  // and 90; 30 s gives 3, 15 and 27.
  for (int k = 0; k < n; ++k) pts.push_back((0.1 + 0.8 * k / (n - 1)) * duration);
  return pts;
}

IdetStats idetTotals(std::string_view log) {
  static const std::unique_ptr<RE2> re =
      base::mustCompile(R"(Single frame detection: TFF:\s*(\d+)\s*BFF:\s*(\d+)\s*Progressive:\s*(\d+))");
  double T = 0, B = 0, P = 0;
  for (std::string_view line : base::split(log, "\n")) {
    int64_t t = 0, b = 0, p = 0;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re, &t, &b, &p)) {
      T += double(t);
      B += double(b);
      P += double(p);
    }
  }
  IdetStats st;
  // TFF 90, BFF 10 and progressive 100 give share 0.5 and agreement 0.9. With no frame counted
  // both stay 0, which detectScan takes for progressive.
  if (T + B + P > 0) st.share = (T + B) / (T + B + P);
  if (T + B > 0) st.agreement = std::max(T, B) / (T + B);
  return st;
}

// detectCrop sets reset=0, so the rectangle grows through a run and the last line covers the
// frames before it. A negative size does not match the pattern.
std::optional<Rect> lastCrop(std::string_view log) {
  static const std::unique_ptr<RE2> re = base::mustCompile(R"(crop=(\d+):(\d+):(\d+):(\d+))");
  std::optional<Rect> last;
  re2::StringPiece in(log.data(), log.size());
  Rect r;
  while (RE2::FindAndConsume(&in, *re, &r.W, &r.H, &r.X, &r.Y)) last = r;
  return last;
}

std::optional<Rect> keepCrop(std::optional<Rect> widest, int64_t streamW, int64_t streamH, bool interlaced) {
  if (!widest) return std::nullopt;
  Rect c = *widest;
  // An odd top row would swap the two fields, so 21 becomes 20.
  if (interlaced && c.Y % 2 != 0) c.Y -= 1;
  // Both sides must nearly fill the picture: in 1920x1080, 1920x1060 is dropped since 1060 exceeds
  // 1058.4, but 1920x1040 is kept.
  if (double(c.W) > 0.98 * double(streamW) && double(c.H) > 0.98 * double(streamH)) return std::nullopt;
  if (c.W < streamW / 4 || c.H < streamH / 4) return std::nullopt;
  return c;
}

namespace analysis_impl {

std::string seconds3(double t) { return fmt::format("{:.3f}", t); }

// One sample run per point; the log text of every run, or the context's error.
Result<std::vector<std::string>> sampleLogs(const base::Context& ctx, const std::string& path,
                                            const std::vector<double>& points, const ff::Stream& s,
                                            const std::string& filter, const char* frames) {
  std::vector<std::string> logs;
  for (double pt : points) {
    auto out = ff::output(ctx, {"-ss", seconds3(pt), "-i", path, "-map", fmt::format("0:{}", s.index), "-vf", filter,
                                "-frames:v", frames, "-an", "-sn", "-f", "null", "-"});
    // Checked after each run, because a cancelled run would otherwise pass for one with a short
    // log.
    if (ctx.done()) return std::unexpected(*ctx.err());
    logs.push_back(std::move(out.text));
  }
  return logs;
}

Result<IdetStats> idetStats(const base::Context& ctx, const std::string& path, const std::vector<double>& points,
                            const ff::Stream& s, const std::string& prefix) {
  std::string filter = prefix.empty() ? "idet" : prefix + ",idet";
  auto logs = sampleLogs(ctx, path, points, s, filter, "200");
  if (!logs) return std::unexpected(logs.error());
  std::string all;
  for (auto& l : *logs) {
    all += l;
    // Keeps the end of one log and the start of the next on separate lines, as idetTotals takes
    // one match per line.
    all += '\n';
  }
  return idetTotals(all);
}

Result<std::string> detectScan(const base::Context& ctx, const std::string& path, const std::vector<double>& points,
                               const ff::Stream& s) {
  auto st = idetStats(ctx, path, points, s, "");
  if (!st) return std::unexpected(st.error());
  // Real interlacing holds one field order; combed-looking frames split between both orders do not
  // count as such.
  if (st->share < 0.2 || st->agreement < 0.75) return std::string("progressive");
  if (std::abs(ff::rational(s.avgFrameRate) - 30000.0 / 1001) <= 0.05) {
    // Near 29.97 fps the frames may be film with pulldown. fieldmatch rebuilds film frames from
    // their fields, so little interlacing remains after it; true interlaced video stays combed.
    auto fm = idetStats(ctx, path, points, s, "fieldmatch=order=auto:combmatch=full");
    if (!fm) return std::unexpected(fm.error());
    if (fm->share < 0.3) return std::string("telecine");
  }
  return std::string("interlaced");
}

Result<std::optional<Rect>> detectCrop(const base::Context& ctx, const std::string& path,
                                       const std::vector<double>& points, const ff::Stream& s, bool interlaced) {
  // A limit below 1 is a fraction of the full range and so fits deeper formats: 0.09 of 255 is
  // about 23, close to the 8-bit 24.
  std::string filter = std::string("cropdetect=limit=") + (s.bits() < 9 ? "24" : "0.09") + ":round=2:reset=0";
  auto logs = sampleLogs(ctx, path, points, s, filter, "48");
  if (!logs) return std::unexpected(logs.error());
  std::optional<Rect> widest;
  for (auto& l : *logs) {
    auto r = lastCrop(l);
    // The largest area wins, so a dark sample with a small rectangle cannot cut into the picture
    // seen at another point.
    if (r && (!widest || r->W * r->H > widest->W * widest->H)) widest = r;
  }
  return keepCrop(widest, s.width, s.height, interlaced);
}

}  // namespace analysis_impl

Result<Analysis> describe(const ff::Probe& probe) {
  const ff::Stream* s = probe.mainVideo();
  if (!s) return base::fail(base::ErrorKind::Invalid, "no video track");
  Analysis a;
  a.dynamic = s->dynamic();
  a.peakNits = s->peakNits();
  a.scan = "progressive";
  a.videoLead = std::max(0.0, ff::atof(s->startTime) - ff::atof(probe.format.startTime));
  setFrame(a, *s);
  return a;
}

Result<Analysis> analyze(const base::Context& ctx, const std::string& path, const ff::Probe& probe) {
  auto a = describe(probe);
  if (!a) return a;
  const ff::Stream& s = *probe.mainVideo();
  auto points = samplePoints(probe.duration());
  auto scan = analysis_impl::detectScan(ctx, path, points, s);
  if (!scan) return std::unexpected(scan.error());
  a->scan = *scan;
  // Needs the scan type first: anything but progressive makes keepCrop move the top to an even
  // row.
  auto crop = analysis_impl::detectCrop(ctx, path, points, s, a->scan != "progressive");
  if (!crop) return std::unexpected(crop.error());
  a->crop = *crop;
  // describe computed these for progressive video without a crop, so they are stale by now.
  setFrame(*a, s);
  return a;
}

Result<std::string> detectScan(const base::Context& ctx, const std::string& path, const ff::Probe& probe) {
  const ff::Stream* s = probe.mainVideo();
  if (!s) return base::fail(base::ErrorKind::Invalid, "no video track");
  return analysis_impl::detectScan(ctx, path, samplePoints(probe.duration()), *s);
}

}  // namespace brindel::norm
