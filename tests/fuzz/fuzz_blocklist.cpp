// libFuzzer target: the IP blocklist, as a file of CIDR lines from wherever the user
// got it, and the segment tree under it checked against a plain list of ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelvo/blocklist.h"

using namespace kelvo::detail;

namespace {

uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The tree's answers for ranges read from the bytes (eight bytes each, a narrow range
// when the second word's top byte says so, so that ranges meet and nest).
void checkTree(const uint8_t* data, size_t size) {
  struct Range {
    uint32_t from, to;
  };
  std::vector<Range> ranges;
  Stree t;
  for (size_t i = 0; i + 8 <= size && ranges.size() < 512; i += 8) {
    uint32_t a = word(data + i), b = word(data + i + 4);
    if ((b >> 24) < 0x80) b = a + (b & 0xff);  // may wrap: AddRange orders the ends
    t.addRange(a, b);
    ranges.push_back({std::min(a, b), std::max(a, b)});
  }
  t.build();
  if (t.count() != ranges.size()) std::abort();
  auto inAny = [&](uint32_t v) {
    for (auto& r : ranges)
      if (r.from <= v && v <= r.to) return true;
    return false;
  };
  std::vector<uint32_t> probes;
  for (auto& r : ranges)
    for (uint32_t v : {r.from, r.to, r.from - 1, r.to + 1, r.from + (r.to - r.from) / 2}) probes.push_back(v);
  for (uint32_t v : probes) {
    if (t.contains(v) != inAny(v)) std::abort();
  }
  for (size_t i = 0; i + 1 < probes.size() && i < 64; i += 2) {
    uint32_t from = std::min(probes[i], probes[i + 1]), to = std::max(probes[i], probes[i + 1]);
    std::set<uint32_t> want, got;
    for (uint32_t id = 0; id < ranges.size(); ++id)
      if (ranges[id].from <= to && from <= ranges[id].to) want.insert(id);
    auto found = t.query(from, to);
    for (auto& iv : found) got.insert(iv.id);
    if (got != want || found.size() != got.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkTree(data, size);

  int complaints = 0;
  Blocklist bl([&](const std::string&) { ++complaints; });
  auto n = bl.reload(std::string(reinterpret_cast<const char*>(data), size));
  if (n && *n != bl.len()) std::abort();
  if (!n && bl.len() != 0) std::abort();
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, data[i], data[i + 1], data[i + 2], data[i + 3]};
    if (bl.blocked(std::span(data + i, 4)) != bl.blocked(std::span(mapped, 16))) std::abort();
  }
  return 0;
}
