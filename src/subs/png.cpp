// PNG through libvips, the program's image library.
#include <cstring>
#include <mutex>

#include <vips/vips.h>

#include "subs/bitmap.h"

namespace brindel::subs {

namespace {

// Starts libvips once for the process, whichever thread comes first. A failed start is remembered
// and not tried again.
bool vipsReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = vips_init("brindel") == 0; });
  return ok;
}

// Takes the text libvips has gathered and empties its buffer, so that the next failure does not
// repeat this one's message.
base::Error vipsError(const char* what) {
  std::string msg = vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return base::Error(base::ErrorKind::Invalid, msg.empty() ? std::string(what) : std::string(what) + ": " + msg);
}

struct Unref {
  void operator()(VipsImage* im) const {
    if (im) g_object_unref(im);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;

}  // namespace

// Clips the box first, so the row copies below stay within the picture.
base::Result<std::string> encodePNG(const Picture& pic, Rect box) {
  box = box.intersect(pic.bounds());
  if (box.empty()) return base::fail(base::ErrorKind::Invalid, "png: empty picture");
  if (!vipsReady()) return base::fail(vipsError("png: image library"));
  const int w = box.width(), h = box.height();
  // The whole picture is encoded from its own rows; a box of it is copied out first.
  std::vector<RGBA> px;
  const RGBA* from = pic.row(0);
  if (box != pic.bounds()) {
    px.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) std::memcpy(&px[size_t(y) * w], pic.row(box.y0 + y) + box.x0, size_t(w) * sizeof(RGBA));
    from = px.data();
  }
  // libvips does not copy these pixels, so pic and px must outlive im. px is declared earlier and
  // is therefore destroyed later.
  Image im(vips_image_new_from_memory(from, size_t(w) * size_t(h) * sizeof(RGBA), w, h, 4, VIPS_FORMAT_UCHAR));
  if (!im) return base::fail(vipsError("png"));
  // Raw memory says nothing about colour; this marks the four bands as RGB with alpha.
  im->Type = VIPS_INTERPRETATION_sRGB;
  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(im.get(), &buf, &len, nullptr) != 0) return base::fail(vipsError("png"));
  // The buffer belongs to GLib's allocator, so it is copied out and released with g_free.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

base::Result<Picture> decodePNG(std::string_view bytes) {
  if (!vipsReady()) return base::fail(vipsError("png: image library"));
  // Decoding is lazy: the pixels are read from bytes as late as the write to memory below.
  Image in(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (!in) return base::fail(vipsError("png"));
  const int w = vips_image_get_width(in.get()), h = vips_image_get_height(in.get());
  // The size comes from the header, so an oversized picture is refused before its pixels are
  // decoded.
  if (w < 1 || h < 1 || w > kMaxPicture || h > kMaxPicture)
    return base::fail(base::ErrorKind::Invalid, "png: picture too large");
  // Eight-bit RGBA, the usual subtitle picture, is read as it is; anything else is made so.
  Image u8(in.release());
  if (vips_image_get_format(u8.get()) != VIPS_FORMAT_UCHAR || vips_image_get_bands(u8.get()) != 4 ||
      vips_image_get_interpretation(u8.get()) != VIPS_INTERPRETATION_sRGB) {
    // Each step's result goes straight to an owner. A libvips image holds a reference to its
    // input, so replacing the earlier owner is fine.
    VipsImage* step = nullptr;
    if (vips_colourspace(u8.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return base::fail(vipsError("png"));
    Image rgb(step);
    if (vips_image_get_bands(rgb.get()) == 3) {
      // A picture without alpha becomes fully opaque.
      if (vips_bandjoin_const1(rgb.get(), &step, 255, nullptr) != 0) return base::fail(vipsError("png"));
      rgb.reset(step);
    }
    if (vips_cast_uchar(rgb.get(), &step, nullptr) != 0) return base::fail(vipsError("png"));
    u8.reset(step);
  }
  if (vips_image_get_bands(u8.get()) != 4) return base::fail(base::ErrorKind::Invalid, "png: not an RGB picture");
  size_t len = 0;
  void* mem = vips_image_write_to_memory(u8.get(), &len);
  if (!mem) return base::fail(vipsError("png"));
  Picture pic(w, h);
  // The length is compared before copying, and again after mem is freed, so the error path does
  // not leak it.
  if (len == size_t(w) * size_t(h) * sizeof(RGBA))
    for (int y = 0; y < h; ++y)
      std::memcpy(pic.row(y), static_cast<const char*>(mem) + size_t(y) * w * sizeof(RGBA), size_t(w) * sizeof(RGBA));
  g_free(mem);
  if (len != size_t(w) * size_t(h) * sizeof(RGBA)) return base::fail(base::ErrorKind::Invalid, "png: short picture");
  return pic;
}

}  // namespace brindel::subs
