/*
 * Turns decoded RGBA pictures into cache files with libvips, and with ffmpeg for AVIF and WebP.
 * prepareSource cuts one area out of the source, drawCanvas draws it at a given size, and the
 * resulting Canvas goes to the JPEG and PNG writers or to makeSizes. Opaque areas travel as three
 * 8-bit bands; areas with transparency are premultiplied for resampling and turned back only when
 * straight alpha was asked for. A libvips image is held through one counted reference, which moves
 * along from step to step.
 */
#include "server/images/detail/make.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "ff/tools.h"
#include "server/images/detail/cache.h"

namespace brindel::server {

namespace fs = std::filesystem;

// The square is centred on both axes; when the spare length is odd, the extra pixel falls after
// it. A 1000 × 1500 picture at 0,0 gives 1000 × 1000 at 0,250.
ImageRect portraitSquare(const ImageRect& r) {
  const int64_t s = std::min(r.w, r.h);
  return {r.x + (r.w - s) / 2, r.y + (r.h - s) / 2, s, s};
}

// Sizes come out narrowest first, and the last entry is the source's own size, or 3840 wide for a
// source over 4096. An empty source gives no sizes.
std::vector<ImageSize> sizesOf(std::string_view kind, int64_t W, int64_t H) {
  std::vector<ImageSize> out;
  if (W < 1 || H < 1) return out;
  const int64_t stop = std::min<int64_t>(W, 3840);
  for (int w : imageWidths(kind)) {
    // The break relies on imageWidths being in ascending order. A listed width equal to W is left
    // to the last entry, so it does not appear twice.
    if (w >= stop) break;
    int64_t h = std::llround(double(w) * double(H) / double(W));
    // Heights are cut down to a multiple of 8: width 300 of a 1000 × 1500 source gives 450, then
    // 448. Logos and widths from 1920 keep the rounded height.
    if (kind != "logo" && w < 1920) h -= h % 8;
    // The floor matters for flat strips: width 300 of 4000 × 40 rounds to 3, which the cut above
    // makes 0.
    out.push_back({w, std::max<int64_t>(h, 8)});
  }
  // Up to 4096 the source keeps its exact size, so a 4000 wide picture ends at 4000 with no 3840
  // entry; 7680 × 4320 ends at 3840 × 2160.
  if (W <= 4096) out.push_back({W, H});
  else out.push_back({3840, std::llround(3840.0 * double(H) / double(W))});
  return out;
}

namespace make_detail {

struct Unref {
  void operator()(VipsImage* im) const {
    if (im) g_object_unref(im);
  }
};
using VImage = std::unique_ptr<VipsImage, Unref>;

base::Error vipsFailure(std::string_view what) {
  std::string msg = vips_error_buffer();
  // libvips appends to its error buffer, so without clearing it the next failure would repeat this
  // text.
  vips_error_clear();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return base::Error(base::ErrorKind::IO, fmt::format("{}: {}", what, msg.empty() ? "failed" : msg));
}

// Steps an image through one libvips operation that writes its result into *out.
template <class F>
base::Result<void> step(VImage& cur, std::string_view what, F op) {
  VipsImage* out = nullptr;
  if (op(cur.get(), &out) != 0) return base::fail(vipsFailure(what));
  // The old input can be dropped here because the result holds its own reference to whatever it
  // still has to read.
  cur.reset(out);
  return {};
}

// Reads alpha bytes through a raw pointer, so the area must already be known to lie inside the
// picture. The first value other than 255 ends the scan.
bool opaque(const norm::Image& src, const ImageRect& a) {
  for (int64_t y = a.y; y < a.y + a.h; ++y) {
    const uint8_t* p = src.pix.data() + (y * src.W + a.x) * 4 + 3;
    for (int64_t x = 0; x < a.w; ++x, p += 4)
      if (*p != 255) return false;
  }
  return true;
}

// Catmull-Rom from the source to exactly w × h (libvips' cubic kernel is Catmull-Rom). Reduce
// takes shrink factors of at least 1; an axis that grows (a strip narrower than 8 rows) is
// resized with the same kernel.
base::Result<void> resample(VImage& cur, int64_t w, int64_t h) {
  const double hs = double(vips_image_get_width(cur.get())) / double(w);
  const double vs = double(vips_image_get_height(cur.get())) / double(h);
  if (hs >= 1 && vs >= 1) {
    if (auto r = step(cur, "resample", [&](VipsImage* in, VipsImage** out) {
          return vips_reduce(in, out, hs, vs, "kernel", VIPS_KERNEL_CUBIC, nullptr);
        });
        !r)
      return r;
  } else {
    if (auto r = step(cur, "resample", [&](VipsImage* in, VipsImage** out) {
          // vips_resize takes scales, the inverse of the shrink factors: halving an axis is a
          // shrink of 2 and a scale of 0.5.
          return vips_resize(in, out, 1 / hs, "vscale", 1 / vs, "kernel", VIPS_KERNEL_CUBIC, nullptr);
        });
        !r)
      return r;
  }
  // Rounding inside libvips may leave one pixel more or less: cut or repeat the edge.
  const int64_t gw = vips_image_get_width(cur.get()), gh = vips_image_get_height(cur.get());
  if (gw == w && gh == h) return {};
  if (gw >= w && gh >= h)
    return step(cur, "resample", [&](VipsImage* in, VipsImage** out) {
      return vips_extract_area(in, out, 0, 0, int(w), int(h), nullptr);
    });
  // One axis may be short while the other is long, so the image is cut to the smaller of each
  // before it is extended: 101 × 49 for 100 × 50 becomes 100 × 49, then gains a copy of its last
  // row.
  return step(cur, "resample", [&](VipsImage* in, VipsImage** out) {
    VipsImage* cut = nullptr;
    if (vips_extract_area(in, &cut, 0, 0, int(std::min(gw, w)), int(std::min(gh, h)), nullptr) != 0) return -1;
    const int rc = vips_embed(cut, out, 0, 0, int(w), int(h), "extend", VIPS_EXTEND_COPY, nullptr);
    g_object_unref(cut);
    return rc;
  });
}

}  // namespace make_detail

Canvas::Canvas() = default;
Canvas::~Canvas() {
  if (img_) g_object_unref(img_);
}
// The moved-from canvas is left null, so that the reference is dropped once.
Canvas::Canvas(Canvas&& o) noexcept : img_(std::exchange(o.img_, nullptr)), straight_(o.straight_) {}
Canvas& Canvas::operator=(Canvas&& o) noexcept {
  if (this != &o) {
    if (img_) g_object_unref(img_);
    img_ = std::exchange(o.img_, nullptr);
    straight_ = o.straight_;
  }
  return *this;
}
int64_t Canvas::w() const { return img_ ? vips_image_get_width(img_) : 0; }
int64_t Canvas::h() const { return img_ ? vips_image_get_height(img_) : 0; }

// Expects what drawCanvas leaves: 8-bit pixels in memory, row after row without gaps. Three bands
// get alpha 255, and an empty canvas gives an empty image.
norm::Image Canvas::rgba() const {
  norm::Image out;
  if (!img_) return out;
  out.W = w();
  out.H = h();
  out.pix.resize(size_t(out.W * out.H * 4));
  const int bands = vips_image_get_bands(img_);
  const auto* p = static_cast<const uint8_t*>(VIPS_IMAGE_ADDR(img_, 0, 0));
  const size_t n = size_t(out.W * out.H);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* o = &out.pix[i * 4];
    const uint8_t* s = p + i * size_t(bands);
    const uint8_t a = bands == 4 ? s[3] : 255;
    // Adding half the alpha rounds to nearest: 64 at alpha 128 gives (64 × 255 + 64) / 128 = 128.
    // The cap holds colours that exceed their alpha, and alpha 0 gives black instead of a division
    // by zero.
    for (int k = 0; k < 3; ++k) {
      // A premultiplied canvas gives its colours back over the alpha.
      o[k] = (!straight_ && a != 255) ? (a ? uint8_t(std::min(255, (s[k] * 255 + a / 2) / a)) : 0) : s[k];
    }
    o[3] = a;
  }
  return out;
}

