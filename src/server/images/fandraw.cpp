/*
 * Paints overlapping, tilted posters with soft shadows onto one transparent canvas and encodes the
 * result as PNG. drawFan takes the posters in fanOrder's order, and for each one fanPlacement
 * gives the transform, posterFace the picture, fanShadow the shadow beneath it and drawAffine the
 * final blend. Compositing works on premultiplied alpha throughout, so the canvas has to pass
 * through straightened before fanPNG, which expects straight alpha. The functions share no mutable
 * state; what links them is the face's margin, which the placement's pivot also counts in.
 */
#include "server/images/detail/fandraw.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "server/images/detail/color.h"

namespace brindel::server {

namespace {

constexpr int64_t kFanCanvas = 1152;  // the ranks do not depend on the width

// Round half away from zero, as the geometry's sizes are given.
int64_t roundAway(double v) { return int64_t(std::lround(v)); }

// There is no bounds check, so the coordinates must lie inside the picture.
uint8_t* px(norm::Image& img, int64_t x, int64_t y) { return &img.pix[size_t((y * img.W + x) * 4)]; }
const uint8_t* px(const norm::Image& img, int64_t x, int64_t y) { return &img.pix[size_t((y * img.W + x) * 4)]; }

norm::Image blank(int64_t w, int64_t h) {
  norm::Image img;
  img.W = w;
  img.H = h;
  img.pix.assign(size_t(w * h * 4), 0);
  return img;
}

// The straight picture's centred crop of the w : h shape, in integer arithmetic.
norm::Image cropToShape(const norm::Image& pic, int64_t w, int64_t h) {
  int64_t x0 = 0, y0 = 0, cw = pic.W, ch = pic.H;
  if (double(pic.W) / double(pic.H) > double(w) / double(h)) {
    // A 1000 × 1000 picture cropped for 200 × 300 keeps 666 columns, starting at column 167.
    cw = pic.H * w / h;
    x0 = (pic.W - cw) / 2;
  } else {
    ch = pic.W * h / w;
    y0 = (pic.H - ch) / 2;
  }
  // The integer division can give 0 for a very thin picture, and one row or column must remain to
  // sample.
  cw = std::max<int64_t>(cw, 1);
  ch = std::max<int64_t>(ch, 1);
  norm::Image out = blank(cw, ch);
  for (int64_t y = 0; y < ch; ++y)
    std::memcpy(px(out, 0, y), px(pic, x0, y0 + y), size_t(cw * 4));
  return out;
}

struct Box {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

}  // namespace

FanGeo fanGeometry(size_t n) {
  static constexpr FanGeo kTable[] = {
      {45, 0, 0, 5},        {44.6, 42, 5, 5.4},   {43.4, 27, 5, 6.8},   {42.2, 18, 5.5, 8.6},
      {42, 14, 4.5, 9},     {41.6, 10.2, 4, 9.6}, {41.6, 7.8, 3.5, 9.8}, {41.6, 6.6, 3, 9.8},
  };
  // Row n - 1 belongs to n posters. Zero or more than eight fall back to FanGeo's defaults, whose
  // zero step and turn stack the posters on one spot.
  if (n >= 1 && n <= std::size(kTable)) return kTable[n - 1];
  return FanGeo{};
}

norm::Image posterFace(const norm::Image* pic, int64_t w, int64_t h, int64_t m, double r, double dim) {
  norm::Image face = blank(w + 2 * m, h + 2 * m);
  if (pic && pic->W > 0 && pic->H > 0) {
    const norm::Image scaled = approxBilinear(cropToShape(*pic, w, h), w, h);
    for (int64_t y = 0; y < h; ++y) {
      const uint8_t* s = px(scaled, 0, y);
      uint8_t* d = px(face, m, m + y);
      for (int64_t x = 0; x < w; ++x, s += 4, d += 4) {
        const unsigned a = s[3];
        // Premultiplies with rounding, as the later drawing expects: 200 at alpha 128 becomes 100.
        for (int k = 0; k < 3; ++k) d[k] = uint8_t((s[k] * a + 127) / 255);
        d[3] = uint8_t(a);
      }
    }
  } else {
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* d = px(face, m, m + y);
      for (int64_t x = 0; x < w; ++x, d += 4) {
        d[0] = 26;
        d[1] = 26;
        d[2] = 34;
        d[3] = 255;
      }
    }
  }
  // The share of brightness kept, in 255ths: a dim of 0.15 takes away 38 and leaves 217. Alpha is
  // untouched, so the poster darkens without becoming see-through.
  const int64_t keep = 255 - roundAway(255 * dim);
  if (keep < 255)
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* d = px(face, m, m + y);
      for (int64_t x = 0; x < w; ++x, d += 4)
        for (int k = 0; k < 3; ++k) d[k] = uint8_t((d[k] * keep + 127) / 255);
    }
  const int64_t c = int64_t(std::ceil(r));
  for (int64_t i = 0; i < std::min(h, c); ++i)
    for (int64_t j = 0; j < std::min(w, c); ++j) {
      // How much of the pixel lies inside the corner's circle, judged by its centre's distance
      // from (r, r). With r = 6, pixel (0, 0) is 7.78 away and gets 0, while (1, 1) is 6.36 away
      // and gets about 0.14, which smooths the edge. One value serves all four mirrored corners,
      // so the corners must not overlap.
      const double cover = std::clamp(r - std::hypot(r - double(j) - 0.5, r - double(i) - 0.5) + 0.5, 0.0, 1.0);
      if (cover >= 1) continue;
      const int64_t xs[] = {j, w - 1 - j}, ys[] = {i, h - 1 - i};
      for (int64_t y : ys)
        for (int64_t x : xs) {
          uint8_t* d = px(face, m + x, m + y);
          for (int k = 0; k < 4; ++k) d[k] = uint8_t(int(d[k] * cover + 0.5));
        }
    }
  return face;
}

