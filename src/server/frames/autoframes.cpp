/*
 * Chooses still pictures from a film's seek thumbnails and makes them its artwork. jobAutoFrames
 * scores the small tiles of the first half, picks up to nine that differ in time and look, takes
 * those moments again as full pictures, ranks them by sharpness and score and hands at most six to
 * keepFrames. Scores are relative to the tiles scored together, so values from two runs cannot be
 * compared. The full pictures wait in a job folder that is deleted when the job ends, so
 * keepFrames has to move them out before that.
 */
#include "server/frames/detail/autoframes.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "norm/frames.h"
#include "server/core/app.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/take.h"
#include "server/frames/detail/trick.h"
#include "server/ident/tmdbimport.h"
#include "server/images/artadmin.h"
#include "server/images/picture.h"
#include "server/images/splash.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {

// The Rec. 709 weights add up to 1, so black gives 0 and white 1. They must match those in
// ChannelTables, or thresholds on luma would mean different things.
double lumaOf(const uint8_t* p) { return (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0; }

// Valid only once measureTile has filled the row's sum.
double rowMean(const TileScratch& s, int64_t row, int64_t w) { return s.sy[size_t(row)] / double(w); }

}  // namespace

// Averages the rows from top up to, not including, bottom into 8 rows of 9 cells and sets a bit
// where a cell is brighter than its right neighbour: 8 comparisons in each of 8 rows, 64 bits.
// Only the direction of change counts, so the number of differing bits tells how unlike two
// pictures are.
uint64_t dHash(const std::vector<float>& y, int64_t w, int64_t top, int64_t bottom) {
  const int64_t rows = bottom - top;
  double cell[8][9] = {};
  for (int i = 0; i < 8; ++i) {
    const int64_t r0 = top + i * rows / 8, r1 = top + (i + 1) * rows / 8;
    for (int j = 0; j < 9; ++j) {
      // Neighbouring cells share their computed bound, so no column is lost or counted twice: at a
      // width of 320 the first cells are 0 to 34 and 35 to 70.
      const int64_t c0 = w * j / 9, c1 = w * (j + 1) / 9;
      double sum = 0;
      for (int64_t r = r0; r < r1; ++r)
        for (int64_t c = c0; c < c1; ++c) sum += y[size_t(r * w + c)];
      // With fewer than 8 rows or 9 columns some cells are empty; they count as 0 instead of
      // dividing by zero.
      const int64_t n = (r1 - r0) * (c1 - c0);
      cell[i][j] = n > 0 ? sum / double(n) : 0;
    }
  }
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) h = (h << 1) | (cell[i][j] > cell[i][j + 1] ? 1 : 0);
  return h;
}

namespace {

// The 8-bit channel values as fractions and their luma weights, computed once.
struct ChannelTables {
  double unit[256], r[256], g[256], b[256];
  ChannelTables() {
    for (int v = 0; v < 256; ++v) {
      unit[v] = v / 255.0;
      r[v] = 0.2126 * unit[v];
      g[v] = 0.7152 * unit[v];
      b[v] = 0.0722 * unit[v];
    }
  }
};
const ChannelTables& tables() {
  // The language builds a function's static once, even when several tasks make the first call
  // together.
  static const ChannelTables t;
  return t;
}

}  // namespace

