/*
 * Thin wrappers that lend the cache's scaling, hashing and JPEG drawing to callers holding decoded
 * pixels.
 */
#include "server/images/picture.h"

#include <algorithm>

#include "base/base64.h"
#include "server/images/detail/color.h"
#include "server/images/detail/make.h"
#include "server/images/detail/thumbhash.h"

namespace brindel::server {

norm::Image scaledPicture(const norm::Image& img, int64_t w, int64_t h) {
  return approxBilinear(img, std::max<int64_t>(w, 1), std::max<int64_t>(h, 1));
}

std::string placeholderHash(const norm::Image& img) {
  // thumbHash receives a bare pointer and cannot check the length, so a short buffer is turned
  // away here.
  if (img.W < 1 || img.H < 1 || img.pix.size() < size_t(img.W * img.H * 4)) return "";
  const auto h = thumbHash(img.W, img.H, img.pix.data());
  return base::base64Padded(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

base::Result<std::string> squareJPEG(const norm::Image& img, int64_t side, int quality) {
  // With straight off, transparent parts come out as if over black.
  auto canvas = drawCanvas(img, portraitSquare({0, 0, img.W, img.H}), side, side, false);
  if (!canvas) return std::unexpected(canvas.error());
  return jpegBytes(*canvas, quality);
}

}  // namespace brindel::server