base::Result<PictureArea> prepareSource(const norm::Image& src, const ImageRect& area, bool straight) {
  using namespace make_detail;
  if (!norm::vipsReady()) return base::fail(vipsFailure("image library"));
  // This check has to precede opaque, which does no bounds checking of its own.
  if (area.w < 1 || area.h < 1 || area.x < 0 || area.y < 0 || area.x + area.w > src.W || area.y + area.h > src.H)
    return base::failf(base::ErrorKind::Invalid, "image: no area {}x{}+{}+{} in {}x{}", area.w, area.h, area.x, area.y,
                       src.W, src.H);
  // libvips reads src.pix in place. For an area with transparency the later steps are lazy, so src
  // must outlive the returned area; an opaque area copies its pixels below and no longer needs it.
  VImage cur(vips_image_new_from_memory(src.pix.data(), src.pix.size(), int(src.W), int(src.H), 4, VIPS_FORMAT_UCHAR));
  if (!cur) return base::fail(vipsFailure("image"));
  if (area != ImageRect{0, 0, src.W, src.H}) {
    if (auto r = step(cur, "crop", [&](VipsImage* in, VipsImage** out) {
          return vips_extract_area(in, out, int(area.x), int(area.y), int(area.w), int(area.h), nullptr);
        });
        !r)
      return std::unexpected(r.error());
  }
  PictureArea s;
  s.flat_ = opaque(src, area);
  if (s.flat_) {
    // No transparency: premultiplied and straight are the same, and alpha is dropped. The
    // colour channels are copied out once; every size reads them.
    if (auto r = step(cur, "image", [](VipsImage* in, VipsImage** out) {
          VipsImage* rgb = nullptr;
          if (vips_extract_band(in, &rgb, 0, "n", 3, nullptr) != 0) return -1;
          *out = vips_image_copy_memory(rgb);
          g_object_unref(rgb);
          return *out ? 0 : -1;
        });
        !r)
      return std::unexpected(r.error());
  } else {
    // Weighting colours by alpha before resampling keeps colours hidden under transparent pixels
    // from bleeding into visible edges.
    if (auto r = step(cur, "image", [](VipsImage* in, VipsImage** out) { return vips_premultiply(in, out, nullptr); });
        !r)
      return std::unexpected(r.error());
  }
  s.area_.img_ = cur.release();
  s.area_.straight_ = straight;
  return s;
}

