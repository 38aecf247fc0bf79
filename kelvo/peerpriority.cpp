/*
 * Turns a pair of endpoints into one number by building a byte key for each, sorting the two keys
 * and running CRC32-C over them joined. The sort makes the result the same whichever end is called
 * ours. Equal addresses are told apart by their ports instead.
 */
#include "kelvo/peerpriority.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kelvo::detail {

namespace {

// CRC32-C, the Castagnoli polynomial in its reversed form.
constexpr std::array<uint32_t, 256> kTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}();

uint32_t crc32c(const std::vector<uint8_t>& b) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = kTable[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool sameIP(const IP& a, const IP& b) {
  auto a4 = a.to4(), b4 = b.to4();
  if (a4 || b4) return a4 && b4 && *a4 == *b4;
  return a == b;
}

std::vector<uint8_t> v4Bytes(const IP& ip) {
  auto v4 = ip.to4();
  if (!v4) return {};
  return {v4->bytes().begin(), v4->bytes().end()};
}

std::vector<uint8_t> port2(uint16_t p) { return {uint8_t(p >> 8), uint8_t(p)}; }

}  // namespace

uint32_t peerPriority(const TCPAddr& peer, const TCPAddr& ours) {
  std::vector<uint8_t> a, b;
  if (sameIP(peer.ip, ours.ip)) {
    a = port2(peer.port);
    b = port2(ours.port);
  } else {
    a = v4Bytes(peer.ip);
    b = v4Bytes(ours.ip);
    std::array<uint8_t, 4> mask{0xFF, 0xFF, 0x55, 0x55};
    if (a.size() == 4 && b.size() == 4 && a[0] == b[0] && a[1] == b[1]) {
      mask = a[2] == b[2] ? std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF} : std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0x55};
    }
    for (size_t i = 0; i < a.size(); ++i) a[i] &= mask[i];
    for (size_t i = 0; i < b.size(); ++i) b[i] &= mask[i];
  }
  if (b < a) std::swap(a, b);
  a.insert(a.end(), b.begin(), b.end());
  return crc32c(a);
}

}  // namespace kelvo::detail
