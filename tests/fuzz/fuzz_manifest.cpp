// libFuzzer target: the maker's release manifest as the release check fetches it from a
// stand-in on 127.0.0.1, and the version comparison over the same bytes. Byte 0 picks the
// answer's status; the rest is the body. A manifest that reads has a version that parses,
// and no version is newer than itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "latest/latest.h"
#include "standin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static standin::Stand* st = new standin::Stand;  // lives for the whole run
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  st->set(standin::pickStatus(data[0]), body);
  brindel::base::Context ctx;
  if (auto info = brindel::latest::latest(ctx, st->base + "/version.json")) {
    if (!brindel::latest::parse(info->version)) std::abort();
    if (brindel::latest::newer(info->version, info->version)) std::abort();
  }

  auto v = brindel::latest::parse(body);
  if (brindel::latest::newer(body, body)) std::abort();
  size_t cut = body.find('\n');
  if (cut != std::string_view::npos) {
    std::string_view a = body.substr(0, cut), b = body.substr(cut + 1);
    if (brindel::latest::newer(a, b) && brindel::latest::newer(b, a)) std::abort();
  }
  (void)v;
  return 0;
}