// Returns false for a tile unfit to show and leaves out untouched. The first pass keeps sums per
// row, so dark bars can be cut off afterwards without reading the pixels again; the second pass,
// over neighbouring pixels, runs only for tiles that pass the cheap tests.
bool measureTile(const norm::Image& img, TileScratch& s, TileScore& out) {
  const int64_t W = img.W, H = img.H;
  if (W <= 2 || H <= 2) return false;
  const ChannelTables& lut = tables();
  s.y.resize(size_t(W * H));
  // The scratch is reused from tile to tile; assign clears the old sums and keeps the memory.
  for (auto* v : {&s.sy, &s.syy, &s.srg, &s.srgrg, &s.syb, &s.sybyb, &s.clipped}) v->assign(size_t(H), 0);
  for (int64_t r = 0; r < H; ++r) {
    const uint8_t* p = img.pix.data() + r * W * 4;
    float* yrow = s.y.data() + r * W;
    double sy = 0, syy = 0, srg = 0, srgrg = 0, syb = 0, sybyb = 0, clipped = 0;
    for (int64_t c = 0; c < W; ++c, p += 4) {
      const double R = lut.unit[p[0]], G = lut.unit[p[1]], B = lut.unit[p[2]];
      const double Y = lut.r[p[0]] + lut.g[p[1]] + lut.b[p[2]];
      // Two colour differences, red against green and yellow against blue. Both are 0 for a grey;
      // full red gives 1 and 0.5.
      const double rg = R - G, yb = (R + G) / 2 - B;
      yrow[c] = float(Y);
      sy += Y;
      syy += Y * Y;
      srg += rg;
      srgrg += rg * rg;
      syb += yb;
      sybyb += yb * yb;
      clipped += Y < 0.02 || Y > 0.98;
    }
    s.sy[size_t(r)] = sy;
    s.syy[size_t(r)] = syy;
    s.srg[size_t(r)] = srg;
    s.srgrg[size_t(r)] = srgrg;
    s.syb[size_t(r)] = syb;
    s.sybyb[size_t(r)] = sybyb;
    s.clipped[size_t(r)] = clipped;
  }
  // Cuts rows with a mean luma under 0.05 off both ends, at most about a quarter of the height
  // each: in a tile 180 high, top stops at 45 and bottom at 135. What is measured next ignores the
  // bars.
  int64_t top = 0, bottom = H;
  while (top < H / 4 && rowMean(s, top, W) < 0.05) ++top;
  while (bottom > 3 * H / 4 && rowMean(s, bottom - 1, W) < 0.05) --bottom;
  if (bottom - top < H / 3) return false;
  const double N = double((bottom - top) * W);
  double sy = 0, syy = 0, srg = 0, srgrg = 0, syb = 0, sybyb = 0;
  for (int64_t r = top; r < bottom; ++r) {
    sy += s.sy[size_t(r)];
    syy += s.syy[size_t(r)];
    srg += s.srg[size_t(r)];
    srgrg += s.srgrg[size_t(r)];
    syb += s.syb[size_t(r)];
    sybyb += s.sybyb[size_t(r)];
  }
  TileScore t;
  t.luma = sy / N;
  // The deviation comes from the mean of the squares less the square of the mean. On a flat
  // picture rounding can push that just below 0, and the max keeps the root from giving NaN.
  t.contrast = std::sqrt(std::max(0.0, syy / N - t.luma * t.luma));
  const double mrg = srg / N, myb = syb / N;
  // Grows with the spread of the two colour differences and, more weakly, with their mean, so an
  // even tint counts for less than varied colours.
  t.color = std::sqrt(std::max(0.0, srgrg / N - mrg * mrg) + std::max(0.0, sybyb / N - myb * myb)) +
            0.3 * std::sqrt(mrg * mrg + myb * myb);
  if (t.luma < 0.1 || t.luma > 0.8 || t.contrast < 0.05) return false;
  double clipped = 0;
  for (int64_t r = top; r < bottom; ++r) clipped += s.clipped[size_t(r)];
  t.clip = clipped / N;
  if (t.clip > 0.3) return false;

  // The zone is the lower left quarter of the picture and the band its last three tenths: without
  // bars in a tile 180 high they start below rows 90 and 126.
  const int64_t zoneFrom = top + (bottom - top) / 2, bandFrom = top + 7 * (bottom - top) / 10;
  double lp = 0, lp2 = 0, zoneY = 0;
  int64_t n = 0, zone = 0, zoneStrong = 0, band = 0, bandText = 0;
  // Starts and ends one row inside the cut picture, so the rows above and below are still part of
  // it and the edge of a dark bar does not count as detail.
  for (int64_t y = top + 1; y <= bottom - 2; ++y) {
    const float* up = s.y.data() + (y - 1) * W;
    const float* row = up + W;
    const float* down = row + W;
    const bool inZone = y > zoneFrom, inBand = y > bandFrom;
    for (int64_t x = 1; x <= W - 2; ++x) {
      const double c = row[x];
      // Four neighbours less four times the centre: 0 on flat or evenly shaded areas, large at
      // fine detail. The variance of this value is the sharpness.
      const double l = double(row[x - 1]) + row[x + 1] + up[x] + down[x] - 4 * c;
      lp += l;
      lp2 += l * l;
      if (!inZone && !inBand) continue;
      const double g = std::abs(double(row[x + 1]) - row[x - 1]) + std::abs(double(down[x]) - up[x]);
      if (inZone && x < W / 2) {
        ++zone;
        zoneStrong += g > 0.15;
        zoneY += c;
      }
      if (inBand) {
        ++band;
        // A nearly white pixel beside a strong step is taken for lettering, such as a burnt-in
        // subtitle.
        bandText += c > 0.85 && g > 0.5;
      }
    }
    n += W - 2;
  }
  if (n > 0) t.sharp = lp2 / double(n) - (lp / double(n)) * (lp / double(n));
  if (zone > 0) {
    t.zoneEdges = double(zoneStrong) / double(zone);
    t.zoneBright = zoneY / double(zone);
  }
  if (band > 0) t.text = double(bandText) / double(band);
  t.hash = dHash(s.y, W, top, bottom);
  out = t;
  return true;
}

