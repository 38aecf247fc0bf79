/*
 * Reduces a picture to one accent colour by letting hue buckets vote over a small resampled copy.
 * dominantColor has approxBilinear shrink the picture, sorts the surviving pixels into buckets
 * through hueOf and averages the winning bucket. approxBilinear also works as a general scaler
 * that blends all four channels alike. No state is kept between calls.
 */
#include "server/images/detail/color.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace brindel::server {

double hueOf(double r, double g, double b) {
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double d = mx - mn;
  if (d == 0) return 0;
  double h = 0;
  if (r == mx) h = std::fmod((g - b) / d, 6.0);
  else if (g == mx) h = 2 + (b - r) / d;
  else h = 4 + (r - g) / d;
  h /= 6;
  // Only the red branch can go negative: (1, 0, 0.5) gives -0.5, then -0.083, and wraps to 0.917.
  if (h < 0) h += 1;
  return h;
}

norm::Image approxBilinear(const norm::Image& img, int64_t w, int64_t h) {
  norm::Image out;
  out.W = w;
  out.H = h;
  out.pix.assign(size_t(w * h * 4), 0);
  if (img.W < 1 || img.H < 1) return out;
  const double sx = double(img.W) / double(w), sy = double(img.H) / double(h);
  for (int64_t y = 0; y < h; ++y) {
    // The source position of the target pixel's centre, between the two nearest rows.
    const double fy = std::clamp((double(y) + 0.5) * sy - 0.5, 0.0, double(img.H - 1));
    const int64_t y0 = int64_t(fy), y1 = std::min(y0 + 1, img.H - 1);
    const double ty = fy - double(y0);
    for (int64_t x = 0; x < w; ++x) {
      // Mapping centres keeps the picture from shifting: from 4 columns to 2, x = 0 lands at 0.5,
      // halfway between columns 0 and 1.
      const double fx = std::clamp((double(x) + 0.5) * sx - 0.5, 0.0, double(img.W - 1));
      const int64_t x0 = int64_t(fx), x1 = std::min(x0 + 1, img.W - 1);
      const double tx = fx - double(x0);
      const uint8_t* p00 = &img.pix[size_t((y0 * img.W + x0) * 4)];
      const uint8_t* p01 = &img.pix[size_t((y0 * img.W + x1) * 4)];
      const uint8_t* p10 = &img.pix[size_t((y1 * img.W + x0) * 4)];
      const uint8_t* p11 = &img.pix[size_t((y1 * img.W + x1) * 4)];
      uint8_t* o = &out.pix[size_t((y * w + x) * 4)];
      for (int k = 0; k < 4; ++k) {
        const double top = p00[k] + (p01[k] - p00[k]) * tx, bottom = p10[k] + (p11[k] - p10[k]) * tx;
        o[k] = uint8_t(std::clamp(std::lround(top + (bottom - top) * ty), 0L, 255L));
      }
    }
  }
  return out;
}

std::string dominantColor(const norm::Image& img) {
  struct Bucket {
    double r = 0, g = 0, b = 0, weight = 0;
  };
  std::array<Bucket, 13> buckets{};
  const norm::Image sample = approxBilinear(img, 24, 24);
  for (size_t i = 0; i + 3 < sample.pix.size(); i += 4) {
    const double r = sample.pix[i] / 255.0, g = sample.pix[i + 1] / 255.0, b = sample.pix[i + 2] / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const double sat = mx > 0 ? (mx - mn) / mx : 0;
    if (mx < 0.12 || (mx > 0.97 && sat < 0.1)) continue;
    const int at = std::clamp(int(12 * hueOf(r, g, b)), 0, 12);
    // The 0.2 lets greys vote, but it takes six of them to equal one fully saturated pixel at 1.2.
    const double weight = sat + 0.2;
    buckets[size_t(at)].r += r * weight;
    buckets[size_t(at)].g += g * weight;
    buckets[size_t(at)].b += b * weight;
    buckets[size_t(at)].weight += weight;
  }
  const Bucket* best = &buckets[0];
  // On a tie the lower bucket stays.
  for (const auto& bk : buckets)
    if (bk.weight > best->weight) best = &bk;
  // Each counted pixel adds at least 0.2, so a zero weight means none counted, and the division
  // below never sees zero.
  if (best->weight == 0) return "#6b6b7a";
  auto byte = [&](double sum) { return unsigned(int64_t(sum / best->weight * 255)) & 0xff; };
  return fmt::format("#{:02x}{:02x}{:02x}", byte(best->r), byte(best->g), byte(best->b));
}

}  // namespace brindel::server
