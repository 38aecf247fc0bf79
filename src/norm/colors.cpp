/*
 * Measures colour in sampled frames, names one likely colour issue, and turns encoded or Y'CbCr
 * pictures into RGBA. colors fills a ColorStats from the frames its source hands to a callback;
 * suspicious weighs that against the facts factsOf takes from a stream. Encoded pictures take
 * another path: openImage starts libvips, admits three formats and reads the header, after which
 * imageHeader stops and decodeImage converts and decodes the pixels. The libvips start and its
 * error buffer are state shared by the whole process.
 */
#include "norm/colors.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/jsonfields.h"

namespace brindel::norm {

namespace {

// The weights add up to 256, so the shift by 8 keeps white at 255 and the result always fits a
// 256-entry histogram.
int lumaOf(const uint8_t* p) { return (54 * p[0] + 183 * p[1] + 19 * p[2]) >> 8; }

// The smallest luma at which the running count of the histogram exceeds the limit.
int percentile(const std::array<int64_t, 256>& hist, int64_t limit) {
  // With 1000 samples and a limit of 10 the result is the luma of the 11th darkest sample.
  int64_t run = 0;
  for (int v = 0; v < 256; ++v) {
    run += hist[v];
    if (run > limit) return v;
  }
  return 255;
}

}  // namespace

namespace {
constexpr base::Fields kColorStats{
    base::field("n", &ColorStats::tiles),
    base::field("black", &ColorStats::black),
    base::field("white", &ColorStats::white),
    base::field("top", &ColorStats::top),
    base::field("mid", &ColorStats::mid),
    base::field("clip", &ColorStats::clip),
    base::field("chroma", &ColorStats::chroma),
    base::field("grey", &ColorStats::grey),
    base::field("cast", &ColorStats::cast),
    base::field("tint", &ColorStats::tint)};
}  // namespace

void to_json(base::Json& j, const ColorStats& c) { kColorStats.write(j, c); }

void from_json(const base::Json& j, ColorStats& c) {
  base::readMember(j, "n", c.tiles);
  base::readMember(j, "black", c.black);
  base::readMember(j, "white", c.white);
  base::readMember(j, "top", c.top);
  base::readMember(j, "mid", c.mid);
  base::readMember(j, "clip", c.clip);
  base::readMember(j, "chroma", c.chroma);
  base::readMember(j, "grey", c.grey);
  // A value that is not an array of exactly two numbers is passed over, so the pair in c keeps
  // what it held.
  for (auto [key, dst] : {std::pair{"cast", &c.cast}, std::pair{"tint", &c.tint}}) {
    const base::Json* v = base::findMember(j, key);
    if (v && v->is_array() && v->size() == 2 && (*v)[0].is_number() && (*v)[1].is_number())
      *dst = {(*v)[0].get<double>(), (*v)[1].get<double>()};
  }
}

// Each frame is read in up to two passes: a histogram decides whether it counts, and a frame that
// does is read again for the sums. Shares and percentiles are worked out once the source is done.
base::Result<bool> colors(const EachFrame& frames, double top, double bottom, double left, double right,
                          ColorStats& dst) {
  std::vector<double> lows, highs;
  std::array<int64_t, 256> total{};
  int64_t samples = 0, clipped = 0, mids = 0, greys = 0;
  double chroma = 0;
  std::array<double, 2> tint{}, cast{};

  auto visit = [&](const Frame& f) {
    // The crop is cut to whole pixels: at width 160 with left and right 0.25 the columns run from
    // 40 to 119. Every second column of every second row is read, a quarter of the pixels.
    const int64_t x0 = static_cast<int64_t>(left * f.W), x1 = f.W - static_cast<int64_t>(right * f.W);
    const int64_t y0 = static_cast<int64_t>(top * f.H), y1 = f.H - static_cast<int64_t>(bottom * f.H);
    std::array<int64_t, 256> hist{};
    int64_t n = 0;
    for (int64_t y = std::max<int64_t>(y0, 0); y < y1; y += 2) {
      const uint8_t* row = f.pix + y * f.stride;
      for (int64_t x = std::max<int64_t>(x0, 0); x < x1; x += 2) {
        ++hist[lumaOf(row + x * 4)];
        ++n;
      }
    }
    if (n == 0) return;
    const int low = percentile(hist, static_cast<int64_t>(0.01 * double(n)));
    const int high = percentile(hist, static_cast<int64_t>(0.99 * double(n)));
    double sum = 0;
    for (int v = 0; v < 256; ++v) sum += double(v) * double(hist[v]);
    // Near-black frames, and frames whose 1st and 99th percentiles lie under 8 steps apart, say
    // little about levels. They drop out of all statistics, the frame count included.
    if (sum / double(n) < 13 || high - low < 8) return;

    lows.push_back(low / 255.0);
    highs.push_back(high / 255.0);
    for (int v = 0; v < 256; ++v) total[v] += hist[v];
    samples += n;
    for (int64_t y = std::max<int64_t>(y0, 0); y < y1; y += 2) {
      const uint8_t* row = f.pix + y * f.stride;
      for (int64_t x = std::max<int64_t>(x0, 0); x < x1; x += 2) {
        const uint8_t* p = row + x * 4;
        const double r = p[0], g = p[1], b = p[2];
        if (p[0] >= 253 || p[1] >= 253 || p[2] >= 253) ++clipped;
        const double s = (std::max({r, g, b}) - std::min({r, g, b})) / 255;
        chroma += s;
        const double luma = (54 * r + 183 * g + 19 * b) / 256;
        if (luma < 50 || luma > 220) continue;
        ++mids;
        tint[0] += r - g;
        tint[1] += b - g;
        // Under 0.08 means at most 20 steps between the largest and the smallest channel. The
        // pixel 100, 110, 105 has 10, so it counts as grey and adds -10 and -5 to the cast.
        if (s < 0.08) {
          ++greys;
          cast[0] += r - g;
          cast[1] += b - g;
        }
      }
    }
  };
  auto status = frames(visit);

  const int64_t k = static_cast<int64_t>(lows.size());
  // Set before the status is looked at, so a failed source still leaves the count of frames, with
  // the other fields at zero.
  dst = ColorStats{};
  dst.tiles = k;
  if (!status) return std::unexpected(status.error());
  if (k == 0) return false;
  std::sort(lows.begin(), lows.end());
  std::sort(highs.begin(), highs.end());
  // Both indexes stay below k: 20 frames give 2 and 18, a single frame gives 0 for both.
  dst.black = lows[k / 10];
  dst.white = highs[9 * k / 10];
  dst.top = highs[k - 1];
  dst.mid = percentile(total, samples / 2) / 255.0;
  dst.clip = double(clipped) / double(samples);
  dst.chroma = chroma / double(samples);
  if (mids > 0) {
    dst.grey = double(greys) / double(mids);
    dst.tint = {tint[0] / double(mids), tint[1] / double(mids)};
  }
  if (greys > 0) dst.cast = {cast[0] / double(greys), cast[1] / double(greys)};
  return true;
}

ColorFacts factsOf(const ff::Stream* s) {
  if (!s) return {};
  ColorFacts f;
  f.dynamic = s->dynamic();
  f.bits = s->bits();
  f.height = s->height;
  f.primaries = s->colorPrimaries;
  f.range = s->colorRange;
  return f;
}

std::string suspicious(const ColorStats* stats, const ColorFacts& f) {
  const bool hdr = !f.dynamic.empty() && f.dynamic != "sdr";
  // The order of the tests decides, as one issue at most is returned. These two rest on stream
  // facts alone, so they are found without statistics too.
  if (hdr && f.range == "pc") return "hdr_full_range";
  if (hdr && f.bits == 8) return "hdr_8bit";
  if (!stats || stats->tiles < 20) return "";
  if (hdr) return stats->clip > 0.02 && stats->mid < 0.07 ? "blown" : "";
  if ((f.primaries == "bt2020" || f.height >= 2000) && stats->top < 0.82 && stats->clip < 0.0001 &&
      stats->black < 0.02)
    return "washed";
  // Levels are whole luma steps over 255, so this begins at step 15 (0.0588); step 14 (0.0549) is
  // still accepted.
  if (stats->black > 0.055) return "grey_blacks";
  return "";
}

Image videoRange(const YCbCr& in) {
  Image out;
  out.W = in.W;
  out.H = in.H;
  out.pix.resize(size_t(in.W) * size_t(in.H) * 4);
  auto clamp = [](int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); };
  for (int64_t y = 0; y < in.H; ++y) {
    const uint8_t* yr = in.Y + y * in.yStride;
    const uint8_t* cbr = in.cb + (y / in.subY) * in.cStride;
    const uint8_t* crr = in.cr + (y / in.subY) * in.cStride;
    const uint8_t* ar = in.A ? in.A + y * in.aStride : nullptr;
    uint8_t* o = out.pix.data() + size_t(y) * size_t(in.W) * 4;
    for (int64_t x = 0; x < in.W; ++x, o += 4) {
      const int64_t Y = yr[x], cb = cbr[x / in.subX], cr = crr[x / in.subX];
      // The constants below fold in the offsets 16 for luma and 128 for chroma, plus half a unit
      // for rounding: 14576592 is 76309 * 16 + 104597 * 128 - 32768. With neutral chroma, luma 235
      // gives 255 and luma 16 gives 0.
      const int64_t yy = 76309 * Y;
      // Arithmetic shifts round toward minus infinity, as the fixed-point equations want.
      o[0] = clamp((yy + 104597 * cr - 14576592) >> 16);
      o[1] = clamp((yy - 25675 * cb - 53279 * cr + 8917936) >> 16);
      o[2] = clamp((yy + 132201 * cb - 18109904) >> 16);
      o[3] = ar ? ar[x] : 255;
    }
  }
  return out;
}

