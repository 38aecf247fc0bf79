// libFuzzer target: the image decoder for pictures from files and the network (PNG, JPEG,
// WebP) over any bytes, with libvips' operation cache off and one worker thread, so that
// a run measures the decoder and not the cache. libvips is not built for coverage, so the
// decoder's outcome (the format, the picture's size class, and for a refusal the words of
// libvips' message without its numbers) is counted as coverage of the target's own in
// libFuzzer's extra counters: an input that makes libvips answer differently is kept.
// Seeds in odd shapes and forms come from fuzz_seeds, the format's words from image.dict.
#include <vips/vips.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "norm/colors.h"

namespace {

// Read by libFuzzer after each input as coverage; an ordinary array elsewhere.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t outcomes[1024];

void count(std::string_view what) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : what) {
    if (std::isdigit(static_cast<unsigned char>(c))) continue;
    h = (h ^ uint8_t(c)) * 16777619u;
  }
  uint8_t& n = outcomes[h % sizeof outcomes];
  if (n < 255) ++n;
}

// A letter per doubling of a width or height: "a" for 1, up to "i" for 256 and more.
char sizeClass(int64_t n) {
  char k = 'a';
  while (n > 1 && k < 'i') {
    n >>= 1;
    ++k;
  }
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("fuzz_image") != 0) std::abort();
    vips_cache_set_max(0);
    vips_concurrency_set(1);
  });
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto size2 = brindel::norm::imageSize(bytes);
  count(size2 ? std::string("size ") + sizeClass(size2->first) + sizeClass(size2->second)
              : "size? " + size2.error().message().substr(0, 48));
  auto d = brindel::norm::decodeImage(bytes);
  vips_error_clear();
  if (!d) {
    count("refused " + d.error().message().substr(0, 48));
    return 0;
  }
  const auto& im = d->image;
  count(d->format + " " + sizeClass(im.W) + sizeClass(im.H));
  if (im.W < 1 || im.H < 1 || im.W * im.H > brindel::norm::kMaxImagePixels) std::abort();
  if (im.pix.size() != size_t(im.W) * size_t(im.H) * 4) std::abort();
  if (d->format != "png" && d->format != "jpeg" && d->format != "webp") std::abort();
  if (!size2 || size2->first != im.W || size2->second != im.H) std::abort();
  return 0;
}
