// Fuzz target: retiming one fragment's bytes in place, the HDR box texts and the
// sample-entry rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "mp4/concat.h"

namespace mp4 = brindel::mp4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  uint32_t seq;
  uint64_t time;
  std::memcpy(&seq, data, 4);
  std::memcpy(&time, data + 4, 8);
  std::vector<uint8_t> frag(data + 12, data + size);
  const std::vector<uint8_t> before = frag;
  (void)mp4::retime(frag, seq, time);
  if (frag.size() != before.size()) std::abort();

  // The same bytes as the two HDR texts, split at the first newline.
  std::string_view text(reinterpret_cast<const char*>(data + 12), size - 12);
  size_t nl = text.find('\n');
  auto hdr = mp4::hdrBoxes(text.substr(0, nl), nl == std::string_view::npos ? "" : text.substr(nl + 1));
  if (hdr.size() != 0 && hdr.size() != 12 && hdr.size() != 32 && hdr.size() != 44) std::abort();

  // And as a sample entry body.
  for (std::string_view type : {"hvc1", "mp4a"}) {
    auto body = mp4::entryWithHDR(type, before, hdr);
    if (type == "mp4a" && body != before) std::abort();
  }
  return 0;
}
