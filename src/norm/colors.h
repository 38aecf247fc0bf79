// Colour statistics of a rendition's pictures (how dark the blacks, how bright the whites,
// how much is clipped, how saturated and tinted), the one colour issue they and the
// stream's facts point to, and the image decoder for pictures from files and the network.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "ff/probe.h"
#include "norm/bars.h"

namespace brindel::norm {

// JSON {"n","black","white","top","mid","clip","chroma","grey","cast","tint"}; kept in the
// seek-thumbnail pack's header. Levels are fractions of 255, shares of the samples; cast
// and tint are mean (R − G, B − G) in 8-bit steps.
struct ColorStats {
  int64_t tiles = 0;   // frames that counted (not too dark, not flat)
  double black = 0;    // 10th percentile of the frames' 1st-percentile luma
  double white = 0;    // 90th percentile of the frames' 99th-percentile luma
  double top = 0;      // the largest 99th-percentile luma
  double mid = 0;      // median luma of all counted samples
  double clip = 0;     // share of samples with a channel at 253 or above
  double chroma = 0;   // mean (max − min channel) ÷ 255
  double grey = 0;     // share of mid-tone samples that are nearly grey
  std::array<double, 2> cast{};  // over the nearly grey mid-tones
  std::array<double, 2> tint{};  // over all mid-tones
  bool operator==(const ColorStats&) const = default;
};
void to_json(base::Json& j, const ColorStats& c);
void from_json(const base::Json& j, ColorStats& c);

// Measures the frames inside the crop fractions into dst. False (with only Tiles set) when
// no frame counted; the source's error when it failed.
base::Result<bool> colors(const EachFrame& frames, double top, double bottom, double left, double right,
                          ColorStats& dst);

// What Suspicious reads from a stream.
struct ColorFacts {
  std::string dynamic;  // "pq", "hlg", "sdr"; empty for no stream
  int bits = 0;
  int64_t height = 0;
  std::string primaries;
  std::string range;
  bool operator==(const ColorFacts&) const = default;
};
ColorFacts factsOf(const ff::Stream* s);

// "hdr_full_range", "hdr_8bit", "washed", "grey_blacks", "blown" or empty. Statistics of
// fewer than 20 frames name no statistical issue.
std::string suspicious(const ColorStats* stats, const ColorFacts& facts);

// A decoded picture, non-premultiplied RGBA, 4 bytes a pixel, rows back to back.
struct Image {
  int64_t W = 0;
  int64_t H = 0;
  std::vector<uint8_t> pix;
  Frame frame() const { return Frame{pix.data(), W * 4, W, H}; }
};
struct Decoded {
  Image image;
  std::string format;  // "png", "jpeg" or "webp"
};
// Pictures above this many pixels are refused before they are decoded.
inline constexpr int64_t kMaxImagePixels = 64LL << 20;
// Decodes a PNG, JPEG or WebP picture; anything else is "image: unknown format". WebP
// pictures come from libwebp already in RGB, converted from limited range with the
// equations of videoRange; a decoder that hands over Y'CbCr planes converts them with it.
base::Result<Decoded> decodeImage(std::string_view bytes);
// Starts libvips once for the process, with the loaders it does not count as safe for
// untrusted data blocked; false when it cannot start.
bool vipsReady();
// The width and height of such a picture, from its header alone.
base::Result<std::pair<int64_t, int64_t>> imageSize(std::string_view bytes);
// The format ("png", "jpeg" or "webp") and size of such a picture, from its header alone:
// no pixel is decoded.
struct ImageInfo {
  std::string format;
  int64_t W = 0, H = 0;
};
base::Result<ImageInfo> imageHeader(std::string_view bytes);

// Limited-range BT.601 Y'CbCr (chroma sampled at each pixel's position) to RGBA, in 16.16
// fixed point; alpha from the alpha plane when there is one, else 255.
struct YCbCr {
  int64_t W = 0, H = 0;
  const uint8_t* Y = nullptr;
  const uint8_t* cb = nullptr;
  const uint8_t* cr = nullptr;
  const uint8_t* A = nullptr;  // none: opaque
  int64_t yStride = 0, cStride = 0, aStride = 0;
  int subX = 1, subY = 1;  // chroma subsampling: 2 and 2 for 4:2:0
};
Image videoRange(const YCbCr& in);

}  // namespace brindel::norm