// The outcome of the first call is kept: a failed start is not tried again, and threads that
// arrive meanwhile wait for it.
bool vipsReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = vips_init("brindel") == 0;
    // Pictures come from outside: only the loaders libvips counts as safe for untrusted
    // data may run (PNG, JPEG and WebP are among them).
    if (ok) vips_block_untrusted_set(TRUE);
  });
  return ok;
}

namespace {

base::Error vipsError(std::string_view what) {
  // Copied before the clear, as the buffer belongs to libvips. Left uncleared, its text would turn
  // up in a later error.
  std::string msg = vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return base::Error(base::ErrorKind::Invalid, std::string(what) + ": " + (msg.empty() ? "cannot be decoded" : msg));
}

struct Unref {
  void operator()(VipsImage* im) const {
    if (im) g_object_unref(im);
  }
};
using VImage = std::unique_ptr<VipsImage, Unref>;

// The format of a loader that may read pictures from outside; none for any other.
const char* formatOfLoader(std::string_view loader) {
  if (loader == "VipsForeignLoadPngBuffer") return "png";
  if (loader == "VipsForeignLoadJpegBuffer") return "jpeg";
  if (loader == "VipsForeignLoadWebpBuffer") return "webp";
  return nullptr;
}

// The picture with its header read and its pixels not yet decoded, and its format.
struct Opened {
  VImage image;
  const char* format = nullptr;
};
// The image reads from bytes when its pixels are asked for, without taking a copy, so bytes must
// outlive it.
base::Result<Opened> openImage(std::string_view bytes) {
  if (!vipsReady()) return base::fail(vipsError("image: image library"));
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  vips_error_clear();
  Opened o;
  o.format = loader ? formatOfLoader(loader) : nullptr;
  if (!o.format) return base::fail(base::ErrorKind::Invalid, "image: unknown format");
  // Damaged data fails instead of decoding into grey.
  o.image.reset(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                           "fail_on", VIPS_FAIL_ON_ERROR, nullptr));
  if (!o.image) return base::fail(vipsError("image"));
  return o;
}

}  // namespace

