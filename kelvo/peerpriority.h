// The canonical peer priority of BEP 40: a CRC32-C over the two addresses, masked by how
// much of a network they share, or over the two ports when the addresses are equal. Both
// sides of a connection compute the same number.
#pragma once

#include <cstdint>

#include "kelvo/netx.h"

namespace kelvo::detail {

// The priority of the peer at peer as seen from us at ours.
uint32_t peerPriority(const TCPAddr& peer, const TCPAddr& ours);

}  // namespace kelvo::detail
