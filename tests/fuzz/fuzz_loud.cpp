// libFuzzer target: unpacking loudness blobs. Unpacked curves hold even levels only,
// so packing one again must give the very same curve back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "loud/loud.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto u = brindel::loud::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!u) return 0;
  if (u->step == 0) std::abort();
  if (u->levels.size() <= (256u << 10)) {
    auto again = brindel::loud::Unpack(brindel::loud::Pack(u->levels));
    if (!again || again->levels != u->levels || again->usual != brindel::loud::Usual(u->levels)) std::abort();
  }
  return 0;
}