base::Result<Canvas> drawCanvas(const PictureArea& src, int64_t w, int64_t h) {
  using namespace make_detail;
  if (w < 1 || h < 1 || !src.area_.image())
    return base::failf(base::ErrorKind::Invalid, "image: no size {}x{} of {}x{}", w, h, src.w(), src.h());
  VImage cur(src.area_.image());
  // cur drops one reference when it ends or moves on; this extra one leaves the area its own, so
  // that it can be drawn at further sizes.
  g_object_ref(cur.get());
  const bool straight = src.area_.straight();
  if (w != src.w() || h != src.h())
    if (auto r = resample(cur, w, h); !r) return std::unexpected(r.error());
  // This comes after resampling and before rounding, since dividing rounded bytes by a small alpha
  // would magnify the rounding error.
  if (!src.flat_ && straight) {
    if (auto r = step(cur, "image", [](VipsImage* in, VipsImage** out) { return vips_unpremultiply(in, out, nullptr); });
        !r)
      return std::unexpected(r.error());
  }
  // Premultiplying produces float bands, and the cast to bytes truncates: without rounding first,
  // 127.6 would become 127 instead of 128.
  if (vips_image_get_format(cur.get()) != VIPS_FORMAT_UCHAR) {
    if (auto r = step(cur, "image", [](VipsImage* in, VipsImage** out) {
          VipsImage* rounded = nullptr;
          if (vips_round(in, &rounded, VIPS_OPERATION_ROUND_RINT, nullptr) != 0) return -1;
          const int rc = vips_cast_uchar(rounded, out, nullptr);
          g_object_unref(rounded);
          return rc;
        });
        !r)
      return std::unexpected(r.error());
  }
  // The pixels are made now, once, for every file and the hash that read them (a size that
  // is the source's own shares its pixels).
  if (auto r = step(cur, "image", [](VipsImage* in, VipsImage** out) {
        *out = vips_image_copy_memory(in);
        return *out ? 0 : -1;
      });
      !r)
    return std::unexpected(r.error());
  Canvas c;
  c.img_ = cur.release();
  c.straight_ = straight;
  return c;
}

// For a single size; the canvas owns its pixels, so src may go once this returns.
base::Result<Canvas> drawCanvas(const norm::Image& src, const ImageRect& area, int64_t w, int64_t h, bool straight) {
  auto s = prepareSource(src, area, straight);
  if (!s) return std::unexpected(s.error());
  return drawCanvas(*s, w, h);
}