// Rates the tiles against each other, so it needs the whole set at once and must run again when
// tiles are added. Sharpness, colour and contrast raise a score; detail or brightness in the lower
// left lowers it.
void scoreTiles(std::vector<TileScore>& tiles) {
  if (tiles.empty()) return;
  const double n = double(tiles.size());
  auto z = [&](auto measure) {
    double sum = 0, sq = 0;
    for (const TileScore& t : tiles) sum += measure(t);
    const double mu = sum / n;
    for (const TileScore& t : tiles) sq += (measure(t) - mu) * (measure(t) - mu);
    const double sigma = std::sqrt(sq / n);
    std::vector<double> out;
    // The clamp keeps one extreme tile from gaining more than 3 deviations on a measure. The tiny
    // addend makes equal measures, or a single tile, give 0 instead of a division by zero.
    for (const TileScore& t : tiles) out.push_back(std::clamp((measure(t) - mu) / (sigma + 1e-9), -3.0, 3.0));
    return out;
  };
  const auto zs = z([](const TileScore& t) { return std::log(1 + 1000 * t.sharp); });
  const auto zc = z([](const TileScore& t) { return t.color; });
  const auto zk = z([](const TileScore& t) { return t.contrast; });
  const auto ze = z([](const TileScore& t) { return t.zoneEdges; });
  for (size_t i = 0; i < tiles.size(); ++i) {
    TileScore& t = tiles[i];
    // The last three terms are absolute, not relative to the set: a zone brightness of 0.7 costs
    // 0.6, a luma of 0.6 costs 0.4 and a clipped share of 0.1 costs 0.2.
    t.score = zs[i] + 0.8 * zc[i] + 0.6 * zk[i] - 0.5 * ze[i] - 3 * std::max(0.0, t.zoneBright - 0.5) -
              2 * std::abs(t.luma - 0.4) - 2 * t.clip;
    // In a tile of 320 by 180 without bars the band has 52 rows of 318 pixels, so 67 lettering
    // pixels are enough for this penalty.
    if (t.text > 0.004) t.score -= 3;
  }
}

