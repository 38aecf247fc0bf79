// libFuzzer target: PGS packets (framed as subs_packets.h says). Every event is a box of
// the canvas with its picture, each within the picture limit.
#include <cstdlib>
#include <string_view>

#include "subs/bitmap.h"
#include "subs_packets.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ps = subsfuzz::packets(std::string_view(reinterpret_cast<const char*>(data), size));
  subs::PGSDecoded d = subs::decodePGS(ps);
  if (d.width < 0 || d.height < 0) std::abort();
  for (const auto& e : d.events)
    if (!subsfuzz::sound(e)) std::abort();
  return 0;
}