void drawAffine(norm::Image& dst, const norm::Image& src, const Affine& t) {
  const double det = t.a * t.e - t.b * t.d;
  // A transform that flattens the picture has no inverse to sample through.
  if (src.W < 1 || src.H < 1 || std::abs(det) < 1e-12) return;
  // The destination rectangle the source's corners reach, clipped to the destination.
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  for (double sx : {0.0, double(src.W)})
    for (double sy : {0.0, double(src.H)}) {
      const double x = t.a * sx + t.b * sy + t.c, y = t.d * sx + t.e * sy + t.f;
      minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
  const int64_t x0 = std::max<int64_t>(0, int64_t(std::floor(minX))), y0 = std::max<int64_t>(0, int64_t(std::floor(minY)));
  const int64_t x1 = std::min<int64_t>(dst.W, int64_t(std::ceil(maxX))), y1 = std::min<int64_t>(dst.H, int64_t(std::ceil(maxY)));
  // The inverse, destination to source.
  const double ia = t.e / det, ib = -t.b / det, id = -t.d / det, ie = t.a / det;
  const double ic = -(ia * t.c + ib * t.f), iff = -(id * t.c + ie * t.f);
  const double sw = double(src.W), sh = double(src.H);
  for (int64_t y = y0; y < y1; ++y) {
    const double dy = double(y) + 0.5;
    // The inverse is linear, so one step right in the destination adds (ia, id) to the source
    // position, with no matrix product per pixel.
    double sx = ia * (double(x0) + 0.5) + ib * dy + ic, sy = id * (double(x0) + 0.5) + ie * dy + iff;
    uint8_t* out = px(dst, x0, y);
    for (int64_t x = x0; x < x1; ++x, sx += ia, sy += id, out += 4) {
      if (!(sx >= 0 && sx < sw && sy >= 0 && sy < sh)) continue;
      const double fx = sx - 0.5, fy = sy - 0.5;
      int64_t ax = int64_t(std::floor(fx)), ay = int64_t(std::floor(fy));
      double tx = fx - double(ax), ty = fy - double(ay);
      int64_t bx = ax + 1, by = ay + 1;
      // Beyond the centre of an edge pixel there is no second neighbour, so the edge pixel is used
      // twice instead of reading outside the picture.
      if (ax < 0) ax = bx = 0, tx = 0;
      else if (bx >= src.W) ax = bx = src.W - 1, tx = 0;
      if (ay < 0) ay = by = 0, ty = 0;
      else if (by >= src.H) ay = by = src.H - 1, ty = 0;
      const uint8_t *p00 = px(src, ax, ay), *p01 = px(src, bx, ay), *p10 = px(src, ax, by), *p11 = px(src, bx, by);
      if ((p00[3] | p01[3] | p10[3] | p11[3]) == 0) continue;
      float s[4];
      for (int k = 0; k < 4; ++k) {
        const double top = p00[k] + (p01[k] - p00[k]) * tx, bottom = p10[k] + (p11[k] - p10[k]) * tx;
        s[k] = float(top + (bottom - top) * ty);
      }
      const float rest = (255.f - s[3]) / 255.f;
      // With premultiplied colours, source-over is one formula for all four channels: alpha 128
      // over 255 gives 128 + 255 × 127 / 255 = 255.
      for (int k = 0; k < 4; ++k) out[k] = uint8_t(std::min(255.f, s[k] + out[k] * rest + 0.5f));
    }
  }
}

std::array<int, 3> blurRadii(double sigma) {
  if (sigma < 0.5) return {0, 0, 0};
  int64_t w = int64_t(std::floor(std::sqrt(12 * sigma * sigma / 3 + 1)));
  if (w % 2 == 0) --w;
  // The first m passes use the odd width w and the others w + 2, which brings the combined
  // variance near sigma squared. For sigma 2 the ideal width 4.12 becomes 3 and m is 2, giving
  // radii 1, 1 and 2.
  const int64_t m = std::lround((12 * sigma * sigma - 3.0 * w * w - 12.0 * w - 9) / (-4.0 * w - 4));
  std::array<int, 3> out{};
  for (int p = 0; p < 3; ++p) out[size_t(p)] = int(p < m ? (w - 1) / 2 : (w + 1) / 2);
  return out;
}

namespace {

// A running box sum of radius r along n samples at stride `step` from `in` into `out`.
void boxLine(const float* in, float* out, int64_t n, int64_t step, int r) {
  const float scale = 1.f / float(2 * r + 1);
  float sum = 0;
  for (int64_t i = -r; i <= r; ++i)
    if (i >= 0 && i < n) sum += in[i * step];
  // Each step adds the sample entering the window and subtracts the one leaving it, so the cost
  // does not grow with r. A sample is read again as it leaves, so out must not overlap in.
  // Dividing by the full width even at the ends makes the values fade there.
  for (int64_t i = 0; i < n; ++i) {
    out[i * step] = sum * scale;
    if (i + r + 1 < n) sum += in[(i + r + 1) * step];
    if (i - r >= 0) sum -= in[(i - r) * step];
  }
}

}  // namespace

void blurAlpha(std::vector<float>& plane, int64_t w, int64_t h, double sigma) {
  if (sigma < 0.5 || w < 1 || h < 1) return;
  std::vector<float> other(plane.size());
  // Rows go into the spare plane and columns come back, so plane holds the result after each pass.
  for (int r : blurRadii(sigma)) {
    for (int64_t y = 0; y < h; ++y) boxLine(&plane[size_t(y * w)], &other[size_t(y * w)], w, 1, r);
    for (int64_t x = 0; x < w; ++x) boxLine(&other[size_t(x)], &plane[size_t(x)], h, w, r);
  }
  // Rounds to whole values from 0 to 255, also catching any slight drift of the running sums below
  // zero.
  for (float& v : plane) v = float(int(std::min(255.f, std::max(0.f, v + 0.5f))));
}

void fanShadow(norm::Image& canvas, const norm::Image& face, double o, double b, const Affine& t) {
  const int64_t qw = (canvas.W + 3) / 4, qh = (canvas.H + 3) / 4;
  norm::Image quarter = blank(qw, qh);
  drawAffine(quarter, face, Affine{t.a * 0.25, t.b * 0.25, t.c * 0.25, t.d * 0.25, t.e * 0.25, (t.f + o) * 0.25});
  // Starts inside out, so the first covered pixel sets all four sides and a face wholly off the
  // canvas leaves it empty.
  Box bb{qw, qh, 0, 0};
  for (int64_t y = 0; y < qh; ++y)
    for (int64_t x = 0; x < qw; ++x)
      if (px(quarter, x, y)[3] != 0)
        bb.x0 = std::min(bb.x0, x), bb.y0 = std::min(bb.y0, y), bb.x1 = std::max(bb.x1, x + 1), bb.y1 = std::max(bb.y1, y + 1);
  if (bb.empty()) return;
  // Room for three sigmas of the blur (sigma is b / 4) plus one pixel; a tighter box would cut the
  // shadow's soft edge. For b = 14 this is 12, while the three radii add up to 9.
  const int64_t grow = int64_t(std::ceil(0.75 * b)) + 1;
  bb = Box{std::max<int64_t>(0, bb.x0 - grow), std::max<int64_t>(0, bb.y0 - grow), std::min(qw, bb.x1 + grow),
           std::min(qh, bb.y1 + grow)};
  const int64_t bw = bb.x1 - bb.x0, bh = bb.y1 - bb.y0;
  std::vector<float> plane(size_t(bw * bh));
  for (int64_t y = 0; y < bh; ++y)
    for (int64_t x = 0; x < bw; ++x) plane[size_t(y * bw + x)] = px(quarter, bb.x0 + x, bb.y0 + y)[3];
  blurAlpha(plane, bw, bh, 0.25 * b);
  norm::Image mask = blank(bw, bh);
  for (size_t i = 0; i < plane.size(); ++i) std::memset(&mask.pix[i * 4], int(plane[i]), 4);
  const norm::Image big = approxBilinear(mask, bw * 4, bh * 4);
  const int64_t ox = bb.x0 * 4, oy = bb.y0 * 4;
  // The quarter size was rounded up, so the enlarged mask may reach past the canvas.
  const int64_t x1 = std::min(canvas.W, ox + big.W), y1 = std::min(canvas.H, oy + big.H);
  for (int64_t y = oy; y < y1; ++y) {
    const uint8_t* m = px(big, 0, y - oy);
    uint8_t* d = px(canvas, ox, y);
    for (int64_t x = ox; x < x1; ++x, m += 4, d += 4) {
      const unsigned a = (140u * m[3] + 127) / 255;
      if (a == 0) continue;
      // Black adds no colour, so the channels only fade while alpha gains a. At a = 140 an opaque
      // pixel keeps 115 + 140 = 255.
      for (int k = 0; k < 3; ++k) d[k] = uint8_t((d[k] * (255 - a) + 127) / 255);
      d[3] = uint8_t((d[3] * (255 - a) + 127) / 255 + a);
    }
  }
}

FanPlace fanPlacement(size_t n, size_t i, int64_t W) {
  const FanGeo g = fanGeometry(n);
  const double hf = 0.75 * double(W);
  const double pw = g.width * double(W) / 100, ph = 1.5 * pw;
  const double mid = (double(n) - 1) / 2, k = double(i) - mid;
  FanPlace p;
  // Doubling makes the half steps of an even count whole: four posters have k from -1.5 to 1.5 and
  // ranks 3, 1, 1, 3.
  p.rank = int(roundAway(2 * std::abs(k)));
  p.dim = 0.05 * p.rank;
  p.w = roundAway(pw);
  p.h = roundAway(ph);
  const double theta = k * g.turn * M_PI / 180, c = std::cos(theta), s = std::sin(theta);
  // The pivot in face coordinates; the 2 is the margin drawFan passes to posterFace, and the two
  // must change together.
  const double pivotX = 0.5 * pw + 2, pivotY = 1.5 * ph + 2;
  const double X = double(W) / 2 + g.step / 100 * k * pw, Y = hf * (1 - g.bottom / 100) + 0.5 * ph;
  // Rotates by theta and shifts so that the pivot lands on (X, Y). An unturned poster then has its
  // bottom edge at hf × (1 - bottom / 100).
  p.t = Affine{c, -s, X - (pivotX * c - pivotY * s), s, c, Y - (pivotX * s + pivotY * c)};
  return p;
}

std::vector<size_t> fanOrder(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<int> ranks(n);
  for (size_t i = 0; i < n; ++i) ranks[i] = fanPlacement(n, i, kFanCanvas).rank;
  // The centre comes last and ends up on top. Five posters have ranks 4, 2, 0, 2, 4 and are drawn
  // as 0, 4, 1, 3, 2; the stable sort puts the left one of each pair first.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return ranks[x] > ranks[y]; });
  return order;
}

norm::Image drawFan(const std::vector<std::optional<norm::Image>>& posters, int64_t W) {
  // Lengths are given for a canvas 384 wide: at 1152, s is 3 and the corner radius 18.
  const double s = double(W) / 384;
  norm::Image canvas = blank(W, roundAway(0.75 * double(W)));
  for (size_t i : fanOrder(posters.size())) {
    const FanPlace p = fanPlacement(posters.size(), i, W);
    const norm::Image face = posterFace(posters[i] ? &*posters[i] : nullptr, p.w, p.h, 2, 6 * s, p.dim);
    // Shadow before face, so it falls on the posters already drawn but not on its own.
    fanShadow(canvas, face, 10 * s, 14 * s, p.t);
    drawAffine(canvas, face, p.t);
  }
  return canvas;
}

norm::Image straightened(const norm::Image& pre) {
  norm::Image out = pre;
  for (size_t i = 0; i + 3 < out.pix.size(); i += 4) {
    const unsigned a = out.pix[i + 3];
    // Alpha 0 would divide by zero, and at 255 both forms are equal.
    if (a == 0 || a == 255) continue;
    for (int k = 0; k < 3; ++k) out.pix[i + size_t(k)] = uint8_t(std::min(255u, (out.pix[i + size_t(k)] * 255u + a / 2) / a));
  }
  return out;
}

base::Result<std::string> fanPNG(const norm::Image& straight) {
  if (!norm::vipsReady()) return base::fail(base::Error("png: the image library did not start"));
  // libvips reads these pixels in place without copying, so straight must stay alive until the
  // save is done.
  VipsImage* img = vips_image_new_from_memory(straight.pix.data(), straight.pix.size(), int(straight.W),
                                              int(straight.H), 4, VIPS_FORMAT_UCHAR);
  if (!img) return base::fail(base::Error("png: " + std::string(vips_error_buffer())));
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_pngsave_buffer(img, &buf, &len, "compression", 1, "strip", TRUE, nullptr);
  g_object_unref(img);
  if (rc != 0) {
    std::string msg = vips_error_buffer();
    vips_error_clear();
    return base::fail(base::Error("png: " + msg));
  }
  // The buffer belongs to the caller, so it is copied out and then freed with GLib's own function.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace brindel::server
