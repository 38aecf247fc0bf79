// libFuzzer target: the pack header reader and part reads over any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pack/pack.h"

// Once a header reads, checks that its base lies between 12 and the input's size, then probes
// indexes from one below the items to one past: with two items, -1 and 2 must not be found. A part
// may fail to read, but one that reads must have its range's size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  brindel::pack::BytesReader r(bytes);
  auto h = brindel::pack::readHeader(r);
  if (!h) return 0;
  if (h->base < 12 || h->base > static_cast<int64_t>(size)) std::abort();
  int64_t n = static_cast<int64_t>(h->items.size());
  for (int64_t i = -1; i <= n && i < 1000; ++i) {
    auto s = h->range(i);
    if (s.found != (i >= 0 && i < n)) std::abort();
    auto part = brindel::pack::readPart(r, *h, i);
    if (part && static_cast<int64_t>(part->size()) != s.size) std::abort();
  }
  return 0;
}
