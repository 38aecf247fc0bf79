// libFuzzer target: loudness curves, both ways. The bytes as a stored blob: unpacked
// curves hold even levels only, so packing one again gives the very same curve back.
// The bytes as a measured curve: its blob unpacks to the curve rounded up to even
// levels (at most 254), with the curve's usual level.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "loud/loud.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto u = loud::unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (u) {
    if (u->step == 0) std::abort();
    if (u->levels.size() <= (256u << 10)) {
      auto again = loud::unpack(loud::pack(u->levels));
      if (!again || again->levels != u->levels || again->usual != loud::usual(u->levels)) std::abort();
    }
  }

  std::span<const uint8_t> curve(data, size);
  auto back = loud::unpack(loud::pack(curve));
  if (!back || back->step != 1 || back->usual != loud::usual(curve) || back->levels.size() != size) std::abort();
  for (size_t i = 0; i < size; ++i)
    if (back->levels[i] != 2 * std::min((curve[i] + 1) / 2, 127)) std::abort();
  return 0;
}
