// Making a picture's sizes: the sizes of a kind, the canvases resampled from the source, and
// their files (JPEG with AVIF or WebP by ffmpeg, PNG for logos).
//
// Threads: any; libvips runs each call on its own worker threads. A canvas is not shared
// between threads while it is being drawn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "norm/colors.h"

typedef struct _VipsImage VipsImage;

namespace brindel::server {

struct ImageRect {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const ImageRect&) const = default;
};
struct ImageSize {
  int64_t w = 0, h = 0;
  bool operator==(const ImageSize&) const = default;
};

// The centred square of a rectangle (a portrait photo's): side min(w, h), its corner moved
// by half the difference (rounded down).
ImageRect portraitSquare(const ImageRect& r);

// The sizes made for an area of W × H of the kind, in order: each listed width of the kind
// below min(W, 3840) with its height in proportion (rounded half away from zero; below 1920
// and but for a logo lowered to a multiple of 8; at least 8), then the full size: W × H up
// to 4096 wide, else 3840 wide with its height in proportion.
std::vector<ImageSize> sizesOf(std::string_view kind, int64_t W, int64_t H);

// A drawn size: w × h RGBA, alpha straight for a logo and premultiplied otherwise (the
// colour channels of a premultiplied canvas are its picture over black). Its pixels are in
// memory once drawCanvas returns.
class PictureArea;
class Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) noexcept;
  int64_t w() const;
  int64_t h() const;
  bool straight() const { return straight_; }
  VipsImage* image() const { return img_; }
  // Straight RGBA bytes (what the placeholder hash reads).
  norm::Image rgba() const;

 private:
  friend base::Result<Canvas> drawCanvas(const PictureArea&, int64_t, int64_t);
  friend base::Result<PictureArea> prepareSource(const norm::Image&, const ImageRect&, bool);
  VipsImage* img_ = nullptr;
  bool straight_ = false;
};

// The area of a picture made ready once for all the sizes drawn from it: cut out, and, when
// nothing in it is transparent, its colour channels in memory; otherwise premultiplied RGBA
// computed as each size reads it. It may read the picture's own pixels: the picture outlives
// it.
class PictureArea {
 public:
  int64_t w() const { return area_.w(); }
  int64_t h() const { return area_.h(); }

 private:
  friend base::Result<PictureArea> prepareSource(const norm::Image&, const ImageRect&, bool);
  friend base::Result<Canvas> drawCanvas(const PictureArea&, int64_t, int64_t);
  Canvas area_;
  bool flat_ = false;
};

base::Result<PictureArea> prepareSource(const norm::Image& src, const ImageRect& area, bool straight);

// Draws the source into a w × h canvas: the source's own pixels when the sizes are equal,
// else Catmull-Rom resampling from the source itself.
base::Result<Canvas> drawCanvas(const PictureArea& src, int64_t w, int64_t h);
// The same for one size of an area of a picture.
base::Result<Canvas> drawCanvas(const norm::Image& src, const ImageRect& area, int64_t w, int64_t h, bool straight);

// Encoders: the JPEG (its colour channels), the PNG (RGB; RGBA for a straight canvas) at a
// zlib compression level.
base::Result<void> writeJPEG(const Canvas& c, const std::string& path, int quality);
base::Result<void> writePNG(const Canvas& c, const std::string& path, int compression);
// The JPEG of the canvas (its colour channels) in memory.
base::Result<std::string> jpegBytes(const Canvas& c, int quality);

// ffmpeg makes a WebP of the picture file at the quality ("82"); a failure removes out.
base::Result<void> webpOf(const base::Context& ctx, const std::string& src, const std::string& out,
                          std::string_view quality);

// One width of a picture other than a logo, at <base>.jpg (quality 95 from 1920 wide, else
// 84), then, through a temporary <base>.src.png, an AVIF below 1920 when avif (libsvtav1),
// else a WebP when webp (libwebp). Only the JPEG's failure fails the width.
base::Result<void> makeSizes(const base::Context& ctx, const std::string& base, const Canvas& img, int64_t w, bool avif,
                             bool webp);

}  // namespace brindel::server
