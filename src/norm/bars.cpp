/*
 * Finds dark borders by adding up the light of each pixel row and column and counting, inward from
 * an edge, the lines whose mean light is under 16 of 255. One path counts in how many frames each
 * line is dark and judges the four sides separately. The other stores one depth per axis and
 * frame, and later answers from that record for a range of frames or the whole film. Both take the
 * picture size from the first frame and give fractions, so a result fits any scale of the same
 * picture.
 */
#include "norm/bars.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonfields.h"

namespace brindel::norm {

using base::Json;

bool Crop::none() const { return T == 0 && B == 0 && L == 0 && R == 0; }

std::string Crop::filter() const {
  return fmt::format("crop=w='trunc(iw*{:.4f}/2)*2':h='trunc(ih*{:.4f}/2)*2':x='trunc(iw*{:.4f})':y='trunc(ih*{:.4f})'",
                     1 - L - R, 1 - T - B, L, T);
}

namespace {
constexpr base::Fields kCrop{
    base::omitEmpty("t", &Crop::T),
    base::omitEmpty("b", &Crop::B),
    base::omitEmpty("l", &Crop::L),
    base::omitEmpty("r", &Crop::R)};
}  // namespace

void to_json(Json& j, const Crop& c) { kCrop.write(j, c); }

void from_json(const Json& j, Crop& c) {
  if (!j.is_object()) throw std::invalid_argument("crop: not an object");
  kCrop.read(j, c);
}

// The weights add up to 256, so the shift keeps the result within 0 to 255; the alpha byte is
// ignored.
int lightOf(const uint8_t* p) { return (54 * p[0] + 183 * p[1] + 19 * p[2]) >> 8; }

void lineLight(const Frame& f, std::vector<int64_t>& rows, std::vector<int64_t>& cols) {
  std::fill(rows.begin(), rows.end(), 0);
  std::fill(cols.begin(), cols.end(), 0);
  // A frame smaller than the first one of its measure reads as dark beyond its bounds.
  int64_t nr = std::min<int64_t>(int64_t(rows.size()), f.H);
  int64_t nc = std::min<int64_t>(int64_t(cols.size()), f.W);
  for (int64_t i = 0; i < nr; ++i) {
    // Rows are found by stride, not by 4 * W, because they may be padded.
    const uint8_t* row = f.pix + i * f.stride;
    int64_t sum = 0;
    for (int64_t j = 0; j < nc; ++j) {
      int v = lightOf(row + 4 * j);
      sum += v;
      cols[size_t(j)] += v;
    }
    rows[size_t(i)] = sum;
  }
}

namespace bars_impl {

// Lines counted from one end while the test holds.
template <class F>
int64_t run(int64_t n, bool fromEnd, F dark) {
  // When every line is dark the result is n, which the callers' size limits then turn into no
  // border.
  int64_t k = 0;
  while (k < n && dark(fromEnd ? n - 1 - k : k)) ++k;
  return k;
}

// The two fractions of one axis: 0 when their sum is under 2 %.
void smallIsNone(double& a, double& b) {
  if (a + b < 0.02) a = b = 0;
}

// The same depth on both sides of each axis; an axis under 2 % of the picture has none.
Crop evenBorders(int64_t rows, int64_t cols, int64_t W, int64_t H) {
  Crop c;
  c.T = c.B = double(rows) / double(H);
  if (2 * c.T < 0.02) c.T = c.B = 0;
  c.L = c.R = double(cols) / double(W);
  if (2 * c.L < 0.02) c.L = c.R = 0;
  return c;
}

}  // namespace bars_impl

base::Result<Crop> bars(const EachFrame& each) {
  int64_t W = 0, H = 0, frames = 0;
  std::vector<int64_t> rowDark, colDark, rows, cols;
  auto r = each([&](const Frame& f) {
    if (frames == 0) {
      W = f.W;
      H = f.H;
      rowDark.assign(size_t(H), 0);
      colDark.assign(size_t(W), 0);
      rows.assign(size_t(H), 0);
      cols.assign(size_t(W), 0);
    }
    lineLight(f, rows, cols);
    // A sum under 16 * W means a mean light under 16. W stays that of the first frame, so the sums
    // of all frames are held to the same limit.
    for (int64_t i = 0; i < H; ++i)
      if (rows[size_t(i)] < 16 * W) rowDark[size_t(i)]++;
    for (int64_t j = 0; j < W; ++j)
      if (cols[size_t(j)] < 16 * H) colDark[size_t(j)]++;
    frames++;
  });
  if (!r) return std::unexpected(r.error());
  if (frames < 20 || W <= 0 || H <= 0) return Crop{};
  auto border = [&](const std::vector<int64_t>& dark) {
    // Compared in whole numbers: with 20 frames a line must be dark in 18 of them.
    return [&dark, frames](int64_t k) { return 10 * dark[size_t(k)] >= 9 * frames; };
  };
  int64_t top = bars_impl::run(H, false, border(rowDark));
  int64_t bottom = bars_impl::run(H, true, border(rowDark));
  int64_t left = bars_impl::run(W, false, border(colDark));
  int64_t right = bars_impl::run(W, true, border(colDark));
  // The margin line is added only to a border that exists: 20 dark rows of 180 give 21/180, none
  // give 0.
  auto frac = [](int64_t n, int64_t size) { return n > 0 ? double(n + 1) / double(size) : 0.0; };
  Crop c{frac(top, H), frac(bottom, H), frac(left, W), frac(right, W)};
  // Also catches a picture dark all over, where each side alone already comes out above 1.
  if (c.T + c.B > 0.5 || c.L + c.R > 0.5) return Crop{};
  bars_impl::smallIsNone(c.T, c.B);
  bars_impl::smallIsNone(c.L, c.R);
  return c;
}

base::Result<Edges> measureEdges(const EachFrame& each) {
  Edges e;
  bool first = true;
  std::vector<int64_t> rows, cols;
  auto r = each([&](const Frame& f) {
    if (first) {
      e.W = f.W;
      e.H = f.H;
      rows.assign(size_t(std::max<int64_t>(e.H, 0)), 0);
      cols.assign(size_t(std::max<int64_t>(e.W, 0)), 0);
      first = false;
    }
    lineLight(f, rows, cols);
    auto rowDark = [&](int64_t i) { return rows[size_t(i)] < 16 * e.W; };
    auto colDark = [&](int64_t j) { return cols[size_t(j)] < 16 * e.H; };
    // A wholly dark frame records the full height and width, so it cannot lower the minimum that
    // frameBars takes over a range.
    int64_t rd = std::min(bars_impl::run(e.H, false, rowDark), bars_impl::run(e.H, true, rowDark));
    int64_t cd = std::min(bars_impl::run(e.W, false, colDark), bars_impl::run(e.W, true, colDark));
    e.rows.push_back(uint16_t(std::min<int64_t>(rd, 65535)));
    e.cols.push_back(uint16_t(std::min<int64_t>(cd, 65535)));
  });
  if (!r) return std::unexpected(r.error());
  return e;
}

int64_t frameBars(const std::vector<uint16_t>& bars, int64_t from, int64_t to, int64_t size) {
  // Starting from size makes an empty range end in -1. The caller must keep from and to inside the
  // vector.
  int64_t m = size;
  for (int64_t k = from; k < to; ++k) m = std::min<int64_t>(m, bars[size_t(k)]);
  if (size < 4 * m) return -1;
  if (m <= 0) return 0;
  std::vector<int64_t> hist(size_t(size) + 2, 0);
  for (uint16_t v : bars) hist[size_t(std::min<int64_t>(v, size))]++;
  // Frames without bars must not count as neighbours of depth 1.
  hist[0] = 0;
  const int64_t n = int64_t(bars.size());
  int64_t depth = 0, best = -1;
  for (int64_t j = 1; j <= m; ++j) {
    // Neighbouring depths are counted together, so a border that wavers by a line is not split.
    // With 60 frames at 22, 40 at 23 and m = 23, depths 22 and 23 both count 100; the tie goes to
    // 23 and the result is 24.
    int64_t nb = hist[size_t(j - 1)] + hist[size_t(j)] + hist[size_t(j + 1)];
    if (10 * nb < n) continue;
    if (nb >= best) {  // equal counts: the larger depth
      best = nb;
      depth = j;
    }
  }
  return depth > 0 ? depth + 1 : 0;
}

std::optional<Crop> Edges::around(int64_t from, int64_t to) const {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, int64_t(rows.size()));
  if (from >= to || H <= 0 || W <= 0) return std::nullopt;
  int64_t d = frameBars(rows, from, to, H);
  int64_t e = frameBars(cols, from, to, W);
  // The margin can push a depth past the quarter that frameBars allowed: 45 of 180 passes there,
  // but returns as 46.
  if (d < 0 || e < 0 || H < 4 * d || W < 4 * e) return std::nullopt;
  return bars_impl::evenBorders(d, e, W, H);
}

Crop Edges::film() const {
  const int64_t n = int64_t(rows.size());
  if (n < 20 || H <= 0 || W <= 0) return Crop{};
  auto at = [n](std::vector<uint16_t> v) {
    std::sort(v.begin(), v.end());
    // The index leaves nine tenths of the frames, rounded up, at this depth or deeper: for n = 20
    // it is 20 - 18 = 2. Sorting works on a copy, since around needs the record in frame order.
    int64_t x = v[size_t(n - (9 * n + 9) / 10)];
    return x > 0 ? x + 1 : 0;
  };
  int64_t row = at(rows), col = at(cols);
  if (H < 4 * row || W < 4 * col) return Crop{};
  return bars_impl::evenBorders(row, col, W, H);
}

}  // namespace brindel::norm
