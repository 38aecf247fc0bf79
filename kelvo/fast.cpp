/*
 * Derives the piece indexes from a SHA-1 chain: the first input is the peer's network and the info
 * hash, each later one the digest before it.
 */
#include "kelvo/fast.h"

#include <algorithm>
#include <string>

#include "base/digest.h"

namespace kelvo::detail {

std::vector<uint32_t> generateFastSet(int k, uint32_t numPieces, const std::array<uint8_t, 20>& infoHash,
                                      const IP& ip) {
  std::vector<uint32_t> out;
  auto v4 = ip.to4();
  if (!v4 || k <= 0 || numPieces == 0) return out;
  auto b = v4->bytes();
  std::string x{char(b[0]), char(b[1]), char(b[2]), '\0'};
  x.append(reinterpret_cast<const char*>(infoHash.data()), infoHash.size());
  size_t want = size_t(k);
  // The limit of k rounds ends the loop when too few distinct indexes exist: with 3 pieces and k =
  // 10 the set can't pass 3.
  for (int round = 0; round < k && out.size() < want; ++round) {
    auto d = brindel::base::sha1(x);
    x.assign(reinterpret_cast<const char*>(d.data()), d.size());
    for (size_t w = 0; w < 5 && out.size() < want; ++w) {
      uint32_t word = (uint32_t(d[4 * w]) << 24) | (uint32_t(d[4 * w + 1]) << 16) | (uint32_t(d[4 * w + 2]) << 8) |
                      uint32_t(d[4 * w + 3]);
      uint32_t index = word % numPieces;
      if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
    }
  }
  return out;
}

}  // namespace kelvo::detail
