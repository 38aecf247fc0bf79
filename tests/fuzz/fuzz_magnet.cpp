// libFuzzer target: magnet links as people paste them and web pages hand them over, read by
// the engine. Nothing crashes; a link that reads writes back into one that reads to the same
// hash, name, peers and tracker URLs (one-URL tiers may come back ahead of the others).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo/magnet.h"

namespace {

std::vector<std::string> allTrackers(const kelvo::Magnet& m) {
  std::vector<std::string> out;
  for (const auto& tier : m.trackers) out.insert(out.end(), tier.begin(), tier.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = kelvo::parseMagnet(in);
  if (!m) return 0;
  auto back = kelvo::parseMagnet(m->string());
  if (!back) std::abort();
  if (back->infoHash != m->infoHash || back->name != m->name || back->peers != m->peers) std::abort();
  if (allTrackers(*back) != allTrackers(*m)) std::abort();
  return 0;
}