base::Result<ImageInfo> imageHeader(std::string_view bytes) {
  auto o = openImage(bytes);
  if (!o) return std::unexpected(o.error());
  return ImageInfo{o->format, vips_image_get_width(o->image.get()), vips_image_get_height(o->image.get())};
}

base::Result<std::pair<int64_t, int64_t>> imageSize(std::string_view bytes) {
  auto h = imageHeader(bytes);
  if (!h) return std::unexpected(h.error());
  return std::pair<int64_t, int64_t>{h->W, h->H};
}

base::Result<Decoded> decodeImage(std::string_view bytes) {
  auto o = openImage(bytes);
  if (!o) return std::unexpected(o.error());
  const char* format = o->format;
  VImage in = std::move(o->image);
  // The pixels are decoded only for a picture of sane size.
  const int64_t w = vips_image_get_width(in.get()), h = vips_image_get_height(in.get());
  // Width and height are widened to 64 bits, so the product cannot overflow. 8192 x 8192 is
  // exactly the limit and is accepted.
  if (w < 1 || h < 1 || w * h > kMaxImagePixels) return base::fail(base::ErrorKind::Invalid, "image: picture too large");

  // Each conversion yields a new image that holds its own reference to its input, so cur can let
  // go of the earlier one. No pixels are computed yet.
  VipsImage* step = nullptr;
  VImage cur = std::move(in);
  if (vips_image_get_interpretation(cur.get()) != VIPS_INTERPRETATION_sRGB) {
    if (vips_colourspace(cur.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return base::fail(vipsError("image"));
    cur.reset(step);
  }
  if (vips_image_get_bands(cur.get()) == 3) {
    if (vips_bandjoin_const1(cur.get(), &step, 255, nullptr) != 0) return base::fail(vipsError("image"));
    cur.reset(step);
  }
  if (vips_image_get_format(cur.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(cur.get(), &step, nullptr) != 0) return base::fail(vipsError("image"));
    cur.reset(step);
  }
  // The buffer below is laid out for four 8-bit bands at the header's size, so any other shape is
  // refused first.
  if (vips_image_get_bands(cur.get()) != 4) return base::fail(base::ErrorKind::Invalid, "image: not an RGB picture");
  if (vips_image_get_width(cur.get()) != w || vips_image_get_height(cur.get()) != h)
    return base::fail(base::ErrorKind::Invalid, "image: short picture");
  Decoded d;
  d.format = format;
  d.image.W = w;
  d.image.H = h;
  d.image.pix.resize(size_t(w) * size_t(h) * 4);
  // Decoded straight into the picture's own bytes.
  VImage into(vips_image_new_from_memory(d.image.pix.data(), d.image.pix.size(), int(w), int(h), 4, VIPS_FORMAT_UCHAR));
  // Writing pulls the pixels through the whole pipeline, so damaged pixel data can fail here
  // although openImage succeeded.
  if (!into || vips_image_write(cur.get(), into.get()) != 0) return base::fail(vipsError("image"));
  return d;
}

}  // namespace brindel::norm
