// Fuzz target: the index reader over arbitrary bytes, and everything that consumes an
// index (stored form, bit rates, media playlist) and an init part (HDR rebuild).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hls/playlist.h"
#include "mp4/concat.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"

namespace mp4 = brindel::mp4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  mp4::BytesReader r(in);
  // A size beyond the bytes held, as a file that shrank under the reader: reads fail.
  (void)mp4::indexReader(r, int64_t(size) + 64);
  auto idx = mp4::indexReader(r, int64_t(size));
  if (!idx) return 0;
  if (idx->initSize <= 0 || idx->initSize > int64_t(size)) std::abort();
  for (const mp4::Segment& s : idx->segments)
    if (s.offset < 0 || s.size < 8 || s.offset + s.size > int64_t(size)) std::abort();
  (void)idx->bandwidth();
  auto back = mp4::parseIndexJSON(mp4::indexJSON(*idx));
  if (!back || back->segments != idx->segments || back->initSize != idx->initSize) std::abort();
  (void)brindel::hls::media(*idx, "v.mp4");
  static const auto hdr = mp4::hdrBoxes("G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10)", "11,12");
  (void)mp4::withHDR(in.first(size_t(idx->initSize)), hdr);
  return 0;
}
