// The fixed-size identities every handshake carries: the torrent's info hash (the SHA-1 of
// its info dictionary), a peer's id and the eight extension bytes. Plain byte arrays, so they
// compare, order and hash as values; printing and parsing are their users' business.
#pragma once

#include <array>
#include <cstdint>

namespace kelvo::detail {

using InfoHash = std::array<uint8_t, 20>;
using PeerID = std::array<uint8_t, 20>;
using Extensions = std::array<uint8_t, 8>;

}  // namespace kelvo::detail
