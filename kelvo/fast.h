// The allowed-fast set of the fast extension: the pieces a peer may fetch from us while
// choked, the same for every peer of one /24 network.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kelvo/netx.h"

namespace kelvo::detail {

// Up to k distinct piece indexes for the peer's IPv4 address (an IPv4-mapped IPv6 address
// counts as IPv4), in the order found; none for any other address. numPieces is at least 1.
std::vector<uint32_t> generateFastSet(int k, uint32_t numPieces, const std::array<uint8_t, 20>& infoHash,
                                      const IP& ip);

}  // namespace kelvo::detail
