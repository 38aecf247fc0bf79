/*
 * Packs an RGBA picture into a short byte string from which a blurred preview can be drawn.
 * thumbHash averages the colour, splits each pixel into a brightness, two colour-difference
 * channels and, if needed, opacity, then has encode turn each channel into a few cosine
 * coefficients. The header, holding averages, scales and shape, is written first, and the
 * remaining coefficients follow as 4-bit values in channel order. Nothing is shared between calls.
 */
#include "server/images/detail/thumbhash.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindel::server {

namespace thumbhash_detail {

// Rounds as the web client's encoder does (halves up); every value rounded here is >= 0.
int roundUp(double x) { return static_cast<int>(std::floor(x + 0.5)); }

struct Channel {
  double dc = 0;
  std::vector<double> ac;  // scaled into [0, 1]
  double scale = 0;
};

// The coefficients of one channel for cx·ny < nx·(ny − cy), the DC first, with the cosine
// tables of the picture's columns and rows.
Channel encode(const std::vector<double>& ch, int64_t w, int64_t h, int nx, int ny) {
  Channel c;
  const double n = double(w) * double(h);
  std::vector<double> rowSum(static_cast<size_t>(w));
  for (int cy = 0; cy < ny; ++cy) {
    // The rows folded once per cy: rowSum[x] = Σy ch(x, y)·cos(π/h·cy·(y + ½)).
    std::fill(rowSum.begin(), rowSum.end(), 0.0);
    for (int64_t y = 0; y < h; ++y) {
      const double fy = std::cos(std::numbers::pi / double(h) * cy * (double(y) + 0.5));
      const double* row = ch.data() + y * w;
      for (int64_t x = 0; x < w; ++x) rowSum[size_t(x)] += row[x] * fy;
    }
    // The triangular bound drops high frequencies: nx = ny = 3 keeps 3, 2 and 1 terms for cy = 0,
    // 1 and 2, so one DC and five ACs.
    for (int cx = 0; cx * ny < nx * (ny - cy); ++cx) {
      double f = 0;
      for (int64_t x = 0; x < w; ++x)
        f += rowSum[size_t(x)] * std::cos(std::numbers::pi / double(w) * cx * (double(x) + 0.5));
      f /= n;
      if (cx || cy) {
        c.ac.push_back(f);
        c.scale = std::max(c.scale, std::abs(f));
      } else {
        c.dc = f;
      }
    }
  }
  // Maps -scale to 0, 0 to 0.5 and +scale to 1; when all ACs are 0 the division is skipped.
  if (c.scale > 0)
    for (double& v : c.ac) v = 0.5 + (0.5 / c.scale) * v;
  return c;
}

}  // namespace thumbhash_detail

std::vector<uint8_t> thumbHash(int64_t w, int64_t h, const uint8_t* rgba) {
  using namespace thumbhash_detail;
  // The caller must supply w * h * 4 bytes; an empty picture gives an empty hash.
  if (w < 1 || h < 1) return {};
  const int64_t n = w * h;
  double ar = 0, ag = 0, ab = 0, aa = 0;
  for (int64_t i = 0; i < n * 4; i += 4) {
    const double a = rgba[i + 3] / 255.0;
    ar += (a / 255.0) * rgba[i];
    ag += (a / 255.0) * rgba[i + 1];
    ab += (a / 255.0) * rgba[i + 2];
    aa += a;
  }
  // A fully transparent picture has no weight to divide by, so its average stays black.
  if (aa > 0) {
    ar /= aa;
    ag /= aa;
    ab /= aa;
  }
  const bool alpha = aa < double(n);
  const int limit = alpha ? 5 : 7;
  const int64_t longer = std::max(w, h);
  // The longer side gets the limit and the shorter its share: an opaque 160x90 gives lx = 7 and ly
  // = round(3.94) = 4.
  const int lx = std::max(1, roundUp(double(limit * w) / double(longer)));
  const int ly = std::max(1, roundUp(double(limit * h) / double(longer)));
  const auto count = static_cast<size_t>(n);
  std::vector<double> L(count), P(count), Q(count), A(count);
  for (int64_t i = 0, j = 0; i < n; ++i, j += 4) {
    const double a = rgba[j + 3] / 255.0;
    // Transparent parts take the average colour, so that it does not bleed into the rest.
    const double r = ar * (1 - a) + (a / 255.0) * rgba[j];
    const double g = ag * (1 - a) + (a / 255.0) * rgba[j + 1];
    const double b = ab * (1 - a) + (a / 255.0) * rgba[j + 2];
    L[size_t(i)] = (r + g + b) / 3;
    P[size_t(i)] = (r + g) / 2 - b;
    Q[size_t(i)] = r - g;
    A[size_t(i)] = a;
  }
  const Channel l = encode(L, w, h, std::max(3, lx), std::max(3, ly));
  const Channel p = encode(P, w, h, 3, 3);
  const Channel q = encode(Q, w, h, 3, 3);
  Channel a;
  if (alpha) a = encode(A, w, h, 5, 5);
  const bool landscape = w > h;
  const uint32_t h24 = uint32_t(roundUp(63 * l.dc)) | (uint32_t(roundUp(31.5 + 31.5 * p.dc)) << 6) |
                       (uint32_t(roundUp(31.5 + 31.5 * q.dc)) << 12) | (uint32_t(roundUp(31 * l.scale)) << 18) |
                       (uint32_t(alpha ? 1 : 0) << 23);
  // Only the shorter side's count is stored, before the minimum of 3 used for encoding; the longer
  // one follows from the alpha bit.
  const uint32_t h16 = uint32_t(landscape ? ly : lx) | (uint32_t(roundUp(63 * p.scale)) << 3) |
                       (uint32_t(roundUp(63 * q.scale)) << 9) | (uint32_t(landscape ? 1 : 0) << 15);
  std::vector<uint8_t> out = {uint8_t(h24 & 255), uint8_t((h24 >> 8) & 255), uint8_t((h24 >> 16) & 255),
                              uint8_t(h16 & 255), uint8_t((h16 >> 8) & 255)};
  if (alpha) out.push_back(uint8_t(roundUp(15 * a.dc) | (roundUp(15 * a.scale) << 4)));
  const size_t start = out.size();
  size_t nibble = 0;
  std::vector<const Channel*> all = {&l, &p, &q};
  if (alpha) all.push_back(&a);
  for (const Channel* c : all) {
    for (double f : c->ac) {
      const size_t at = start + (nibble >> 1);
      if (out.size() <= at) out.push_back(0);
      // The first value of each byte takes the low four bits, the second the high four.
      out[at] |= uint8_t(roundUp(15 * f) << ((nibble & 1) << 2));
      ++nibble;
    }
  }
  return out;
}

}  // namespace brindel::server
