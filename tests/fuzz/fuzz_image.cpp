// libFuzzer target: the image decoder for pictures from files and the network (PNG, JPEG,
// WebP) over any bytes, with libvips' operation cache off and one worker thread, so that
// a run measures the decoder and not the cache.
#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "norm/colors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("fuzz_image") != 0) std::abort();
    vips_cache_set_max(0);
    vips_concurrency_set(1);
  });
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto size2 = brindel::norm::ImageSize(bytes);
  auto d = brindel::norm::DecodeImage(bytes);
  vips_error_clear();
  if (!d) return 0;
  const auto& im = d->image;
  if (im.W < 1 || im.H < 1 || im.W * im.H > brindel::norm::kMaxImagePixels) std::abort();
  if (im.Pix.size() != size_t(im.W) * size_t(im.H) * 4) std::abort();
  if (d->format != "png" && d->format != "jpeg" && d->format != "webp") std::abort();
  if (!size2 || size2->first != im.W || size2->second != im.H) std::abort();
  return 0;
}
