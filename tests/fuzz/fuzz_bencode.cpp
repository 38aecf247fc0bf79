// libFuzzer target: bencode as trackers, torrent files and DHT nodes send it. Decoding
// never crashes or recurses without bound; the three readers agree on where a value
// ends; what decodes encodes to a form that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo/bencode.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  auto prefix = decodeBencodePrefix(in, used);
  auto raw = rawBencodeValue(in);
  auto whole = decodeBencode(in);
  if (prefix.has_value() != raw.has_value()) std::abort();
  if (whole.has_value() != (prefix && used == in.size())) std::abort();
  if (!prefix) return 0;
  if (used == 0 || used > in.size() || raw->size() != used || raw->data() != in.data()) std::abort();

  std::string enc = encodeBencode(*prefix);
  auto back = decodeBencode(enc);
  if (!back || *back != *prefix || encodeBencode(*back) != enc) std::abort();
  if (whole && *whole != *prefix) std::abort();
  return 0;
}
