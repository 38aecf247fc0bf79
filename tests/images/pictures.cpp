/*
 * Builds the test pictures in memory and returns them as strings of file bytes. Ordinary pictures
 * take two steps: a ramp of RGBA pixels is drawn, then libvips encodes it, with an exception if
 * the library is not ready or the save fails. The oversized PNG is put together chunk by chunk
 * with zlib instead, so its claimed size never has to be allocated. The GIF and the SVG are
 * constants, and nothing here opens the addresses in the SVG.
 */
#include "pictures.h"

#include <vips/vips.h>
#include <zlib.h>

#include <stdexcept>

namespace imagetest {

using brindel::norm::Image;

Image ramp(int64_t w, int64_t h, uint32_t from, uint32_t to) {
  Image img;
  img.W = w;
  img.H = h;
  img.pix.resize(size_t(w * h * 4));
  auto ch = [](uint32_t c, int k) { return double((c >> (16 - 8 * k)) & 255); };
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      // A picture one pixel wide has no ramp; the test avoids dividing by zero and leaves it in
      // the first colour.
      const double t = w > 1 ? double(x) / double(w - 1) : 0;
      // For h = 10 the band is rows 4 and 5. There a red of 208 (0xd0) at the left edge is halved
      // to 104.
      const bool band = y >= h * 2 / 5 && y < h * 3 / 5;
      uint8_t* p = &img.pix[size_t((y * w + x) * 4)];
      for (int k = 0; k < 3; ++k) p[k] = uint8_t((ch(from, k) + (ch(to, k) - ch(from, k)) * t) * (band ? 0.5 : 1));
      p[3] = 255;
    }
  return img;
}

std::string encode(const Image& img, const std::string& format) {
  if (!brindel::norm::vipsReady()) throw std::runtime_error("no libvips");
  // libvips reads these pixels in place without copying, so img must stay alive until both images
  // are released.
  VipsImage* in = vips_image_new_from_memory(img.pix.data(), img.pix.size(), int(img.W), int(img.H), 4, VIPS_FORMAT_UCHAR);
  VipsImage* rgb = nullptr;
  vips_extract_band(in, &rgb, 0, "n", 3, nullptr);
  void* buf = nullptr;
  size_t len = 0;
  // Stays -1 for a format that none of the branches knows, so that case throws as well.
  int rc = -1;
  if (format == "jpeg") rc = vips_jpegsave_buffer(rgb, &buf, &len, "Q", 90, nullptr);
  else if (format == "png") rc = vips_pngsave_buffer(rgb, &buf, &len, nullptr);
  else if (format == "webp") rc = vips_webpsave_buffer(rgb, &buf, &len, "Q", 90, nullptr);
  g_object_unref(rgb);
  g_object_unref(in);
  if (rc != 0) throw std::runtime_error("encode " + format + ": " + vips_error_buffer());
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

namespace {

// Most significant byte first, as PNG requires: 1 becomes 00 00 00 01.
void put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 255);
}

// The length counts the data alone, while the checksum covers the type and the data.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

std::string hugePNG(uint32_t w, uint32_t h) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale, no interlace
  chunk(png, "IHDR", ihdr);
  // A few black rows, compressed.
  std::string raw(size_t(w + 1) * 4, '\0');
  std::string z(compressBound(uLong(raw.size())), '\0');
  uLongf zlen = uLongf(z.size());
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
  // compressBound gives an upper limit; the buffer is cut to the length really written, or the
  // chunk would carry stray zeros.
  z.resize(zlen);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string gif() {
  static const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                        0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
                                        0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string hostileSVG() {
  return R"(<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="400" height="600">
  <image xlink:href="file:///etc/passwd" width="400" height="300"/>
  <image xlink:href="http://192.168.1.10/inside.png" y="300" width="400" height="300"/>
</svg>
)";
}

}  // namespace imagetest