namespace {

// The Catmull-Rom kernel: 1 at 0, 0 at 1 and from 2 on, and slightly negative in between, as
// -0.0625 at 1.5, which keeps edges crisp.
double cubic(double x) {
  x = std::abs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

// One pass of separable Catmull-Rom resampling along one axis: n source samples to m, the
// kernel widened by the reduction so every source sample counts.
struct Taps {
  // For each output sample, the index of its first source sample, which may be negative, and the
  // weights from there on.
  std::vector<int64_t> first;
  std::vector<std::vector<double>> weights;
};
Taps tapsFor(int64_t n, int64_t m) {
  Taps t;
  const double scale = double(n) / double(m), widen = std::max(1.0, scale);
  for (int64_t i = 0; i < m; ++i) {
    // Maps the middle of an output sample onto the source. From 4 samples to 2 the scale is 2 and
    // the first centre 0.5, so its weights run over the indices -3 to 4.
    const double centre = (double(i) + 0.5) * scale - 0.5;
    const int64_t lo = int64_t(std::floor(centre - 2 * widen)) + 1, hi = int64_t(std::floor(centre + 2 * widen));
    std::vector<double> w;
    double sum = 0;
    for (int64_t k = lo; k <= hi; ++k) {
      w.push_back(cubic((double(k) - centre) / widen));
      sum += w.back();
    }
    // Makes the weights add up to 1, so an even area keeps its value.
    for (double& v : w) v = sum != 0 ? v / sum : 0;
    t.first.push_back(lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

}  // namespace

norm::Image catmullRom(const norm::Image& img, int64_t w, int64_t h) {
  w = std::max<int64_t>(w, 1);
  h = std::max<int64_t>(h, 1);
  const Taps tx = tapsFor(img.W, w), ty = tapsFor(img.H, h);
  // Width is resampled first, then height. The result in between stays in doubles, so rounding
  // happens once, at the end.
  std::vector<double> mid(size_t(w * img.H * 4));
  for (int64_t y = 0; y < img.H; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (size_t k = 0; k < tx.weights[size_t(x)].size(); ++k) {
        // Indices beyond the picture repeat its edge pixel.
        const int64_t sx = std::clamp<int64_t>(tx.first[size_t(x)] + int64_t(k), 0, img.W - 1);
        const double wt = tx.weights[size_t(x)][k];
        const uint8_t* p = img.pix.data() + (y * img.W + sx) * 4;
        double* q = mid.data() + (y * w + x) * 4;
        for (int c = 0; c < 4; ++c) q[c] += wt * p[c];
      }
  norm::Image out{w, h, std::vector<uint8_t>(size_t(w * h * 4))};
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      double acc[4] = {};
      for (size_t k = 0; k < ty.weights[size_t(y)].size(); ++k) {
        const int64_t sy = std::clamp<int64_t>(ty.first[size_t(y)] + int64_t(k), 0, img.H - 1);
        const double wt = ty.weights[size_t(y)][k];
        const double* p = mid.data() + (sy * w + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += wt * p[c];
      }
      // The kernel's negative parts can carry a value below 0 or above 255 next to a hard edge;
      // without the clamp it would wrap round in a byte.
      for (int c = 0; c < 4; ++c) out.pix[size_t((y * w + x) * 4 + c)] = uint8_t(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  return out;
}

base::Result<std::vector<TileScore>> scoreTrick(App& app, const Trick& t, double d, double from, double to) {
  const norm::TrickMeta& m = t.meta;
  // Uses the recorded times only when there is one for each tile, else assumes even spacing.
  auto timeOf = [&m](int64_t k) {
    return int64_t(m.times.size()) == m.count ? m.times[size_t(k)] : double(k) * m.interval;
  };
  std::vector<TileScore> out;
  TileScratch scratch;
  auto walked = eachTrickTile(
      app, t,
      [&](int64_t k) {
        const double at = timeOf(k);
        return at >= from * d && at <= to * d;
      },
      [&](int64_t k, const norm::Image& tile) {
        TileScore s;
        // Wider tiles are brought to 320 first, since sharpness depends on scale: 480 by 270
        // becomes 320 by 180. Narrower ones are measured as they are.
        const bool kept = tile.W > 320 ? measureTile(catmullRom(tile, 320, tile.H * 320 / tile.W), scratch, s)
                                       : measureTile(tile, scratch, s);
        if (!kept) return;
        // Set after measuring, because measureTile replaces the whole TileScore.
        s.at = timeOf(k);
        out.push_back(s);
      });
  if (!walked) return std::unexpected(walked.error());
  scoreTiles(out);
  return out;
}

// Takes the best tiles in order of score, refusing one too near in time or too alike in hash to a
// tile already picked. If that leaves too few, it starts afresh with looser limits.
std::vector<TileScore> pickFrames(const std::vector<TileScore>& tiles, int n, double d) {
  std::vector<TileScore> order = tiles;
  std::stable_sort(order.begin(), order.end(), [](const TileScore& a, const TileScore& b) { return a.score > b.score; });
  // Two thirds of an even spacing over 0.45 of the duration, the share jobAutoFrames scores: 9
  // pictures of a 5400 second film must lie 180 seconds apart in the first round.
  const double g = 0.45 * d / double(std::max(n, 1)) / 1.5;
  std::vector<TileScore> picks;
  for (double f : {1.0, 0.5, 0.2}) {
    picks.clear();
    // The hashes must differ in at least 14, then 7, then 2 bits as the rounds loosen.
    const int bits = int(14 * f);
    for (const TileScore& t : order) {
      bool refused = false;
      for (const TileScore& p : picks)
        if (std::abs(p.at - t.at) < f * g || std::popcount(p.hash ^ t.hash) < bits) {
          refused = true;
          break;
        }
      if (refused) continue;
      picks.push_back(t);
      if (int(picks.size()) == n) return picks;
    }
    // Two thirds of the number asked are enough to stop, 6 of 9. The last round returns whatever
    // it found, possibly nothing.
    if (int(picks.size()) >= 2 * n / 3 || f == 0.2) return picks;
  }
  return picks;
}

// Prefers the duration stored with the media; when that is missing or 0, the number of tiles times
// their interval stands in.
double trickDuration(App& app, int64_t media, const norm::TrickMeta& m) {
  double d = 0;
  if (app.db->queryRow("SELECT COALESCE(duration, 0) FROM media WHERE id = ?", media).scan(d) && d > 0) return d;
  return double(m.count) * m.interval;
}

base::Result<FullFrame> takeFull(const base::Context& ctx, App& app, const std::string& folder, int i, int64_t media,
                                 const TileScore& tile) {
  const std::string file = (fs::path(folder) / fmt::format("{}.png", i)).string();
  // Each picture gets its own limit of 120 seconds within the job's context, so one that hangs
  // cannot hold up the job for ever.
  auto [limited, cancel] = base::withTimeout(ctx, std::chrono::seconds(120));
  auto from = takeFrameAs(limited, app, media, 0, file, norm::extractFrame, tile.at);
  cancel();
  if (!from) return std::unexpected(from.error());
  return FullFrame{media, tile.at, tile.score, fileSharpness(file), file, *from};
}

// A file that cannot be read or decoded gives 0, the lowest value, so it sinks in the ranking
// instead of stopping the job.
double fileSharpness(const std::string& path) {
  auto bytes = base::readFile(path);
  if (!bytes) return 0;
  auto dec = norm::decodeImage(*bytes);
  if (!dec || dec->image.W < 1 || dec->image.H < 1) return 0;
  const norm::Image& src = dec->image;
  // All pictures are compared at a width of 960, so a larger source does not change the scale of
  // the measure: 1920 by 1080 is measured at 960 by 540.
  const int64_t w = 960, h = std::max<int64_t>(src.H * 960 / std::max<int64_t>(src.W, 1), 1);
  const norm::Image img = scaledPicture(src, w, h);
  std::vector<double> y(size_t(w * h));
  for (int64_t i = 0; i < w * h; ++i) y[size_t(i)] = lumaOf(img.pix.data() + i * 4);
  double lp = 0, lp2 = 0;
  int64_t n = 0;
  for (int64_t r = 1; r + 1 < h; ++r)
    for (int64_t c = 1; c + 1 < w; ++c) {
      const double l =
          y[size_t(r * w + c - 1)] + y[size_t(r * w + c + 1)] + y[size_t((r - 1) * w + c)] + y[size_t((r + 1) * w + c)] -
          4 * y[size_t(r * w + c)];
      lp += l;
      lp2 += l * l;
      ++n;
    }
  if (n == 0) return 0;
  const double mean = lp / double(n);
  // The same log scale as the sharpness in scoreTiles: a variance of 0.01 gives log(11), about
  // 2.4.
  return std::log(1 + 1000 * (lp2 / double(n) - mean * mean));
}

void sharpestFirst(std::vector<FullFrame>& frames) {
  if (frames.empty()) return;
  double sum = 0, sq = 0;
  for (const FullFrame& f : frames) sum += f.sharp;
  const double mu = sum / double(frames.size());
  for (const FullFrame& f : frames) sq += (f.sharp - mu) * (f.sharp - mu);
  const double sigma = std::sqrt(sq / double(frames.size()));
  // The tile's score travels along, and sharpness adds 0.8 for each deviation above the mean. When
  // all are equally sharp, the score alone decides.
  auto key = [&](const FullFrame& f) { return 0.8 * (f.sharp - mu) / (sigma + 1e-9) + f.score; };
  std::stable_sort(frames.begin(), frames.end(), [&](const FullFrame& a, const FullFrame& b) { return key(a) > key(b); });
}

// Touches frames of season 1 or with no season; those of other seasons stay.
void removeFrames(App& app, int64_t work) {
  std::vector<std::pair<int64_t, std::string>> gone;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, src FROM artwork WHERE owner = 'work' AND owner_id = ? AND kind = 'frame' "
                                "AND COALESCE(frame_season, 1) = 1",
                                work)) {
    int64_t id = 0;
    std::string src;
    if (r.scan(id, src)) gone.emplace_back(id, std::move(src));
  }
  if (gone.empty()) return;
  std::vector<int64_t> ids;
  for (const auto& g : gone) ids.push_back(g.first);
  // The rows go before the files: if the delete fails, the files are kept and no row points to a
  // missing picture.
  if (!app.db->exec("DELETE FROM artwork WHERE id IN (SELECT value FROM json_each(?))", db::jsonString(ids))) return;
  for (const auto& [id, src] : gone) dropFrameFiles(app, id, src);
}

// The old frames are removed first, so call this only once all the new ones are taken. The
// position in the list is passed on as each frame's number, so the caller's order counts.
base::Result<void> keepFrames(App& app, int64_t work, const std::vector<FullFrame>& frames) {
  removeFrames(app, work);
  for (size_t i = 0; i < frames.size(); ++i) {
    const FullFrame& f = frames[i];
    const std::string place = framePath(app, work, f.mid, f.at);
    std::error_code ec;
    fs::create_directories(fs::path(place).parent_path(), ec);
    if (ec) return base::fail(base::errnoError("create " + fs::path(place).parent_path().string(), ec.value()));
    // A rename cannot cross filesystems, so the job folder and the artwork's place must lie on the
    // same one.
    fs::rename(f.file, place, ec);
    if (ec) return base::fail(base::errnoError("move " + f.file, ec.value()));
    const int64_t id = askedArtwork(app, "work", work, "frame", "", int(i), place);
    if (id != 0) db::bestEffort(app.db->exec("UPDATE artwork SET taken = ? WHERE id = ?", f.from, id));
  }
  db::bestEffort(app.db->exec("UPDATE works SET splash = 'frames' WHERE id = ?", work));
  onWorkArtChanged(app, work);
  return {};
}

// An empty path means no folder was made. Errors are swallowed, as a destructor has nobody to
// report them to.
JobFolder::~JobFolder() {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

base::Result<void> makeJobFolder(App& app, const std::string& prefix, int64_t job, JobFolder& out) {
  const fs::path dir = fs::path(app.cfg.dataDir) / "tmp" / fmt::format("{}-{}", prefix, job);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(base::errnoError("create " + dir.string(), ec.value()));
  // Set only once the folder exists, so after a failure the destructor has nothing to delete.
  out.path = dir.string();
  return {};
}

// The job's ref is the work. Refusals that trying again would not change, such as a title without
// a file, are marked final.
base::Result<void> jobAutoFrames(App& app, const base::Context& ctx, Job& job) {
  if (isSeries(app, job.ref)) return autoSeriesFrames(app, ctx, job);
  const int64_t media = mainMedia(app, job.ref);
  if (media == 0) return base::fail(jobs::final("this title has no file to take a picture from"));
  auto ts = trickOf(app, media);
  if (!ts) return base::fail(jobs::final("its seek thumbnails are not made yet"));
  const double d = trickDuration(app, media, ts->meta);
  jobs::progress(*app.jobs, job, "scoring", 0.05);
  // Skips the first twentieth of the film and stops at its middle.
  auto scores = scoreTrick(app, trickFrom(ts->row, ts->meta), d, 0.05, 0.5);
  if (!scores) return std::unexpected(scores.error());
  // Asks for nine although six are kept, which leaves room for pictures that fail or turn out
  // blurred.
  const auto picks = pickFrames(*scores, 9, d);
  if (picks.empty()) return base::fail(jobs::final("no picture of its first half is fit to show"));
  JobFolder folder;
  if (auto r = makeJobFolder(app, "autoframes", job.id, folder); !r) return r;
  std::vector<FullFrame> taken;
  const size_t n = picks.size();
  for (size_t i = 0; i < n; ++i) {
    if (ctx.done()) return base::fail(*ctx.err());
    jobs::progress(*app.jobs, job, fmt::format("taking:{}/{}", i + 1, n), 0.1 + 0.8 * double(i) / double(n));
    // A picture that cannot be taken is passed over; the job fails only when none is left.
    if (auto f = takeFull(ctx, app, folder.path, int(i), media, picks[i])) taken.push_back(std::move(*f));
  }
  if (taken.empty()) {
    // Tells a cancelled job from a film that yields nothing, since cancelling also makes each take
    // fail.
    if (ctx.done()) return base::fail(*ctx.err());
    return base::fail(jobs::final("no picture could be taken from the film"));
  }
  sharpestFirst(taken);
  taken.resize(std::min<size_t>(6, taken.size()));
  // The ranking has done its work in the cut to six; the frames are now stored in the order of the
  // film.
  std::stable_sort(taken.begin(), taken.end(), [](const FullFrame& a, const FullFrame& b) { return a.at < b.at; });
  return keepFrames(app, job.ref, taken);
}

}  // namespace brindel::server