namespace make_detail {

// The canvas's colour channels, what a JPEG holds.
base::Result<VImage> jpegSource(const Canvas& c) {
  VImage cur(c.image());
  g_object_ref(c.image());
  // Dropping the alpha of a premultiplied canvas leaves the picture as if it lay on black.
  if (vips_image_get_bands(cur.get()) == 4) {
    if (auto r = step(cur, "jpeg", [](VipsImage* in, VipsImage** out) {
          return vips_extract_band(in, out, 0, "n", 3, nullptr);
        });
        !r)
      return std::unexpected(r.error());
  }
  return cur;
}

}  // namespace make_detail

base::Result<void> writeJPEG(const Canvas& c, const std::string& path, int quality) {
  using namespace make_detail;
  auto src = jpegSource(c);
  if (!src) return std::unexpected(src.error());
  VImage cur = std::move(*src);
  // Subsampling is forced on because libvips' automatic mode stops subsampling at quality 90 and
  // above, which includes the 95 used for large sizes.
  if (vips_jpegsave(cur.get(), path.c_str(), "Q", quality, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, "strip", TRUE,
                    nullptr) != 0)
    return base::fail(vipsFailure("jpeg " + path));
  return {};
}

base::Result<std::string> jpegBytes(const Canvas& c, int quality) {
  using namespace make_detail;
  auto src = jpegSource(c);
  if (!src) return std::unexpected(src.error());
  VImage cur = std::move(*src);
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(cur.get(), &buf, &len, "Q", quality, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, "strip",
                           TRUE, nullptr) != 0)
    return base::fail(vipsFailure("jpeg"));
  // The buffer belongs to GLib's allocator, so it is copied out and released with g_free.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

base::Result<void> writePNG(const Canvas& c, const std::string& path, int compression) {
  using namespace make_detail;
  VImage cur(c.image());
  g_object_ref(c.image());
  // PNG stores straight alpha, so only a straight canvas may keep its fourth band; premultiplied
  // colours beside an alpha would show too dark.
  if (!c.straight() && vips_image_get_bands(cur.get()) == 4) {
    if (auto r = step(cur, "png", [](VipsImage* in, VipsImage** out) {
          return vips_extract_band(in, out, 0, "n", 3, nullptr);
        });
        !r)
      return r;
  }
  if (vips_pngsave(cur.get(), path.c_str(), "compression", compression, "strip", TRUE, nullptr) != 0)
    return base::fail(vipsFailure("png " + path));
  return {};
}

base::Result<void> webpOf(const base::Context& ctx, const std::string& src, const std::string& out,
                          std::string_view quality) {
  auto r = ff::run(ctx, {"-i", src, "-c:v", "libwebp", "-quality", std::string(quality), "-frames:v", "1", "-f", "webp", out});
  if (!r) {
    // A failed run may leave a partial file, which must not be taken for a finished picture.
    std::error_code ec;
    fs::remove(out, ec);
  }
  return r;
}

// The JPEG and the temporary PNG must succeed; AVIF and WebP are extras whose failure is not
// reported. At most one of them is made: with both enabled, 780 gets AVIF, and WebP at 82 only if
// that fails, while 1920 goes straight to WebP.
base::Result<void> makeSizes(const base::Context& ctx, const std::string& base, const Canvas& img, int64_t w, bool avif,
                             bool webp) {
  if (auto r = writeJPEG(img, base + ".jpg", w >= 1920 ? 95 : 84); !r) return r;
  const std::string png = base + ".src.png";
  std::error_code ec;
  if (auto r = writePNG(img, png, 1); !r) {
    fs::remove(png, ec);
    return r;
  }
  // Covers each return from here on. It holds a reference to png, which is declared earlier and so
  // outlives it.
  struct RemoveAtEnd {
    const std::string& path;
    ~RemoveAtEnd() {
      std::error_code e;
      fs::remove(path, e);
    }
  } gone{png};
  if (avif && w < 1920) {
    auto r = ff::run(ctx, {"-i", png, "-c:v", "libsvtav1", "-crf", "36", "-preset", "8", "-svtav1-params", "lp=1",
                           "-pix_fmt", "yuv420p", "-frames:v", "1", "-f", "avif", base + ".avif"});
    if (r) return {};
  }
  // Reached when AVIF is off, the size is too wide or the encoder failed, so whatever lies under
  // the AVIF name is removed.
  fs::remove(base + ".avif", ec);
  // Quality steps up with width: 504 gets 76, 505 gets 82 and 1920 gets 95.
  if (webp) (void)webpOf(ctx, png, base + ".webp", w >= 1920 ? "95" : w > 504 ? "82" : "76");
  return {};
}

}  // namespace brindel::server
