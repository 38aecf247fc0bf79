/*
 * Finds the time at which a media shows a given picture, by comparing small pictures reduced to
 * vectors of equal length. FrameMatcher::make settles the source and the frame rate, and find does
 * the search: first close to where the last match suggests, then coarsely over a wide range and
 * frame by frame around the best places. A match leaves its offset behind for the next call, so
 * calls on one matcher depend on each other and must not overlap.
 */
#include "server/frames/detail/match.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/atomicfile.h"
#include "ff/probe.h"
#include "norm/analysis.h"
#include "norm/frames.h"
#include "server/core/app.h"
#include "server/images/picture.h"

namespace brindel::server {

namespace {

constexpr int64_t kWidth = 64;
constexpr double kMatch = 0.8;

}  // namespace

// Subtracts the mean of all colour values and scales to length 1, so an even change of brightness
// or contrast hardly alters the result. stride is the step in bytes from pixel to pixel; only the
// first three bytes are read.
Signature signatureOf(const uint8_t* px, size_t pixels, int stride) {
  const size_t n = pixels * 3;
  if (n == 0) return std::nullopt;
  std::vector<float> v(n);
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (size_t c = 0; c < 3; ++c) {
      v[i * 3 + c] = px[i * size_t(stride) + c];
      sum += v[i * 3 + c];
    }
  const double mean = sum / double(n);
  double ss = 0;
  for (float& x : v) {
    x = float(x - mean);
    ss += double(x) * double(x);
  }
  // A variance below 1 means a nearly flat picture, where scaling would only blow up noise. It
  // gets no signature.
  if (ss < double(n)) return std::nullopt;
  const double norm = std::sqrt(ss);
  for (float& x : v) x = float(x / norm);
  return v;
}

// The dot product of two unit vectors lies between −1 and 1. A missing or unequal signature gives
// −1, which cannot pass for a match.
double likeness(const Signature& a, const Signature& b) {
  if (!a || !b || a->size() != b->size()) return -1;
  double dot = 0;
  for (size_t i = 0; i < a->size(); ++i) dot += double((*a)[i]) * double((*b)[i]);
  return dot;
}

int64_t signatureHeight(int64_t w, int64_t h) {
  // Rounding half the height and doubling it keeps the result even: 1920 × 1080 gives 36, 1920 ×
  // 800 gives 26.
  const int64_t s = 2 * std::llround(32.0 * double(h) / double(std::max<int64_t>(w, 1)));
  return std::max<int64_t>(s, 8);
}

Signature pictureSignature(const norm::Image& img) {
  const norm::Image small = scaledPicture(img, kWidth, signatureHeight(img.W, img.H));
  return signatureOf(small.pix.data(), size_t(small.W * small.H), 4);
}

std::vector<double> pickCandidates(std::vector<std::pair<double, double>> frames) {
  // Written as a negation so that a likeness that is not a number is dropped too.
  std::erase_if(frames, [](const auto& f) { return !(f.second >= 0.4); });
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<double> taken;
  for (const auto& [time, like] : frames) {
    if (taken.size() >= 3) break;
    // find looks 1 second to each side of a candidate, so a gap above 2 seconds keeps those
    // windows apart. From 10.0, 10.25 and 50.0, best first, 10.0 and 50.0 are taken.
    if (std::all_of(taken.begin(), taken.end(), [&](double x) { return std::abs(x - time) > 2; })) taken.push_back(time);
  }
  return taken;
}

// The time of the i-th frame at or after s, less a quarter of a frame, so small rounding cannot
// push it past that frame. At 25 frames a second, s = 10 and i = 3 give 252.75 / 25 = 10.11, just
// before frame 253 at 10.12. The tiny subtraction keeps a product a hair above a whole number from
// skipping a frame.
double fineTime(double fps, double s, int64_t i) { return (std::ceil(fps * s - 0.000001) + double(i) - 0.25) / fps; }

base::Result<std::unique_ptr<FrameMatcher>> FrameMatcher::make(const base::Context& ctx, App& app, int64_t media) {
  auto src = quickFrameSource(app, media);
  // No source is answered with a null matcher, not an error, so the caller must test the pointer.
  if (!src) return std::unique_ptr<FrameMatcher>();
  std::unique_ptr<FrameMatcher> m(new FrameMatcher(ctx, app));
  m->media = media;
  m->src_ = std::move(*src);
  std::string analysis;
  if (!app.db->queryRow("SELECT COALESCE(analysis, '') FROM media WHERE id = ?", media).scan(analysis)) analysis.clear();
  if (auto a = norm::parseAnalysis(analysis); a) m->fps = ff::rational(a->fps);
  if (!(m->fps > 0) || !std::isfinite(m->fps)) {
    m->fps = 0;
    auto p = ff::probeFile(ctx, m->src_.file);
    if (!p) return base::fail(base::Error::wrap("its frame rate", p.error()));
    for (const ff::Stream& s : p->probe.streams) {
      // A cover picture is listed as a video stream too, but its rate says nothing about the film.
      auto cover = s.disposition.find("attached_pic");
      if (s.codecType != "video" || (cover != s.disposition.end() && cover->second == 1)) continue;
      m->fps = ff::rational(s.avgFrameRate);
      break;
    }
    // A stream that states no rate would make every time answered meaningless.
    if (!(m->fps > 0) || !std::isfinite(m->fps)) return base::fail("its frame rate: the video states none");
  }
  return m;
}

base::Result<std::vector<Signature>> FrameMatcher::strip(int64_t w, int64_t h, double s, double d, double rate) {
  std::string raw;
  const std::string luts = (std::filesystem::path(app_.cfg.dataDir) / "luts").string();
  auto r = readFrames(ctx_, app_, media, src_, w, h,
                      [&](const std::string& file, const std::vector<std::string>& filters, int64_t ow, int64_t oh,
                          double at, const std::optional<norm::Decode>& decode) -> base::Result<void> {
                        norm::FrameSpec spec{file, filters, ow, oh, at, src_.peak, src_.dynamic, luts, decode};
                        auto got = norm::extractStrip(ctx_, spec, d, rate);
                        if (!got) return std::unexpected(got.error());
                        // Assigned, not appended: readFrames may call this a second time in
                        // software, and the bytes must come from one run.
                        raw = std::move(*got);
                        return {};
                      },
                      s, d);
  if (!r) return std::unexpected(r.error());
  std::vector<Signature> out;
  const size_t frame = size_t(w * h * 3);
  // A cut-off last frame is dropped, and a frame size of 0 would otherwise loop without end.
  for (size_t at = 0; frame > 0 && at + frame <= raw.size(); at += frame)
    out.push_back(signatureOf(reinterpret_cast<const uint8_t*>(raw.data() + at), size_t(w * h)));
  return out;
}

base::Result<FrameMatcher::Best> FrameMatcher::closest(const Signature& ref, int64_t w, int64_t h, double from,
                                                       double span) {
  // The strip and fineTime must get the same rounded start, or the frame index would be counted
  // from another frame.
  const double s = std::round(std::max(from, 0.0) * 1000) / 1000;
  auto frames = strip(w, h, s, span, 0);
  if (!frames) return std::unexpected(frames.error());
  Best b{fineTime(fps, s, 0), -1};
  int64_t at = -1;
  for (size_t i = 0; i < frames->size(); ++i) {
    const double l = likeness(ref, (*frames)[i]);
    // The first frame is taken whatever its likeness; after that only a higher one wins, so equal
    // frames give the earliest.
    if (at < 0 || l > b.likeness) {
      b.likeness = l;
      at = int64_t(i);
    }
  }
  if (at >= 0) b.time = fineTime(fps, s, at);
  return b;
}

base::Result<std::vector<double>> FrameMatcher::likeliest(const Signature& ref, int64_t w, int64_t h, double t) {
  // The reach grows with the time because versions running at different speeds drift apart: 25
  // against 24 frames a second is about 4 percent. At t = 3600 it is 270 s, so 3330 to 3870 is
  // read, about 2160 samples.
  const double reach = 90 + 0.05 * t;
  const double s = std::max(t - reach, 0.0);
  auto frames = strip(w, h, s, t + reach - s, 4);
  if (!frames) return std::unexpected(frames.error());
  std::vector<std::pair<double, double>> scored;
  for (size_t i = 0; i < frames->size(); ++i) scored.emplace_back(s + 0.25 * double(i), likeness(ref, (*frames)[i]));
  return pickCandidates(std::move(scored));
}

base::Result<std::optional<double>> FrameMatcher::find(const std::string& picture, double t) {
  if (!std::isfinite(t) || t < 0) return base::failf("frames: no time {:g} in a video", t);
  auto bytes = base::readFile(picture);
  if (!bytes) return std::unexpected(bytes.error());
  auto img = norm::decodeImage(*bytes);
  if (!img) return std::unexpected(img.error());
  const Signature ref = pictureSignature(img->image);
  if (!ref) return std::optional<double>();
  const int64_t w = kWidth, h = signatureHeight(img->image.W, img->image.H);
  const double g = offset + t;
  // With an offset of −12.4, a picture from 600 is looked for between 584.6 and 590.6. A miss
  // falls through to the wide search around the same guess.
  if (known) {
    auto near = closest(ref, w, h, g - 3, 6);
    if (!near) return std::unexpected(near.error());
    if (near->likeness >= kMatch) {
      // Moved with each match, so the guess follows a slow drift.
      offset = near->time - t;
      return std::optional<double>(near->time);
    }
  }
  auto candidates = likeliest(ref, w, h, g);
  if (!candidates) return std::unexpected(candidates.error());
  Best b;
  for (double c : *candidates) {
    auto got = closest(ref, w, h, c - 1, 2);
    if (!got) return std::unexpected(got.error());
    if (got->likeness > b.likeness) b = *got;
  }
  // A miss leaves offset and known as they were, so one unmatched picture does not spoil the next
  // guess.
  if (b.likeness < kMatch) return std::optional<double>();
  offset = b.time - t;
  known = true;
  return std::optional<double>(b.time);
}

}  // namespace brindel::server
